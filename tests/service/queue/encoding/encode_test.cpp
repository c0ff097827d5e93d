/*
 * Checks that EncodeMessage appends a self-describing stream for an Event to a buffer. The stream
 * is made of length-counted messages: one describing Event, a head with the Event's type text, the
 * registered name and the data record's description, more messages for nested types, and a last
 * message with the value. Expected bytes are built with Hex and compared through ToHex, or read
 * back with test::Parse from stream_reader. Type ids are process-wide and fixed by the first
 * encodings, so every test relies on the suite warm-up, and names set with SetRegisteredNames are
 * reset after each test.
 */
#include "queue/encoding/encode.h"

#include <gtest/gtest.h>

#include "model/json_decode.h"
#include "stream_reader.h"

namespace vk::queue {
namespace {

using test::Hex;
using test::ToHex;

// Every test here runs after the same warm-up (an archive event, then a retrieve event), so the
// process-wide ids are the same whether the tests share a process or not: Event 65,
// ArchiveData 66, TransferTask 67, RetrieveData 68, AppendFile 69, FileInfo 70, FileProfile 71,
// list of text 72, list of AppendFile 73.
class EncodeTest : public testing::Test {
 protected:
  // Encoding an archive event before a retrieve one assigns the ids listed above, and doing it
  // once per suite keeps them the same whichever test runs first.
  static void SetUpTestSuite() {
    std::string out;
    ASSERT_EQ(EncodeMessage(model::Event{"archive", model::ArchiveData{}}, &out), "");
    ASSERT_EQ(EncodeMessage(model::Event{"retrieve", model::RetrieveData{}}, &out), "");
  }
  // The registered names are process-wide, and empty texts restore both defaults, so a name set by
  // one test cannot leak into the next.
  void TearDown() override { SetRegisteredNames("", ""); }

  static std::string Encode(const model::Event& ev) {
    std::string out;
    // EncodeMessage reports failure as a non-empty text; an empty return means success.
    EXPECT_EQ(EncodeMessage(ev, &out), "");
    return out;
  }
  static std::string ValueOf(const model::Event& ev) { return test::Parse(Encode(ev)).value; }
};

// "01 <len> <name> 01 <id> 00": one field description.
std::string FieldDesc(std::string_view name, std::string_view id_hex) {
  // The first 01 is delta 1 to field 0 (the name), the second 01 moves to field 1 (the type id),
  // and 00 ends the record. The name's count is a single byte, so names here must stay below 128
  // bytes.
  return Hex("01") + static_cast<char>(name.size()) + std::string(name) + Hex("01") + Hex(id_hex) +
         Hex("00");
}

// ArchivePath, IsUnappend and the nested FileID and Size are the only non-zero fields, which keeps
// the value message of WorkedExample short.
model::Event WorkedArchiveEvent() {
  auto a = std::make_shared<model::ArchiveData>();
  a->ArchivePath = "/a";
  a->IsUnappend = true;
  a->TransferTask.FileID = "f1";
  a->TransferTask.Size = 300;
  return model::Event{"archive", a};
}

// Four messages, each led by its byte count: the Event description (0x25 = 37 bytes), the head
// with the archive description (FF, then one count byte), the TransferTask description (0x7B = 123
// bytes) and the value (0x15 = 21 bytes).
std::string WorkedExample(std::string_view name) {
  const std::string msg1 =
      Hex("25 FF 81 03 01 01 05 45 76 65 6E 74 01 FF 82 00 01 02 01 04 54 79 70 65 01 0C 00 01 04 "
          "44 61 74 61 01 10 00 00 00");
  const std::string archive_desc =
      Hex("03 01 01 0B") + "ArchiveData" + Hex("01 FF 84 00 01 09") +
      FieldDesc("ArchivePath", "0C") + FieldDesc("ArchiveRemovalMode", "0C") +
      FieldDesc("DstPath", "0C") + FieldDesc("IsUnappend", "02") + FieldDesc("MntPath", "0C") +
      FieldDesc("StorageType", "0C") + FieldDesc("TmpFile", "0C") + FieldDesc("TmpFolder", "0C") +
      FieldDesc("TransferTask", "FF 86") + Hex("00 00");
  EXPECT_EQ(archive_desc.size(), 161u);
  const std::string task_desc =
      Hex("03 01 01 0C") + "TransferTask" + Hex("01 FF 86 00 01 08") +
      FieldDesc("ProjectID", "0C") + FieldDesc("PackageID", "0C") + FieldDesc("FileID", "0C") +
      FieldDesc("Path", "0C") + FieldDesc("Size", "06") + FieldDesc("Filename", "0C") +
      FieldDesc("UserID", "0C") + FieldDesc("Composition", "04") + Hex("00 00");
  EXPECT_EQ(task_desc.size(), 121u);
  // The head holds FF 82 (id 65), 01 07 "archive" (11 bytes), 01 with the name's count (2), FF 83
  // (id -66, 2) and the 161-byte archive description: 11 + 2 + 2 + 161 = 176, plus the name. For
  // "acme.Archive" that gives 188.
  const size_t m2 = 176 + name.size();  // a one-byte name length: names below 128 bytes
  const std::string msg2 = Hex("FF") + static_cast<char>(m2) + Hex("FF 82 01 07") + "archive" +
                           Hex("01") + static_cast<char>(name.size()) + std::string(name) +
                           Hex("FF 83") + archive_desc;
  const std::string msg3 = Hex("7B FF 85") + task_desc;
  // FF 84 is id 66 and 11 counts 17 value bytes. 01 02 "/a" is ArchivePath, 03 01 sets field 3
  // IsUnappend, and 05 opens field 8 TransferTask, where 03 02 "f1" is FileID and 02 FE 01 2C is
  // Size 300 (0x012C in two bytes). Two 00 close TransferTask and ArchiveData, and the last 00
  // closes the Event.
  const std::string msg4 = Hex("15 FF 84 11 01 02 2F 61 03 01 05 03 02 66 31 02 FE 01 2C 00 00 00");
  return msg1 + msg2 + msg3 + msg4;
}

TEST_F(EncodeTest, WorkedArchiveExampleByteForByte) {
  EXPECT_EQ(ToHex(Encode(WorkedArchiveEvent())), ToHex(WorkedExample(ArchiveDataTypeName)));
}

TEST_F(EncodeTest, ConfiguredNamesTravelAndSetTheMessageLengths) {
  SetRegisteredNames("acme.Archive", "acme.Retrieve");
  const std::string out = Encode(WorkedArchiveEvent());
  EXPECT_EQ(ToHex(out), ToHex(WorkedExample("acme.Archive")));
  const auto sizes = test::Parse(out).message_sizes;
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[1], 176u + 12);
  // FF 85 plus the 121-byte TransferTask description; 123 is below 128, so its count is the single
  // byte 7B.
  EXPECT_EQ(sizes[2], 123u);  // 124 bytes with its count

