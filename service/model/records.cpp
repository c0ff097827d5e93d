#include "model/records.h"

namespace vk::model {

namespace {

template <class T>
bool SameRecord(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b)
    return a == b;
  return *a == *b;
}

template <class T>
bool SameList(const NullableList<std::shared_ptr<T>>& a,
              const NullableList<std::shared_ptr<T>>& b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  if (a->size() != b->size())
    return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (!SameRecord((*a)[i], (*b)[i]))
      return false;
  }
  return true;
}

// The fields an archive and a retrieve request share by name and type: ArchivePath, MntPath,
// StorageType and UserID (the archive request's UserID is the one of its embedded TransferTask).
void CopyCommon(const RetrieveData& from, ArchiveData* to) {
  to->ArchivePath = from.ArchivePath;
  to->MntPath = from.MntPath;
  to->StorageType = from.StorageType;
  to->TransferTask.UserID = from.UserID;
}

void CopyCommon(const ArchiveData& from, RetrieveData* to) {
  to->ArchivePath = from.ArchivePath;
  to->MntPath = from.MntPath;
  to->StorageType = from.StorageType;
  to->UserID = from.TransferTask.UserID;
}

constexpr std::string_view kNoData = "copy: the event carries no data to copy from";

// The copy step of ReadArchiveData/ReadRetrieveData: fills the fresh record *to from whatever
// the event holds. Same-kind values copy completely (sharing lists and references); the other
// kind copies only the fields it shares; nothing to copy from is an error.
template <class Want, class Other>
std::string CopyFromData(const EventData& data, Want* to) {
  if (const auto* ref = std::get_if<std::shared_ptr<Want>>(&data); ref && *ref) {
    *to = **ref;
  } else if (const auto* val = std::get_if<Want>(&data)) {
    *to = *val;
  } else if (const auto* oref = std::get_if<std::shared_ptr<Other>>(&data); oref && *oref) {
    CopyCommon(**oref, to);
  } else if (const auto* oval = std::get_if<Other>(&data)) {
    CopyCommon(*oval, to);
  } else {
    return std::string(kNoData);
  }
  return "";
}

template <class Want, class Other>
std::string Read(const Event& ev, std::string_view want_type, std::shared_ptr<Want>* out) {
  if (ev.Type != want_type) {
    *out = nullptr;
    return "Incorrect event type " + ev.Type;
  }
  if (const auto* ref = std::get_if<std::shared_ptr<Want>>(&ev.Data); ref && *ref) {
    *out = *ref;  // the very record the event refers to
    return "";
  }
  auto fresh = std::make_shared<Want>();
  std::string err = CopyFromData<Want, Other>(ev.Data, fresh.get());
  *out = std::move(fresh);
  return err;
}

}  // namespace

bool operator==(const AppendFile& a, const AppendFile& b) {
  return SameRecord(a.Info, b.Info) && a.Paths == b.Paths;
}

bool operator==(const RetrieveData& a, const RetrieveData& b) {
  return SameList(a.AppendFiles, b.AppendFiles) && a.CurDir == b.CurDir && a.UserID == b.UserID &&
         a.ZoneID == b.ZoneID && a.NodeID == b.NodeID && a.TmpPath == b.TmpPath &&
         a.MntPath == b.MntPath && a.ArchivePath == b.ArchivePath &&
         a.StorageType == b.StorageType && a.StorageName == b.StorageName;
}

std::string Event::ReadArchiveData(std::shared_ptr<ArchiveData>* out) const {
  return Read<ArchiveData, RetrieveData>(*this, kArchiveModelType, out);
}

std::string Event::ReadRetrieveData(std::shared_ptr<RetrieveData>* out) const {
  return Read<RetrieveData, ArchiveData>(*this, kRetrieveModelType, out);
}

ArchiveData DeepCopy(const ArchiveData& src) {
  return src;
}  // holds no references

RetrieveData DeepCopy(const RetrieveData& src) {
  RetrieveData copy = src;
  if (!copy.AppendFiles)
    return copy;
  for (auto& entry : *copy.AppendFiles) {
    if (!entry)
      continue;
    entry = std::make_shared<AppendFile>(*entry);
    if (entry->Info)
      entry->Info = std::make_shared<FileInfo>(*entry->Info);
  }
  return copy;
}

}  // namespace vk::model
