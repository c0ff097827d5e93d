/*
 * Implements the standard storage as C stdio streams on files under the context's root directory.
 * Every name-based operation first builds its path with get_filename. In segmented mode, calls
 * without STORAGE_PLAIN all resolve to the context's one shared file, and my_open records the
 * segment's byte base in the handle so that later seek, read_at and write_at calls are shifted by
 * it. Each handle tracks the direction of its last transfer so reads and writes can alternate on
 * an update stream. std_storage_new pairs a copy of the operation table with its own context,
 * which std_storage_free releases.
 */
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char* kTag = "StdStorage";

const StdStorageContext* Ctx(void* ctx) {
  return static_cast<const StdStorageContext*>(ctx);
}

// Segmented mode applies only to calls without STORAGE_PLAIN, so plain files such as the QBM file
// keep their own names while data calls are mapped to the shared file.
bool UsesSegments(uint32_t flags, const StdStorageContext* ctx) {
  return !(flags & STORAGE_PLAIN) && ctx->segmented != 0;
}

// errno is cleared so that ERANGE can only come from this strtol call; no digits, or values beyond
// int, give -1, and parsing stops at the first non-digit, so "7a" gives 7.
int ParseInt(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    return -1;
  return static_cast<int>(value);
}

// Positions fp at pos, and remembers that the next transfer may go either way.
int SeekTo(StdFileHandle* h, int64_t pos, int origin) {
  h->lastOp = 0;
  return fseeko(h->fp, static_cast<off_t>(pos), origin) == 0 ? 0 : -1;
}

// C streams opened for update need a positioning call between a read and a write.
void SwitchDirection(StdFileHandle* h, int op) {
  // A zero-distance seek from the current position is the positioning call; it is skipped on the
  // first transfer and when the direction is unchanged.
  if (h->lastOp != 0 && h->lastOp != op)
    fseeko(h->fp, 0, SEEK_CUR);
  h->lastOp = op;
}

int DoRead(StdFileHandle* h, void* buffer, uint32_t length) {
  // Lengths above INT_MAX are refused because the count is returned as an int.
  if (!h || !h->fp || length > INT_MAX)
    return -1;
  SwitchDirection(h, 1);
  return static_cast<int>(std::fread(buffer, 1, length, h->fp));
}

int DoWrite(StdFileHandle* h, const void* data, uint32_t length) {
  if (!h || !h->fp || length > INT_MAX)
    return -1;
  SwitchDirection(h, 2);
  return static_cast<int>(std::fwrite(data, 1, length, h->fp));
}

int64_t SegmentSize(const char* name, const StdStorageContext* ctx) {
  int n = get_seg_no(name);
  // Only the last segment of two or more is short. Example: segStartNo 1, segCount 3, segSize 100,
  // fileSize 250: segment 3 gives 250 - 100 * 2 = 50, segments 1 and 2 give 100; with segCount 1
  // the single segment gives segSize.
  bool lastOfSeveral = n != ctx->segStartNo && n == ctx->segStartNo + ctx->segCount - 1;
  if (!lastOfSeveral)
    return ctx->segSize;
  return ctx->fileSize - get_seg_offset(n, ctx->segStartNo, ctx->segSize);
}

int64_t FileSizeOf(const char* path) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) {
    std::fprintf(stderr, "stat: open %s failed\n", path);
    return -1;
  }
  // The size is the stream's end position, found by seeking there; -1 when the seek fails.
  int64_t size = fseeko(fp, 0, SEEK_END) == 0 ? static_cast<int64_t>(ftello(fp)) : -1;
  std::fclose(fp);
  return size;
}

// Only the mode bits choose the stdio mode; any other value yields nullptr, which my_open treats
// as an open failure.
const char* OpenMode(uint32_t flags) {
  switch (flags & STORAGE_MODE_MASK) {
    case STORAGE_MODE_READ:
      return "rb";
    case STORAGE_MODE_WRITE:
      return "wb";
    case STORAGE_MODE_RDWR:
      return "rb+";
    default:
      return nullptr;
  }
}

// Creates or truncates path and reserves size bytes on disk.
int CreateFile(const char* path, int64_t size) {
  FILE* fp = std::fopen(path, "wb");
  if (!fp)
    return -1;
  int fd = fileno(fp);
  if (ftruncate(fd, 0) != 0)
    std::perror("ftruncate");
  // A fallocate failure is only printed: the file is still created and 0 is returned, as it is for
  // a zero or negative size.
  if (size > 0) {
    std::fprintf(stderr, "%s seek size:%lld\n", "my_create", static_cast<long long>(size));
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0)
      std::perror("fallocate");
  }
  std::fclose(fp);
  return 0;
}

}  // namespace

