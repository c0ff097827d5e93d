// Payload encryption: a small wrapper around libcrypto's EVP cipher interface (EVPOSSL_*) and
// the data-path rule that maps a session's encryption type (0..5) to a cipher and a key.
//
// Every encrypted type works on whole 16-byte units independently (ECB, no padding): the
// ciphertext has the plaintext's length, the last length % 16 bytes travel in clear, and blocks
// can be deciphered in any order. Source and destination may be the same buffer.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "settings.h"

enum EvpOsslMode {
  EVPOSSL_AES_256_ECB = 0,  // every engine caller uses this one
  EVPOSSL_AES_256_CBC = 1,
  EVPOSSL_AES_128_ECB = 2,
  EVPOSSL_AES_128_CBC = 3,
};

enum EvpOsslDirection {
  EVPOSSL_ENCRYPT = 0,
  EVPOSSL_DECRYPT = 1,
};

constexpr int kEvpOsslMaterialSize = 64;

// A cipher context. Used by one thread at a time.
struct EvpOsslCtx {
  int32_t direction;  // EVPOSSL_ENCRYPT or EVPOSSL_DECRYPT
  int32_t mode;       // EvpOsslMode
  EVP_CIPHER_CTX* evp;
  uint8_t key[kEvpOsslMaterialSize];
  uint8_t iv[kEvpOsslMaterialSize];
};

// Loads libcrypto's error strings, algorithms and default configuration. 0, or -1.
int EVPOSSL_Init();
// Nothing to do: libcrypto releases its global state at process exit.
void EVPOSSL_Uninit();
// A zeroed context with a fresh EVP context, or nullptr (nothing left allocated).
EvpOsslCtx* EVPOSSL_Create(int mode, int direction);
// Frees the context; nullptr is ignored.
void EVPOSSL_Destroy(EvpOsslCtx* ctx);
// Copies min(keyLength, 64) key bytes and, when iv is given, min(ivLength, 64) IV bytes (the
// rest zeroed), initialises the cipher for the context's direction, padding off.
// 0, or -1 when the mode has no cipher or libcrypto fails.
int EVPOSSL_SetKey(EvpOsslCtx* ctx, const void* key, int keyLength, const void* iv, int ivLength);
// Enciphers (deciphers) the whole 16-byte units of src into dst and moves the tail behind them
// unchanged. Returns length, or -1 on a libcrypto failure or a context of the other direction.
int EVPOSSL_Encrypt(EvpOsslCtx* ctx, const void* src, int length, void* dst);
int EVPOSSL_Decrypt(EvpOsslCtx* ctx, const void* src, int length, void* dst);
// Reserved entry point: returns -1 and does nothing.
int CryptoEncrypt();

// ---- Data path ------------------------------------------------------------------------------

constexpr int kEncryptTypeMax = 5;

// AES in ECB over the whole 16-byte units of src, the tail copied unchanged; keyBits 128 or 256
// takes the first 16 or 32 bytes of key. Returns length, BREL_EINVAL for bad arguments,
// BREL_ENOMEM when libcrypto fails.
int AesEcbUnits(int keyBits, const uint8_t* key, int direction, const void* src, int length,
                void* dst);

// The session key area read as a text: its bytes up to the first zero (at most 63), zero-padded
// to 64 bytes.
void KeyTextOf(const uint8_t keyArea[kBrelKeyAreaSize], uint8_t out[kBrelKeyAreaSize]);

// Applies encryption type 0..5 to one payload in the given direction:
//   0: copy;
//   1: AES-128 with the key text (first 16 bytes);  2, 4: AES-256 with the key text (32 bytes);
//   3, 5: AES-256-ECB through *cipher, created on first use with the 32 raw key bytes and the 16
//         IV bytes and kept by the caller (one per session and direction) until it is destroyed.
// An empty key text still enciphers and deciphers (with an all-zero key), so both sides agree.
// Returns length; BREL_EINVAL for a bad type or argument or a *cipher of the other direction;
// BREL_ENOMEM when a cipher cannot be created, keyed or run.
int BlockCipherApply(int type, int direction, const uint8_t keyArea[kBrelKeyAreaSize],
                     const uint8_t ivArea[kBrelKeyAreaSize], EvpOsslCtx** cipher, const void* src,
                     int length, void* dst);
