// An in-memory StorageOps for tests and fuzzers: named byte vectors, a log of the calls that move
// data, and knobs that make operations fail, fall short or wait. Thread-safe: the I/O buffer's
// own thread calls it while a test looks on.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"

namespace brel_test {

class MemStorage {
 public:
  // One data call: 'w' write, 'W' write_at, 'r' read, 'R' read_at, 's' seek.
  struct Call {
    char op;
    int64_t offset;  // position the call acted at
    int64_t length;  // bytes asked for (seek: 0)
    bool zeros;      // every byte written was zero
  };

  MemStorage() {
    ops_ = StorageOps{Create, Remove, Stat, Open, Close, Read, Write, Seek, ReadAt, WriteAt, this};
  }
  MemStorage(const MemStorage&) = delete;
  MemStorage& operator=(const MemStorage&) = delete;

  const StorageOps* ops() const { return &ops_; }

  // ---- Content ---------------------------------------------------------------------------
  void Put(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[name] = File{std::move(bytes), 0};
  }
  std::vector<uint8_t> Get(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(name);
    return it == files_.end() ? std::vector<uint8_t>{} : it->second.data;
  }
  bool Exists(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.count(name) != 0;
  }
  // Size of a file; with DiscardData the end of the furthest write.
  int64_t Size(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(name);
    return it == files_.end() ? -1 : SizeOf(it->second);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  int OpenHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return openHandles_;
  }

  // ---- Knobs -----------------------------------------------------------------------------
  void FailOpen(bool fail) { Set(&failOpen_, fail); }
  void FailStat(bool fail) { Set(&failStat_, fail); }
  // Writes stop after budget more bytes (a write that crosses it falls short); -1: no limit.
  void SetWriteBudget(int64_t budget) { Set(&writeBudget_, budget); }
  // stat reports extra bytes more than the file holds (a file that shrinks under the reader).
  void SetStatExtra(int64_t extra) { Set(&statExtra_, extra); }
  // Keep no bytes, only sizes and the call log: for positions beyond what memory can hold.
  void DiscardData(bool discard) { Set(&discard_, discard); }
  // While closed, every write waits until the gate opens.
  void CloseGate() { Set(&gateClosed_, true); }
  void OpenGate() {
    Set(&gateClosed_, false);
    gate_.notify_all();
  }

 private:
  struct File {
    std::vector<uint8_t> data;
    int64_t end;  // furthest byte written when data is discarded
  };
  struct Handle {
    std::string name;
    int64_t pos;
  };

  template <typename T>
  void Set(T* field, T value) {
    std::lock_guard<std::mutex> guard(lock_);
    *field = value;
  }
  static MemStorage* Self(void* ctx) { return static_cast<MemStorage*>(ctx); }
  int64_t SizeOf(const File& f) const {
    return discard_ ? f.end : static_cast<int64_t>(f.data.size());
  }

