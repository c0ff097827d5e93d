// Packet formats of the UDP transport: the 32-byte header every datagram starts with, the data
// packet, the handshake body with its encoder and parser, the reset and FIN packets, and the
// mapping between local error codes and the handshake's status byte. All multi-byte fields are
// big-endian.
//
// Codecs work on a cursor: a buffer, its length and an offset that a successful call advances
// past what it wrote or read. A call that would pass the end of the buffer, or of a field, fails
// cleanly (encoders BREL_EINVAL, decoders BREL_EPROTO) and leaves the offset where it was.
//
// Header (bytes):
//   0   bits 7-6 version (binary 10), bits 5-4 handshake marker (11 in handshake requests),
//       bits 3-0 request channel          1   bit 7 echo valid, bits 6-4 encrypted, bits 3-0 type
//   2   fixed value (30 in data, acknowledgement and reset)
//   3   bits 7-4 channel, bits 3-0 reply channel
//   4   session sequence     6  channel sequence / handshake attempt    8  ack echo   10 reserved
//   12  timestamp            16 session id        20 block index
//   24  payload length       26 reserved          28 sender rate
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "brel.h"

enum SalkPacketType : uint8_t {
  SALK_DATA = 0,
  SALK_HANDSHAKE = 1,
  SALK_ACK = 2,  // also the reset
  SALK_FIN = 3,
};

constexpr size_t kSalkHeaderSize = 32;
constexpr uint8_t kSalkVersion = 2;          // binary 10
constexpr uint8_t kSalkHandshakeMarker = 3;  // binary 11, handshake requests only
constexpr uint8_t kSalkFixedValue = 30;      // byte 2 of data, acknowledgement and reset
constexpr size_t kSalkResetSize = 40;
constexpr size_t kSalkFinSize = 32;
constexpr uint8_t kSalkAckFlagReset = 0x40;   // acknowledgement flag byte (datagram byte 38)
constexpr uint8_t kSalkAckFlagReset2 = 0x20;  // also read as a reset

struct SalkHeader {
  uint8_t handshake = 0;       // byte 0 bits 5-4
  uint8_t requestChannel = 0;  // byte 0 bits 3-0
  uint8_t type = 0;            // byte 1 bits 3-0 (SalkPacketType)
  uint8_t encrypted = 0;       // byte 1 bits 6-4
  uint8_t echoValid = 0;       // byte 1 bit 7
  uint8_t fixed = 0;           // byte 2
  uint8_t channel = 0;         // byte 3 bits 7-4
  uint8_t replyChannel = 0;    // byte 3 bits 3-0
  uint16_t sessionSeq = 0;     // bytes 4-5
  uint16_t channelSeq = 0;     // bytes 6-7: data sequence of the interface, or handshake attempt
  uint16_t ackEcho = 0;        // bytes 8-9
  uint16_t reserved10 = 0;     // bytes 10-11
  uint32_t timestamp = 0;      // bytes 12-15: ms on the sender's session clock
  uint32_t sessionId = 0;      // bytes 16-19
  uint32_t blockIndex = 0;     // bytes 20-23
  uint16_t payloadLength = 0;  // bytes 24-25
  uint16_t reserved26 = 0;     // bytes 26-27
  uint32_t rate = 0;           // bytes 28-31: sender rate, bytes per second
};

// True when the datagram is one of ours: at least one byte whose top two bits are binary 10.
bool SalkIsProtocolPacket(const uint8_t* datagram, size_t length);

// Writes the 32 header bytes. BREL_EINVAL when they do not fit or a field exceeds its bits.
int EncodeSalkHeader(const SalkHeader& header, uint8_t* buffer, size_t length, size_t* offset);
// Reads 32 header bytes. BREL_EPROTO when fewer remain or the version bits are not 10.
int DecodeSalkHeader(const uint8_t* buffer, size_t length, size_t* offset, SalkHeader* header);

// Header of a handshake request on a channel: byte 0 = 0xB0 | channel, type 1, the channel in the
// high nibble of byte 3, the attempt in bytes 6-7.
SalkHeader SalkHandshakeRequestHeader(uint32_t sessionId, uint8_t channel, uint16_t attempt);

// A data packet: header (type, fixed value and payload length set here) and payload (at most
// 65535 bytes). BREL_EINVAL when it does not fit.
int EncodeDataPacket(const SalkHeader& header, const uint8_t* payload, size_t payloadLength,
                     uint8_t* buffer, size_t length, size_t* offset);
// Reads a data packet: its header and, as a reference into the buffer, every byte after it as
// the payload (the payload length field is not trusted). BREL_EPROTO when the header is bad or
// the type is not data.
int DecodeDataPacket(const uint8_t* buffer, size_t length, size_t* offset, SalkHeader* header,
                     const uint8_t** payload, size_t* payloadLength);

