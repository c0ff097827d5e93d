// Datagrams as they arrive: the header decoder accepts exactly the packets whose top bits are 10
// and that hold a whole header, reads every field back unchanged, and the data view of a packet
// stays inside the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet.h"

namespace {

void Check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);
  SalkHeader h;
  size_t off = 0;
  int rc = DecodeSalkHeader(datagram.data(), datagram.size(), &off, &h);
  bool expected = size >= kSalkHeaderSize && SalkIsProtocolPacket(datagram.data(), size);
  Check((rc == 0) == expected);
  if (rc != 0) {
    Check(off == 0);
    return 0;
  }
  Check(off == kSalkHeaderSize);
  uint8_t again[kSalkHeaderSize];
  size_t out = 0;
  Check(EncodeSalkHeader(h, again, sizeof again, &out) == 0);
  Check(std::memcmp(again, datagram.data(), kSalkHeaderSize) == 0);

  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  size_t in = 0;
  SalkHeader dh;
  if (DecodeDataPacket(datagram.data(), datagram.size(), &in, &dh, &payload, &payloadLength) == 0) {
    Check(h.type == SALK_DATA);
    Check(payload == datagram.data() + kSalkHeaderSize);
    Check(payloadLength == size - kSalkHeaderSize);
  }
  return 0;
}
