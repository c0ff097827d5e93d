/*
 * Implements UList as a doubly linked chain of heap-allocated links, each holding a caller's data
 * pointer and an int32 value. Every insertion goes through Insert and LinkBetween, and every
 * removal goes through Unlink and TakeData; together they keep first, last and count consistent.
 * Links are freed when removed, while the data pointers are only handed back or passed to the
 * caller's function.
 */
#include "utils_list.h"

#include <new>

namespace {

// nothrow new turns an allocation failure into nullptr, which Insert reports as 0 instead of
// throwing.
UListLink* NewLink(void* data, int32_t value) {
  UListLink* link = new (std::nothrow) UListLink;
  if (link)
    *link = UListLink{data, value, nullptr, nullptr};
  return link;
}

// Links a fresh link between prev and next (either may be null at the ends).
void LinkBetween(UList* list, UListLink* link, UListLink* prev, UListLink* next) {
  link->prev = prev;
  link->next = next;
  // A null prev makes the link the new first and a null next makes it the new last, so inserting
  // into an empty list (both null) sets both ends to it.
  if (prev) {
    prev->next = link;
  } else {
    list->first = link;
  }
  if (next) {
    next->prev = link;
  } else {
    list->last = link;
  }
  ++list->count;
}

// Mirrors LinkBetween: removing the only link leaves first and last null. The link must belong to
// this list, and its own prev/next are left stale until TakeData deletes it.
void Unlink(UList* list, UListLink* link) {
  if (link->prev) {
    link->prev->next = link->next;
  } else {
    list->first = link->next;
  }
  if (link->next) {
    link->next->prev = link->prev;
  } else {
    list->last = link->prev;
  }
  --list->count;
}

void* TakeData(UList* list, UListLink* link, int32_t* value) {
  if (!link)
    return nullptr;
  Unlink(list, link);
  // Data and value are read before the delete; afterwards the link is gone.
  void* data = link->data;
  if (value)
    *value = link->value;
  delete link;
  return data;
}

// prev and next must be neighbours in this list (or null at an end), as every caller passes.
int Insert(UList* list, UListLink* prev, UListLink* next, void* data, int32_t value) {
  if (!list)
    return 0;
  UListLink* link = NewLink(data, value);
  if (!link)
    return 0;
  LinkBetween(list, link, prev, next);
  return 1;
}

}  // namespace

UList* list_new() {
  UList* list = new (std::nothrow) UList;
  if (list)
    *list = UList{nullptr, nullptr, 0};
  return list;
}

int list_push_front(UList* list, void* data, int32_t value) {
  return list ? Insert(list, nullptr, list->first, data, value) : 0;
}

int list_push_back(UList* list, void* data, int32_t value) {
  return list ? Insert(list, list->last, nullptr, data, value) : 0;
}

void* list_pop_front(UList* list, int32_t* value) {
  return list ? TakeData(list, list->first, value) : nullptr;
}

void* list_pop_back(UList* list, int32_t* value) {
  return list ? TakeData(list, list->last, value) : nullptr;
}

int ulist_size(const UList* list) {
  return list ? list->count : 0;
}

void list_clear(UList* list, UListDataFn fn) {
  if (!list)
    return;
  // fn runs only after the link is freed, so it may free the data it receives.
  while (list->first) {
    void* data = list_pop_front(list, nullptr);
    if (fn)
      fn(data);
  }
}

void list_free(UList* list, UListDataFn fn) {
  if (!list)
    return;
  list_clear(list, fn);
  delete list;
}

void* list_front(const UList* list) {
  return list && list->first ? list->first->data : nullptr;
}

void* list_back(const UList* list) {
  return list && list->last ? list->last->data : nullptr;
}

UListLink* list_find(const UList* list, const void* data) {
  if (!list)
    return nullptr;
  // Compares pointer values only; with duplicates the link nearest the front wins.
  for (UListLink* link = list->first; link; link = link->next) {
    if (link->data == data)
      return link;
  }
  return nullptr;
}

int list_remove(UList* list, const void* data) {
  UListLink* link = list_find(list, data);
  if (!link)
    return 0;
  TakeData(list, link, nullptr);
  return 1;
}

int list_prepend(UList* list, UListLink* link, void* data, int32_t value) {
  if (!link)
    return list_push_back(list, data, value);
  // Inserts between link->prev and link; for a list A, B with link B, the new link lands between A
  // and B.
  return Insert(list, link->prev, link, data, value);
}

int list_append(UList* list, UListLink* link, void* data, int32_t value) {
  if (!link)
    return list_push_front(list, data, value);
  return Insert(list, link, link->next, data, value);
}
