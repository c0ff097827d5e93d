// The UDP packet codec: header layout and round trips, data, reset and FIN packets, the
// handshake body (encoder, parser, item cuts and refusals), the error-code mapping, and tables
// of damaged inputs generated from valid ones.
#include "packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byteorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release a bitmap list through DestroyBitmapList.
struct ListDeleter {
  void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};
using ListPtr = std::unique_ptr<BitmapList, ListDeleter>;

// ---- Header ------------------------------------------------------------------------------

TEST(SalkHeader, PlacesEveryFieldAtItsByte) {
  SalkHeader h;
  h.handshake = 3;
  h.requestChannel = 5;
  h.type = SALK_DATA;
  h.encrypted = 1;
  h.echoValid = 1;
  h.fixed = kSalkFixedValue;
  h.channel = 9;
  h.replyChannel = 10;
  h.sessionSeq = 0x0102;
  h.channelSeq = 0x0304;
  h.ackEcho = 0x0506;
  h.reserved10 = 0x0708;
  h.timestamp = 0x090A0B0C;
  h.sessionId = 0x0D0E0F10;
  h.blockIndex = 0x11121314;
  h.payloadLength = 0x1516;
  h.reserved26 = 0x1718;
  h.rate = 0x191A1B1C;
  // The header is written at offset 4 of a buffer filled with 0xEE, so the untouched bytes 3 and
  // 36 show exactly 32 bytes were written.
  Bytes buf(40, 0xEE);
  size_t off = 4;
  ASSERT_EQ(EncodeSalkHeader(h, buf.data(), buf.size(), &off), 0);
  EXPECT_EQ(off, 36u);
  // Byte 0 carries 10 in its top bits, then handshake 3 and requestChannel 5; byte 1 has the type
  // in its low nibble; byte 2 holds the fixed field; byte 3 packs channel 9 and replyChannel 10 as
  // nibbles; the 16- and 32-bit fields follow big-endian from byte 4 to byte 31.
  const Bytes expected = {0xB5, 0x90, 30,   0x9A, 1,    2,    3,    4,    5,    6,   7,
                          8,    9,    10,   11,   12,   13,   14,   15,   16,   17,  18,
                          19,   20,   0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 36), expected);
  EXPECT_EQ(buf[3], 0xEE);
  EXPECT_EQ(buf[36], 0xEE);

  SalkHeader back;
  size_t in = 4;
  ASSERT_EQ(DecodeSalkHeader(buf.data(), buf.size(), &in, &back), 0);
  EXPECT_EQ(in, 36u);
  Bytes again(32);
  size_t out = 0;
  // Re-encoding the decoded header reproduces the same 32 bytes, so decoding loses no field.
  ASSERT_EQ(EncodeSalkHeader(back, again.data(), again.size(), &out), 0);
  EXPECT_EQ(again, expected);
}

TEST(SalkHeader, TellsProtocolPacketsByTheirTopBits) {
  // Only first bytes whose top two bits are 10 count: 0x80 and 0xBF pass, 0xC0, 0x00 and 0x40
  // fail, and a zero length fails too.
  const uint8_t ours[] = {0x80, 0xBF};
  const uint8_t notOurs[] = {0xC0, 0x00, 0x40};
  EXPECT_TRUE(SalkIsProtocolPacket(ours, 1));
  EXPECT_TRUE(SalkIsProtocolPacket(ours + 1, 1));
  for (uint8_t b : notOurs) EXPECT_FALSE(SalkIsProtocolPacket(&b, 1)) << int(b);
  EXPECT_FALSE(SalkIsProtocolPacket(ours, 0));
}

