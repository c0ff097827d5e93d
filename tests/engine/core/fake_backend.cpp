/*
 * A recording fake backend: each op appends one text line with its arguments to the shared Calls()
 * log and returns a fixed k-constant, so tests can see which op the handle layer reached and with
 * what. Backend objects are FakeObjects made by open or accept; close logs the object in Closed()
 * and frees it only when its closeResult is 0. FakeOps gathers the functions into one static
 * table, FailingOpenOps copies it with an open that yields no object, and HandleFor wraps an
 * existing object without going through open. The logs are function-local statics shared by every
 * fake object.
 */
#include "fake_backend.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace brel_test {

namespace {

// Unchecked cast: every backend pointer passed to these ops must be a FakeObject.
FakeObject* Obj(void* backend) {
  return static_cast<FakeObject*>(backend);
}

void Record(const std::string& line) {
  Calls().push_back(line);
}

// Null strings are logged as "(null)" so a missing argument shows in the log instead of breaking
// the string build.
std::string Str(const char* s) {
  return s ? s : "(null)";
}

void* FakeOpen(int role) {
  Record("open(" + std::to_string(role) + ")");
  // Only role is set from the call; the other fields keep FakeObject's defaults.
  auto* obj = new FakeObject;
  obj->role = role;
  return obj;
}

int FakeClose(void* backend) {
  Record("close");
  FakeObject* obj = Obj(backend);
  Closed().push_back(obj);
  // closeResult is read before any delete: a nonzero value keeps the object alive and reachable
  // through Closed(), while zero frees it, leaving its entry there fit only for comparing
  // addresses.
  int rc = obj->closeResult;
  if (rc == 0)
    delete obj;
  return rc;
}

int FakeSetCallbacks(void*, const StorageOps* storage) {
  char line[64];
  std::snprintf(line, sizeof line, "setCallbacks(%p)", static_cast<const void*>(storage));
  Record(line);
  return kSetCallbacks;
}

int FakeAddInterface(void*, const char* name) {
  Record("addInterface(" + Str(name) + ")");
  return kAddInterface;
}

int FakeAddInterface2(void*, const char* name, uint16_t port) {
  Record("addInterface2(" + Str(name) + "," + std::to_string(port) + ")");
  return kAddInterface2;
}

int FakeBind(void*, const char* address, uint16_t port) {
  Record("bind(" + Str(address) + "," + std::to_string(port) + ")");
  return kBind;
}

int FakeListen(void*, int maxSessions) {
  Record("listen(" + std::to_string(maxSessions) + ")");
  return kListen;
}

void* FakeAccept(void* backend, int64_t timeoutUsec) {
  Record("accept(" + std::to_string(timeoutUsec) + ")");
  FakeObject* obj = Obj(backend);
  // acceptChildren is a budget: with 2, two accepts return new default objects and the third
  // returns null.
  if (obj->acceptChildren == 0)
    return nullptr;
  --obj->acceptChildren;
  return new FakeObject;
}

int FakePutFile(void*, const char* address, uint16_t port, const char* fileName, int64_t offset,
                int64_t fileSize) {
  Record("putFile(" + Str(address) + "," + std::to_string(port) + "," + Str(fileName) + "," +
         std::to_string(offset) + "," + std::to_string(fileSize) + ")");
  return kPutFile;
}

int FakeGetFile(void*, const char* address, uint16_t port, const char* fileName) {
  Record("getFile(" + Str(address) + "," + std::to_string(port) + "," + Str(fileName) + ")");
  return kGetFile;
}

// A small option store, enough to show that ids, addresses and lengths arrive unchanged.
int FakeSetOpt(void* backend, int id, const void* value, int length) {
  Record("setOpt(" + std::to_string(id) + "," + std::to_string(length) + ")");
  FakeObject* obj = Obj(backend);
  switch (id) {
    case BREL_OPT_MAX_BITRATE:
      if (!value || length != sizeof(int32_t))
        return BREL_EINVAL;
      std::memcpy(&obj->maxBitrate, value, sizeof(int32_t));
      return 0;
    case BREL_OPT_AUTHORIZE:
      // The value pointer itself is stored as the callback; it is never dereferenced here.
      obj->authorizeFn = reinterpret_cast<BrelAuthorizeFn>(const_cast<void*>(value));
      return 0;
    default:
      return BREL_ENOTFOUND;
  }
}

int FakeGetOpt(void* backend, int id, void* value, int length) {
  Record("getOpt(" + std::to_string(id) + "," + std::to_string(length) + ")");
  FakeObject* obj = Obj(backend);
  if (id == BREL_OPT_MAX_BITRATE && value && length == sizeof(int32_t)) {
    std::memcpy(value, &obj->maxBitrate, sizeof(int32_t));
    return 0;
  }
  if (id == BREL_OPT_STATS && value && length == sizeof(BrelStats)) {
    auto* stats = static_cast<BrelStats*>(value);
    // Read before the memset clears it: an empty interface name asks for totals, reported as 8000,
    // while a named interface gets 1000.
    bool wantsAll = stats->ifName[0] == '\0';
    std::memset(stats, 0, sizeof *stats);
    stats->bitrate = wantsAll ? 8000u : 1000u;
    // 5 GiB is 5368709120 bytes, above the 32-bit range, so callers can see that 64-bit counters
    // survive.
    stats->bytesDone = 5ll * 1024 * 1024 * 1024;
    return 0;
  }
  return BREL_ENOTFOUND;
}

int FakeStopFile(void*) {
  Record("stopFile");
  return kStopFile;
}

int FakeGetName(void* backend, char* buffer, int length) {
  Record("getName(" + std::to_string(length) + ")");
  if (!buffer || length <= 0)
    return BREL_EINVAL;
  const std::string& name = Obj(backend)->fileName;
  std::strncpy(buffer, name.c_str(), static_cast<size_t>(length));
  return 0;
}

int FakeGetLastError(void*) {
  Record("getLastError");
  return kGetLastError;
}

int FakeWait(void*) {
  Record("wait");
  return kWait;
}

int FakeRegistNotifier(void*, BrelNotifier fn, void* context) {
  char line[96];
  // Logs only whether a notifier was given, plus the context address.
  std::snprintf(line, sizeof line, "registNotifier(%d,%p)", fn != nullptr, context);
  Record(line);
  return kRegistNotifier;
}

// Logs like FakeOpen so tests still see the open call, but returns no object.
void* NoObject(int role) {
  Record("open(" + std::to_string(role) + ")");
  return nullptr;
}

}  // namespace

