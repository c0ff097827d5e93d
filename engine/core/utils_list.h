// Two lists: an intrusive circular list (elements embed a list_head, e.g. the UDP session's
// link) and a separately linked list of data pointers (UList) that owns its links but not the
// data. Neither locks; their owners guard them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Intrusive circular list --------------------------------------------------------------

struct list_head {
  list_head* next;
  list_head* prev;
};

// Makes head an empty list (its own next and previous).
inline void INIT_LIST_HEAD(list_head* head) {
  head->next = head->prev = head;
}

inline void ListInsertBetween(list_head* node, list_head* prev, list_head* next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}

// Inserts node right after head (at the front).
inline void list_add(list_head* node, list_head* head) {
  ListInsertBetween(node, head, head->next);
}

// Inserts node right before head (at the end).
inline void list_add_tail(list_head* node, list_head* head) {
  ListInsertBetween(node, head->prev, head);
}

// Unlinks node; its own references are left as they were.
inline void list_del(list_head* node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
}

inline bool list_empty(const list_head* head) {
  return head->next == head;
}

// The first node, or nullptr when the list is empty.
inline list_head* list_peek_head(list_head* head) {
  return list_empty(head) ? nullptr : head->next;
}

// The element of the given standard-layout type that embeds node as its member field.
#define list_entry(node, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member)))

// ---- Linked list of data pointers ------------------------------------------------------------

struct UListLink {
  void* data;
  int32_t value;  // stored beside the data
  UListLink* prev;
  UListLink* next;
};

struct UList {
  UListLink* first;
  UListLink* last;
  int32_t count;
};

using UListDataFn = void (*)(void* data);

// A new empty list, or nullptr when out of memory.
UList* list_new();
// 1, or 0 when no link could be allocated (or no list).
int list_push_front(UList* list, void* data, int32_t value);
int list_push_back(UList* list, void* data, int32_t value);
// Data of the removed link (its value stored through value when not null); nullptr when empty.
void* list_pop_front(UList* list, int32_t* value);
void* list_pop_back(UList* list, int32_t* value);
// Count, 0 for no list.
int ulist_size(const UList* list);
// Pops every link from the front, calling fn (when given) with each data pointer.
void list_clear(UList* list, UListDataFn fn);
// Clears, then frees the list. No list: nothing.
void list_free(UList* list, UListDataFn fn);
// Data of the first / last link, nullptr when empty.
void* list_front(const UList* list);
void* list_back(const UList* list);
// First link whose data equals data, or nullptr.
UListLink* list_find(const UList* list, const void* data);
// Unlinks and frees the first link with that data: 1, or 0 when absent.
int list_remove(UList* list, const void* data);
// Inserts before link (no link: push at the back). 1, or 0 when out of memory.
int list_prepend(UList* list, UListLink* link, void* data, int32_t value);
// Inserts after link (no link: push at the front). 1, or 0 when out of memory.
int list_append(UList* list, UListLink* link, void* data, int32_t value);