TEST(SalkHeader, FailsCleanlyWithoutRoomOrWithFieldsTooWide) {
  SalkHeader h;
  Bytes buf(40);
  // From offset 9 a 40-byte buffer has only 31 bytes left, one short of a header.
  size_t off = 9;
  EXPECT_EQ(EncodeSalkHeader(h, buf.data(), buf.size(), &off), BREL_EINVAL);
  EXPECT_EQ(off, 9u);
  off = 50;
  EXPECT_EQ(EncodeSalkHeader(h, buf.data(), buf.size(), &off), BREL_EINVAL);
  off = 0;
  // Channel is a four-bit field, so 16 does not fit; encrypted 8 is likewise too wide. Each failed
  // call leaves the offset where it was.
  h.channel = 16;
  EXPECT_EQ(EncodeSalkHeader(h, buf.data(), buf.size(), &off), BREL_EINVAL);
  h.channel = 0;
  h.encrypted = 8;
  EXPECT_EQ(EncodeSalkHeader(h, buf.data(), buf.size(), &off), BREL_EINVAL);
  EXPECT_EQ(off, 0u);
}

// Every truncation of a valid header, and every first byte whose top bits are not 10, fails.
TEST(SalkHeader, DecodeFailsOnEveryTruncationAndForeignVersion) {
  Bytes packet(32);
  size_t off = 0;
  ASSERT_EQ(EncodeFinPacket(0xCAFEBABE, packet.data(), packet.size(), &off), 0);
  // Each length from 0 to 31 falls short of the 32-byte FIN, and the read offset must stay at 0.
  for (size_t n = 0; n < packet.size(); ++n) {
    SalkHeader h;
    size_t in = 0;
    EXPECT_EQ(DecodeSalkHeader(packet.data(), n, &in, &h), BREL_EPROTO) << n;
    EXPECT_EQ(in, 0u);
  }
  for (int top : {0x00, 0x40, 0xC0}) {
    Bytes bad = packet;
    // Only the top two bits change; the low six keep their encoded values.
    bad[0] = static_cast<uint8_t>(top | (bad[0] & 0x3F));
    SalkHeader h;
    size_t in = 0;
    EXPECT_EQ(DecodeSalkHeader(bad.data(), bad.size(), &in, &h), BREL_EPROTO) << top;
  }
}

TEST(SalkPackets, DataPacketCarriesItsPayload) {
  SalkHeader h;
  h.channel = 2;
  h.replyChannel = 2;
  h.sessionId = 77;
  h.blockIndex = 4000000000u;
  h.rate = 5242880;
  const Bytes payload(992, 0x42);
  Bytes buf(1356);
  size_t off = 0;
  ASSERT_EQ(EncodeDataPacket(h, payload.data(), payload.size(), buf.data(), buf.size(), &off), 0);
  // 32 header bytes plus 992 payload bytes give 1024.
  EXPECT_EQ(off, 32u + 992);
  EXPECT_EQ(buf[1] & 0x0F, SALK_DATA);
  EXPECT_EQ(buf[2], 30);
  // Channel 2 and replyChannel 2 pack into 0x22, and the payload length sits big-endian at bytes
  // 24 and 25.
  EXPECT_EQ(buf[3], 0x22);
  EXPECT_EQ(GetBe16(&buf[24]), 992);

  SalkHeader back;
  const uint8_t* body = nullptr;
  size_t length = 0;
  size_t in = 0;
  ASSERT_EQ(DecodeDataPacket(buf.data(), off, &in, &back, &body, &length), 0);
  EXPECT_EQ(back.blockIndex, 4000000000u);
  EXPECT_EQ(back.sessionId, 77u);
  EXPECT_EQ(length, 992u);
  EXPECT_EQ(Bytes(body, body + length), payload);

  off = 0;
  // A 1000-byte buffer cannot hold 1024 bytes, so nothing is encoded.
  EXPECT_EQ(EncodeDataPacket(h, payload.data(), payload.size(), buf.data(), 1000, &off),
            BREL_EINVAL);
  Bytes fin(32);
  size_t finOff = 0;
  EncodeFinPacket(1, fin.data(), fin.size(), &finOff);
  in = 0;
  // A FIN header carries a different type, so the data decoder refuses it.
  EXPECT_EQ(DecodeDataPacket(fin.data(), fin.size(), &in, &back, &body, &length), BREL_EPROTO);
}

