// The dummy storage: every operation succeeds without touching data, so a transfer measures the
// network path alone. Its context is the size that stat reports.
#include <cstdio>
#include <new>

#include "storage.h"

namespace {

// A fixed, non-null handle: nothing is ever opened.
char kDummyHandle[] = "dummy io handle";

int DummyCreate(const char*, int64_t, uint32_t, void*) {
  return 0;
}
int DummyRemove(const char*, uint32_t, void*) {
  return 0;
}

// The context is the int64_t that dummy_storage_new allocates; the bare default_dummy_storage
// table has none, so stat through it fails.
int DummyStat(const char*, uint32_t, int64_t* size, void* ctx) {
  if (!size || !ctx)
    return -1;
  *size = *static_cast<const int64_t*>(ctx);
  return 0;
}

void* DummyOpen(const char*, uint32_t, void*) {
  return kDummyHandle;
}
int DummyClose(void*, void*) {
  return 0;
}
// Reporting the full length makes every transfer look complete; the buffer is left as it was.
int DummyRead(void*, void*, uint32_t length, void*) {
  return static_cast<int>(length);
}
int DummyWrite(void*, const void*, uint32_t length, void*) {
  return static_cast<int>(length);
}
int DummySeek(void*, int64_t, int, void*) {
  return 0;
}
int DummyReadAt(void*, int64_t, void*, uint32_t length, void*) {
  return static_cast<int>(length);
}
int DummyWriteAt(void*, int64_t, const void*, uint32_t length, void*) {
  return static_cast<int>(length);
}

}  // namespace

const StorageOps default_dummy_storage = {DummyCreate, DummyRemove,  DummyStat,  DummyOpen,
                                          DummyClose,  DummyRead,    DummyWrite, DummySeek,
                                          DummyReadAt, DummyWriteAt, nullptr};

// Each storage gets its own heap copy of size as its context; dummy_storage_free deletes it
// together with the table.
extern "C" StorageOps* dummy_storage_new(int64_t size) {
  StorageOps* storage = new (std::nothrow) StorageOps(default_dummy_storage);
  if (!storage) {
    std::fprintf(stderr, "new dummy storage failed\n");
    return nullptr;
  }
  int64_t* ctx = new (std::nothrow) int64_t(size);
  if (!ctx) {
    std::fprintf(stderr, "new dummy storage failed\n");
    delete storage;
    return nullptr;
  }
  storage->user_data = ctx;
  return storage;
}

extern "C" void dummy_storage_free(StorageOps* storage) {
  if (!storage)
    return;
  delete static_cast<int64_t*>(storage->user_data);
  delete storage;
}