// The 40-byte reset: an acknowledgement carrying only the fixed body start with flag 0x40.
int EncodeResetPacket(uint32_t sessionId, uint16_t ackNo, uint32_t timestamp, bool encrypted,
                      uint8_t* buffer, size_t length, size_t* offset);
// The 32-byte FIN: byte 0 = 0x80, byte 1 = 3, the session id, zeros elsewhere.
int EncodeFinPacket(uint32_t sessionId, uint8_t* buffer, size_t length, size_t* offset);

// ---- Handshake ---------------------------------------------------------------------------
//
// Body: 0 magic 0x5A, 1 method (1 put, 0 get), 2 status (remote code), 3 reserved,
// 4 file size (signed 64), 12 block size (32), 16 items: type (1), reserved (1), length L (16),
// L value bytes. Items: 1 file name, zero-padded to a multiple of 4 (an empty name gives L = 4);
// 2 authentication data (1..128 bytes); 3 resume bitmap: byte offset (signed 64) and up to 1024
// bitmap bytes, cut so the body stays within its limit.

constexpr uint8_t kHandshakeMagic = 0x5A;
constexpr int32_t kHandshakeMethodGet = 0;
constexpr int32_t kHandshakeMethodPut = 1;
constexpr size_t kHandshakeFixedSize = 16;
constexpr size_t kHandshakeRequestLimit = 1192;  // body of a client request (datagram 1224)
constexpr size_t kHandshakeResponseLimit = 992;  // body of a server response (datagram 1024)
constexpr int32_t kHandshakeBitmapMax = 1024;
constexpr size_t kHandshakeNameField = 4096;  // parsed names are at most 4095 bytes
constexpr int32_t kHandshakeAuthMax = 128;

enum HandshakeItem : uint8_t {
  HANDSHAKE_ITEM_NAME = 1,
  HANDSHAKE_ITEM_AUTH = 2,
  HANDSHAKE_ITEM_BITMAP = 3,
};

// Remote status codes (handshake byte 2 of the body).
enum HandshakeRemoteCode : uint8_t {
  REMOTE_OK = 0,
  REMOTE_NOT_FOUND = 1,
  REMOTE_IO = 2,
  REMOTE_OTHER = 3,
  REMOTE_BUSY = 4,
  REMOTE_AUTH = 5,
  REMOTE_FAILED = 6,
};

// What a handshake says about its session.
struct HandshakeParams {
  int32_t method = kHandshakeMethodGet;  // kHandshakeMethodPut or kHandshakeMethodGet
  int32_t role = BREL_ROLE_CLIENT;       // role of the session that sends the packet
  int64_t fileSize = 0;
  uint32_t blockSize = 0;
  const char* fileName = nullptr;  // NUL-terminated; null is an empty name
  const uint8_t* auth = nullptr;   // authLen bytes, sent when authLen > 0
  int32_t authLen = 0;
  BitmapList* bitmap = nullptr;  // resume state, sent by the receiving side when present
};

struct HandshakeResult {
  int32_t method = 0;
  uint8_t status = 0;
  int64_t fileSize = 0;
  uint32_t blockSize = 0;
  char fileName[kHandshakeNameField] = {};  // always terminated
  uint8_t auth[kHandshakeAuthMax] = {};
  int32_t authLen = 0;
  const uint8_t* bitmap = nullptr;  // slice inside the parsed buffer; null when absent
  int32_t bitmapLen = 0;
  int64_t bitmapOffset = 0;  // byte offset that the slice's first bit stands for
};

// True when the packet comes from the receiving side of the transfer (a server answering a put,
// a client asking for a get): only that side sends its resume bitmap.
bool HandshakeFromReceiver(int32_t role, int32_t method);

// Writes a handshake body with the given status at *offset. The body stays within limit bytes
// and within the buffer; only the bitmap item is cut to fit (it is left out when not even its
// offset fits). Returns the body length, or BREL_EINVAL when the fixed part, the name or the
// authentication data do not fit or are invalid (authLen above 128, name above 65532 bytes).
int GenerateHandshake(const HandshakeParams& params, uint8_t status, size_t limit, uint8_t* buffer,
                      size_t length, size_t* offset);

// Parses the handshake body from *offset to the end of the buffer into *result (zeroed first).
// Returns 0; RemoteErrToLocal(status) for a refusal (nothing after the status is read); or
// BREL_EPROTO for a bad magic or method, a body too short for its fixed part, a put without a
// positive file and block size, a name of 4096 bytes or more, or authentication data above 128
// bytes. An item that runs past the end ends the walk silently.
int ParseHandshake(const uint8_t* buffer, size_t length, size_t* offset, HandshakeResult* result);

// Local code of a refusing side -> remote code it sends; remote code -> local code of the side
// that receives it.
uint8_t LocalErrToRemote(int localCode);
int RemoteErrToLocal(uint8_t remoteCode);
