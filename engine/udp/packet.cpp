/*
 * Packs and unpacks the transport's datagrams: PutHeader and GetHeader carry the 32-byte header,
 * and the data, reset and FIN encoders build on them. Every codec works on a cursor and moves
 * *offset only after all of its checks and writes succeed. GenerateHandshake writes the 16-byte
 * fixed part, a name item, an optional auth item and, for the receiving side, a bitmap item cut to
 * the space left. ParseHandshake checks the magic, method and status before WalkItems hands each
 * item to TakeItem. The last two functions map local error codes to the status byte and back.
 */
#include "packet.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "byteorder.h"

namespace {

// Tests offset <= length before subtracting so length - offset cannot wrap: length 40, offset 8,
// need 32 fits, while offset 50 fails instead of wrapping.
bool Fits(size_t length, size_t offset, size_t need) {
  return offset <= length && need <= length - offset;
}

// Each limit is the field's bit width (2 bits for handshake, 3 for encrypted, 1 for echoValid, 4
// for the others), so that PutHeader's shifts cannot spill into a neighbouring field; fixed fills
// a whole byte and needs no check.
bool HeaderFieldsFit(const SalkHeader& h) {
  return h.handshake <= 3 && h.requestChannel <= 15 && h.type <= 15 && h.encrypted <= 7 &&
         h.echoValid <= 1 && h.channel <= 15 && h.replyChannel <= 15;
}

void PutHeader(const SalkHeader& h, uint8_t* p) {
  // The version bits come from kSalkVersion, not from the header struct, which has no version
  // field.
  p[0] = static_cast<uint8_t>(kSalkVersion << 6 | h.handshake << 4 | h.requestChannel);
  p[1] = static_cast<uint8_t>(h.echoValid << 7 | h.encrypted << 4 | h.type);
  p[2] = h.fixed;
  p[3] = static_cast<uint8_t>(h.channel << 4 | h.replyChannel);
  PutBe16(p + 4, h.sessionSeq);
  PutBe16(p + 6, h.channelSeq);
  PutBe16(p + 8, h.ackEcho);
  PutBe16(p + 10, h.reserved10);
  PutBe32(p + 12, h.timestamp);
  PutBe32(p + 16, h.sessionId);
  PutBe32(p + 20, h.blockIndex);
  PutBe16(p + 24, h.payloadLength);
  PutBe16(p + 26, h.reserved26);
  PutBe32(p + 28, h.rate);
}

// The caller must have checked that 32 bytes remain; the version bits are dropped, and each mask
// mirrors a shift in PutHeader.
SalkHeader GetHeader(const uint8_t* p) {
  SalkHeader h;
  h.handshake = (p[0] >> 4) & 3;
  h.requestChannel = p[0] & 15;
  h.echoValid = p[1] >> 7;
  h.encrypted = (p[1] >> 4) & 7;
  h.type = p[1] & 15;
  h.fixed = p[2];
  h.channel = p[3] >> 4;
  h.replyChannel = p[3] & 15;
  h.sessionSeq = GetBe16(p + 4);
  h.channelSeq = GetBe16(p + 6);
  h.ackEcho = GetBe16(p + 8);
  h.reserved10 = GetBe16(p + 10);
  h.timestamp = GetBe32(p + 12);
  h.sessionId = GetBe32(p + 16);
  h.blockIndex = GetBe32(p + 20);
  h.payloadLength = GetBe16(p + 24);
  h.reserved26 = GetBe16(p + 26);
  h.rate = GetBe32(p + 28);
  return h;
}

// ---- Handshake items ---------------------------------------------------------------------

// Item 1 length: the name rounded up to a multiple of 4; an empty name still gets 4 bytes.
size_t NameItemLength(size_t nameLength) {
  // For example, 5 gives 8, 8 stays 8, and 0 gives 4.
  return nameLength == 0 ? 4 : (nameLength + 3) / 4 * 4;
}

// Writes the type, a zero byte, the 16-bit length, the value and zero padding up to itemLength,
// and returns the position after the item. Needs valueLength <= itemLength and room already
// checked: a 5-byte name in an 8-byte item gets 3 zeros and returns pos + 12.
size_t PutItem(uint8_t* body, size_t pos, uint8_t type, const void* value, size_t valueLength,
               size_t itemLength) {
  body[pos] = type;
  body[pos + 1] = 0;
  PutBe16(body + pos + 2, static_cast<uint16_t>(itemLength));
  if (valueLength > 0)
    std::memcpy(body + pos + 4, value, valueLength);
  std::memset(body + pos + 4 + valueLength, 0, itemLength - valueLength);
  return pos + 4 + itemLength;
}

// Item 3 at pos: offset and up to 1024 bitmap bytes, cut so the body ends within room bytes.
size_t PutBitmapItem(BitmapList* bitmap, uint8_t* body, size_t pos, size_t room) {
  size_t p = pos + 2;  // the item's length field
  // When not even the 4-byte head and 8-byte offset fit, pos comes back unchanged and the item is
  // left out.
  if (p + 10 > room)
    return pos;
  // n goes in as the most bitmap bytes that fit, at most 1024, and is used after the call as the
  // count written: pos 60 and room 992 give p 62 and n 920.
  int32_t n = static_cast<int32_t>(std::min<size_t>(kHandshakeBitmapMax, room - p - 10));
  int64_t byteOffset = 0;
  // On failure nothing counts as written, because pos is returned unchanged.
  if (BitmapListGetFirstNode(bitmap, body + p + 10, &n, &byteOffset) != 0)
    return pos;
  body[pos] = HANDSHAKE_ITEM_BITMAP;
  body[pos + 1] = 0;
  PutBe16(body + p, static_cast<uint16_t>(8 + n));
  PutBe64(body + p + 2, static_cast<uint64_t>(byteOffset));
  // pos + 4 + 8 + n: the item head, the offset and the bitmap bytes.
  return p + 10 + static_cast<size_t>(n);
}

void PutFixedPart(const HandshakeParams& params, uint8_t status, uint8_t* body) {
  body[0] = kHandshakeMagic;
  body[1] = static_cast<uint8_t>(params.method);
  body[2] = status;
  body[3] = 0;
  // The signed size is written through an unsigned cast, and ParseHandshake casts it back.
  PutBe64(body + 4, static_cast<uint64_t>(params.fileSize));
  PutBe32(body + 12, params.blockSize);
}

// Stores one item's value in the result. 0, or BREL_EPROTO when it exceeds its field.
int TakeItem(uint8_t type, const uint8_t* value, size_t itemLength, HandshakeResult* result) {
  switch (type) {
    case HANDSHAKE_ITEM_NAME: {
      // The name ends at the first NUL inside the item, so padding zeros are dropped; without a
      // NUL the whole item is the name.
      const void* nul = std::memchr(value, 0, itemLength);
      size_t nameLength =
          nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - value) : itemLength;
      // At most 4095 bytes, so the NUL after the name still fits in the field.
      if (nameLength >= kHandshakeNameField)
        return BREL_EPROTO;
      // Clearing first lets a later name item wholly replace an earlier one.
      std::memset(result->fileName, 0, sizeof result->fileName);
      std::memcpy(result->fileName, value, nameLength);
      return 0;
    }
    case HANDSHAKE_ITEM_AUTH:
      // An empty auth item is accepted and leaves authLen 0; a later auth item overwrites an
      // earlier one.
      if (itemLength > static_cast<size_t>(kHandshakeAuthMax))
        return BREL_EPROTO;
      result->authLen = static_cast<int32_t>(itemLength);
      std::memcpy(result->auth, value, itemLength);
      return 0;
    case HANDSHAKE_ITEM_BITMAP:
      if (itemLength < 8)
        return 0;  // too short to hold its offset: ignored like an unknown item
      result->bitmapOffset = static_cast<int64_t>(GetBe64(value));
      // The slice points into the parsed buffer and lives only as long as it does; an item of
      // exactly 8 bytes gives a null slice of length 0.
      result->bitmap = itemLength > 8 ? value + 8 : nullptr;
      result->bitmapLen = static_cast<int32_t>(itemLength - 8);
      return 0;
    default:
      return 0;
  }
}

