// One message per engine status code.
#include "brel.h"

namespace {

struct StatusText {
  int code;
  const char* text;
};

// Codes missing from this table fall through to "unknown status" in brel_strerror; a code listed
// twice would only ever show its first text.
constexpr StatusText kStatusTexts[] = {
    {SALK_SUCCESS, "success"},
    {BREL_EINVAL, "invalid argument"},
    {BREL_ENET, "connection lost"},
    {BREL_ENOMEM, "out of memory or resources"},
    {BREL_ESOCK, "socket failure"},
    {BREL_EIFACE, "cannot use the network interface or port"},
    {BREL_ESTALE, "stale acknowledgement"},
    {BREL_EPROTO, "malformed packet or handshake"},
    {BREL_ENOTFOUND, "not found or not supported"},
    {BREL_ESTOPPED, "transfer stopped"},
    {BREL_EBUSY, "already done or busy"},
    {BREL_EBIND, "cannot bind the address and port"},
    {BREL_EIO, "storage failure"},
    {BREL_ETIMEOUT, "timeout"},
    {BREL_ECHECK, "length or authentication check failed"},
    {BREL_ECRC, "resume file checksum mismatch"},
    {BREL_EAUTH, "transfer refused by authorization"},
    {BREL_ERANGE, "bitmap range outside the file"},
    {BREL_ENOSYS, "no handle, backend or operation"},
    {BREL_EREMOTE, "peer refused the transfer"},
    {BREL_EREMOTE_NOTFOUND, "peer refused: source file not found"},
    {BREL_EREMOTE_IO, "peer refused: cannot create or write the file"},
    {BREL_EREMOTE_BUSY, "peer refused: busy"},
    {BREL_EREMOTE_AUTH, "peer refused: authorization denied"},
};

}  // namespace

// Linear search over the table; the returned text is a static string that the caller must not free
// or modify.
extern "C" const char* brel_strerror(int code) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.code == code)
      return entry.text;
  }
  return "unknown status";
}