TEST(SalkPackets, ResetIsFortyBytes) {
  Bytes buf(64, 0xEE);
  size_t off = 0;
  ASSERT_EQ(EncodeResetPacket(0x11223344, 0xABCD, 0x01020304, true, buf.data(), buf.size(), &off),
            0);
  ASSERT_EQ(off, kSalkResetSize);
  // A reset is the 32-byte header plus an 8-byte trailer; the first argument lands at bytes 16 to
  // 19, the second at 34 and 35, and the third at 12 to 15.
  Bytes expected(40, 0);
  expected[0] = 0x80;
  expected[1] = 0x12;
  expected[2] = 30;
  PutBe32(&expected[12], 0x01020304);
  PutBe32(&expected[16], 0x11223344);
  expected[32] = 10;
  expected[33] = 2;
  PutBe16(&expected[34], 0xABCD);
  PutBe16(&expected[36], 0xFFFF);
  expected[38] = 0x40;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), expected);
  // Byte 40 keeps its 0xEE, so nothing beyond the 40 bytes was written.
  EXPECT_EQ(buf[40], 0xEE);
  off = 0;
  EncodeResetPacket(1, 0, 0, false, buf.data(), buf.size(), &off);
  // With the flag false byte 1 drops from 0x12 to 0x02, so the flag sets only the 0x10 bit.
  EXPECT_EQ(buf[1], 0x02);
  // Offset 30 leaves 34 of the 64 bytes, fewer than the 40 a reset needs.
  off = 30;
  EXPECT_EQ(EncodeResetPacket(1, 0, 0, false, buf.data(), buf.size(), &off), BREL_EINVAL);
}

TEST(SalkPackets, FinIsThirtyTwoBytes) {
  Bytes buf(32, 0xEE);
  size_t off = 0;
  // A FIN holds only the marker bits, type 3 and the session id at bytes 16 to 19; every other
  // byte is zero.
  ASSERT_EQ(EncodeFinPacket(0xA1B2C3D4, buf.data(), buf.size(), &off), 0);
  Bytes expected(32, 0);
  expected[0] = 0x80;
  expected[1] = 3;
  PutBe32(&expected[16], 0xA1B2C3D4);
  EXPECT_EQ(buf, expected);
}

TEST(SalkPackets, HandshakeRequestHeaderNamesItsChannelAndAttempt) {
  Bytes buf(32);
  size_t off = 0;
  // The first argument becomes the session id at bytes 16 to 19, the second fills both the request
  // channel in byte 0 and the channel in byte 3, and the third lands in the channel sequence at
  // bytes 6 and 7, with type 1 in byte 1.
  ASSERT_EQ(EncodeSalkHeader(SalkHandshakeRequestHeader(0x55, 3, 2), buf.data(), 32, &off), 0);
  EXPECT_EQ(buf[0], 0xB3);
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 0x30);
  EXPECT_EQ(GetBe16(&buf[6]), 2);
  EXPECT_EQ(GetBe32(&buf[16]), 0x55u);
}

// ---- Handshake ---------------------------------------------------------------------------

// A bitmap list whose first slice is `bytes` bytes long, from byte offset 9920 (block 10).
ListPtr ResumeList(int32_t bytes, uint8_t fill = 0x5A) {
  // The file spans 80000 blocks of 992 bytes and 9920 is ten blocks in; the slice is recorded
  // against block 10.
  ListPtr list(CreateBitmapList(int64_t{992} * 80000, 9920, 992, 0));
  Bytes slice(static_cast<size_t>(bytes), fill);
  BitmapListUpdateInfo(list.get(), slice.data(), bytes, 10);
  return list;
}

// One round trip; carriesBitmap says whether the parsed body should hold the list's slice, which
// these cases expect only for get requests and put responses.
struct RoundTripCase {
  const char* what;
  int32_t method;
  int32_t role;
  std::string name;
  std::string auth;
  int32_t bitmapBytes;  // 0: no bitmap
  bool carriesBitmap;
};

class HandshakeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(HandshakeRoundTrip, ParsesBackWhatWasGenerated) {
  const RoundTripCase& c = GetParam();
  // Cases with bitmapBytes 0 pass no list at all.
  ListPtr list = c.bitmapBytes > 0 ? ResumeList(c.bitmapBytes) : nullptr;
  HandshakeParams p;
  p.method = c.method;
  p.role = c.role;
  // Only a put carries a file size here; a get sends 0, which the parser accepts.
  p.fileSize = c.method == kHandshakeMethodPut ? int64_t{992} * 80000 : 0;
  p.blockSize = 992;
  p.fileName = c.name.c_str();
  p.auth = reinterpret_cast<const uint8_t*>(c.auth.data());
  p.authLen = static_cast<int32_t>(c.auth.size());
  p.bitmap = list.get();
  Bytes datagram(1500);
  // The body is written after 32 bytes left for the header, and the returned n counts the body
  // alone.
  size_t off = 32;
  int n = GenerateHandshake(p, 0, kHandshakeRequestLimit, datagram.data(), datagram.size(), &off);
  ASSERT_GT(n, 0);
  EXPECT_EQ(off, 32u + n);

  HandshakeResult r;
  size_t in = 32;
  // Parsing from the same offset must consume exactly the generated bytes.
  ASSERT_EQ(ParseHandshake(datagram.data(), off, &in, &r), 0);
  EXPECT_EQ(in, off);
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.fileSize, p.fileSize);
  EXPECT_EQ(r.blockSize, 992u);
  EXPECT_EQ(std::string(r.fileName), c.name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.auth), r.authLen), c.auth);
  if (c.carriesBitmap) {
    ASSERT_NE(r.bitmap, nullptr);
    EXPECT_EQ(r.bitmapOffset, 9920);
    EXPECT_EQ(r.bitmapLen, c.bitmapBytes);
    // The slice comes back unchanged, 0x5A throughout.
    EXPECT_EQ(Bytes(r.bitmap, r.bitmap + r.bitmapLen), Bytes(c.bitmapBytes, 0x5A));
  } else {
    EXPECT_EQ(r.bitmap, nullptr);
    EXPECT_EQ(r.bitmapLen, 0);
  }
}