  const test::ParsedEvent r = test::Parse(Encode(model::Event{"retrieve", model::RetrieveData{}}));
  EXPECT_EQ(r.registered_name, "acme.Retrieve");

  SetRegisteredNames("", "other.Retrieve");  // an empty name keeps the default
  // Bytes already encoded keep the old name; only new encodings return to the defaults.
  EXPECT_EQ(test::Parse(out).registered_name, "acme.Archive");
  EXPECT_EQ(test::Parse(Encode(WorkedArchiveEvent())).registered_name, ArchiveDataTypeName);
}

TEST_F(EncodeTest, LongNamesTakeMultiByteCounts) {
  const std::string name(200, 'n');
  SetRegisteredNames(name, "");
  const test::ParsedEvent p = test::Parse(Encode(WorkedArchiveEvent()));
  EXPECT_EQ(p.registered_name, name);
  // 200 is 128 or more, so its count is written as FF C8, one byte more than for a short name: 176
  // + 1 + 200 = 377.
  EXPECT_EQ(p.message_sizes[1], 176u + 1 + name.size());  // the name's count takes 2 bytes
}

TEST_F(EncodeTest, RepeatedEncodingsAreIdenticalAndAppend) {
  const std::string once = Encode(WorkedArchiveEvent());
  // EncodeMessage appends instead of overwriting, and a second encoding repeats every description,
  // so each output stands on its own.
  std::string out = "prefix";
  ASSERT_EQ(EncodeMessage(WorkedArchiveEvent(), &out), "");
  ASSERT_EQ(EncodeMessage(WorkedArchiveEvent(), &out), "");
  EXPECT_EQ(out, "prefix" + once + once);
}

TEST_F(EncodeTest, ValueAndReferenceEncodeAlike) {
  const model::Event by_ref = WorkedArchiveEvent();
  // Data holds either the record or a shared pointer to it, and both must give the same stream.
  const model::Event by_value{"archive",
                              *std::get<std::shared_ptr<model::ArchiveData>>(by_ref.Data)};
  EXPECT_EQ(Encode(by_value), Encode(by_ref));
}

TEST_F(EncodeTest, AllZeroArchiveValue) {
  const test::ParsedEvent p = test::Parse(Encode(model::Event{"archive", model::ArchiveData{}}));
  // Delta 09 opens field 8, TransferTask, which is sent as an empty record 00 even when all its
  // fields are zero; the last 00 ends ArchiveData.
  EXPECT_EQ(ToHex(p.value), "09 00 00");
  EXPECT_EQ(p.value_id, 66);
}

TEST_F(EncodeTest, IntegerEncodings) {
  struct {
    int64_t composition;
    uint64_t size;
    const char* value_hex;
  } cases[] = {
      {-1, 7, "09 05 07 03 01 00 00"},
      {1, 200, "09 05 FF C8 03 02 00 00"},
      {6, 65536, "09 05 FD 01 00 00 03 0C 00 00"},
      {65, 300, "09 05 FE 01 2C 03 FF 82 00 00"},
      {-65, 0, "09 08 FF 81 00 00"},
      {INT64_MIN, UINT64_MAX,
       "09 05 F8 FF FF FF FF FF FF FF FF 03 F8 FF FF FF FF FF FF FF FF 00 00"},
  };
  // Each value opens 09 (TransferTask), then 05 for field 4 Size and 03 for field 7 Composition.
  // Signed numbers are doubled with the sign in the low bit: -1 becomes 1, 65 becomes 130 (FF 82)
  // and -65 becomes 129 (FF 81). A zero Size is skipped, so Composition is then reached with delta
  // 08. INT64_MIN and UINT64_MAX each fill eight bytes after F8.
  for (const auto& c : cases) {
    model::ArchiveData a;
    a.TransferTask.Composition = c.composition;
    a.TransferTask.Size = c.size;
    EXPECT_EQ(ToHex(ValueOf(model::Event{"archive", a})), c.value_hex) << c.composition;
  }
}

TEST_F(EncodeTest, WorkedRetrieveValue) {
  auto r = std::make_shared<model::RetrieveData>();
  r->CurDir = "/c";
  auto af = std::make_shared<model::AppendFile>();
  af->Info = std::make_shared<model::FileInfo>();
  af->Info->Id = "i";
  af->Info->FileProfile.Name = "n";
  af->Paths = std::vector<std::string>{"p"};
  r->AppendFiles = std::vector<std::shared_ptr<model::AppendFile>>{af};
  const test::ParsedEvent p = test::Parse(Encode(model::Event{"retrieve", r}));
  // Reads as: 01 AppendFiles, count 01, 01 Info, 01 Id "i", 01 FileProfile, 01 Name "n", 00 00
  // closing the profile and info, 01 Paths, count 01, "p", 00 ending the entry, 01 CurDir "/c", 00
  // ending RetrieveData.
  EXPECT_EQ(ToHex(p.value), "01 01 01 01 01 69 01 01 01 6E 00 00 01 01 01 70 00 01 02 2F 63 00");
  EXPECT_EQ(p.value_id, 68);
  EXPECT_EQ(p.type, "retrieve");
  EXPECT_EQ(p.registered_name, RetrieveDataTypeName);
}

TEST_F(EncodeTest, RetrieveDescribesEveryTypeItUsesInDepthFirstOrder) {
  const test::ParsedEvent p = test::Parse(Encode(model::Event{"retrieve", model::RetrieveData{}}));
  ASSERT_EQ(p.descriptions.size(), 7u);
  ASSERT_EQ(p.message_sizes.size(), 8u);  // Event, head+RetrieveData, five types, value
  const char* names[] = {"Event",    "RetrieveData", "[]*msg.AppendFile", "",
                         "FileInfo", "FileProfile",  "[]string"};
  // The warm-up gave AppendFile id 69 and its list id 73, yet the list is described first, just
  // before its element, and each nested type follows the type that refers to it.
  const int64_t ids[] = {65, 68, 73, 69, 70, 71, 72};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(p.descriptions[i].name, names[i]) << i;
    EXPECT_EQ(p.descriptions[i].id, ids[i]) << i;
  }
  const auto& list = p.descriptions[2];
  EXPECT_TRUE(list.is_list);
  EXPECT_EQ(list.elem, 69);
  EXPECT_EQ(p.descriptions[3].fields,
            (std::vector<std::pair<std::string, int64_t>>{{"Info", 70}, {"Paths", 72}}));
  // Id 6 gets no description in this stream, unlike the ids from 65 up.
  EXPECT_EQ(p.descriptions[6].elem, 6);
  EXPECT_EQ(p.descriptions[1].fields.size(), 10u);
  EXPECT_EQ(p.descriptions[1].fields[0], (std::pair<std::string, int64_t>{"AppendFiles", 73}));
  EXPECT_EQ(p.descriptions[4].fields.size(), 9u);
  EXPECT_EQ(p.descriptions[4].fields[1], (std::pair<std::string, int64_t>{"FileProfile", 71}));
  EXPECT_EQ(p.descriptions[5].fields.size(), 12u);
  EXPECT_EQ(p.descriptions[5].fields[11], (std::pair<std::string, int64_t>{"Digest", 6}));
}

