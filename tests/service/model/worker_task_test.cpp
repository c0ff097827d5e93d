#include "model/worker_task.h"

#include <gtest/gtest.h>

#include "model/json_encode.h"

namespace vk::model {
namespace {

std::shared_ptr<RetrieveData> SampleRetrieve() {
  auto r = std::make_shared<RetrieveData>();
  r->CurDir = "/c";
  auto af = std::make_shared<AppendFile>();
  af->Info = std::make_shared<FileInfo>();
  af->Info->Id = "i";
  af->Paths = std::vector<std::string>{"p"};
  r->AppendFiles = std::vector<std::shared_ptr<AppendFile>>{af};
  return r;
}

TEST(CreateWorkerTaskTest, RetrieveEventMakesARetrieveTask) {
  auto r = SampleRetrieve();
  std::unique_ptr<WorkerTask> task;
  ASSERT_EQ(CreateWorkerTask(Event{"retrieve", r}, &task), "");
  auto* rt = dynamic_cast<RetrieveDataWorkerTask*>(task.get());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->Status, 1);
  EXPECT_EQ(rt->Id, 0);
  EXPECT_EQ(rt->DbName, "");
  EXPECT_EQ(rt->ErrMessage, "");
  EXPECT_EQ(task->GetDataModelType(), "retrieve");
  EXPECT_EQ(rt->Data.get(), r.get());
}

TEST(CreateWorkerTaskTest, ArchiveEventByValueMakesAnArchiveTask) {
  ArchiveData a;
  a.ArchivePath = "/a";
  std::unique_ptr<WorkerTask> task;
  ASSERT_EQ(CreateWorkerTask(Event{"archive", a}, &task), "");
  auto* at = dynamic_cast<ArchiveDataWorkerTask*>(task.get());
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->Status, 1);
  EXPECT_EQ(task->GetDataModelType(), "archive");
  ASSERT_TRUE(at->Data);
  EXPECT_EQ(*at->Data, a);
}

TEST(CreateWorkerTaskTest, Errors) {
  std::unique_ptr<WorkerTask> task;
  EXPECT_EQ(CreateWorkerTask(Event{"move", std::make_shared<ArchiveData>()}, &task),
            "Unknown message event type: move");
  EXPECT_FALSE(task);
  const std::string err = CreateWorkerTask(Event{"archive", {}}, &task);
  EXPECT_TRUE(err.starts_with("Failed to read data from event: ")) << err;
  EXPECT_GT(err.size(), std::string("Failed to read data from event: ").size());
  EXPECT_FALSE(task);
}

TEST(WorkerTaskTest, CreateNewEventRefersToTheTasksOwnRecord) {
  ArchiveDataWorkerTask at;
  at.Data = std::make_shared<ArchiveData>();
  Event ev = at.CreateNewEvent();
  EXPECT_EQ(ev.Type, "archive");
  EXPECT_EQ(std::get<std::shared_ptr<ArchiveData>>(ev.Data).get(), at.Data.get());

  RetrieveDataWorkerTask rt;
  rt.Data = SampleRetrieve();
  Event rev = rt.CreateNewEvent();
  EXPECT_EQ(rev.Type, "retrieve");
  EXPECT_EQ(std::get<std::shared_ptr<RetrieveData>>(rev.Data).get(), rt.Data.get());
}

TEST(WorkerTaskTest, EditableMetaIsTheTasksOwn) {
  RetrieveDataWorkerTask rt;
  rt.GetEditableMeta()->ErrMessage = "boom";
  rt.GetEditableMeta()->Id = 7;
  EXPECT_EQ(rt.ErrMessage, "boom");
  EXPECT_EQ(rt.Id, 7);
}

TEST(WorkerTaskTest, SetDbNameLeavesDbNameAsItWas) {
  ArchiveDataWorkerTask at;
  at.DbName = "first";
  at.SetDbName("second");
  EXPECT_EQ(at.DbName, "first");
  RetrieveDataWorkerTask rt;
  rt.SetDbName("x");
  EXPECT_EQ(rt.DbName, "");
}

TEST(WorkerTaskTest, ArchiveReadDataDeepCopiesIntoAnArchiveTarget) {
  ArchiveDataWorkerTask at;
  at.Data = std::make_shared<ArchiveData>();
  at.Data->ArchivePath = "/a";
  ArchiveData target;
  target.DstPath = "overwritten";
  ASSERT_EQ(at.ReadData(&target), "");
  EXPECT_EQ(target, *at.Data);
  at.Data->ArchivePath = "/changed";
  EXPECT_EQ(target.ArchivePath, "/a");
}

TEST(WorkerTaskTest, RetrieveReadDataDeepCopiesIntoARetrieveTarget) {
  RetrieveDataWorkerTask rt;
  rt.Data = SampleRetrieve();
  RetrieveData target;
  ASSERT_EQ(rt.ReadData(&target), "");
  EXPECT_EQ(target, *rt.Data);
  (*rt.Data->AppendFiles)[0]->Info->Id = "changed";
  (*rt.Data->AppendFiles)[0]->Paths->push_back("q");
  EXPECT_EQ((*target.AppendFiles)[0]->Info->Id, "i");
  EXPECT_EQ((*target.AppendFiles)[0]->Paths->size(), 1u);
}

