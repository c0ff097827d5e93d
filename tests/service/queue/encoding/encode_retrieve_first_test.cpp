// Runs in a process of its own: the type ids depend on what the process encodes first.
#include <gtest/gtest.h>

#include "queue/encoding/encode.h"
#include "stream_reader.h"

namespace vk::queue {
namespace {

int64_t IdOf(const test::ParsedEvent& p, std::string_view name) {
  return test::Find(p, name).id;
}

TEST(EncodeRetrieveFirstTest, IdsFollowTheFirstDescriptionOrder) {
  std::string out;
  ASSERT_EQ(EncodeMessage(model::Event{"retrieve", model::RetrieveData{}}, &out), "");
  const test::ParsedEvent r = test::Parse(out);
  EXPECT_EQ(IdOf(r, "Event"), 65);
  EXPECT_EQ(IdOf(r, "RetrieveData"), 66);
  EXPECT_EQ(IdOf(r, ""), 67);  // AppendFile, described without a name
  EXPECT_EQ(IdOf(r, "FileInfo"), 68);
  EXPECT_EQ(IdOf(r, "FileProfile"), 69);
  EXPECT_EQ(IdOf(r, "[]string"), 70);
  EXPECT_EQ(IdOf(r, "[]*msg.AppendFile"), 71);
  EXPECT_EQ(r.value_id, 66);

  std::string archive;
  ASSERT_EQ(EncodeMessage(model::Event{"archive", model::ArchiveData{}}, &archive), "");
  const test::ParsedEvent a = test::Parse(archive);
  EXPECT_EQ(IdOf(a, "Event"), 65);
  EXPECT_EQ(IdOf(a, "ArchiveData"), 72);
  EXPECT_EQ(IdOf(a, "TransferTask"), 73);
  EXPECT_EQ(test::Find(a, "ArchiveData").fields.back(),
            (std::pair<std::string, int64_t>{"TransferTask", 73}));
  EXPECT_EQ(a.value_id, 72);

  // The ids stay: a later retrieve event is encoded exactly as the first one.
  std::string again;
  ASSERT_EQ(EncodeMessage(model::Event{"retrieve", model::RetrieveData{}}, &again), "");
  EXPECT_EQ(again, out);
}

}  // namespace
}  // namespace vk::queue
