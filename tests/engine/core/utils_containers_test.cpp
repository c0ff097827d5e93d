// Intrusive list, linked list, byte buffers and buffer queues.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utils_buffer.h"
#include "utils_list.h"

namespace {

// Element type for the intrusive list: the list links the embedded list_head, and list_entry turns
// a link pointer back into its enclosing Item.
struct Item {
  int id;
  list_head link;
};

// The list is circular with the head as sentinel, so the walk starts at head->next and stops on
// returning to head rather than at a null pointer.
std::vector<int> Ids(list_head* head) {
  std::vector<int> ids;
  for (list_head* n = head->next; n != head; n = n->next)
    ids.push_back(list_entry(n, Item, link)->id);
  return ids;
}

// list_add inserts right after the head and list_add_tail right before it: a then b at the tail
// give 1,2, and c at the front makes 3,1,2.
TEST(IntrusiveList, AddAtFrontAndTailThenDelete) {
  list_head head;
  INIT_LIST_HEAD(&head);
  EXPECT_TRUE(list_empty(&head));
  // Peeking an empty list yields nullptr, not the sentinel head itself.
  EXPECT_EQ(list_peek_head(&head), nullptr);

  Item a{1, {}}, b{2, {}}, c{3, {}};
  list_add_tail(&a.link, &head);
  list_add_tail(&b.link, &head);
  list_add(&c.link, &head);
  EXPECT_EQ(Ids(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(list_entry(list_peek_head(&head), Item, link), &c);

  // Deleting the middle element relinks its neighbours, leaving 3,2.
  list_del(&a.link);
  EXPECT_EQ(Ids(&head), (std::vector<int>{3, 2}));
  list_del(&c.link);
  list_del(&b.link);
  EXPECT_TRUE(list_empty(&head));
}

// Unlike the intrusive list, UList links end in null and each carries an int value next to its
// data pointer.
std::vector<int> Values(const UList* list) {
  std::vector<int> out;
  for (UListLink* l = list->first; l; l = l->next) out.push_back(l->value);
  return out;
}

TEST(LinkedList, PushPopBothEndsKeepsValues) {
  UList* list = list_new();
  ASSERT_NE(list, nullptr);
  int x = 0, y = 0, z = 0;
  EXPECT_EQ(list_push_back(list, &x, 1), 1);
  EXPECT_EQ(list_push_back(list, &y, 2), 1);
  // The front push puts z ahead of x and y, so front is z, back is y, and the values run 3,1,2.
  EXPECT_EQ(list_push_front(list, &z, 3), 1);
  EXPECT_EQ(ulist_size(list), 3);
  EXPECT_EQ(list_front(list), &z);
  EXPECT_EQ(list_back(list), &y);

  int32_t value = 0;
  // Pops hand back the data pointer and write the link's value through the out pointer.
  EXPECT_EQ(list_pop_front(list, &value), &z);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(list_pop_back(list, &value), &y);
  EXPECT_EQ(value, 2);
  // A null out pointer is accepted and the value is dropped.
  EXPECT_EQ(list_pop_back(list, nullptr), &x);
  EXPECT_EQ(list_pop_front(list, &value), nullptr);
  EXPECT_EQ(ulist_size(list), 0);
  // Emptying the list through pops resets both first and last.
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  list_free(list, nullptr);
}

TEST(LinkedList, FindRemoveAndInsertAroundALink) {
  UList* list = list_new();
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  list_push_back(list, &a, 1);
  list_push_back(list, &c, 3);
  UListLink* linkC = list_find(list, &c);
  ASSERT_NE(linkC, nullptr);
  // Starting from 1,3, b goes before c, then d after c; since c was last, d becomes the new last.
  EXPECT_EQ(list_prepend(list, linkC, &b, 2), 1);  // before c
  EXPECT_EQ(list_append(list, linkC, &d, 4), 1);   // after c, becomes last
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list_back(list), &d);

  // The same data pointer e is inserted twice with different values, so the list holds duplicates.
  EXPECT_EQ(list_prepend(list, nullptr, &e, 5), 1);  // no link: at the back
  EXPECT_EQ(list_append(list, nullptr, &e, 0), 1);   // no link: at the front
  EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Removal is by data pointer and reports 1 when a link was removed, 0 when none matched.
  EXPECT_EQ(list_remove(list, &c), 1);
  EXPECT_EQ(list_remove(list, &c), 0);
  EXPECT_EQ(list_find(list, &c), nullptr);
  EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 4, 5}));
  // No function is passed because the ints are locals owned by the test.
  list_free(list, nullptr);
}