TEST_F(EncodeTest, AppendFileSendsOnlyWhatIsPresent) {
  auto only_paths = std::make_shared<model::AppendFile>();
  only_paths->Paths = std::vector<std::string>{"", "q"};  // an empty text is sent as 00
  auto only_info = std::make_shared<model::AppendFile>();
  only_info->Info = std::make_shared<model::FileInfo>();
  only_info->Paths = std::vector<std::string>{};  // an empty list is not sent
  model::RetrieveData r;
  r.AppendFiles = std::vector<std::shared_ptr<model::AppendFile>>{only_paths, only_info};
  // First entry: 02 jumps to Paths, count 02, the empty text 00, then 01 71. Second entry: 01 Info
  // holding only 02 00, the nested FileProfile sent as an empty record; its empty Paths list is
  // left out.
  EXPECT_EQ(ToHex(ValueOf(model::Event{"retrieve", r})),
            "01 02 02 02 00 01 71 00 01 02 00 00 00 00");

  r.AppendFiles->clear();  // an empty list of entries is not sent either
  EXPECT_EQ(ToHex(ValueOf(model::Event{"retrieve", r})), "00");
}

TEST_F(EncodeTest, EventWithoutDataOrType) {
  // No data: the Event value alone follows its description.
  std::string out = Encode(model::Event{"archive", {}});
  const std::string msg1 = test::SplitMessages(out)[0];
  // Message 1 has 37 bytes, under 128, so one count byte precedes it. The rest is a 12-byte head:
  // FF 82 (id 65), 01 07 "archive" and 00. The Data field is never opened and no message follows.
  EXPECT_EQ(ToHex(out.substr(msg1.size() + 1)), "0C FF 82 01 07 61 72 63 68 69 76 65 00");

  // No type text: the Data field follows with delta 2.
  const test::ParsedEvent p = test::Parse(Encode(model::Event{"", model::ArchiveData{}}));
  EXPECT_EQ(p.type, "");
  EXPECT_TRUE(p.has_data);
  // After the id FF 82, delta 02 skips field 0 and goes straight to field 1, Data.
  EXPECT_EQ(
      ToHex(test::SplitMessages(Encode(model::Event{"", model::ArchiveData{}}))[1].substr(0, 3)),
      "FF 82 02");
}

