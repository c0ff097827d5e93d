// Handshake bodies as a peer may send them: the parser must stay within the datagram and within
// the result's fields; what it accepts must survive a re-encoding; and a resume bitmap built from
// it, as the server builds one for a download, must stay within its own bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitmap.h"
#include "packet.h"

namespace {

void Check(bool condition) {
  if (!condition)
    std::abort();
}

void CheckBounds(const HandshakeResult& r, const std::vector<uint8_t>& body, size_t end) {
  Check(end <= body.size());
  Check(std::strlen(r.fileName) < kHandshakeNameField);
  Check(r.authLen >= 0 && r.authLen <= kHandshakeAuthMax);
  if (r.bitmap) {
    Check(r.bitmapLen > 0);
    Check(r.bitmap >= body.data() && r.bitmap + r.bitmapLen <= body.data() + body.size());
  }
}

// A server's bitmap for its own file (size bounded here), from the peer's offset and block size.
void BuildResumeBitmap(const HandshakeResult& r) {
  if (r.blockSize == 0 || r.blockSize > INT32_MAX)
    return;
  int64_t fileSize = r.fileSize > 0 ? r.fileSize % (int64_t{1} << 20) + 1 : 1;
  int32_t blockSize = static_cast<int32_t>(r.blockSize);
  BitmapList* list = CreateBitmapList(fileSize, r.bitmapOffset, blockSize, 0);
  if (!list)
    return;
  if (r.bitmap)
    BitmapListUpdateInfo(list, r.bitmap, r.bitmapLen,
                         static_cast<uint32_t>(r.bitmapOffset / blockSize));
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t k = BitmapListNextBlockAt(list, i * 700);
    Check(static_cast<int64_t>(k) >= list->firstBlock);
    Check(static_cast<int64_t>(k) <= list->firstBlock + list->bitmapBytes * int64_t{8});
  }
  DestroyBitmapList(list);
}

// Encodes the accepted fields again and parses them back.
void CheckReencoding(const HandshakeResult& r) {
  HandshakeParams p;
  p.method = r.method;
  p.fileSize = r.fileSize;
  p.blockSize = r.blockSize;
  p.fileName = r.fileName;
  p.auth = r.auth;
  p.authLen = r.authLen;
  std::vector<uint8_t> again(8192);
  size_t off = 0;
  int n = GenerateHandshake(p, 0, again.size(), again.data(), again.size(), &off);
  Check(n > 0 && static_cast<size_t>(n) == off);
  again.resize(off);
  HandshakeResult back;
  size_t in = 0;
  Check(ParseHandshake(again.data(), again.size(), &in, &back) == 0);
  Check(back.method == r.method && back.fileSize == r.fileSize && back.blockSize == r.blockSize);
  Check(std::strcmp(back.fileName, r.fileName) == 0);
  Check(back.authLen == r.authLen && std::memcmp(back.auth, r.auth, r.authLen) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(data, data + size);  // exactly the datagram's bytes
  auto* result = new HandshakeResult;
  size_t end = 0;
  int rc = ParseHandshake(body.data(), body.size(), &end, result);
  CheckBounds(*result, body, end);
  if (rc == 0) {
    BuildResumeBitmap(*result);
    CheckReencoding(*result);
  }
  delete result;
  return 0;
}
