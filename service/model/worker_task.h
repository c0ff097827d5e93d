#pragma once
// Worker task records: a request together with the bookkeeping of its processing, as the
// queue's consumers keep them, and the database value form of a retrieve request (JSON text).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/records.h"

namespace vk::model {

struct WorkerTaskMeta {
  int64_t Id = 0;  // primary key of the stored task
  std::string DbName;
  int32_t Status = 0;  // a task made from an event starts at 1
  std::string ErrMessage;

  // Records nothing: DbName keeps its value. The database name is decided where tasks are
  // stored, not through this call.
  void SetDbName(std::string_view name);
};

// Where ReadData copies a task's request: a pointer to one of the request records, or nothing.
using DataTarget = std::variant<std::monostate, ArchiveData*, RetrieveData*>;

class WorkerTask {
 public:
  virtual ~WorkerTask() = default;
  // A new event whose Data refers to the task's own request record (not a copy).
  virtual Event CreateNewEvent() const = 0;
  virtual ModelType GetDataModelType() const = 0;
  virtual WorkerTaskMeta* GetEditableMeta() = 0;
  // Deep-copies the task's request into *target. Returns "" or the error text; a target of the
  // other kind gives "Incorrect type of data <target>, should be of *nsvc.ArchiveData" (or
  // RetrieveData), <target> being the target's JSON form or <nil>.
  virtual std::string ReadData(DataTarget target) const = 0;
};

// A column value as a database driver hands it over.
using DbValue =
    std::variant<std::monostate, std::vector<uint8_t>, std::string, int64_t, double, bool>;

// The database column value of a retrieve task: its request as JSON text.
struct RetrieveDataDbWrapper {
  std::shared_ptr<RetrieveData> Data;  // may be absent

  // *out = the request's JSON form, or {} without a request. Returns "" or the error text.
  std::string Value(std::string* out) const;
  // Absent value: no request. Text or bytes: decoded as JSON; the request is taken over even
  // when decoding failed part-way, and is absent when no member named a request field. Any
  // other kind: "Failed to unmarshal JSONB value:" followed by the value, request unchanged.
  std::string Scan(const DbValue& value);
};

struct ArchiveDataWorkerTask final : WorkerTask, WorkerTaskMeta {
  std::shared_ptr<ArchiveData> Data;

  Event CreateNewEvent() const override;
  ModelType GetDataModelType() const override { return ModelType(kArchiveModelType); }
  WorkerTaskMeta* GetEditableMeta() override { return this; }
  std::string ReadData(DataTarget target) const override;
};

struct RetrieveDataWorkerTask final : WorkerTask, WorkerTaskMeta, RetrieveDataDbWrapper {
  Event CreateNewEvent() const override;
  ModelType GetDataModelType() const override { return ModelType(kRetrieveModelType); }
  WorkerTaskMeta* GetEditableMeta() override { return this; }
  std::string ReadData(DataTarget target) const override;
};

// The worker task for an event: Status 1, other bookkeeping zero, the event's request.
// Errors: "Failed to read data from event: <error>", "Unknown message event type: <type>".
std::string CreateWorkerTask(const Event& ev, std::unique_ptr<WorkerTask>* out);

}  // namespace vk::model
