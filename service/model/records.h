#pragma once
// The request records that travel from the HTTP caller to the queue's consumers, and the queue
// event that carries one of them. Field names are part of the queue contract (the encoder sends
// them); JSON keys are part of the HTTP contract (see model/json_decode.h, model/json_encode.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::model {

// A list that tells "absent" (JSON null, never set) apart from "empty": absent lists are written
// to JSON as null, empty ones as [].
template <class T>
using NullableList = std::optional<std::vector<T>>;

struct TransferTask {
  std::string ProjectID;
  std::string PackageID;
  std::string FileID;
  std::string Path;
  uint64_t Size = 0;
  std::string Filename;
  std::string UserID;
  int64_t Composition = 0;

  bool operator==(const TransferTask&) const = default;
};

// The archive request. TransferTask is embedded: its JSON keys stand beside the others.
struct ArchiveData {
  std::string ArchivePath;
  std::string ArchiveRemovalMode;
  std::string DstPath;
  bool IsUnappend = false;
  std::string MntPath;
  std::string StorageType;
  std::string TmpFile;
  std::string TmpFolder;
  model::TransferTask TransferTask;

  bool operator==(const ArchiveData&) const = default;
};

struct FileProfile {
  std::string Name;
  uint64_t Size = 0;
  int64_t Type = 0;
  std::string Path;
  std::string AbsPath;
  int64_t Mode = 0;
  int64_t Composition = 0;
  uint64_t OriginSize = 0;
  int64_t EncryptionType = 0;
  uint64_t EncryptionBlockSize = 0;
  std::string DigestMethod;
  std::string Digest;

  bool operator==(const FileProfile&) const = default;
};

// FileProfile is embedded: its JSON keys stand beside the others.
struct FileInfo {
  std::string Id;
  model::FileProfile FileProfile;
  std::string PackageId;
  std::string ProjectId;
  std::string Storage;
  int64_t StorageMode = 0;
  int64_t NumSegs = 0;
  uint64_t SegAvgSize = 0;
  int64_t SegStartNo = 0;

  bool operator==(const FileInfo&) const = default;
};

struct AppendFile {
  std::shared_ptr<FileInfo> Info;  // may be absent
  NullableList<std::string> Paths;
};

// The retrieve request. Entries of AppendFiles may be absent (a JSON null element); the queue
// encoder refuses such a request.
struct RetrieveData {
  NullableList<std::shared_ptr<AppendFile>> AppendFiles;
  std::string CurDir;
  std::string UserID;
  std::string ZoneID;
  std::string NodeID;
  std::string TmpPath;
  std::string MntPath;
  std::string ArchivePath;
  std::string StorageType;
  std::string StorageName;
};

// Structural equality: references are compared by the records they point to, so two requests
// with equal contents are equal even when they share nothing.
bool operator==(const AppendFile& a, const AppendFile& b);
bool operator==(const RetrieveData& a, const RetrieveData& b);

// The kind of request an event carries.
using ModelType = std::string;
inline constexpr std::string_view kArchiveModelType = "archive";
inline constexpr std::string_view kRetrieveModelType = "retrieve";

// What an Event carries: nothing, a reference to a request (possibly absent, as after a JSON
// null body), or a request by value (as an event decoded from the queue holds it).
using EventData = std::variant<std::monostate, std::shared_ptr<ArchiveData>,
                               std::shared_ptr<RetrieveData>, ArchiveData, RetrieveData>;

struct Event {
  ModelType Type;
  EventData Data;

  // Both return "" on success or an error text; *out receives the request (see records.cpp).
  // For a present reference of the asked kind *out is that very record. Otherwise *out is a
  // fresh record filled field by field from Data (lists and references shared, not copied);
  // when that copy fails the fresh record is still returned together with the error.
  // A wrong Type gives "Incorrect event type <Type>" and a null *out.
  std::string ReadArchiveData(std::shared_ptr<ArchiveData>* out) const;
  std::string ReadRetrieveData(std::shared_ptr<RetrieveData>* out) const;
};

// Field-by-field deep copies: lists and referenced records are duplicated, so later changes to
// the source never reach the copy. (Plain copy construction shares them instead.)
ArchiveData DeepCopy(const ArchiveData& src);
RetrieveData DeepCopy(const RetrieveData& src);

}  // namespace vk::model