  static int Create(const char* name, int64_t, uint32_t, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    s->files_.try_emplace(name, File{{}, 0});
    return 0;
  }
  static int Remove(const char* name, uint32_t, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    return s->files_.erase(name) ? 0 : -1;
  }
  static int Stat(const char* name, uint32_t, int64_t* size, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    auto it = s->files_.find(name);
    if (s->failStat_ || it == s->files_.end())
      return -1;
    *size = s->SizeOf(it->second) + s->statExtra_;
    return 0;
  }
  static void* Open(const char* name, uint32_t flags, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    uint32_t mode = flags & STORAGE_MODE_MASK;
    auto it = s->files_.find(name);
    if (s->failOpen_ || mode > STORAGE_MODE_RDWR ||
        (mode != STORAGE_MODE_WRITE && it == s->files_.end()))
      return nullptr;
    if (mode == STORAGE_MODE_WRITE)
      s->files_[name] = File{{}, 0};
    ++s->openHandles_;
    return new Handle{name, 0};
  }
  static int Close(void* handle, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    if (handle)
      --s->openHandles_;
    delete static_cast<Handle*>(handle);
    return 0;
  }
  static int Seek(void* handle, int64_t offset, int origin, void* ctx) {
    MemStorage* s = Self(ctx);
    std::lock_guard<std::mutex> guard(s->lock_);
    auto* h = static_cast<Handle*>(handle);
    if (!h || origin != STORAGE_SEEK_SET || offset < 0)
      return -1;
    h->pos = offset;
    s->calls_.push_back(Call{'s', offset, 0, false});
    return 0;
  }
  static int Read(void* handle, void* buffer, uint32_t length, void* ctx) {
    return Self(ctx)->DoRead(static_cast<Handle*>(handle), -1, buffer, length);
  }
  static int ReadAt(void* handle, int64_t offset, void* buffer, uint32_t length, void* ctx) {
    return Self(ctx)->DoRead(static_cast<Handle*>(handle), offset, buffer, length);
  }
  static int Write(void* handle, const void* data, uint32_t length, void* ctx) {
    return Self(ctx)->DoWrite(static_cast<Handle*>(handle), -1, data, length);
  }
  static int WriteAt(void* handle, int64_t offset, const void* data, uint32_t length, void* ctx) {
    return Self(ctx)->DoWrite(static_cast<Handle*>(handle), offset, data, length);
  }

  static bool IsZero(const uint8_t* bytes, size_t length) {
    static const uint8_t kZeros[4096] = {};
    for (size_t done = 0; done < length; done += sizeof kZeros) {
      size_t n = std::min(sizeof kZeros, length - done);
      if (std::memcmp(bytes + done, kZeros, n) != 0)
        return false;
    }
    return true;
  }

  // at < 0: at the handle's position.
  int DoRead(Handle* h, int64_t at, void* buffer, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = h ? files_.find(h->name) : files_.end();
    if (it == files_.end())
      return -1;
    int64_t pos = at < 0 ? h->pos : at;
    calls_.push_back(Call{at < 0 ? 'r' : 'R', pos, length, false});
    const std::vector<uint8_t>& data = it->second.data;
    int64_t n = std::clamp<int64_t>(static_cast<int64_t>(data.size()) - pos, 0, length);
    if (n > 0)
      std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
    h->pos = pos + n;
    return static_cast<int>(n);
  }

  int DoWrite(Handle* h, int64_t at, const void* data, uint32_t length) {
    std::unique_lock<std::mutex> guard(lock_);
    gate_.wait(guard, [this] { return !gateClosed_; });
    auto it = h ? files_.find(h->name) : files_.end();
    if (it == files_.end())
      return -1;
    int64_t pos = at < 0 ? h->pos : at;
    int64_t n = writeBudget_ < 0 ? length : std::min<int64_t>(length, writeBudget_);
    if (writeBudget_ >= 0)
      writeBudget_ -= n;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bool zeros = IsZero(bytes, length);
    calls_.push_back(Call{at < 0 ? 'w' : 'W', pos, length, zeros});
    File& f = it->second;
    if (discard_) {
      f.end = std::max(f.end, pos + n);
    } else if (n > 0) {
      if (static_cast<int64_t>(f.data.size()) < pos + n)
        f.data.resize(static_cast<size_t>(pos + n));
      std::memcpy(f.data.data() + pos, bytes, static_cast<size_t>(n));
    }
    h->pos = pos + n;
    return static_cast<int>(n);
  }

  StorageOps ops_{};
  mutable std::mutex lock_;
  std::condition_variable gate_;
  std::map<std::string, File> files_;
  std::vector<Call> calls_;
  int openHandles_ = 0;
  bool failOpen_ = false;
  bool failStat_ = false;
  bool discard_ = false;
  bool gateClosed_ = false;
  int64_t writeBudget_ = -1;
  int64_t statExtra_ = 0;
};

}  // namespace brel_test
