#include "queue/encoding/encode.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <vector>

#include "queue/encoding/type_table.h"
#include "queue/encoding/wire.h"

namespace vk::queue {

namespace {

using wire::Record;

// ---- Registered names ----

struct Names {
  std::string archive, retrieve;
};

std::mutex g_names_mutex;
std::atomic<const Names*> g_names{nullptr};  // null: the defaults

const Names& CurrentNames() {
  static const Names kDefaults{std::string(ArchiveDataTypeName), std::string(RetrieveDataTypeName)};
  const Names* n = g_names.load(std::memory_order_acquire);
  return n ? *n : kDefaults;
}

// ---- Record values (field numbers are positions in the type descriptions) ----

template <class Sink>
void PutValue(Sink& s, const model::TransferTask& v) {
  Record<Sink> r(s);
  r.Text(0, v.ProjectID);
  r.Text(1, v.PackageID);
  r.Text(2, v.FileID);
  r.Text(3, v.Path);
  r.Uint(4, v.Size);
  r.Text(5, v.Filename);
  r.Text(6, v.UserID);
  r.Int(7, v.Composition);
  r.End();
}

template <class Sink>
bool PutValue(Sink& s, const model::ArchiveData& v) {
  Record<Sink> r(s);
  r.Text(0, v.ArchivePath);
  r.Text(1, v.ArchiveRemovalMode);
  r.Text(2, v.DstPath);
  r.Bool(3, v.IsUnappend);
  r.Text(4, v.MntPath);
  r.Text(5, v.StorageType);
  r.Text(6, v.TmpFile);
  r.Text(7, v.TmpFolder);
  PutValue(r.Field(8), v.TransferTask);  // a record held by value is always sent
  r.End();
  return true;
}

template <class Sink>
void PutValue(Sink& s, const model::FileProfile& v) {
  Record<Sink> r(s);
  r.Text(0, v.Name);
  r.Uint(1, v.Size);
  r.Int(2, v.Type);
  r.Text(3, v.Path);
  r.Text(4, v.AbsPath);
  r.Int(5, v.Mode);
  r.Int(6, v.Composition);
  r.Uint(7, v.OriginSize);
  r.Int(8, v.EncryptionType);
  r.Uint(9, v.EncryptionBlockSize);
  r.Text(10, v.DigestMethod);
  r.Text(11, v.Digest);
  r.End();
}

template <class Sink>
void PutValue(Sink& s, const model::FileInfo& v) {
  Record<Sink> r(s);
  r.Text(0, v.Id);
  PutValue(r.Field(1), v.FileProfile);
  r.Text(2, v.PackageId);
  r.Text(3, v.ProjectId);
  r.Text(4, v.Storage);
  r.Int(5, v.StorageMode);
  r.Int(6, v.NumSegs);
  r.Uint(7, v.SegAvgSize);
  r.Int(8, v.SegStartNo);
  r.End();
}

template <class Sink>
void PutValue(Sink& s, const model::AppendFile& v) {
  Record<Sink> r(s);
  if (v.Info)
    PutValue(r.Field(0), *v.Info);
  if (v.Paths && !v.Paths->empty()) {
    Sink& list = r.Field(1);
    wire::PutUint(list, v.Paths->size());
    for (const std::string& p : *v.Paths) wire::PutText(list, p);  // empty texts included
  }
  r.End();
}

// False when an entry of AppendFiles is absent (nothing sensible can stand for it).
template <class Sink>
bool PutValue(Sink& s, const model::RetrieveData& v) {
  Record<Sink> r(s);
  if (v.AppendFiles && !v.AppendFiles->empty()) {
    Sink& list = r.Field(0);
    wire::PutUint(list, v.AppendFiles->size());
    for (const auto& entry : *v.AppendFiles) {
      if (!entry)
        return false;
      PutValue(list, *entry);
    }
  }
  r.Text(1, v.CurDir);
  r.Text(2, v.UserID);
  r.Text(3, v.ZoneID);
  r.Text(4, v.NodeID);
  r.Text(5, v.TmpPath);
  r.Text(6, v.MntPath);
  r.Text(7, v.ArchivePath);
  r.Text(8, v.StorageType);
  r.Text(9, v.StorageName);
  r.End();
  return true;
}

// ---- Messages ----

// What an event carries, resolved: a record to send (or none) and how to describe it.
struct Payload {
  const model::ArchiveData* archive = nullptr;
  const model::RetrieveData* retrieve = nullptr;
  std::string_view record_name;  // for error texts
};

std::string Resolve(const model::EventData& data, Payload* p) {
  if (const auto* ref = std::get_if<std::shared_ptr<model::ArchiveData>>(&data)) {
    if (!*ref)
      return "encode: cannot send a null ArchiveData inside an interface value";
    p->archive = ref->get();
  } else if (const auto* ref = std::get_if<std::shared_ptr<model::RetrieveData>>(&data)) {
    if (!*ref)
      return "encode: cannot send a null RetrieveData inside an interface value";
    p->retrieve = ref->get();
  } else if (const auto* val = std::get_if<model::ArchiveData>(&data)) {
    p->archive = val;
  } else if (const auto* val = std::get_if<model::RetrieveData>(&data)) {
    p->retrieve = val;
  }
  p->record_name = p->archive ? "ArchiveData" : "RetrieveData";
  return "";
}

template <class Sink>
bool PutPayload(Sink& s, const Payload& p) {
  return p.archive ? PutValue(s, *p.archive) : PutValue(s, *p.retrieve);
}

// The Event value up to its Data field: its type id, then field 0 (the type text) when set.
template <class Sink>
void PutEventHead(Sink& s, const EventTypes& et, const model::Event& ev, Record<Sink>& r) {
  s.Bytes(et.id_bytes.data(), et.id_bytes.size());
  r.Text(0, ev.Type);
}

// An event with no data: message 1, then the Event value alone.
std::string EncodeBare(const model::Event& ev, const EventTypes& et, std::string* out) {
  wire::Counter c;
  Record<wire::Counter> rc(c);
  PutEventHead(c, et, ev, rc);
  rc.End();
  const size_t old = out->size();
  out->resize(old + et.message1.size() + wire::UintLen(c.n) + c.n);
  wire::Writer w{out->data() + old};
  w.Bytes(et.message1.data(), et.message1.size());
  wire::PutUint(w, c.n);
  Record<wire::Writer> rw(w);
  PutEventHead(w, et, ev, rw);
  rw.End();
  return "";
}

// Byte counts of a body's variable parts, so that it is written in one pass.
struct Layout {
  size_t message2;  // contents: the Event value up to the concrete type's description, included
  size_t last;      // contents of the last message
  size_t total;
};

Layout Measure(const model::Event& ev, const EventTypes& et, const RootTypes& rt,
               std::string_view name, size_t value_len) {
  wire::Counter c;
  Record<wire::Counter> r(c);
  PutEventHead(c, et, ev, r);
  wire::PutText(r.Field(1), name);
  Layout l;
  l.message2 = c.n + rt.description.size();
  l.last = rt.id_bytes.size() + wire::UintLen(value_len) + value_len + 1;
  l.total = et.message1.size() + wire::UintLen(l.message2) + l.message2 + rt.tail.size() +
            wire::UintLen(l.last) + l.last;
  return l;
}

// Message 2 is the Event value up to the concrete type's description; the descriptions of the
// types it uses follow as messages of their own; the last message holds the type id, the value
// with its byte count, and the end of the Event record.
void PutMessages(wire::Writer& w, const model::Event& ev, const EventTypes& et, const RootTypes& rt,
                 std::string_view name, const Payload& p, size_t value_len, const Layout& l) {
  w.Bytes(et.message1.data(), et.message1.size());
  wire::PutUint(w, l.message2);
  Record<wire::Writer> event(w);
  PutEventHead(w, et, ev, event);
  wire::PutText(event.Field(1), name);
  w.Bytes(rt.description.data(), rt.description.size());
  w.Bytes(rt.tail.data(), rt.tail.size());
  wire::PutUint(w, l.last);
  w.Bytes(rt.id_bytes.data(), rt.id_bytes.size());
  wire::PutUint(w, value_len);
  PutPayload(w, p);
  event.End();
}

}  // namespace

void SetRegisteredNames(std::string archive, std::string retrieve) {
  auto n = std::make_unique<Names>();
  n->archive = archive.empty() ? std::string(ArchiveDataTypeName) : std::move(archive);
  n->retrieve = retrieve.empty() ? std::string(RetrieveDataTypeName) : std::move(retrieve);
  std::lock_guard<std::mutex> lock(g_names_mutex);
  // Earlier tables stay alive: an encoder running concurrently may still be reading one.
  static std::vector<std::unique_ptr<Names>> keep;
  keep.push_back(std::move(n));
  g_names.store(keep.back().get(), std::memory_order_release);
}

std::string EncodeMessage(const model::Event& ev, std::string* out) {
  Payload p;
  if (std::string err = Resolve(ev.Data, &p); !err.empty())
    return err;
  if (!p.archive && !p.retrieve)
    return EncodeBare(ev, EventTypesOnce(), out);

  wire::Counter vc;
  if (!PutPayload(vc, p))
    return "encode: absent element in list of AppendFile";
  const std::string& name = p.archive ? CurrentNames().archive : CurrentNames().retrieve;
  if (name.empty())
    return "encode: type not registered: " + std::string(p.record_name);

  const EventTypes& et = EventTypesOnce();  // Event is always the first type described
  const RootTypes& rt = p.archive ? ArchiveTypesOnce() : RetrieveTypesOnce();
  const Layout layout = Measure(ev, et, rt, name, vc.n);
  const size_t old = out->size();
  out->resize(old + layout.total);
  wire::Writer w{out->data() + old};
  PutMessages(w, ev, et, rt, name, p, vc.n, layout);
  assert(w.p == out->data() + out->size());  // the layout measured what was written
  return "";
}

}  // namespace vk::queue
