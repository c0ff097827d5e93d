#include "model/worker_task.h"

#include <charconv>

#include "model/json_decode.h"
#include "model/json_encode.h"

namespace vk::model {

namespace {

// The target as the "Incorrect type of data" error shows it.
std::string Describe(const DataTarget& target) {
  return std::visit(
      [](const auto& t) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) {
          return "<nil>";
        } else {
          return t ? ToJson(*t) : "<nil>";
        }
      },
      target);
}

template <class Record>
std::string CopyInto(const std::shared_ptr<Record>& request, const DataTarget& target,
                     std::string_view wanted) {
  Record* const* to = std::get_if<Record*>(&target);
  if (!to) {
    return "Incorrect type of data " + Describe(target) + ", should be of " + std::string(wanted);
  }
  if (!*to)
    return "copy: cannot copy into an absent target";
  if (!request)
    return "copy: the task holds no request to copy";
  **to = DeepCopy(*request);
  return "";
}

// A database value in its default text form (numbers as written in source, bools as words).
std::string DefaultText(const DbValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value))
    return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value))
    return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&value)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return "";  // texts, bytes and the absent value never reach here
}

}  // namespace

void WorkerTaskMeta::SetDbName(std::string_view) {}

std::string RetrieveDataDbWrapper::Value(std::string* out) const {
  *out = Data ? ToJson(*Data) : "{}";
  return "";
}

std::string RetrieveDataDbWrapper::Scan(const DbValue& value) {
  std::string_view text;
  if (std::holds_alternative<std::monostate>(value)) {
    Data = nullptr;
    return "";
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&value)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return "Failed to unmarshal JSONB value:" + DefaultText(value);
  }
  std::shared_ptr<RetrieveData> fresh;
  bool matched = false;
  std::string err = DecodeJson(text, &fresh, &matched);
  Data = matched ? std::move(fresh) : nullptr;
  return err;
}

Event ArchiveDataWorkerTask::CreateNewEvent() const {
  return Event{ModelType(kArchiveModelType), Data};
}

std::string ArchiveDataWorkerTask::ReadData(DataTarget target) const {
  return CopyInto(Data, target, "*nsvc.ArchiveData");
}

Event RetrieveDataWorkerTask::CreateNewEvent() const {
  return Event{ModelType(kRetrieveModelType), Data};
}

std::string RetrieveDataWorkerTask::ReadData(DataTarget target) const {
  return CopyInto(Data, target, "*nsvc.RetrieveData");
}

std::string CreateWorkerTask(const Event& ev, std::unique_ptr<WorkerTask>* out) {
  if (ev.Type == kArchiveModelType) {
    auto task = std::make_unique<ArchiveDataWorkerTask>();
    if (std::string err = ev.ReadArchiveData(&task->Data); !err.empty()) {
      return "Failed to read data from event: " + err;
    }
    task->Status = 1;
    *out = std::move(task);
    return "";
  }
  if (ev.Type == kRetrieveModelType) {
    auto task = std::make_unique<RetrieveDataWorkerTask>();
    if (std::string err = ev.ReadRetrieveData(&task->Data); !err.empty()) {
      return "Failed to read data from event: " + err;
    }
    task->Status = 1;
    *out = std::move(task);
    return "";
  }
  return "Unknown message event type: " + ev.Type;
}

}  // namespace vk::model