// Walks the items of a body of n bytes from byte 16. The position where the walk stopped, or
// BREL_EPROTO (as a negative value).
int64_t WalkItems(const uint8_t* body, size_t n, HandshakeResult* result) {
  // The caller has already checked that the 16-byte fixed part is present.
  size_t pos = kHandshakeFixedSize;
  while (pos + 4 <= n) {
    size_t itemLength = GetBe16(body + pos + 2);
    // pos + 4 <= n holds here, so n - pos - 4 cannot wrap.
    if (itemLength > n - pos - 4)
      break;  // truncated: the rest is ignored
    if (int rc = TakeItem(body[pos], body + pos + 4, itemLength, result); rc != 0)
      return rc;
    pos += 4 + itemLength;
  }
  // For n 30 with one 8-byte item at 16, pos becomes 28, no head fits, and 28 is returned;
  // trailing bytes stay outside the consumed length.
  return static_cast<int64_t>(pos);
}

}  // namespace

bool SalkIsProtocolPacket(const uint8_t* datagram, size_t length) {
  // Looks only at the first byte.
  return datagram && length > 0 && (datagram[0] >> 6) == kSalkVersion;
}

int EncodeSalkHeader(const SalkHeader& header, uint8_t* buffer, size_t length, size_t* offset) {
  if (!buffer || !offset || !Fits(length, *offset, kSalkHeaderSize) || !HeaderFieldsFit(header))
    return BREL_EINVAL;
  PutHeader(header, buffer + *offset);
  *offset += kSalkHeaderSize;
  return 0;
}

