/*
 * Assigns the stream's type ids to the event and request records and builds, once per process, the
 * description bytes that come before values of those types. AllocateLocked walks the static shape
 * table depth first and hands out ids from 65. DescriptionLocked and AppendUsedTypesLocked turn a
 * shape and those ids into description messages, each framed by its byte length. Once builds each
 * published result under g_mutex and then gives it to later callers without locking. Functions
 * ending in Locked read or change g_ids and g_next_id, and they run only inside a build passed to
 * Once, where g_mutex is held.
 */
#include "queue/encoding/type_table.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "queue/encoding/wire.h"

namespace vk::queue {

namespace {

// Ids fixed by the stream format.
constexpr int kBoolId = 1, kIntId = 2, kUintId = 3, kTextId = 6, kInterfaceId = 8;
constexpr int kFirstFreeId = 65;

// Fields of the description records.
constexpr int kListDescField = 1, kRecordDescField = 2;  // TypeDescription: SliceT, StructT

// Indexes both kShapes and g_ids, so its order must match kShapes entry for entry; kTypeCount
// sizes both arrays.
enum Type : uint8_t {
  kNone,  // marks a field of a fixed-id type
  kEvent,
  kArchiveData,
  kTransferTask,
  kRetrieveData,
  kAppendFileList,
  kAppendFile,
  kFileInfo,
  kFileProfile,
  kTextList,
  kTypeCount
};

// A field refers either to a type with a fixed id (fixed_id set, type left kNone) or to one of the
// table's types, whose id is known only after allocation.
struct FieldShape {
  std::string_view name;
  int fixed_id;  // when type is kNone
  Type type = kNone;
};

struct TypeShape {
  std::string_view name;  // informational; empty names are not sent
  // For a list, fields holds a single entry with an empty name, and that entry gives the element
  // type.
  bool is_list;
  std::span<const FieldShape> fields;  // records: the fields; lists: the one element type
};

// Field order in these arrays is the order in which fields are described on the wire, so
// reordering them changes what consumers receive.
constexpr FieldShape kEventFields[] = {{"Type", kTextId}, {"Data", kInterfaceId}};
constexpr FieldShape kArchiveFields[] = {
    {"ArchivePath", kTextId},
    {"ArchiveRemovalMode", kTextId},
    {"DstPath", kTextId},
    {"IsUnappend", kBoolId},
    {"MntPath", kTextId},
    {"StorageType", kTextId},
    {"TmpFile", kTextId},
    {"TmpFolder", kTextId},
    {"TransferTask", 0, kTransferTask},
};
constexpr FieldShape kTransferTaskFields[] = {
    {"ProjectID", kTextId}, {"PackageID", kTextId}, {"FileID", kTextId}, {"Path", kTextId},
    {"Size", kUintId},      {"Filename", kTextId},  {"UserID", kTextId}, {"Composition", kIntId},
};
constexpr FieldShape kRetrieveFields[] = {
    {"AppendFiles", 0, kAppendFileList},
    {"CurDir", kTextId},
    {"UserID", kTextId},
    {"ZoneID", kTextId},
    {"NodeID", kTextId},
    {"TmpPath", kTextId},
    {"MntPath", kTextId},
    {"ArchivePath", kTextId},
    {"StorageType", kTextId},
    {"StorageName", kTextId},
};
constexpr FieldShape kAppendFileListElem[] = {{"", 0, kAppendFile}};
constexpr FieldShape kAppendFileFields[] = {{"Info", 0, kFileInfo}, {"Paths", 0, kTextList}};
constexpr FieldShape kFileInfoFields[] = {
    {"Id", kTextId},        {"FileProfile", 0, kFileProfile},
    {"PackageId", kTextId}, {"ProjectId", kTextId},
    {"Storage", kTextId},   {"StorageMode", kIntId},
    {"NumSegs", kIntId},    {"SegAvgSize", kUintId},
    {"SegStartNo", kIntId},
};
constexpr FieldShape kFileProfileFields[] = {
    {"Name", kTextId},          {"Size", kUintId},
    {"Type", kIntId},           {"Path", kTextId},
    {"AbsPath", kTextId},       {"Mode", kIntId},
    {"Composition", kIntId},    {"OriginSize", kUintId},
    {"EncryptionType", kIntId}, {"EncryptionBlockSize", kUintId},
    {"DigestMethod", kTextId},  {"Digest", kTextId},
};
constexpr FieldShape kTextListElem[] = {{"", kTextId}};

// Entries follow the order of Type. The kNone entry is never allocated, because fields whose type
// is kNone are skipped both by allocation and by description.
constexpr std::array<TypeShape, kTypeCount> kShapes = {{
    {"", false, {}},
    {"Event", false, kEventFields},
    {"ArchiveData", false, kArchiveFields},
    {"TransferTask", false, kTransferTaskFields},
    {"RetrieveData", false, kRetrieveFields},
    {"[]*msg.AppendFile", true, kAppendFileListElem},
    {"", false, kAppendFileFields},
    {"FileInfo", false, kFileInfoFields},
    {"FileProfile", false, kFileProfileFields},
    {"[]string", true, kTextListElem},
}};

// The id table. Guarded by g_mutex; the published results below are immutable once built.
std::mutex g_mutex;
// Zero means the type has no id yet. Ids start at 65, so an allocated type never reads 0.
std::array<int32_t, kTypeCount> g_ids{};
int32_t g_next_id = kFirstFreeId;

// For example, if Event, then ArchiveData, then RetrieveData are first described in that order,
// the ids are: Event 65, ArchiveData 66, TransferTask 67, RetrieveData 68, AppendFile 69, FileInfo
// 70, FileProfile 71, []string 72, []*msg.AppendFile 73. The list gets the last id because it
// waits for its element's subtree.
int32_t AllocateLocked(Type t) {
  if (g_ids[t] != 0)
    return g_ids[t];
  const TypeShape& shape = kShapes[t];
  if (!shape.is_list)
    g_ids[t] = g_next_id++;  // a record first, then its fields' types
  for (const FieldShape& f : shape.fields) {
    if (f.type != kNone)
      AllocateLocked(f.type);
  }
  if (shape.is_list)
    g_ids[t] = g_next_id++;  // a list after its element type
  return g_ids[t];
}

// Only valid once the referenced type has been allocated. Every caller allocates the root first,
// and allocation reaches every type the root uses.
int32_t IdOf(const FieldShape& f) {
  return f.type == kNone ? f.fixed_id : g_ids[f.type];
}

template <class Sink>
void PutTypeHeader(wire::Record<Sink>& outer, const TypeShape& shape, int32_t id) {
  // The nested header is field 0 of outer. It carries the name (left out when empty, as
  // Record::Text skips empty text) and then the id as field 1.
  wire::Record<Sink> header(outer.Field(0));
  header.Text(0, shape.name);
  wire::PutInt(header.Field(1), id);
  header.End();
}

// -id followed by the type's description (a TypeDescription value), ids already allocated.
std::string DescriptionLocked(Type t) {
  const TypeShape& shape = kShapes[t];
  const int32_t id = g_ids[t];
  std::string out;
  wire::Appender a{out};
  wire::PutInt(a, -static_cast<int64_t>(id));
  wire::Record<wire::Appender> desc(a);
  wire::Record<wire::Appender> body(desc.Field(shape.is_list ? kListDescField : kRecordDescField));
  PutTypeHeader(body, shape, id);
  if (shape.is_list) {
    wire::PutInt(body.Field(1), IdOf(shape.fields[0]));
  } else {
    // For a record, field 1 is the field count. Each field then follows as a record of its own,
    // written straight to the sink, so the fields are the elements after the count and not fields
    // of body.
    wire::PutUint(body.Field(1), shape.fields.size());
    for (const FieldShape& f : shape.fields) {
      wire::Record<wire::Appender> field(a);
      field.Text(0, f.name);
      wire::PutInt(field.Field(1), IdOf(f));
      field.End();
    }
  }
  body.End();
  desc.End();
  return out;
}

// Frames a message with its byte length. A 10-byte content gets the single prefix byte 10; a
// 200-byte content gets the two bytes 0xFF, 0xC8.
void AppendMessage(std::string& out, const std::string& content) {
  wire::Appender a{out};
  wire::PutUint(a, content.size());
  out += content;
}

// The description messages of every type t uses, depth first in field order.
void AppendUsedTypesLocked(Type t, std::string& out) {
  // Descriptions come after the type that refers to them. For RetrieveData the order is
  // []*msg.AppendFile, AppendFile, FileInfo, FileProfile, []string.
  for (const FieldShape& f : kShapes[t].fields) {
    if (f.type == kNone)
      continue;
    AppendMessage(out, DescriptionLocked(f.type));
    AppendUsedTypesLocked(f.type, out);
  }
}

// Builds a result once; later callers read the published pointer without locking.
template <class Result, class Build>
const Result& Once(std::atomic<const Result*>& slot, Build build) {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the fully built Result.
  if (const Result* r = slot.load(std::memory_order_acquire))
    return *r;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Another thread may have finished the build while this one waited for the lock; the mutex
  // already orders that store, so a relaxed load is enough here.
  if (const Result* r = slot.load(std::memory_order_relaxed))
    return *r;
  // Each instantiation has its own keep, which is touched only under g_mutex. Published pointers
  // stay valid when the vector grows, because the unique_ptr targets do not move.
  static std::vector<std::unique_ptr<Result>> keep;  // owns the results for the process's life
  keep.push_back(std::make_unique<Result>(build()));
  slot.store(keep.back().get(), std::memory_order_release);
  return *keep.back();
}

std::string IdBytes(int32_t id) {
  std::string out;
  wire::Appender a{out};
  wire::PutInt(a, id);
  return out;
}

RootTypes BuildRootLocked(Type t) {
  RootTypes r;
  // Allocation must come first, so that the description and the tail read ids that are already
  // filled in.
  r.id = AllocateLocked(t);
  r.id_bytes = IdBytes(r.id);
  r.description = DescriptionLocked(t);
  AppendUsedTypesLocked(t, r.tail);
  return r;
}

std::atomic<const EventTypes*> g_event{nullptr};
std::atomic<const RootTypes*> g_archive{nullptr};
std::atomic<const RootTypes*> g_retrieve{nullptr};

}  // namespace

const EventTypes& EventTypesOnce() {
  return Once(g_event, [] {
    EventTypes e;
    // Event's fields use only fixed-id types, so there is no tail. message1 is already
    // length-framed, unlike RootTypes::description.
    e.id = AllocateLocked(kEvent);
    e.id_bytes = IdBytes(e.id);
    AppendMessage(e.message1, DescriptionLocked(kEvent));
    return e;
  });
}

const RootTypes& ArchiveTypesOnce() {
  return Once(g_archive, [] { return BuildRootLocked(kArchiveData); });
}

const RootTypes& RetrieveTypesOnce() {
  return Once(g_retrieve, [] { return BuildRootLocked(kRetrieveData); });
}

}  // namespace vk::queue
