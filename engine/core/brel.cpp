// The exported surface: the backend registry, handle lifecycle and the forwarding functions.
// This layer takes no locks; every call goes through the handle's operations table.
#include <atomic>
#include <new>

#include "brel.h"
#include "encryption.h"
#include "log.h"
#include "registry.h"

namespace {

// Registry slot index = backend type. Atomic so that a late registration never tears.
std::atomic<const BrelBackendOps*> backend_impls[BREL_BACKEND_COUNT];

// Backend types index the registry directly, so only 0 .. BREL_BACKEND_COUNT - 1 pass, and
// negative values are rejected before they could become an index.
bool ValidType(int type) {
  return type >= 0 && type < BREL_BACKEND_COUNT;
}

// Calls slot Op of the handle's table with the backend object first; BREL_ENOSYS when the
// handle, its backend object, its table or the slot is missing.
template <auto Op, typename... Args>
int Forward(BrelHandle* handle, Args... args) {
  // Op is a pointer to a member of BrelBackendOps; each check guards a later dereference, so an
  // unbound handle or an unregistered type yields BREL_ENOSYS instead of a crash.
  if (!handle || !handle->backend || !handle->ops || !(handle->ops->*Op))
    return BREL_ENOSYS;
  return (handle->ops->*Op)(handle->backend, args...);
}

}  // namespace

const BrelBackendOps* BrelRegistrySlot(int type) {
  // The acquire load pairs with the acq_rel exchange in brel_backend_register, so a caller that
  // sees a table pointer also sees the table's contents.
  return ValidType(type) ? backend_impls[type].load(std::memory_order_acquire) : nullptr;
}

void BrelRegistryResetForTesting() {
  // Empties every slot so tests can register again; open handles keep the table pointers they
  // already copied.
  for (auto& slot : backend_impls) slot.store(nullptr, std::memory_order_release);
}

extern "C" void brel_global_init(void) {
  // A cipher initialisation failure is only logged, so the built-in backends stay registered
  // either way.
  RegisterBuiltinBackends();
  if (EVPOSSL_Init() != 0)
    BREL_LOGE("cipher layer initialisation failed\n");
}

extern "C" int brel_backend_register(uint32_t index, const BrelBackendOps* ops) {
  if (!ops || index >= BREL_BACKEND_COUNT)
    return -1;
  const BrelBackendOps* empty = nullptr;
  // Only an empty slot accepts a table: a second registration for the same index returns -2 and
  // leaves the first table in place, even when it is the same table.
  if (!backend_impls[index].compare_exchange_strong(empty, ops, std::memory_order_acq_rel)) {
    return -2;
  }
  return 0;
}

extern "C" BrelHandle* brel_backend_init(BrelHandle* handle) {
  if (!handle)
    return nullptr;
  // Resets the handle to an unbound state without releasing any backend object it held before.
  handle->backendType = 0;
  handle->backend = nullptr;
  handle->ops = nullptr;
  return handle;
}

extern "C" int brel_backend_set(BrelHandle* handle, void* backend, int type) {
  if (!handle || !ValidType(type))
    return BREL_EINVAL;
  handle->backend = backend;
  handle->backendType = type;
  // The table is null when the type has no registered backend, which makes every forwarded call
  // return BREL_ENOSYS.
  handle->ops = BrelRegistrySlot(type);
  return SALK_SUCCESS;
}

extern "C" BrelHandle* brel_open(int role, int type) {
  if (!ValidType(type)) {
    BREL_LOGE("Invalid backend type %d\n", type);
    return nullptr;
  }
  const BrelBackendOps* ops = BrelRegistrySlot(type);
  if (!ops) {
    BREL_LOGE("Unsupport backend type %d\n", type);
    return nullptr;
  }
  BrelHandle* handle = new (std::nothrow) BrelHandle{type, nullptr, ops};
  if (!handle) {
    BREL_LOGE("out of memory\n");
    return nullptr;
  }
  // A backend without an open entry counts as an open failure, and the half-built handle is
  // deleted.
  handle->backend = ops->open ? ops->open(role) : nullptr;
  if (!handle->backend) {
    BREL_LOGE("brel open failed\n");
    delete handle;
    return nullptr;
  }
  return handle;
}

