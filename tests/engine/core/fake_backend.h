// A recording backend for the registry and forwarding tests. Each operation appends a line
// naming itself and its arguments to Calls() and returns a value unique to the operation, so a
// test sees that the right slot ran with the right arguments and that its result came back.
#pragma once

#include <string>
#include <vector>

#include "brel.h"

namespace brel_test {

struct FakeObject {
  int role = 0;
  int closeResult = 0;  // what close returns (0 lets brel_close free the handle)
  int acceptChildren = 0;
  std::string fileName = "report.bin";
  int maxBitrate = 0;
  BrelAuthorizeFn authorizeFn = nullptr;
};

// Results returned by the forwarding operations.
enum FakeResult {
  kSetCallbacks = 102,
  kAddInterface = 103,
  kAddInterface2 = 104,
  kBind = 105,
  kListen = 106,
  kPutFile = 108,
  kGetFile = 109,
  kStopFile = 112,
  kGetLastError = 114,
  kWait = 115,
  kRegistNotifier = 116,
};

std::vector<std::string>& Calls();
// Closed children and objects, in order.
std::vector<FakeObject*>& Closed();

// The full table: every slot filled.
const BrelBackendOps& FakeOps();
// The table with open returning no object.
const BrelBackendOps& FailingOpenOps();

// A handle over obj with the full table (not registered).
BrelHandle HandleFor(FakeObject* obj);

}  // namespace brel_test