// Nothing in this file clears this log, so its lines persist between tests until a caller empties
// it.
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

std::vector<FakeObject*>& Closed() {
  static std::vector<FakeObject*> closed;
  return closed;
}

const BrelBackendOps& FakeOps() {
  // Positional, so the functions must stay in the field order of BrelBackendOps.
  static const BrelBackendOps ops = {
      FakeOpen,     FakeClose,   FakeSetCallbacks, FakeAddInterface, FakeAddInterface2, FakeBind,
      FakeListen,   FakeAccept,  FakePutFile,      FakeGetFile,      FakeSetOpt,        FakeGetOpt,
      FakeStopFile, FakeGetName, FakeGetLastError, FakeWait,         FakeRegistNotifier};
  return ops;
}

const BrelBackendOps& FailingOpenOps() {
  // The lambda runs once; the copy differs from FakeOps only in open.
  static const BrelBackendOps ops = [] {
    BrelBackendOps o = FakeOps();
    o.open = NoObject;
    return o;
  }();
  return ops;
}

BrelHandle HandleFor(FakeObject* obj) {
  // Wraps the object under the UDP backend id without calling open, so no open line is logged.
  return BrelHandle{BREL_BACKEND_UDP, obj, &FakeOps()};
}

}  // namespace brel_test