TEST(WorkerTaskTest, ReadDataIntoTheOtherKindIsAnError) {
  ArchiveDataWorkerTask at;
  at.Data = std::make_shared<ArchiveData>();
  RetrieveData r;
  EXPECT_EQ(at.ReadData(&r),
            "Incorrect type of data " + ToJson(r) + ", should be of *nsvc.ArchiveData");
  EXPECT_EQ(at.ReadData(DataTarget{}),
            "Incorrect type of data <nil>, should be of *nsvc.ArchiveData");

  RetrieveDataWorkerTask rt;
  rt.Data = SampleRetrieve();
  ArchiveData a;
  EXPECT_EQ(rt.ReadData(&a),
            "Incorrect type of data " + ToJson(a) + ", should be of *nsvc.RetrieveData");
  EXPECT_EQ(a, ArchiveData{});
}

TEST(WorkerTaskTest, ReadDataWithoutRequestOrTargetIsAnError) {
  ArchiveDataWorkerTask at;  // no request
  ArchiveData a;
  EXPECT_NE(at.ReadData(&a), "");
  at.Data = std::make_shared<ArchiveData>();
  EXPECT_NE(at.ReadData(static_cast<ArchiveData*>(nullptr)), "");
}

TEST(DbWrapperTest, ValueWithoutRequestIsEmptyObject) {
  RetrieveDataDbWrapper w;
  std::string v = "stale";
  EXPECT_EQ(w.Value(&v), "");
  EXPECT_EQ(v, "{}");
}

TEST(DbWrapperTest, ValueIsTheRequestsJsonForm) {
  RetrieveDataWorkerTask rt;
  rt.Data = SampleRetrieve();
  std::string v;
  EXPECT_EQ(rt.Value(&v), "");
  EXPECT_EQ(v, ToJson(*rt.Data));
}

TEST(DbWrapperTest, ScanOtherKindsIsAnError) {
  RetrieveDataDbWrapper w;
  w.Data = SampleRetrieve();
  auto before = w.Data;
  EXPECT_EQ(w.Scan(int64_t{42}), "Failed to unmarshal JSONB value:42");
  EXPECT_EQ(w.Scan(1.5), "Failed to unmarshal JSONB value:1.5");
  EXPECT_EQ(w.Scan(true), "Failed to unmarshal JSONB value:true");
  EXPECT_EQ(w.Data, before);
}

TEST(DbWrapperTest, ScanTextAndBytes) {
  RetrieveDataWorkerTask rt;
  EXPECT_EQ(rt.Scan(std::string(R"({"cur_dir":"/c"})")), "");
  ASSERT_TRUE(rt.Data);
  EXPECT_EQ(rt.Data->CurDir, "/c");

  const std::string text = R"({"CUR_DIR":"/b","append_file":[]})";
  EXPECT_EQ(rt.Scan(std::vector<uint8_t>(text.begin(), text.end())), "");
  ASSERT_TRUE(rt.Data);
  EXPECT_EQ(rt.Data->CurDir, "/b");
  EXPECT_TRUE(rt.Data->AppendFiles.has_value());
}

TEST(DbWrapperTest, ScanAbsentNullAndEmptyObjectLeaveNoRequest) {
  const DbValue values[] = {DbValue{}, std::string("null"), std::string("{}"),
                            std::string(R"({"unknown":1})")};
  for (const DbValue& v : values) {
    RetrieveDataDbWrapper w;
    w.Data = SampleRetrieve();
    EXPECT_EQ(w.Scan(v), "");
    EXPECT_FALSE(w.Data);
  }
}

TEST(DbWrapperTest, ScanTakesOverAPartlyDecodedRequest) {
  RetrieveDataDbWrapper w;
  EXPECT_NE(w.Scan(std::string(R"({"cur_dir":"/c","zone_id":5})")), "");
  ASSERT_TRUE(w.Data);
  EXPECT_EQ(w.Data->CurDir, "/c");

  EXPECT_EQ(w.Scan(std::string("")), "EOF");
  EXPECT_FALSE(w.Data);
}

TEST(DbWrapperTest, StoreAndLoadRoundTrip) {
  for (bool with_request : {false, true}) {
    RetrieveDataDbWrapper stored;
    if (with_request)
      stored.Data = SampleRetrieve();
    std::string v;
    ASSERT_EQ(stored.Value(&v), "");
    RetrieveDataDbWrapper loaded;
    ASSERT_EQ(loaded.Scan(v), "");
    ASSERT_EQ(loaded.Data != nullptr, with_request);
    if (with_request) {
      EXPECT_EQ(*loaded.Data, *stored.Data);
    }
    std::string again;
    ASSERT_EQ(loaded.Value(&again), "");
    EXPECT_EQ(again, v);
  }
}

}  // namespace
}  // namespace vk::model