// Also rejects a header whose version bits are wrong, by checking the 32 bytes at the cursor.
int DecodeSalkHeader(const uint8_t* buffer, size_t length, size_t* offset, SalkHeader* header) {
  if (!buffer || !offset || !header || !Fits(length, *offset, kSalkHeaderSize) ||
      !SalkIsProtocolPacket(buffer + *offset, kSalkHeaderSize))
    return BREL_EPROTO;
  *header = GetHeader(buffer + *offset);
  *offset += kSalkHeaderSize;
  return 0;
}

// Channel bits are masked to 4 so that EncodeSalkHeader accepts the result; fixed and the other
// fields stay zero.
SalkHeader SalkHandshakeRequestHeader(uint32_t sessionId, uint8_t channel, uint16_t attempt) {
  SalkHeader h;
  h.handshake = kSalkHandshakeMarker;
  h.requestChannel = channel & 15;
  h.type = SALK_HANDSHAKE;
  h.channel = channel & 15;
  h.channelSeq = attempt;
  h.sessionId = sessionId;
  return h;
}

int EncodeDataPacket(const SalkHeader& header, const uint8_t* payload, size_t payloadLength,
                     uint8_t* buffer, size_t length, size_t* offset) {
  // Header and payload are checked together up front, so nothing is written when the payload would
  // not fit; a null buffer is rejected inside EncodeSalkHeader.
  if (!offset || payloadLength > UINT16_MAX || (payloadLength > 0 && !payload) ||
      !Fits(length, *offset, kSalkHeaderSize + payloadLength))
    return BREL_EINVAL;
  SalkHeader h = header;
  h.type = SALK_DATA;
  h.fixed = kSalkFixedValue;
  h.handshake = 0;
  h.requestChannel = 0;
  h.payloadLength = static_cast<uint16_t>(payloadLength);
  // A local cursor keeps *offset unchanged until both parts are written.
  size_t pos = *offset;
  if (int rc = EncodeSalkHeader(h, buffer, length, &pos); rc != 0)
    return rc;
  if (payloadLength > 0)
    std::memcpy(buffer + pos, payload, payloadLength);
  *offset = pos + payloadLength;
  return 0;
}

int DecodeDataPacket(const uint8_t* buffer, size_t length, size_t* offset, SalkHeader* header,
                     const uint8_t** payload, size_t* payloadLength) {
  if (!payload || !payloadLength || !offset)
    return BREL_EPROTO;
  size_t pos = *offset;
  SalkHeader h;
  if (DecodeSalkHeader(buffer, length, &pos, &h) != 0 || h.type != SALK_DATA)
    return BREL_EPROTO;
  *header = h;
  *payload = buffer + pos;
  *payloadLength = length - pos;
  *offset = length;
  return 0;
}

// Writes through PutHeader directly, without HeaderFieldsFit; only encrypted varies, and as 0 or 1
// it fits its bits.
int EncodeResetPacket(uint32_t sessionId, uint16_t ackNo, uint32_t timestamp, bool encrypted,
                      uint8_t* buffer, size_t length, size_t* offset) {
  if (!buffer || !offset || !Fits(length, *offset, kSalkResetSize))
    return BREL_EINVAL;
  SalkHeader h;
  h.type = SALK_ACK;
  h.encrypted = encrypted ? 1 : 0;
  h.fixed = kSalkFixedValue;
  h.timestamp = timestamp;
  h.sessionId = sessionId;
  uint8_t* p = buffer + *offset;
  PutHeader(h, p);
  // Bytes 32-39 are written as they stand: 10, 2, ackNo, 0xFFFF, the reset flag and a zero.
  p[32] = 10;
  p[33] = 2;
  PutBe16(p + 34, ackNo);
  PutBe16(p + 36, 0xFFFF);
  p[38] = kSalkAckFlagReset;
  p[39] = 0;
  *offset += kSalkResetSize;
  return 0;
}

// A bare 32-byte header with type 3, fixed byte 0 and the session id.
int EncodeFinPacket(uint32_t sessionId, uint8_t* buffer, size_t length, size_t* offset) {
  SalkHeader h;
  h.type = SALK_FIN;
  h.sessionId = sessionId;
  return EncodeSalkHeader(h, buffer, length, offset);
}

