#include "model/records.h"

#include <gtest/gtest.h>

namespace vk::model {
namespace {

ArchiveData SampleArchive() {
  ArchiveData a;
  a.ArchivePath = "/a";
  a.MntPath = "/m";
  a.StorageType = "s3";
  a.IsUnappend = true;
  a.TransferTask.FileID = "f1";
  a.TransferTask.UserID = "u1";
  a.TransferTask.Size = 300;
  return a;
}

RetrieveData SampleRetrieve() {
  RetrieveData r;
  r.CurDir = "/c";
  r.ArchivePath = "/ra";
  r.MntPath = "/rm";
  r.StorageType = "tape";
  r.UserID = "ru";
  auto af = std::make_shared<AppendFile>();
  af->Info = std::make_shared<FileInfo>();
  af->Info->Id = "i";
  af->Paths = std::vector<std::string>{"p"};
  r.AppendFiles = std::vector<std::shared_ptr<AppendFile>>{af, nullptr};
  return r;
}

TEST(EventReadTest, ReferenceYieldsTheSameRecord) {
  auto a = std::make_shared<ArchiveData>(SampleArchive());
  Event ev{"archive", a};
  std::shared_ptr<ArchiveData> got;
  EXPECT_EQ(ev.ReadArchiveData(&got), "");
  EXPECT_EQ(got.get(), a.get());

  auto r = std::make_shared<RetrieveData>(SampleRetrieve());
  Event rev{"retrieve", r};
  std::shared_ptr<RetrieveData> rgot;
  EXPECT_EQ(rev.ReadRetrieveData(&rgot), "");
  EXPECT_EQ(rgot.get(), r.get());
}

TEST(EventReadTest, ValueYieldsAnEqualSeparateRecord) {
  Event ev{"archive", SampleArchive()};
  std::shared_ptr<ArchiveData> got;
  EXPECT_EQ(ev.ReadArchiveData(&got), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SampleArchive());
  EXPECT_NE(got.get(), &std::get<ArchiveData>(ev.Data));

  Event rev{"retrieve", SampleRetrieve()};
  std::shared_ptr<RetrieveData> rgot;
  EXPECT_EQ(rev.ReadRetrieveData(&rgot), "");
  ASSERT_TRUE(rgot);
  EXPECT_EQ(*rgot, SampleRetrieve());
  // The field-by-field copy shares lists' referenced records rather than duplicating them.
  EXPECT_EQ((*rgot->AppendFiles)[0].get(),
            (*std::get<RetrieveData>(rev.Data).AppendFiles)[0].get());
}

TEST(EventReadTest, WrongTypeIsAnError) {
  Event ev{"retrieve", std::make_shared<ArchiveData>()};
  std::shared_ptr<ArchiveData> got = std::make_shared<ArchiveData>();
  EXPECT_EQ(ev.ReadArchiveData(&got), "Incorrect event type retrieve");
  EXPECT_FALSE(got);

  Event other{"Archive", std::make_shared<RetrieveData>()};  // the type must match exactly
  std::shared_ptr<RetrieveData> rgot;
  EXPECT_EQ(other.ReadRetrieveData(&rgot), "Incorrect event type Archive");
  const Event archive{"archive", {}};
  EXPECT_EQ(archive.ReadRetrieveData(&rgot), "Incorrect event type archive");
}

TEST(EventReadTest, OtherKindCopiesTheFieldsItShares) {
  Event ev{"archive", std::make_shared<RetrieveData>(SampleRetrieve())};
  std::shared_ptr<ArchiveData> got;
  EXPECT_EQ(ev.ReadArchiveData(&got), "");
  ArchiveData want;
  want.ArchivePath = "/ra";
  want.MntPath = "/rm";
  want.StorageType = "tape";
  want.TransferTask.UserID = "ru";
  EXPECT_EQ(*got, want);

  Event rev{"retrieve", SampleArchive()};
  std::shared_ptr<RetrieveData> rgot;
  EXPECT_EQ(rev.ReadRetrieveData(&rgot), "");
  RetrieveData rwant;
  rwant.ArchivePath = "/a";
  rwant.MntPath = "/m";
  rwant.StorageType = "s3";
  rwant.UserID = "u1";
  EXPECT_EQ(*rgot, rwant);
}

TEST(EventReadTest, NothingToCopyFromGivesAFreshRecordAndAnError) {
  const Event events[] = {{"archive", {}}, {"archive", std::shared_ptr<ArchiveData>()}};
  for (const Event& ev : events) {
    std::shared_ptr<ArchiveData> got;
    EXPECT_NE(ev.ReadArchiveData(&got), "");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ArchiveData{});
  }
}

TEST(DeepCopyTest, DuplicatesListsAndReferences) {
  const RetrieveData src = SampleRetrieve();
  RetrieveData copy = DeepCopy(src);
  EXPECT_EQ(copy, src);
  EXPECT_NE((*copy.AppendFiles)[0].get(), (*src.AppendFiles)[0].get());
  EXPECT_NE((*copy.AppendFiles)[0]->Info.get(), (*src.AppendFiles)[0]->Info.get());
  EXPECT_EQ((*copy.AppendFiles)[1], nullptr);
  (*src.AppendFiles)[0]->Info->Id = "changed";
  EXPECT_EQ((*copy.AppendFiles)[0]->Info->Id, "i");
}

TEST(RecordEqualityTest, ComparesReferencedRecordsAndListPresence) {
  RetrieveData a = SampleRetrieve(), b = SampleRetrieve();
  EXPECT_EQ(a, b);
  (*b.AppendFiles)[0]->Paths->push_back("q");
  EXPECT_NE(a, b);
  RetrieveData empty, absent;
  empty.AppendFiles.emplace();
  EXPECT_NE(empty, absent);
}

}  // namespace
}  // namespace vk::model