// Test names come from each case's what field; the 128-byte auth and the empty name sit at the
// upper and lower ends the parser accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeRoundTrip,
    ::testing::Values(RoundTripCase{"put_request", kHandshakeMethodPut, BREL_ROLE_CLIENT,
                                    "data/a.bin", "", 0, false},
                      RoundTripCase{"put_request_with_auth", kHandshakeMethodPut, BREL_ROLE_CLIENT,
                                    "a.bin", std::string(41, 'k'), 0, false},
                      RoundTripCase{"get_request_with_resume", kHandshakeMethodGet,
                                    BREL_ROLE_CLIENT, "b", "tok", 100, true},
                      RoundTripCase{"put_response_with_resume", kHandshakeMethodPut,
                                    BREL_ROLE_SERVER, "abcd", "", 7, true},
                      RoundTripCase{"put_request_never_sends_bitmap", kHandshakeMethodPut,
                                    BREL_ROLE_CLIENT, "abcde", "", 7, false},
                      RoundTripCase{"get_response_never_sends_bitmap", kHandshakeMethodGet,
                                    BREL_ROLE_SERVER, "x", "", 7, false},
                      RoundTripCase{"empty_name_full_auth", kHandshakeMethodGet, BREL_ROLE_CLIENT,
                                    "", std::string(128, 'z'), 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

struct NameCase {
  size_t length;
  uint16_t itemLength;
};

// The name item is a 4-byte item header at body offset 16, followed by the name padded with zeros
// to a multiple of four: 5 bytes become 8 and 255 become 256, while an empty name still takes 4.
TEST(GenerateHandshake, RoundsTheNameItemToFourBytes) {
  const NameCase cases[] = {{0, 4}, {3, 4}, {4, 4}, {5, 8}, {255, 256}};
  for (const NameCase& c : cases) {
    std::string name(c.length, 'n');
    HandshakeParams p;
    p.fileName = name.c_str();
    Bytes body(600, 0xEE);
    size_t off = 0;
    int n = GenerateHandshake(p, 0, kHandshakeRequestLimit, body.data(), body.size(), &off);
    ASSERT_EQ(n, static_cast<int>(16 + 4 + c.itemLength)) << c.length;
    EXPECT_EQ(body[16], HANDSHAKE_ITEM_NAME);
    EXPECT_EQ(GetBe16(&body[18]), c.itemLength);
    for (size_t i = c.length; i < c.itemLength; ++i) EXPECT_EQ(body[20 + i], 0) << i;
    // The byte just past the returned length keeps its 0xEE, so padding never runs over.
    EXPECT_EQ(body[static_cast<size_t>(n)], 0xEE);
  }
}

TEST(GenerateHandshake, WritesTheFixedPart) {
  HandshakeParams p;
  p.method = kHandshakeMethodPut;
  p.fileSize = 0x0102030405060708;
  p.blockSize = 1316;
  p.fileName = "f";
  Bytes body(64);
  size_t off = 0;
  // The fixed part is 16 bytes: magic 0x5A, method, the status passed as the second argument, a
  // zero byte, the file size big-endian at 4 and the block size at 12; the name "f" adds a 4-byte
  // item header and 4 padded bytes, 24 in all.
  ASSERT_EQ(GenerateHandshake(p, 4, kHandshakeResponseLimit, body.data(), body.size(), &off), 24);
  EXPECT_EQ(body[0], 0x5A);
  EXPECT_EQ(body[1], 1);
  EXPECT_EQ(body[2], 4);
  EXPECT_EQ(body[3], 0);
  EXPECT_EQ(GetBe64(&body[4]), 0x0102030405060708u);
  EXPECT_EQ(GetBe32(&body[12]), 1316u);
}

// One cut case: the body limit, the buffer length handed to the generator, and the bitmap bytes
// expected to survive.
struct CutCase {
  size_t limit;
  size_t bufferLength;
  int32_t expectedBitmapBytes;  // -1: no bitmap item
};

// The bitmap item is cut so the body stays within its limit and within the buffer.
TEST(GenerateHandshake, CutsTheBitmapItemToTheLimits) {
  ListPtr list = ResumeList(2000);
  const std::string name(40, 'n');  // item 1: 44 bytes; item 3's length field at body 62
  // The fixed part and name item take 60 bytes; a bitmap item adds a 4-byte header and an 8-byte
  // offset, so it needs 72 bytes before any bitmap byte. The first case keeps 1024 of the 2000
  // bytes, the next two fill up to the smaller bound, 72 leaves room for the offset alone, and at
  // 71 or 62 the item is left out.
  const CutCase cases[] = {
      {kHandshakeRequestLimit, 1500, 1024},
      {kHandshakeResponseLimit, 1500, kHandshakeResponseLimit - 62 - 10},
      {kHandshakeRequestLimit, 500, 500 - 62 - 10},
      {72, 1500, 0},  // room for the offset only
      {71, 1500, -1},
      {62, 1500, -1},
  };
  for (const CutCase& c : cases) {
    HandshakeParams p;
    p.role = BREL_ROLE_CLIENT;
    p.method = kHandshakeMethodGet;
    p.fileName = name.c_str();
    p.bitmap = list.get();
    // Eight guard bytes past the length handed over catch any write beyond it.
    Bytes body(c.bufferLength + 8, 0xEE);
    size_t off = 0;
    int n = GenerateHandshake(p, 0, c.limit, body.data(), c.bufferLength, &off);
    ASSERT_GT(n, 0) << c.limit;
    EXPECT_LE(static_cast<size_t>(n), std::min(c.limit, c.bufferLength));
    EXPECT_EQ(body[c.bufferLength], 0xEE);
    HandshakeResult r;
    size_t in = 0;
    ASSERT_EQ(ParseHandshake(body.data(), off, &in, &r), 0);
    if (c.expectedBitmapBytes < 0) {
      EXPECT_EQ(n, 60) << c.limit;
      EXPECT_EQ(r.bitmapOffset, 0);
    } else {
      // 62 + 10 is the same 72: the length field at 62 plus its 2 bytes, then the 8-byte offset.
      EXPECT_EQ(n, 62 + 10 + c.expectedBitmapBytes) << c.limit;
      EXPECT_EQ(r.bitmapLen, c.expectedBitmapBytes) << c.limit;
      EXPECT_EQ(r.bitmapOffset, 9920);
    }
  }
}

TEST(GenerateHandshake, RefusesWhatCannotBeSentWhole) {
  HandshakeParams p;
  p.fileName = "name";
  Bytes body(64);
  size_t off = 0;
  // "name" needs 16 + 4 + 4 = 24 bytes, so a limit or a buffer of 23 is refused.
  EXPECT_EQ(GenerateHandshake(p, 0, 23, body.data(), body.size(), &off), BREL_EINVAL);
  EXPECT_EQ(GenerateHandshake(p, 0, 1192, body.data(), 23, &off), BREL_EINVAL);
  // Auth above 128 bytes and method 2 are refused as well; across all four refusals the offset
  // stays at 0.
  p.authLen = 129;
  p.auth = body.data();
  EXPECT_EQ(GenerateHandshake(p, 0, 1192, body.data(), body.size(), &off), BREL_EINVAL);
  p.authLen = 0;
  p.method = 2;
  EXPECT_EQ(GenerateHandshake(p, 0, 1192, body.data(), body.size(), &off), BREL_EINVAL);
  EXPECT_EQ(off, 0u);
}

// A body built by hand: fixed part and the given items.
Bytes Body(uint8_t method, uint8_t status, int64_t fileSize, uint32_t blockSize,
           const std::vector<Bytes>& items = {}) {
  // Mirrors the generator's 16-byte fixed part, with byte 3 left zero.
  Bytes body(16);
  body[0] = 0x5A;
  body[1] = method;
  body[2] = status;
  PutBe64(&body[4], static_cast<uint64_t>(fileSize));
  PutBe32(&body[12], blockSize);
  for (const Bytes& item : items) body.insert(body.end(), item.begin(), item.end());
  return body;
}

// lengthSkew makes the declared length differ from the value's size, faking an item that runs past
// the end.
Bytes Item(uint8_t type, const Bytes& value, int lengthSkew = 0) {
  Bytes item = {type, 0, 0, 0};
  PutBe16(&item[2], static_cast<uint16_t>(value.size() + lengthSkew));
  item.insert(item.end(), value.begin(), value.end());
  return item;
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Parses the whole vector from offset 0.
int Parse(const Bytes& body, HandshakeResult* r) {
  size_t in = 0;
  return ParseHandshake(body.data(), body.size(), &in, r);
}

struct RefusalCase {
  const char* what;
  Bytes body;
  int result;
};

TEST(ParseHandshake, RefusesOrReportsTheRemoteCode) {
  // The status byte is checked before the sizes: status 4 on a put with zero sizes yields busy
  // rather than EPROTO, and a three-byte body with status 5 still yields the auth code. A get
  // accepts zero sizes, while a put needs positive file and block sizes.
  const RefusalCase cases[] = {
      {"bad magic",
       [] {
         Bytes b = Body(1, 0, 100, 992);
         b[0] = 'Y';
         return b;
       }(),
       BREL_EPROTO},
      {"method 2", Body(2, 0, 100, 992), BREL_EPROTO},
      {"put with file size 0", Body(1, 0, 0, 992), BREL_EPROTO},
      {"put with block size 0", Body(1, 0, 100, 0), BREL_EPROTO},
      {"put with negative size", Body(1, 0, -5, 992), BREL_EPROTO},
      {"get with zero sizes", Body(0, 0, 0, 0), 0},
      {"empty body", Bytes{}, BREL_EPROTO},
      {"status 1", Body(0, 1, 0, 0), BREL_EREMOTE_NOTFOUND},
      {"status 2", Body(0, 2, 0, 0), BREL_EREMOTE_IO},
      {"status 3", Body(0, 3, 0, 0), BREL_EREMOTE},
      {"status 4", Body(1, 4, 0, 0), BREL_EREMOTE_BUSY},
      {"status 5, nothing else", Bytes{0x5A, 1, 5}, BREL_EREMOTE_AUTH},
      {"status 6", Body(0, 6, 0, 0), BREL_EREMOTE},
      {"status 7", Body(0, 7, 0, 0), BREL_EREMOTE},
      {"name of 4096 bytes", Body(0, 0, 0, 0, {Item(1, Bytes(4096, 'a'))}), BREL_EPROTO},
      {"auth of 129 bytes", Body(0, 0, 0, 0, {Item(2, Bytes(129, 'a'))}), BREL_EPROTO},
  };
  for (const RefusalCase& c : cases) {
    HandshakeResult r;
    EXPECT_EQ(Parse(c.body, &r), c.result) << c.what;
  }
}

// A 4100-byte name item passes because its text ends after 4095 bytes, while 4096 non-zero bytes
// in the table above are refused; the stored name stops at the first zero byte, as "ab" shows.
TEST(ParseHandshake, KeepsFieldsWithinTheirBounds) {
  Bytes name(4100, 0);
  std::fill(name.begin(), name.begin() + 4095, 'n');
  HandshakeResult r;
  ASSERT_EQ(Parse(Body(0, 0, 0, 0, {Item(1, name), Item(2, Bytes(128, 'k'))}), &r), 0);
  EXPECT_EQ(std::strlen(r.fileName), 4095u);
  EXPECT_EQ(r.authLen, 128);
  ASSERT_EQ(Parse(Body(0, 0, 0, 0, {Item(1, Text(std::string("ab\0cd", 5))), Item(2, {})}), &r), 0);
  EXPECT_STREQ(r.fileName, "ab");
  EXPECT_EQ(r.authLen, 0);
}

TEST(ParseHandshake, ATruncatedItemEndsTheWalkSilently) {
  Bytes offsetOnly(8, 0);
  PutBe64(offsetOnly.data(), 4096);
  HandshakeResult r;
  // The name is taken, unknown type 9 is skipped, the 8-byte item 3 sets only the offset, and item
  // 2 claims 106 bytes with fewer left, which stops the walk so the later name "other" never
  // replaces "file".
  Bytes body = Body(1, 0, 5000, 992,
                    {Item(1, Text("file")), Item(9, Text("skipped")), Item(3, offsetOnly),
                     Item(2, Text("secret"), 100), Item(1, Text("other"))});
  size_t in = 0;
  ASSERT_EQ(ParseHandshake(body.data(), body.size(), &in, &r), 0);
  EXPECT_STREQ(r.fileName, "file");
  EXPECT_EQ(r.bitmapOffset, 4096);
  EXPECT_EQ(r.bitmap, nullptr);  // an offset without bitmap bytes
  EXPECT_EQ(r.authLen, 0);       // its length ran past the end: it and the rest are ignored
  EXPECT_LT(in, body.size());
  // An item shorter than the offset it should hold is skipped.
  ASSERT_EQ(Parse(Body(0, 0, 0, 0, {Item(3, Bytes(7, 1))}), &r), 0);
  EXPECT_EQ(r.bitmapOffset, 0);
}

// Every truncation of a valid request parses to a prefix of its items or fails at the fixed
// part; flipping any byte never makes the parser read or write out of bounds.
TEST(ParseHandshake, GeneratedTableOfTruncatedAndDamagedBodies) {
  ListPtr list = ResumeList(50);
  const std::string auth(41, 'a');
  HandshakeParams p;
  p.method = kHandshakeMethodGet;
  p.fileName = "dir/file.bin1";  // item 1: 4 + 16 bytes, ends at 36
  p.auth = reinterpret_cast<const uint8_t*>(auth.data());
  p.authLen = 41;         // item 2 ends at 81
  p.bitmap = list.get();  // item 3 ends at 81 + 4 + 8 + 50 = 143
  Bytes body(kHandshakeRequestLimit);
  size_t off = 0;
  int full = GenerateHandshake(p, 0, kHandshakeRequestLimit, body.data(), body.size(), &off);
  ASSERT_EQ(full, 143);
  // Below 16 bytes the fixed part is incomplete and parsing fails; from there each item shows up
  // only once the prefix holds all of it.
  for (int n = 0; n <= full; ++n) {
    Bytes cut(body.begin(), body.begin() + n);  // exactly n bytes, so ASan sees any overread
    HandshakeResult r;
    int rc = Parse(cut, &r);
    if (n < 16) {
      EXPECT_EQ(rc, BREL_EPROTO) << n;
      continue;
    }
    ASSERT_EQ(rc, 0) << n;
    EXPECT_EQ(std::string(r.fileName), n >= 36 ? "dir/file.bin1" : "") << n;
    EXPECT_EQ(r.authLen, n >= 81 ? 41 : 0) << n;
    EXPECT_EQ(r.bitmapLen, n >= 143 ? 50 : 0) << n;
  }
  // Each byte of the full body is flipped with three masks; whatever the result, the fields must
  // stay within their limits.
  for (int pos = 0; pos < full; ++pos) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged(body.begin(), body.begin() + full);
      damaged[pos] ^= mask;
      HandshakeResult r;
      int rc = Parse(damaged, &r);
      if (pos <= 1) {  // magic, or a method that is not 0 (a put needs a file size)
        EXPECT_EQ(rc, BREL_EPROTO) << pos;
      } else if (pos == 2) {
        // Byte 2 is the status, so the flipped value equals the mask and maps to the matching
        // remote error.
        EXPECT_EQ(rc, RemoteErrToLocal(mask)) << pos;
      } else {
        EXPECT_TRUE(rc == 0 || rc == BREL_EPROTO) << pos << " " << rc;
      }
      EXPECT_LT(std::strlen(r.fileName), kHandshakeNameField);
      EXPECT_LE(r.authLen, kHandshakeAuthMax);
      // Any bitmap must point within the damaged bytes themselves.
      if (r.bitmap) {
        EXPECT_GE(r.bitmap, damaged.data());
        EXPECT_LE(r.bitmap + r.bitmapLen, damaged.data() + damaged.size());
      }
    }
  }
}

// ---- Codes, checksum, byte order ---------------------------------------------------------

struct LocalRemote {
  // Pairs a local code with its one-byte wire code.
  int local;
  uint8_t remote;
};

TEST(ErrorCodes, MapLocalToRemoteAndBack) {
  // Several local errors collapse onto wire code 6, so for them the mapping cannot be reversed.
  const LocalRemote toRemote[] = {{0, 0},           {BREL_ENOTFOUND, 1}, {BREL_EIO, 2},
                                  {BREL_EBUSY, 4},  {BREL_EAUTH, 5},     {BREL_EPROTO, 6},
                                  {BREL_ENOMEM, 6}, {BREL_EINVAL, 6}};
  for (const LocalRemote& c : toRemote) EXPECT_EQ(LocalErrToRemote(c.local), c.remote) << c.local;
  // On the way back, codes 1, 2, 4 and 5 become their remote variants, while 3, 6 and any other
  // code such as 7 or 255 become the generic BREL_EREMOTE.
  const LocalRemote toLocal[] = {{0, 0},
                                 {BREL_EREMOTE_NOTFOUND, 1},
                                 {BREL_EREMOTE_IO, 2},
                                 {BREL_EREMOTE, 3},
                                 {BREL_EREMOTE_BUSY, 4},
                                 {BREL_EREMOTE_AUTH, 5},
                                 {BREL_EREMOTE, 6},
                                 {BREL_EREMOTE, 7},
                                 {BREL_EREMOTE, 255}};
  for (const LocalRemote& c : toLocal) EXPECT_EQ(RemoteErrToLocal(c.remote), c.local) << c.remote;
}

TEST(ByteOrder, SixtyFourBitSwapIsItsOwnInverse) {
  const uint64_t v = 0x0102030405060708;
  EXPECT_EQ(ntohl64(htonl64(v)), v);
  // Applying the swap twice restores the value, so one function serves both directions.
  EXPECT_EQ(htonl64(htonl64(v)), v);
  uint64_t wire = htonl64(v);
  uint8_t bytes[8];
  std::memcpy(bytes, &wire, 8);
  // On the wire the most significant byte, 01, comes first.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
}

}  // namespace
