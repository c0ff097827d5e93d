// The backend registry, handle lifecycle, forwarding to the operations table and the small
// exported helpers (version, status texts).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "fake_backend.h"
#include "registry.h"
#include "test_support.h"

namespace {

using brel_test::Calls;
using brel_test::FakeObject;
using brel_test::FakeOps;
using brel_test::HandleFor;
using brel_test::LogCapture;

// Every test starts and ends with an empty registry and an empty call record.
class RegistryTest : public ::testing::Test {
 protected:
  // The registry keeps its slots between tests. Each test therefore resets it and clears the fake
  // backend's records of calls and closed objects before running.
  void SetUp() override {
    BrelRegistryResetForTesting();
    Calls().clear();
    brel_test::Closed().clear();
  }
  // Resetting again keeps the registered fake tables from reaching later suites.
  void TearDown() override { BrelRegistryResetForTesting(); }
};

TEST_F(RegistryTest, OpenWithAnInvalidTypeLogsAndFails) {
  LogCapture log(1);
  // Valid types index the two registry slots, 0 and 1. Types 2 and -1 are refused and logged with
  // the value as given.
  EXPECT_EQ(brel_open(BREL_ROLE_CLIENT, 2), nullptr);
  EXPECT_EQ(brel_open(BREL_ROLE_CLIENT, -1), nullptr);
  std::string text = log.Text();
  EXPECT_NE(text.find("]  Invalid backend type 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]  Invalid backend type -1\n"), std::string::npos) << text;
}

TEST_F(RegistryTest, OpenOfAnEmptySlotLogsAndFails) {
  LogCapture log(1);
  // BREL_BACKEND_WS names slot 1, which is still empty here, so the open fails with a different
  // message.
  EXPECT_EQ(brel_open(BREL_ROLE_CLIENT, BREL_BACKEND_WS), nullptr);
  EXPECT_NE(log.Text().find("]  Unsupport backend type 1\n"), std::string::npos);
}

TEST_F(RegistryTest, RegisterFillsASlotOnce) {
  // FakeOps() returns the same table on each call, which is why the test can compare addresses;
  // the copy is a separate table.
  BrelBackendOps second = FakeOps();
  EXPECT_EQ(brel_backend_register(0, &FakeOps()), 0);
  // Registering into a filled slot gives -2 and keeps the first table. An index out of range or a
  // null table gives -1 and leaves the slot empty.
  EXPECT_EQ(brel_backend_register(0, &second), -2);
  EXPECT_EQ(BrelRegistrySlot(0), &FakeOps());  // the first stays
  EXPECT_EQ(brel_backend_register(2, &second), -1);
  EXPECT_EQ(brel_backend_register(1, nullptr), -1);
  EXPECT_EQ(BrelRegistrySlot(1), nullptr);
  EXPECT_EQ(brel_backend_register(1, &second), 0);
  EXPECT_EQ(BrelRegistrySlot(1), &second);
}

TEST_F(RegistryTest, GlobalInitNeverReplacesAFilledSlot) {
  BrelBackendOps other = FakeOps();
  ASSERT_EQ(brel_backend_register(0, &FakeOps()), 0);
  ASSERT_EQ(brel_backend_register(1, &other), 0);
  // Called twice while both slots are filled, global init leaves both tables in place.
  brel_global_init();
  brel_global_init();
  EXPECT_EQ(BrelRegistrySlot(0), &FakeOps());
  EXPECT_EQ(BrelRegistrySlot(1), &other);
}

TEST_F(RegistryTest, OpenPassesTheRoleAndWrapsTheObject) {
  ASSERT_EQ(brel_backend_register(1, &FakeOps()), 0);
  // The role reaches the backend's open, recorded as open(1) for the server role. The handle
  // stores the type, the slot's table and the object the backend made.
  BrelHandle* h = brel_open(BREL_ROLE_SERVER, BREL_BACKEND_WS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->backendType, BREL_BACKEND_WS);
  EXPECT_EQ(h->ops, &FakeOps());
  EXPECT_EQ(static_cast<FakeObject*>(h->backend)->role, BREL_ROLE_SERVER);
  EXPECT_EQ(brel_get_backend(h), BREL_BACKEND_WS);
  EXPECT_EQ(brel_close(h), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open(1)", "close"}));
}

TEST_F(RegistryTest, OpenFailsWhenTheBackendMakesNoObject) {
  ASSERT_EQ(brel_backend_register(0, &brel_test::FailingOpenOps()), 0);
  LogCapture log(1);
  // The backend's open yields no object, so no handle is made and the failure is logged.
  EXPECT_EQ(brel_open(BREL_ROLE_CLIENT, BREL_BACKEND_UDP), nullptr);
  EXPECT_NE(log.Text().find("]  brel open failed\n"), std::string::npos);
}

TEST_F(RegistryTest, FailedCloseKeepsTheHandleForARetry) {
  ASSERT_EQ(brel_backend_register(0, &FakeOps()), 0);
  BrelHandle* h = brel_open(BREL_ROLE_CLIENT, BREL_BACKEND_UDP);
  ASSERT_NE(h, nullptr);
  auto* obj = static_cast<FakeObject*>(h->backend);
  // A non-zero close result leaves the handle and its object alive. The handle still forwards
  // calls, and a second close can succeed and free it.
  obj->closeResult = BREL_EBUSY;
  EXPECT_EQ(brel_close(h), BREL_EBUSY);
  EXPECT_EQ(brel_getLastError(h), brel_test::kGetLastError);  // still usable
  obj->closeResult = 0;
  EXPECT_EQ(brel_close(h), 0);  // frees; the sanitizer build catches a leak or double free
}

TEST_F(RegistryTest, AcceptWrapsEachChildInItsOwnHandle) {
  FakeObject listener;
  // The listener yields one child, so the second accept gets none.
  listener.acceptChildren = 1;
  BrelHandle h = HandleFor(&listener);
  h.backendType = BREL_BACKEND_WS;
  // The child handle takes the parent's type and table, and the timeout reaches the backend
  // unchanged.
  BrelHandle* child = brel_accept(&h, 250000);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->backendType, BREL_BACKEND_WS);
  EXPECT_EQ(child->ops, &FakeOps());
  EXPECT_NE(child->backend, nullptr);
  EXPECT_EQ(brel_accept(&h, 0), nullptr);  // no more children
  EXPECT_EQ(Calls(), (std::vector<std::string>{"accept(250000)", "accept(0)"}));
  EXPECT_EQ(brel_close(child), 0);
}

TEST_F(RegistryTest, AcceptWithoutHandleOrSlotGivesNothing) {
  // A null handle, or a table without accept, returns null and never calls the backend.
  EXPECT_EQ(brel_accept(nullptr, 0), nullptr);
  FakeObject listener;
  listener.acceptChildren = 1;
  BrelBackendOps noAccept = FakeOps();
  noAccept.accept = nullptr;
  BrelHandle h{BREL_BACKEND_UDP, &listener, &noAccept};
  EXPECT_EQ(brel_accept(&h, 0), nullptr);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RegistryTest, BackendInitAndSet) {
  // Init clears the type, object and table and returns the handle it was given; for null it
  // returns null.
  EXPECT_EQ(brel_backend_init(nullptr), nullptr);
  BrelHandle h{7, &h, &FakeOps()};
  EXPECT_EQ(brel_backend_init(&h), &h);
  EXPECT_EQ(h.backendType, 0);
  EXPECT_EQ(h.backend, nullptr);
  EXPECT_EQ(h.ops, nullptr);

  int object = 0;
  // Set refuses a null handle or a type outside the two slots. With an empty slot it still stores
  // the object and type but leaves the table null. Once the slot is registered, set fills the
  // table from it.
  EXPECT_EQ(brel_backend_set(nullptr, &object, 0), BREL_EINVAL);
  EXPECT_EQ(brel_backend_set(&h, &object, 2), BREL_EINVAL);
  EXPECT_EQ(brel_backend_set(&h, &object, BREL_BACKEND_WS), 0);  // slot still empty
  EXPECT_EQ(h.backend, &object);
  EXPECT_EQ(h.backendType, BREL_BACKEND_WS);
  EXPECT_EQ(h.ops, nullptr);
  ASSERT_EQ(brel_backend_register(1, &FakeOps()), 0);
  EXPECT_EQ(brel_backend_set(&h, &object, BREL_BACKEND_WS), 0);
  EXPECT_EQ(h.ops, &FakeOps());
  EXPECT_EQ(brel_get_backend(nullptr), BREL_EINVAL);
}

// ---- Forwarding: one row per exported forwarding function --------------------------------

StorageOps g_storage{};
// Its address serves only as a recognizable pointer argument that must reach the backend
// unchanged.
int g_notifierContext = 0;
// Does nothing; it is only passed as the notifier argument.
void Notifier(void*, int, const int32_t*, void*) {}

// Formats a pointer with %p. The expected call strings therefore assume the fake records pointers
// in the same format.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Describes one forwarding function. clearSlot nulls the table entry it uses and call invokes it;
// expectedCall is the line the fake records and expectedResult the value the fake returns.
struct ForwardCase {
  const char* name;
  std::function<void(BrelBackendOps&)> clearSlot;
  std::function<int(BrelHandle*)> call;
  std::string expectedCall;
  int expectedResult;
};

// Lets gtest print a case by its name in failure output.
std::ostream& operator<<(std::ostream& os, const ForwardCase& c) {
  return os << c.name;
}

// Derives from RegistryTest, so every parameter starts with an empty registry and call record;
// object_ is the backend object the handles point at.
class ForwardingTest : public RegistryTest, public ::testing::WithParamInterface<ForwardCase> {
 protected:
  FakeObject object_;
};

// Four ways to reach no backend function: a null handle, a null table, a null object and a cleared
// slot. Each must return BREL_ENOSYS without recording a call.
TEST_P(ForwardingTest, MissingHandleTableObjectOrSlotIsENOSYS) {
  const ForwardCase& c = GetParam();
  EXPECT_EQ(c.call(nullptr), BREL_ENOSYS);
  BrelHandle noTable{BREL_BACKEND_UDP, &object_, nullptr};
  EXPECT_EQ(c.call(&noTable), BREL_ENOSYS);
  BrelHandle noObject{BREL_BACKEND_UDP, nullptr, &FakeOps()};
  EXPECT_EQ(c.call(&noObject), BREL_ENOSYS);
  BrelBackendOps ops = FakeOps();
  c.clearSlot(ops);
  BrelHandle noSlot{BREL_BACKEND_UDP, &object_, &ops};
  EXPECT_EQ(c.call(&noSlot), BREL_ENOSYS);
  EXPECT_TRUE(Calls().empty()) << Calls().front();
}

TEST_P(ForwardingTest, PresentSlotGetsTheArgumentsAndItsResultComesBack) {
  const ForwardCase& c = GetParam();
  // HandleFor wires the object to the full fake table.
  BrelHandle h = HandleFor(&object_);
  EXPECT_EQ(c.call(&h), c.expectedResult);
  EXPECT_EQ(Calls(), std::vector<std::string>{c.expectedCall});
}

// Test names come from each case's name field, so the names must stay unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    EveryFunction, ForwardingTest,
    ::testing::Values(
        ForwardCase{"setCallbacks", [](BrelBackendOps& o) { o.setCallbacks = nullptr; },
                    [](BrelHandle* h) { return brel_setCallbacks(h, &g_storage); },
                    "setCallbacks(" + Pointer(&g_storage) + ")", brel_test::kSetCallbacks},
        ForwardCase{"addInterface", [](BrelBackendOps& o) { o.addInterface = nullptr; },
                    [](BrelHandle* h) { return brel_addInterface(h, "eth1"); },
                    "addInterface(eth1)", brel_test::kAddInterface},
        ForwardCase{"addInterface2", [](BrelBackendOps& o) { o.addInterface2 = nullptr; },
                    [](BrelHandle* h) { return brel_addInterface2(h, "eth2", 40000); },
                    "addInterface2(eth2,40000)", brel_test::kAddInterface2},
        ForwardCase{"bind", [](BrelBackendOps& o) { o.bind = nullptr; },
                    [](BrelHandle* h) { return brel_bind(h, "127.0.0.1", 65535); },
                    "bind(127.0.0.1,65535)", brel_test::kBind},
        ForwardCase{"listen", [](BrelBackendOps& o) { o.listen = nullptr; },
                    [](BrelHandle* h) { return brel_listen(h, 16); }, "listen(16)",
                    brel_test::kListen},
        ForwardCase{"putFile", [](BrelBackendOps& o) { o.putFile = nullptr; },
                    [](BrelHandle* h) {
                      // Both sizes are larger than 32 bits, so a forward that truncated them would
                      // change the recorded text.
                      return brel_putFile(h, "10.1.2.3", 7000, "up.bin", 5000000000ll,
                                          6000000000ll);
                    },
                    "putFile(10.1.2.3,7000,up.bin,5000000000,6000000000)", brel_test::kPutFile},
        ForwardCase{"getFile", [](BrelBackendOps& o) { o.getFile = nullptr; },
                    [](BrelHandle* h) { return brel_getFile(h, "10.1.2.3", 7001, "down.bin"); },
                    "getFile(10.1.2.3,7001,down.bin)", brel_test::kGetFile},
        ForwardCase{"setOpt", [](BrelBackendOps& o) { o.setOpt = nullptr; },
                    [](BrelHandle* h) {
                      int32_t v = 8000;
                      // The fake records the option number and the value size, here 0 and 4.
                      return brel_setOpt(h, BREL_OPT_MAX_BITRATE, &v, sizeof v);
                    },
                    "setOpt(0,4)", 0},
        ForwardCase{"getOpt", [](BrelBackendOps& o) { o.getOpt = nullptr; },
                    [](BrelHandle* h) {
                      int32_t v = 0;
                      // The fake answers this option with BREL_ENOTFOUND, and that result must
                      // come back unchanged.
                      return brel_getOpt(h, BREL_OPT_BLOCK_SIZE, &v, sizeof v);
                    },
                    "getOpt(5,4)", BREL_ENOTFOUND},
        ForwardCase{"stopPutFile", [](BrelBackendOps& o) { o.stopFile = nullptr; },
                    [](BrelHandle* h) { return brel_stopPutFile(h); }, "stopFile",
                    brel_test::kStopFile},
        ForwardCase{"wait", [](BrelBackendOps& o) { o.wait = nullptr; },
                    [](BrelHandle* h) { return brel_wait(h); }, "wait", brel_test::kWait},
        ForwardCase{
            "registNotifier", [](BrelBackendOps& o) { o.registNotifier = nullptr; },
            [](BrelHandle* h) { return brel_registNotifier(h, Notifier, &g_notifierContext); },
            "registNotifier(1," + Pointer(&g_notifierContext) + ")", brel_test::kRegistNotifier},
        ForwardCase{"getName", [](BrelBackendOps& o) { o.getName = nullptr; },
                    [](BrelHandle* h) {
                      char name[16];
                      return brel_getName(h, name, sizeof name);
                    },
                    "getName(16)", 0},
        ForwardCase{"getLastError", [](BrelBackendOps& o) { o.getLastError = nullptr; },
                    [](BrelHandle* h) { return brel_getLastError(h); }, "getLastError",
                    brel_test::kGetLastError},
        ForwardCase{"close", [](BrelBackendOps& o) { o.close = nullptr; },
                    [](BrelHandle* h) {
                      // A handle that brel_close may free: copy the stack handle to the heap.
                      if (!h || !h->ops || !h->backend)
                        return brel_close(h);
                      // brel_close frees a handle whose close succeeds, so the stack handle cannot
                      // be passed. A heap copy with a heap object is closed instead, and both are
                      // deleted here only when close failed and freed nothing. Handles without a
                      // table or object go straight through, since they never reach the backend.
                      auto* heap = new BrelHandle(*h);
                      auto* obj = new FakeObject;
                      heap->backend = obj;
                      int rc = brel_close(heap);
                      if (rc != 0) {
                        delete heap;
                        delete obj;
                      }
                      return rc;
                    },
                    "close", 0}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

// ---- Options travel unchanged to the backend -------------------------------------------

int AcceptAll(BrelHandle*, const void*, int) {
  return 0;
}

TEST_F(RegistryTest, OptionsAreDispatchedThroughTheBackend) {
  FakeObject object;
  BrelHandle h = HandleFor(&object);
  int32_t bitrate = 12000000;
  // A value written through setOpt reads back through getOpt.
  EXPECT_EQ(brel_setOpt(&h, BREL_OPT_MAX_BITRATE, &bitrate, sizeof bitrate), 0);
  int32_t readBack = 0;
  EXPECT_EQ(brel_getOpt(&h, BREL_OPT_MAX_BITRATE, &readBack, sizeof readBack), 0);
  EXPECT_EQ(readBack, bitrate);
  // A size that does not match the option gives BREL_EINVAL, and an option number the fake does
  // not handle gives BREL_ENOTFOUND.
  EXPECT_EQ(brel_setOpt(&h, BREL_OPT_MAX_BITRATE, &bitrate, 2), BREL_EINVAL);
  EXPECT_EQ(brel_setOpt(&h, 3, &bitrate, sizeof bitrate), BREL_ENOTFOUND);

  // The authorization callback travels as the pointer itself.
  EXPECT_EQ(
      brel_setOpt(&h, BREL_OPT_AUTHORIZE, reinterpret_cast<const void*>(&AcceptAll), sizeof(void*)),
      0);
  // AcceptAll's address itself was passed as the option value, and the fake must hold exactly that
  // address.
  EXPECT_EQ(object.authorizeFn, &AcceptAll);

  // The interface name is filled in as input and a reserved byte is set to non-zero. After the
  // call both are cleared, and the done count of 5 GiB checks a value above 32 bits. The record
  // shows the stats option as 4 with a 136-byte size.
  BrelStats stats{};
  std::snprintf(stats.ifName, sizeof stats.ifName, "eth0");
  stats.reserved[3] = 9;
  EXPECT_EQ(brel_getOpt(&h, BREL_OPT_STATS, &stats, sizeof stats), 0);
  EXPECT_EQ(stats.bitrate, 1000u);  // the backend saw the interface name
  EXPECT_EQ(stats.ifName[0], '\0');
  EXPECT_EQ(stats.reserved[3], 0);
  EXPECT_EQ(stats.bytesDone, 5ll * 1024 * 1024 * 1024);
  EXPECT_EQ(Calls().front(), "setOpt(0,4)");
  EXPECT_EQ(Calls().back(), "getOpt(4,136)");
}

// ---- Version and status texts ----------------------------------------------------------

TEST(Version, IsThreeZeroEight) {
  // minor starts at 1, so checking it for 0 proves it was written.
  int32_t major = 0, minor = 1, patch = 0;
  brel_getVersion(&major, &minor, &patch);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(patch, 8);
  brel_getVersion(nullptr, nullptr, &patch);  // missing pointers are skipped
  EXPECT_EQ(patch, 8);
}

// Each listed code must have a text other than the fallback, and no two codes may share one. Codes
// outside the table, such as -1 and -481, get the fallback.
TEST(StatusText, EveryCodeHasItsOwnMessage) {
  const int codes[] = {SALK_SUCCESS,    BREL_EINVAL,       BREL_ENET,
                       BREL_ENOMEM,     BREL_ESOCK,        BREL_EIFACE,
                       BREL_ESTALE,     BREL_EPROTO,       BREL_ENOTFOUND,
                       BREL_ESTOPPED,   BREL_EBUSY,        BREL_EBIND,
                       BREL_EIO,        BREL_ETIMEOUT,     BREL_ECHECK,
                       BREL_ECRC,       BREL_EAUTH,        BREL_ERANGE,
                       BREL_ENOSYS,     BREL_EREMOTE,      BREL_EREMOTE_NOTFOUND,
                       BREL_EREMOTE_IO, BREL_EREMOTE_BUSY, BREL_EREMOTE_AUTH};
  std::set<std::string> seen;
  for (int code : codes) {
    std::string text = brel_strerror(code);
    EXPECT_NE(text, "unknown status") << code;
    EXPECT_TRUE(seen.insert(text).second) << "duplicate message for " << code;
  }
  EXPECT_STREQ(brel_strerror(-1), "unknown status");
  EXPECT_STREQ(brel_strerror(-481), "unknown status");
}

}  // namespace