extern "C" int brel_close(BrelHandle* handle) {
  int rc = Forward<&BrelBackendOps::close>(handle);
  // The handle is freed only when the backend's close succeeds; on failure the caller still owns
  // it.
  if (rc == SALK_SUCCESS)
    delete handle;
  return rc;
}

extern "C" BrelHandle* brel_accept(BrelHandle* handle, int64_t timeoutUsec) {
  if (!handle || !handle->backend || !handle->ops || !handle->ops->accept)
    return nullptr;
  void* child = handle->ops->accept(handle->backend, timeoutUsec);
  if (!child)
    return nullptr;
  BrelHandle* accepted = new (std::nothrow) BrelHandle;
  if (!accepted) {
    BREL_LOGE("out of memory\n");
    // Closes the child through the parent's table so the backend object is not left open without a
    // handle.
    if (handle->ops->close)
      handle->ops->close(child);
    return nullptr;
  }
  brel_backend_init(accepted);
  // The ops this looks up are replaced on the next line, so the registry lookup does not decide
  // which table the child uses.
  brel_backend_set(accepted, child, handle->backendType);
  // The child belongs to the backend that made it, registered or not.
  accepted->ops = handle->ops;
  return accepted;
}

extern "C" int brel_setCallbacks(BrelHandle* handle, const StorageOps* storage) {
  // Each forwarder passes its arguments unchanged after the backend object and returns the
  // backend's result, or BREL_ENOSYS from Forward.
  return Forward<&BrelBackendOps::setCallbacks>(handle, storage);
}

extern "C" int brel_addInterface(BrelHandle* handle, const char* name) {
  return Forward<&BrelBackendOps::addInterface>(handle, name);
}

extern "C" int brel_addInterface2(BrelHandle* handle, const char* name, uint16_t port) {
  return Forward<&BrelBackendOps::addInterface2>(handle, name, port);
}

extern "C" int brel_bind(BrelHandle* handle, const char* address, uint16_t port) {
  return Forward<&BrelBackendOps::bind>(handle, address, port);
}

extern "C" int brel_listen(BrelHandle* handle, int maxSessions) {
  return Forward<&BrelBackendOps::listen>(handle, maxSessions);
}

extern "C" int brel_putFile(BrelHandle* handle, const char* address, uint16_t port,
                            const char* fileName, int64_t offset, int64_t fileSize) {
  return Forward<&BrelBackendOps::putFile>(handle, address, port, fileName, offset, fileSize);
}

extern "C" int brel_getFile(BrelHandle* handle, const char* address, uint16_t port,
                            const char* fileName) {
  return Forward<&BrelBackendOps::getFile>(handle, address, port, fileName);
}

extern "C" int brel_setOpt(BrelHandle* handle, int id, const void* value, int length) {
  return Forward<&BrelBackendOps::setOpt>(handle, id, value, length);
}

extern "C" int brel_getOpt(BrelHandle* handle, int id, void* value, int length) {
  return Forward<&BrelBackendOps::getOpt>(handle, id, value, length);
}

extern "C" int brel_stopPutFile(BrelHandle* handle) {
  return Forward<&BrelBackendOps::stopFile>(handle);
}

extern "C" int brel_wait(BrelHandle* handle) {
  return Forward<&BrelBackendOps::wait>(handle);
}

extern "C" int brel_registNotifier(BrelHandle* handle, BrelNotifier fn, void* context) {
  return Forward<&BrelBackendOps::registNotifier>(handle, fn, context);
}

extern "C" int brel_getName(BrelHandle* handle, char* buffer, int length) {
  return Forward<&BrelBackendOps::getName>(handle, buffer, length);
}

extern "C" int brel_getLastError(BrelHandle* handle) {
  return Forward<&BrelBackendOps::getLastError>(handle);
}

extern "C" int brel_get_backend(const BrelHandle* handle) {
  // Reads the stored type without checking that a backend is bound; a handle just after
  // brel_backend_init reports 0.
  return handle ? handle->backendType : BREL_EINVAL;
}

extern "C" void brel_getVersion(int32_t* major, int32_t* minor, int32_t* patch) {
  if (major)
    *major = BREL_VERSION_MAJOR;
  if (minor)
    *minor = BREL_VERSION_MINOR;
  if (patch)
    *patch = BREL_VERSION_PATCH;
}