bool HandshakeFromReceiver(int32_t role, int32_t method) {
  return (role == BREL_ROLE_SERVER && method == kHandshakeMethodPut) ||
         (role == BREL_ROLE_CLIENT && method == kHandshakeMethodGet);
}

int GenerateHandshake(const HandshakeParams& params, uint8_t status, size_t limit, uint8_t* buffer,
                      size_t length, size_t* offset) {
  if (!buffer || !offset || *offset > length || params.authLen < 0 ||
      params.authLen > kHandshakeAuthMax || (params.authLen > 0 && !params.auth) ||
      (params.method != kHandshakeMethodGet && params.method != kHandshakeMethodPut))
    return BREL_EINVAL;
  // Bounds the body by the smaller of limit and the buffer space after *offset.
  size_t room = std::min(limit, length - *offset);
  size_t nameLength = params.fileName ? std::strlen(params.fileName) : 0;
  size_t nameItem = NameItemLength(nameLength);
  size_t authItem = params.authLen > 0 ? 4 + static_cast<size_t>(params.authLen) : 0;
  // Only the required parts are checked; the bitmap is cut later. A name above 65535 bytes would
  // overflow the 16-bit length. A 10-byte name and 20 auth bytes need 16 + 4 + 12 + 24 = 56.
  if (nameItem > UINT16_MAX || kHandshakeFixedSize + 4 + nameItem + authItem > room)
    return BREL_EINVAL;
  uint8_t* body = buffer + *offset;
  PutFixedPart(params, status, body);
  size_t pos = PutItem(body, kHandshakeFixedSize, HANDSHAKE_ITEM_NAME, params.fileName, nameLength,
                       nameItem);
  if (params.authLen > 0)
    pos = PutItem(body, pos, HANDSHAKE_ITEM_AUTH, params.auth, authItem - 4, authItem - 4);
  if (params.bitmap && HandshakeFromReceiver(params.role, params.method))
    pos = PutBitmapItem(params.bitmap, body, pos, room);
  *offset += pos;
  return static_cast<int>(pos);
}

int ParseHandshake(const uint8_t* buffer, size_t length, size_t* offset, HandshakeResult* result) {
  if (!buffer || !offset || !result || *offset > length)
    return BREL_EPROTO;
  *result = HandshakeResult{};
  const uint8_t* body = buffer + *offset;
  size_t n = length - *offset;
  // Three bytes suffice to read a refusal's status; body[1] above 1 rejects any method other than
  // get and put.
  if (n < 3 || body[0] != kHandshakeMagic || body[1] > kHandshakeMethodPut)
    return BREL_EPROTO;
  result->method = body[1];
  result->status = body[2];
  // A refusal returns its mapped code and leaves *offset unmoved, and REMOTE_OK never reaches
  // RemoteErrToLocal here.
  if (result->status != REMOTE_OK)
    return RemoteErrToLocal(result->status);
  if (n < kHandshakeFixedSize)
    return BREL_EPROTO;
  result->fileSize = static_cast<int64_t>(GetBe64(body + 4));
  result->blockSize = GetBe32(body + 12);
  bool positive = result->fileSize > 0 && result->blockSize > 0 && result->blockSize <= INT32_MAX;
  // Only a put needs positive sizes; a get may carry zeros.
  if (result->method == kHandshakeMethodPut && !positive)
    return BREL_EPROTO;
  int64_t end = WalkItems(body, n, result);
  if (end < 0)
    return static_cast<int>(end);
  *offset += static_cast<size_t>(end);
  return 0;
}

// Unlisted local codes become REMOTE_FAILED; REMOTE_OTHER is never produced here. For example,
// BREL_EBUSY becomes 4, which RemoteErrToLocal turns into BREL_EREMOTE_BUSY.
uint8_t LocalErrToRemote(int localCode) {
  switch (localCode) {
    case SALK_SUCCESS:
      return REMOTE_OK;
    case BREL_ENOTFOUND:
      return REMOTE_NOT_FOUND;
    case BREL_EIO:
      return REMOTE_IO;
    case BREL_EBUSY:
      return REMOTE_BUSY;
    case BREL_EAUTH:
      return REMOTE_AUTH;
    default:
      return REMOTE_FAILED;
  }
}

int RemoteErrToLocal(uint8_t remoteCode) {
  switch (remoteCode) {
    case REMOTE_OK:
      return SALK_SUCCESS;
    case REMOTE_NOT_FOUND:
      return BREL_EREMOTE_NOTFOUND;
    case REMOTE_IO:
      return BREL_EREMOTE_IO;
    case REMOTE_BUSY:
      return BREL_EREMOTE_BUSY;
    case REMOTE_AUTH:
      return BREL_EREMOTE_AUTH;
    default:  // 3, 6 and unknown codes
      return BREL_EREMOTE;
  }
}
