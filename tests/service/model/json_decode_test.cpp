/*
 * Tests DecodeJson, which fills a shared_ptr slot from a JSON body and returns an error string
 * that is empty on success. A parameterised table covers ArchiveData bodies: syntax errors, null,
 * kind mismatches, number ranges and text decoding. Further tests cover the nesting limit
 * kMaxJsonDepth, RetrieveData with its nested optional lists, the matched flag, and a mutation run
 * that round-trips through ToJson. Syntax errors leave the slot untouched, while member kind
 * errors still produce a record with the other members filled.
 */
#include "model/json_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "model/json_encode.h"

namespace vk::model {
namespace {

// One ArchiveData body and the outcome it must give. ok and has_record are independent, because a
// member kind error gives both an error and a record.
struct ArchiveCase {
  const char* name;
  std::string body;
  bool ok;
  bool has_record;                                     // whether *out is set
  std::string exact_error = {};                        // checked when not empty
  std::function<void(const ArchiveData&)> check = {};  // checked when has_record
};

class ArchiveDecodeTest : public testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveDecodeTest, Decodes) {
  const ArchiveCase& c = GetParam();
  std::shared_ptr<ArchiveData> out;
  const std::string err = DecodeJson(c.body, &out);
  if (c.ok) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err, "");
  }
  if (!c.exact_error.empty()) {
    EXPECT_EQ(err, c.exact_error);
  }
  // Streams the error so a wrong record presence shows why.
  ASSERT_EQ(out != nullptr, c.has_record) << err;
  if (out && c.check)
    c.check(*out);
}