// Global because the clear callback receives only the data pointer, with no context argument.
std::vector<int*> g_cleared;
void Collect(void* data) {
  g_cleared.push_back(static_cast<int*>(data));
}

TEST(LinkedList, ClearHandsEveryDataPointerToTheFunctionInOrder) {
  UList* list = list_new();
  int a = 0, b = 0;
  list_push_back(list, &a, 0);
  list_push_back(list, &b, 0);
  g_cleared.clear();
  // Clearing calls the function front to back and leaves an empty list that can be reused, as the
  // push below shows.
  list_clear(list, Collect);
  EXPECT_EQ(g_cleared, (std::vector<int*>{&a, &b}));
  EXPECT_EQ(ulist_size(list), 0);
  list_push_back(list, &a, 0);
  list_free(list, Collect);  // clears, then frees
  // Two data pointers from the clear plus one from the free make three.
  EXPECT_EQ(g_cleared.size(), 3u);
}

// Each call on a null list returns its empty or failure value.
TEST(LinkedList, MissingListIsHarmless) {
  EXPECT_EQ(ulist_size(nullptr), 0);
  EXPECT_EQ(list_push_back(nullptr, nullptr, 0), 0);
  EXPECT_EQ(list_pop_front(nullptr, nullptr), nullptr);
  EXPECT_EQ(list_front(nullptr), nullptr);
  list_free(nullptr, nullptr);
}

class ByteBufferTest : public ::testing::Test {
 protected:
  // Each test gets a fresh buffer, released in TearDown.
  void SetUp() override { buffer_ = buffer_new(); }
  void TearDown() override { buffer_free(buffer_); }
  ByteBuffer* buffer_ = nullptr;
};

TEST_F(ByteBufferTest, DataStartsAfterTheHeadroom) {
  ASSERT_NE(buffer_, nullptr);
  // The data area lies in the same allocation, starting kBufferHeadroom bytes past the start of
  // the ByteBuffer struct.
  EXPECT_EQ(buffer_->data - reinterpret_cast<uint8_t*>(buffer_), kBufferHeadroom);
  EXPECT_EQ(buffer_->len, 0);
  EXPECT_EQ(buffer_cap(buffer_), 65540);
  EXPECT_EQ(buffer_cap(nullptr), 0);
}

TEST_F(ByteBufferTest, InputUpToCapacityAndNotOneByteMore) {
  std::vector<uint8_t> big(65541, 0x5A);
  // One byte over the 65540-byte capacity makes input refuse the whole write with -2 rather than
  // copy a prefix.
  EXPECT_EQ(buffer_input(buffer_, big.data(), 65541), -2);
  EXPECT_EQ(buffer_->len, 0);
  EXPECT_EQ(buffer_->data[0], 0);  // nothing copied
  EXPECT_EQ(buffer_input(buffer_, big.data(), 65540), 0);
  // Exactly capacity fits and leaves no space, so even one more byte is refused.
  EXPECT_EQ(buffer_space(buffer_), 0);
  uint8_t one = 1;
  EXPECT_EQ(buffer_input(buffer_, &one, 1), -2);
}

TEST_F(ByteBufferTest, InputAppendsAndRejectsMissingArguments) {
  const char first[] = "abc";
  const char second[] = "de";
  EXPECT_EQ(buffer_input(buffer_, first, 3), 0);
  EXPECT_EQ(buffer_input(buffer_, second, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_->data), buffer_->len), "abcde");
  // Five bytes stored leave 65540 - 5 = 65535.
  EXPECT_EQ(buffer_space(buffer_), 65535);
  // A null buffer, a null source or a zero length each yield -1.
  EXPECT_EQ(buffer_input(nullptr, first, 3), -1);
  EXPECT_EQ(buffer_input(buffer_, nullptr, 3), -1);
  EXPECT_EQ(buffer_input(buffer_, first, 0), -1);
}