bool StorageNameIsSafe(const char* name) {
  if (!name || name[0] == '\0' || name[0] == '/')
    return false;
  std::string_view rest(name);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..")
      return false;
    if (slash == std::string_view::npos)
      break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The "-" form is tried first, even for 32-character names. Example: "data-7" gives 7; a
// 32-character name without "-" parses its last four characters.
int get_seg_no(const char* name) {
  if (!name)
    return -1;
  if (const char* dash = std::strchr(name, '-'))
    return ParseInt(dash + 1);
  if (std::strlen(name) == 32)
    return ParseInt(name + 28);
  return -1;
}

// Example: segSize 100, segNo 5, segStartNo 2 gives 300. A negative index, including segNo -1 from
// get_seg_no, maps to the file start.
int64_t get_seg_offset(int segNo, int segStartNo, int64_t segSize) {
  int64_t index = static_cast<int64_t>(segNo) - segStartNo;
  if (index < 0)
    return 0;
  int64_t offset = 0;
  if (__builtin_mul_overflow(segSize, index, &offset))
    return -1;
  return offset;
}

int get_filename(const char* name, uint32_t flags, const StdStorageContext* ctx, char* out) {
  // In segmented mode the path uses the context's fileName, so name is not checked; only a name
  // that becomes part of the path goes through StorageNameIsSafe.
  const char* leaf = UsesSegments(flags, ctx) ? ctx->fileName : name;
  if (leaf == name && !StorageNameIsSafe(name)) {
    std::fprintf(stderr, "%s, %s: refused name outside the storage root: %s\n", kTag,
                 "get_filename", name ? name : "(null)");
    return BREL_EINVAL;
  }
  int n = std::snprintf(out, kStoragePathMax, "%s/%s", ctx->root, leaf);
  // snprintf returns the full length it needed, so n >= kStoragePathMax means the path was cut
  // off.
  if (n < 0 || n >= kStoragePathMax)
    return -1;
  if (!(flags & STORAGE_PLAIN))
    std::fprintf(stderr, "%s, %s: %s\n", kTag, "get_filename", out);
  return 0;
}

// ---- Standard operations ---------------------------------------------------------------------

static int my_create(const char* name, int64_t size, uint32_t flags, void* ctx) {
  std::fprintf(stderr, "%s %s, name:%s, size:%ld, flags:%d %p\n", kTag, "my_create",
               name ? name : "", static_cast<long>(size), static_cast<int>(flags), ctx);
  if (!ctx)
    return -1;
  char path[kStoragePathMax];
  if (get_filename(name, flags, Ctx(ctx), path) != 0)
    return -1;
  // An existing file counts as created and is not truncated, so its contents stay as they are.
  if (access(path, F_OK) == 0)
    return 0;
  int64_t reserve = size;
  if (UsesSegments(flags, Ctx(ctx))) {
    std::fprintf(stderr, "no slice file\n");
    // Every segment shares one file, so the whole file size is reserved whichever segment is
    // created first.
    reserve = Ctx(ctx)->fileSize;
  }
  return CreateFile(path, reserve);
}

static int my_remove(const char* name, uint32_t flags, void* ctx) {
  char path[kStoragePathMax] = "";
  int built = ctx ? get_filename(name, flags, Ctx(ctx), path) : -1;
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p, filename:%s\n", kTag, "my_remove",
               name ? name : "", static_cast<int>(flags), ctx, path);
  if (built != 0)
    return -1;
  if (std::remove(path) != 0) {
    std::fprintf(stderr, "errno:%d\n", errno);
    return -1;
  }
  return 0;
}

static int my_stat(const char* name, uint32_t flags, int64_t* size, void* ctx) {
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p\n", kTag, "my_stat", name ? name : "",
               static_cast<int>(flags), ctx);
  if (!ctx || !size)
    return -1;
  char path[kStoragePathMax];
  if (get_filename(name, flags, Ctx(ctx), path) != 0)
    return -1;
  if (UsesSegments(flags, Ctx(ctx))) {
    *size = SegmentSize(name, Ctx(ctx));
    return 0;
  }
  int64_t found = FileSizeOf(path);
  if (found < 0)
    return -1;
  *size = found;
  return 0;
}

static void* my_open(const char* name, uint32_t flags, void* ctx) {
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p\n", kTag, "my_open", name ? name : "",
               static_cast<int>(flags), ctx);
  if (!ctx)
    return nullptr;
  char path[kStoragePathMax];
  if (get_filename(name, flags, Ctx(ctx), path) != 0)
    return nullptr;
  const char* mode = OpenMode(flags);
  FILE* fp = mode ? std::fopen(path, mode) : nullptr;
  if (!fp) {
    std::fprintf(stderr, "open %s with mode:%d failed\n", path,
                 static_cast<int>(flags & STORAGE_MODE_MASK));
    return nullptr;
  }
  // The handle starts with offset 0, lastOp 0 and an empty name, and owns fp until my_close.
  StdFileHandle* h = new (std::nothrow) StdFileHandle{fp, 0, flags, {}, 0};
  if (!h) {
    std::fclose(fp);
    return nullptr;
  }
  if (UsesSegments(flags, Ctx(ctx))) {
    const StdStorageContext* c = Ctx(ctx);
    h->offset = get_seg_offset(get_seg_no(name), c->segStartNo, c->segSize);
  }
  // Plain files and the first segment have offset 0 and skip the seek; a negative offset means
  // get_seg_offset overflowed, and the open is undone.
  if (h->offset != 0 && (h->offset < 0 || SeekTo(h, h->offset, SEEK_SET) != 0)) {
    std::fclose(fp);
    delete h;
    return nullptr;
  }
  // The name is kept for the close trace and is cut to fit kStoragePathMax.
  std::snprintf(h->name, sizeof h->name, "%s", name);
  std::fprintf(stderr, "%s %s, path:%s, offset:%lld\n", kTag, "my_open", path,
               static_cast<long long>(h->offset));
  return h;
}