TEST_F(EncodeTest, ErrorsLeaveTheBufferUntouched) {
  auto with_null_entry = std::make_shared<model::RetrieveData>();
  with_null_entry->AppendFiles = std::vector<std::shared_ptr<model::AppendFile>>{
      std::make_shared<model::AppendFile>(), nullptr};
  struct {
    model::Event ev;
    const char* error;
  } cases[] = {
      {{"archive", std::shared_ptr<model::ArchiveData>()},
       "encode: cannot send a null ArchiveData inside an interface value"},
      {{"retrieve", std::shared_ptr<model::RetrieveData>()},
       "encode: cannot send a null RetrieveData inside an interface value"},
      {{"retrieve", with_null_entry}, "encode: absent element in list of AppendFile"},
  };
  // The buffer already holds text, which shows that a failed encoding adds nothing, even when the
  // failure comes after a valid list entry.
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(EncodeMessage(c.ev, &out), c.error);
    EXPECT_EQ(out, "kept");
  }
}

// From request body to message body, as the enqueue endpoints chain the two.
TEST_F(EncodeTest, DecodedBodiesThatCannotBeSent) {
  std::shared_ptr<model::ArchiveData> archive;
  // Decoding JSON null succeeds and leaves a null pointer, so the failure shows only at encoding.
  ASSERT_EQ(model::DecodeJson("null", &archive), "");
  std::string out;
  EXPECT_EQ(EncodeMessage(model::Event{"archive", archive}, &out),
            "encode: cannot send a null ArchiveData inside an interface value");

  std::shared_ptr<model::RetrieveData> retrieve;
  ASSERT_EQ(model::DecodeJson(R"({"append_file":[null]})", &retrieve), "");
  EXPECT_EQ(EncodeMessage(model::Event{"retrieve", retrieve}, &out),
            "encode: absent element in list of AppendFile");
  // Both failures left the buffer empty.
  EXPECT_EQ(out, "");
}

TEST_F(EncodeTest, DecodedWorkedExampleBody) {
  std::shared_ptr<model::ArchiveData> archive;
  // This body carries the same four fields as WorkedArchiveEvent, so decoding and then encoding
  // must give the worked bytes.
  ASSERT_EQ(model::DecodeJson(
                R"({"archive_path":"/a","file_id":"f1","size":300,"is_unappend":true})", &archive),
            "");
  std::string out;
  ASSERT_EQ(EncodeMessage(model::Event{"archive", archive}, &out), "");
  EXPECT_EQ(ToHex(out), ToHex(WorkedExample(ArchiveDataTypeName)));
}

}  // namespace
}  // namespace vk::queue