TEST_F(ByteBufferTest, DumpWritesHeaderBytesAndFooter) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  buffer_input(buffer_, bytes, 3);
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects the dump in memory; fclose flushes it so text and size are valid, and
  // text must then be released with free.
  FILE* stream = open_memstream(&text, &size);
  // With 3 bytes stored and a limit of 2, only 01 and ab are printed, in lowercase hex each
  // followed by a space, while the header still reports len:3.
  buffer_dump(buffer_, stream, 2);
  std::fclose(stream);
  char header[128];
  std::snprintf(header, sizeof header, "--------- buffer(%p) dump len:3--------------\n",
                static_cast<void*>(buffer_));
  EXPECT_EQ(std::string(text),
            std::string(header) + "01 ab \n" + "--------------------------------------\n");
  free(text);
}

ByteBuffer* BufferWith(const std::string& s) {
  ByteBuffer* b = buffer_new();
  buffer_input(b, s.data(), static_cast<int>(s.size()));
  return b;
}

TEST(BufferQueue, FifoOrderCountsAndBytes) {
  BufferQueue* queue = buffer_queue_new();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(buffer_queue_empty(queue));
  ByteBuffer* a = BufferWith("aaaa");
  ByteBuffer* b = BufferWith("bb");
  ByteBuffer* c = BufferWith("c");
  // push appends at the tail and push_head inserts at the front, so the order becomes c, a, b and
  // bytes sums 1 + 4 + 2 = 7.
  buffer_queue_push(queue, a);
  buffer_queue_push(queue, b);
  buffer_queue_push_head(queue, c);
  EXPECT_EQ(queue->count, 3);
  EXPECT_EQ(queue->bytes, 7);
  EXPECT_EQ(buffer_queue_peek(queue), c);

  EXPECT_EQ(buffer_queue_pop(queue), c);
  EXPECT_EQ(buffer_queue_pop(queue), a);
  // Only b's 2 bytes remain after c and a are popped.
  EXPECT_EQ(queue->bytes, 2);
  // The tail link must still be right after pops: a push lands behind b.
  buffer_queue_push(queue, a);
  EXPECT_EQ(buffer_queue_pop(queue), b);
  EXPECT_EQ(buffer_queue_pop(queue), a);
  EXPECT_EQ(buffer_queue_pop(queue), nullptr);
  EXPECT_TRUE(buffer_queue_empty(queue));
  EXPECT_EQ(queue->count, 0);
  EXPECT_EQ(queue->bytes, 0);

  buffer_queue_push_head(queue, a);  // into an empty queue: the tail follows
  buffer_queue_push(queue, b);
  EXPECT_EQ(buffer_queue_pop(queue), a);
  EXPECT_EQ(buffer_queue_pop(queue), b);
  // Popped buffers are returned to the test, which frees each one itself.
  buffer_free(a);
  buffer_free(b);
  buffer_free(c);
  buffer_queue_free(queue);
}

TEST(BufferQueue, FreeReleasesQueuedBuffersAndMissingArgumentsAreNoOps) {
  BufferQueue* queue = buffer_queue_new();
  buffer_queue_push(queue, BufferWith("x"));
  buffer_queue_push(queue, BufferWith("y"));
  // A null buffer or a null queue is ignored, so the count stays at 2.
  buffer_queue_push(queue, nullptr);
  buffer_queue_push(nullptr, nullptr);
  EXPECT_EQ(queue->count, 2);
  EXPECT_TRUE(buffer_queue_empty(nullptr));
  EXPECT_EQ(buffer_queue_pop(nullptr), nullptr);
  buffer_queue_free(queue);  // the sanitizer build reports a leak if buffers stay behind
}

}  // namespace
