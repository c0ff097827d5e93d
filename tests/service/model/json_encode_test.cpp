#include "model/json_encode.h"

#include <gtest/gtest.h>

#include "model/json_decode.h"

namespace vk::model {
namespace {

TEST(JsonEncodeTest, ArchiveDataWritesEveryMemberFlatInFieldOrder) {
  ArchiveData a;
  a.ArchivePath = "/a";
  a.IsUnappend = true;
  a.TransferTask.FileID = "f1";
  a.TransferTask.Size = 300;
  a.TransferTask.Composition = -2;
  EXPECT_EQ(ToJson(a),
            R"({"archive_path":"/a","archive_removal_mode":"","dst_path":"","is_unappend":true,)"
            R"("mnt_path":"","storage_type":"","tmp_file":"","tmp_folder":"","project_id":"",)"
            R"("package_id":"","file_id":"f1","path":"","size":300,"filename":"","user_id":"",)"
            R"("composition":-2})");
}

TEST(JsonEncodeTest, FileInfoMemberOrder) {
  FileInfo f;
  f.Id = "i";
  f.FileProfile.Name = "n";
  f.SegStartNo = -1;
  f.SegAvgSize = UINT64_MAX;
  EXPECT_EQ(ToJson(f),
            R"({"Id":"i","name":"n","size":0,"type":0,"path":"","abs_path":"","mode":0,)"
            R"("composition":0,"origin_size":0,"encryption_type":0,"encryption_block_size":0,)"
            R"("digest_method":"","digest":"","PackageId":"","ProjectId":"","Storage":"",)"
            R"("StorageMode":0,"NumSegs":0,"SegAvgSize":18446744073709551615,"SegStartNo":-1})");
}

TEST(JsonEncodeTest, AbsentListsAndReferencesAreNull) {
  RetrieveData r;
  EXPECT_EQ(ToJson(r), R"({"append_file":null,"cur_dir":"","user_id":"","zone_id":"","node_id":"",)"
                       R"("tmp_path":"","mnt_path":"","archive_path":"","storage_type":"",)"
                       R"("storage_name":""})");
  r.AppendFiles.emplace();
  EXPECT_TRUE(ToJson(r).starts_with(R"({"append_file":[],"cur_dir")")) << ToJson(r);
  r.AppendFiles->push_back(nullptr);
  r.AppendFiles->push_back(std::make_shared<AppendFile>());
  EXPECT_TRUE(ToJson(r).starts_with(R"({"append_file":[null,{"info":null,"paths":null}],"cur)"))
      << ToJson(r);
  AppendFile af;
  af.Paths = std::vector<std::string>{};
  EXPECT_EQ(ToJson(af), R"({"info":null,"paths":[]})");
}

TEST(JsonEncodeTest, TextsAreEscaped) {
  AppendFile af;
  af.Paths = std::vector<std::string>{"a\"b", "<&>"};
  EXPECT_EQ(ToJson(af), R"({"info":null,"paths":["a\"b","\u003c\u0026\u003e"]})");
}

TEST(JsonEncodeTest, DecodingTheWrittenFormGivesTheRecordBack) {
  RetrieveData r;
  r.CurDir = "/c";
  r.StorageName = "n";
  auto af = std::make_shared<AppendFile>();
  af->Info = std::make_shared<FileInfo>();
  af->Info->Id = "i";
  af->Info->FileProfile.OriginSize = 9;
  af->Info->FileProfile.EncryptionType = -3;
  af->Info->NumSegs = 4;
  af->Paths = std::vector<std::string>{"p", ""};
  r.AppendFiles =
      std::vector<std::shared_ptr<AppendFile>>{af, nullptr, std::make_shared<AppendFile>()};
  std::shared_ptr<RetrieveData> back;
  ASSERT_EQ(DecodeJson(ToJson(r), &back), "");
  EXPECT_EQ(*back, r);

  ArchiveData a;
  a.TmpFolder = "t";
  a.TransferTask.Composition = INT64_MIN;
  a.TransferTask.Size = UINT64_MAX;
  std::shared_ptr<ArchiveData> aback;
  ASSERT_EQ(DecodeJson(ToJson(a), &aback), "");
  EXPECT_EQ(*aback, a);
}

}  // namespace
}  // namespace vk::model