// Only the first JSON value is read. An empty or blank body gives "EOF", a body cut inside a value
// gives "unexpected EOF", and text after a complete value is ignored. A top-level null succeeds
// but sets no record. Member names match case-insensitively, unknown members are skipped whatever
// they hold, null keeps a member's zero value and a repeated name keeps the last value.
const ArchiveCase kArchiveCases[] = {
    {"Empty", "", false, false, "EOF"},
    {"OnlyBlanks", " \r\n\t ", false, false, "EOF"},
    {"Null", "null", true, false},
    {"NullWithBlanks", "  null  ", true, false},
    {"EndsInsideObject", "{", false, false, "unexpected EOF"},
    {"EndsInsideText", R"({"archive_path":"/a)", false, false, "unexpected EOF"},
    {"EndsAfterMember", R"({"size":1)", false, false, "unexpected EOF"},
    {"EndsAfterComma", R"({"size":1,)", false, false, "unexpected EOF"},
    {"EndsInsideLiteral", "tru", false, false, "unexpected EOF"},
    {"EndsInsideNumber", R"({"size":1.)", false, false, "unexpected EOF"},
    {"BadCharacterInside", R"({"archive_path":"/a" x})", false, false},
    {"BadCharacterAtLastByte", R"({"size":1x)", false, false},
    {"TrailingGarbageNeverRead", R"({"archive_path":"/a"}garbage)", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.ArchivePath, "/a"); }},
    {"TrailingSecondValueNeverRead", R"({"size":1} {"size":2})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.TransferTask.Size, 1u); }},
    {"Empty object", "{}", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a, ArchiveData{}); }},
    {"CaseInsensitiveAndEmbedded", R"({"archive_path":"/a","FILE_ID":"f1","size":10})", true, true,
     "",
     [](const ArchiveData& a) {
       EXPECT_EQ(a.ArchivePath, "/a");
       EXPECT_EQ(a.TransferTask.FileID, "f1");
       EXPECT_EQ(a.TransferTask.Size, 10u);
     }},
    {"AllMembers",
     R"({"archive_path":"a","archive_removal_mode":"b","dst_path":"c","is_unappend":true,)"
     R"("mnt_path":"d","storage_type":"e","tmp_file":"f","tmp_folder":"g","project_id":"h",)"
     R"("package_id":"i","file_id":"j","path":"k","size":300,"filename":"l","user_id":"m",)"
     R"("composition":-7})",
     true, true, "",
     [](const ArchiveData& a) {
       // Aggregate initialisation follows ArchiveData's member order, with the TransferTask fields
       // nested last.
       const ArchiveData want{"a",  "b", "c",
                              true, "d", "e",
                              "f",  "g", TransferTask{"h", "i", "j", "k", 300, "l", "m", -7}};
       EXPECT_EQ(a, want);
     }},
    {"UnknownMembersIgnored", R"({"x":{"deep":[1,{"y":null},"z"]},"archive_path":"/a","n":1.5})",
     true, true, "", [](const ArchiveData& a) { EXPECT_EQ(a.ArchivePath, "/a"); }},
    {"NullMemberLeavesZero", R"({"archive_path":null,"size":null,"is_unappend":null})", true, true,
     "", [](const ArchiveData& a) { EXPECT_EQ(a, ArchiveData{}); }},
    {"LaterDuplicateWins", R"({"archive_path":"/a","ARCHIVE_PATH":"/b"})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.ArchivePath, "/b"); }},
    {"NegativeUnsigned", R"({"size":-1})", false, true,
     "json: cannot unmarshal number -1 into field size of type uint64"},
    {"NegativeZeroUnsigned", R"({"size":-0})", false, true},
    {"NegativeZeroSigned", R"({"composition":-0})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.TransferTask.Composition, 0); }},
    {"Fraction", R"({"size":1.5})", false, true,
     "json: cannot unmarshal number 1.5 into field size of type uint64"},
    {"ExponentMakingFraction", R"({"size":15e-1})", false, true},
    {"IntegralExponentValue", R"({"size":1e3,"composition":-250e-1})", true, true, "",
     [](const ArchiveData& a) {
       // 1e3 is 1000 and -250e-1 is -25, both whole numbers, so they fit integer fields, while
       // 15e-1 equals 1.5 and is rejected.
       EXPECT_EQ(a.TransferTask.Size, 1000u);
       EXPECT_EQ(a.TransferTask.Composition, -25);
     }},
    {"UnsignedMax", R"({"size":18446744073709551615})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.TransferTask.Size, UINT64_MAX); }},
    {"UnsignedOverflow", R"({"size":18446744073709551616})", false, true},
    {"SignedMin", R"({"composition":-9223372036854775808})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.TransferTask.Composition, INT64_MIN); }},
    {"SignedOverflow", R"({"composition":9223372036854775808})", false, true},
    {"SignedUnderflow", R"({"composition":-9223372036854775809})", false, true},
    {"HugeExponent", R"({"size":1e300})", false, true},
    {"NumberForText", R"({"archive_path":5})", false, true,
     "json: cannot unmarshal number 5 into field archive_path of type string"},
    {"TextForNumber", R"({"size":"5"})", false, true},
    {"TextForBool", R"({"is_unappend":"true"})", false, true},
    {"ObjectForText", R"({"archive_path":{"a":1}})", false, true},
    {"ArrayForNumber", R"({"size":[1]})", false, true},
    // A member error does not stop decoding: the other members are still taken.
    {"ErrorKeepsOtherMembers", R"({"size":-1,"archive_path":"/a"})", false, true, "",
     [](const ArchiveData& a) {
       // The bad size stays 0, and archive_path after it is still read.
       EXPECT_EQ(a.ArchivePath, "/a");
       EXPECT_EQ(a.TransferTask.Size, 0u);
     }},
    {"FirstErrorReported", R"({"size":"x","archive_path":5})", false, true,
     "json: cannot unmarshal string into field size of type uint64"},
    {"ArrayBody", "[1]", false, false,
     "json: cannot unmarshal array into a value of type ArchiveData"},
    {"NumberBody", "5", false, false},
    {"TextBody", R"("x")", false, false},
    // Bytes that are not UTF-8 become U+FFFD, one per byte, as the JSON writer does.
    {"InvalidUtf8BecomesReplacement", "{\"archive_path\":\"a\xff\xe2\x82\"}", true, true, "",
     [](const ArchiveData& a) {
       EXPECT_EQ(a.ArchivePath, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
     }},
    {"ControlCharacterInText", "{\"archive_path\":\"a\x01\"}", false, false},
    {"EscapesDecoded", R"({"archive_path":"\u00e9\n\u0000"})", true, true, "",
     [](const ArchiveData& a) { EXPECT_EQ(a.ArchivePath, std::string("\xc3\xa9\n\0", 4)); }},
};

// Test names come from the case names with every non-alphanumeric character turned into '_', since
// gtest parameter names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, ArchiveDecodeTest, testing::ValuesIn(kArchiveCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           }
                           return n;
                         });

// kMaxJsonDepth - 1 arrays inside the body object reach exactly the limit, and the unknown member
// x holding them is skipped.
TEST(JsonDecodeTest, NestingUpToTheLimitIsAccepted) {
  const int inner = kMaxJsonDepth - 1;  // the body's own object is the first level
  std::string body =
      R"({"archive_path":"/a","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  std::shared_ptr<ArchiveData> out;
  EXPECT_EQ(DecodeJson(body, &out), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ArchivePath, "/a");
}

TEST(JsonDecodeTest, DeeperNestingIsRefusedWithoutCrashing) {
  // One level past the limit and a million levels both fail. The unterminated object case also
  // leaves no record.
  for (size_t depth : {size_t(kMaxJsonDepth + 1), size_t(1'000'000)}) {
    std::shared_ptr<ArchiveData> out;
    std::string body = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_NE(DecodeJson(body, &out), "");
    body = R"({"x":)" + std::string(depth, '{');  // also unterminated
    EXPECT_NE(DecodeJson(body, &out), "");
    EXPECT_FALSE(out);
  }
}

// A syntax error and a top-level null both leave the caller's pointer in place, and the comparison
// is of the pointers themselves.
TEST(JsonDecodeTest, SyntaxErrorLeavesSlotUntouched) {
  auto before = std::make_shared<ArchiveData>();
  before->ArchivePath = "kept";
  std::shared_ptr<ArchiveData> out = before;
  EXPECT_NE(DecodeJson(R"({"archive_path":"/a",})", &out), "");
  EXPECT_EQ(out, before);
  EXPECT_EQ(DecodeJson("null", &out), "");
  EXPECT_EQ(out, before);
}

// A null array element becomes a null AppendFile, an empty object gives one with no Info and no
// paths, and a null in the paths list becomes an empty string. Info's name, SIZE and digest
// members land in its FileProfile.
TEST(JsonDecodeTest, RetrieveMembersAndNestedRecords) {
  std::shared_ptr<RetrieveData> out;
  const std::string body =
      R"({"append_file":[{"info":{"Id":"i","name":"n","SIZE":5,"SegStartNo":-2,)"
      R"("digest":"d","StorageMode":3},"paths":["p","",null]},null,{}],"cur_dir":"/c",)"
      R"("user_id":"u","zone_id":"z","node_id":"no","tmp_path":"t","mnt_path":"m",)"
      R"("archive_path":"a","storage_type":"st","storage_name":"sn"})";
  ASSERT_EQ(DecodeJson(body, &out), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->CurDir, "/c");
  EXPECT_EQ(out->StorageName, "sn");
  ASSERT_TRUE(out->AppendFiles);
  ASSERT_EQ(out->AppendFiles->size(), 3u);
  const AppendFile& first = *(*out->AppendFiles)[0];
  ASSERT_TRUE(first.Info);
  EXPECT_EQ(first.Info->Id, "i");
  EXPECT_EQ(first.Info->FileProfile.Name, "n");
  EXPECT_EQ(first.Info->FileProfile.Size, 5u);
  EXPECT_EQ(first.Info->FileProfile.Digest, "d");
  EXPECT_EQ(first.Info->SegStartNo, -2);
  EXPECT_EQ(first.Info->StorageMode, 3);
  EXPECT_EQ(first.Paths, (std::vector<std::string>{"p", "", ""}));
  EXPECT_EQ((*out->AppendFiles)[1], nullptr);
  const AppendFile& third = *(*out->AppendFiles)[2];
  EXPECT_FALSE(third.Info);
  EXPECT_FALSE(third.Paths.has_value());
}

// append_file absent or null leaves the optional empty, while [] gives an engaged empty list, so
// has_value tells the cases apart.
TEST(JsonDecodeTest, RetrieveAbsentEmptyAndNullListsDiffer) {
  std::shared_ptr<RetrieveData> out;
  ASSERT_EQ(DecodeJson(R"({"cur_dir":"/c"})", &out), "");
  EXPECT_FALSE(out->AppendFiles.has_value());
  ASSERT_EQ(DecodeJson(R"({"append_file":null})", &out), "");
  EXPECT_FALSE(out->AppendFiles.has_value());
  ASSERT_EQ(DecodeJson(R"({"append_file":[]})", &out), "");
  ASSERT_TRUE(out->AppendFiles.has_value());
  EXPECT_TRUE(out->AppendFiles->empty());
  ASSERT_EQ(DecodeJson(R"({"append_file":[null]})", &out), "");
  ASSERT_TRUE(out->AppendFiles.has_value());
  ASSERT_EQ(out->AppendFiles->size(), 1u);
  EXPECT_EQ((*out->AppendFiles)[0], nullptr);
}

TEST(JsonDecodeTest, RetrieveWrongKinds) {
  // Each body has a wrong kind somewhere, some deep inside a list element, yet a record is still
  // returned.
  const char* bodies[] = {
      R"({"append_file":{}})",
      R"({"append_file":[5]})",
      R"({"append_file":[[]]})",
      R"({"append_file":[{"paths":[1]}]})",
      R"({"append_file":[{"paths":"p"}]})",
      R"({"append_file":[{"info":[]}]})",
      R"({"append_file":[{"info":{"size":-1}}]})",
      R"({"cur_dir":true})",
  };
  for (const char* body : bodies) {
    std::shared_ptr<RetrieveData> out;
    EXPECT_NE(DecodeJson(body, &out), "") << body;
    EXPECT_TRUE(out) << body;  // the object was decoded as far as it could be
  }
}

TEST(JsonDecodeTest, MatchedTellsWhetherAnyMemberNamedAField) {
  // matched is set only when a top-level member name matches a RetrieveData field,
  // case-insensitively. A null value still counts, but a matching name inside an unknown member
  // does not. Starting from the opposite of the expected value shows DecodeJson writes the flag.
  struct {
    const char* body;
    bool matched;
  } cases[] = {{"{}", false},
               {R"({"x":1})", false},
               {R"({"CUR_DIR":"/c"})", true},
               {R"({"append_file":null})", true},
               {R"({"x":{"cur_dir":"/c"}})", false}};
  for (const auto& c : cases) {
    std::shared_ptr<RetrieveData> out;
    bool matched = !c.matched;
    EXPECT_EQ(DecodeJson(c.body, &out, &matched), "") << c.body;
    EXPECT_EQ(matched, c.matched) << c.body;
  }
}

}  // namespace
}  // namespace vk::model