static int my_close(void* handle, void* /*ctx*/) {
  std::fprintf(stderr, "in close\n");
  StdFileHandle* h = static_cast<StdFileHandle*>(handle);
  // A null handle counts as closed.
  if (!h)
    return 0;
  std::fprintf(stderr, "%s %s %s\n", kTag, "my_close", h->name);
  if (h->fp) {
    std::fclose(h->fp);
    std::fprintf(stderr, "fp closed\n");
  }
  delete h;
  return 0;
}

static int my_read(void* handle, void* buffer, uint32_t length, void* /*ctx*/) {
  return DoRead(static_cast<StdFileHandle*>(handle), buffer, length);
}

static int my_write(void* handle, const void* data, uint32_t length, void* /*ctx*/) {
  return DoWrite(static_cast<StdFileHandle*>(handle), data, length);
}

// The segment base is added whatever the origin.
static int my_seek(void* handle, int64_t offset, int origin, void* /*ctx*/) {
  StdFileHandle* h = static_cast<StdFileHandle*>(handle);
  if (!h || !h->fp)
    return -1;
  // Example: with a segment base of 300, SEEK_SET to 10 lands at byte 310.
  return SeekTo(h, offset + h->offset, origin);
}

// A positioning failure is ignored: the transfer then fails on the short count.
static int my_read_at(void* handle, int64_t offset, void* buffer, uint32_t length, void* ctx) {
  StdFileHandle* h = static_cast<StdFileHandle*>(handle);
  if (!h || !h->fp)
    return -1;
  // SEEK_SET counts from the segment base; SeekTo also clears lastOp, so my_read adds no further
  // positioning call.
  SeekTo(h, offset + h->offset, SEEK_SET);
  return my_read(h, buffer, length, ctx);
}

static int my_write_at(void* handle, int64_t offset, const void* data, uint32_t length, void* ctx) {
  StdFileHandle* h = static_cast<StdFileHandle*>(handle);
  if (!h || !h->fp)
    return -1;
  SeekTo(h, offset + h->offset, SEEK_SET);
  return my_write(h, data, length, ctx);
}

// The table carries no context; std_storage_new gives each copy its own StdStorageContext in
// user_data.
const StorageOps default_std_storage = {my_create,  my_remove,   my_stat,  my_open,
                                        my_close,   my_read,     my_write, my_seek,
                                        my_read_at, my_write_at, nullptr};

// ---- Standard storage lifecycle ----------------------------------------------------------------

extern "C" int std_storage_set(StorageOps* storage, const StdStorageContext* param) {
  if (!storage || !param)
    return -1;
  // A storage without a context is left alone and still reports success.
  auto* ctx = static_cast<StdStorageContext*>(storage->user_data);
  if (!ctx)
    return 0;
  *ctx = *param;
  // The copied strings are terminated explicitly in case the caller's arrays were full.
  ctx->root[sizeof ctx->root - 1] = '\0';
  ctx->fileName[sizeof ctx->fileName - 1] = '\0';
  return 0;
}

extern "C" StorageOps* std_storage_new(const StdStorageContext* param) {
  StorageOps* storage = new (std::nothrow) StorageOps(default_std_storage);
  if (!storage) {
    std::fprintf(stderr, "new std storage failed\n");
    return nullptr;
  }
  auto* ctx = new (std::nothrow) StdStorageContext();
  if (!ctx) {
    delete storage;
    return nullptr;
  }
  storage->user_data = ctx;
  // The result is not checked: with a null param the context stays value-initialised, all zero.
  std_storage_set(storage, param);
  std::fprintf(stderr, "[storage new] %p, path:%s\n", static_cast<void*>(storage), ctx->root);
  return storage;
}

extern "C" void std_storage_free(StorageOps* storage) {
  if (!storage)
    return;
  std::fprintf(stderr, "[storage free] %p\n", static_cast<void*>(storage));
  auto* ctx = static_cast<StdStorageContext*>(storage->user_data);
  // chmod applies only to the shared file of segmented mode and only when a nonzero mode was set;
  // a failure is printed and the storage is still freed.
  if (ctx && ctx->segmented && ctx->mode != 0) {
    char path[kStoragePathMax * 2 + 2];
    std::snprintf(path, sizeof path, "%s/%s", ctx->root, ctx->fileName);
    if (chmod(path, static_cast<mode_t>(ctx->mode)) != 0)
      std::perror("chmod");
  }
  delete ctx;
  delete storage;
}