namespace vk::model {
namespace {

// Hostile bodies: random byte mutations of a valid body never crash the decoder, and whatever
// decodes cleanly survives a write-and-decode round trip unchanged.
TEST(JsonDecodeTest, MutatedBodiesDecodeSafelyAndConsistently) {
  // Valid starting body for the mutations, with nested objects, a list holding null and a negative
  // number.
  const std::string seed =
      R"({"append_file":[{"info":{"Id":"i","name":"n","size":5,"SegStartNo":-2},)"
      R"("paths":["p",""]},null],"cur_dir":"/c","zone_id":"z"})";
  // Edit bytes: JSON punctuation, digits, the letters of the literals, escape characters, a space
  // and a few non-ASCII bytes.
  const char kBytes[] = "{}[]\",:0123456789-+.eEtrufalsn\\u\xff\xc3\x80 ";
  // A fixed seed makes every run try the same 5000 bodies.
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string body = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % body.size();
      const char c = kBytes[rng() % (sizeof kBytes - 1)];
      // Each edit replaces or inserts one byte, or deletes one to three bytes, at a random
      // position.
      switch (rng() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + at, c);
          break;
        default:
          body.erase(at, 1 + rng() % 3);
      }
      // Refills an emptied body with a space so the next rng() % body.size() never divides by
      // zero.
      if (body.empty())
        body = " ";
    }
    std::shared_ptr<RetrieveData> out;
    // Bodies that fail or decode to null are skipped, so only clean decodes are round-tripped.
    if (!DecodeJson(body, &out).empty() || !out)
      continue;
    ++decoded;
    std::shared_ptr<RetrieveData> again;
    // Encoding the decoded record with ToJson and decoding it again must give an equal record,
    // whatever the mutation let through.
    ASSERT_EQ(DecodeJson(ToJson(*out), &again), "") << body;
    EXPECT_EQ(*again, *out) << body;
  }
  EXPECT_GT(decoded, 100);  // the mutations must leave enough valid bodies to check
}

}  // namespace
}  // namespace vk::model
