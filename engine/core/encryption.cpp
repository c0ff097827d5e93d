/*
 * Wraps libcrypto's EVP cipher contexts and applies the session encryption types to payloads. A
 * context is bound at creation to one mode and direction, then keyed with padding disabled;
 * Transform runs the update over whole 16-byte units and moves the tail behind them unchanged.
 * BlockCipherApply copies for type 0, builds a short-lived context per call for types 1, 2 and 4,
 * and reuses a caller-held context created on first use for types 3 and 5.
 */
#include "encryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "brel.h"
#include "log.h"

namespace {

constexpr int kUnit = 16;

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

const EVP_CIPHER* CipherOf(int mode) {
  switch (mode) {
    case EVPOSSL_AES_256_ECB:
      return EVP_aes_256_ecb();
    case EVPOSSL_AES_256_CBC:
      return EVP_aes_256_cbc();
    case EVPOSSL_AES_128_ECB:
      return EVP_aes_128_ecb();
    case EVPOSSL_AES_128_CBC:
      return EVP_aes_128_cbc();
    default:
      return nullptr;
  }
}

// Runs the update over the whole units and moves the tail; invariant names match the checks
// ("len == nEncPlain" / "len == nDecCip") so a failure is recognisable in the log.
int Transform(EvpOsslCtx* ctx, int direction, const void* src, int length, void* dst) {
  // A context created for the other direction is refused rather than run, since its EVP state was
  // initialised for that direction only.
  if (!ctx || !ctx->evp || length < 0 || ctx->direction != direction)
    return -1;
  if (length == 0)
    return 0;
  if (!src || !dst)
    return -1;
  const auto* in = static_cast<const unsigned char*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  // Only whole units reach libcrypto, because with padding off a partial unit would stay buffered
  // inside the context. For length 37, whole is 32 and the last 5 bytes are moved as they are.
  int whole = length - length % kUnit;
  if (whole > 0) {
    int len = 0;
    int ok = direction == EVPOSSL_ENCRYPT ? EVP_EncryptUpdate(ctx->evp, out, &len, in, whole)
                                          : EVP_DecryptUpdate(ctx->evp, out, &len, in, whole);
    if (ok != 1)
      return -1;
    // In ECB without padding each whole unit yields one unit of output at once, so any other count
    // means the context held data back.
    if (len != whole) {
      BREL_LOGE("cipher output invariant broken: %s\n",
                direction == EVPOSSL_ENCRYPT ? "len == nEncPlain" : "len == nDecCip");
      return -1;
    }
  }
  // memmove because src and dst may be the same buffer.
  if (length > whole)
    std::memmove(out + whole, in + whole, static_cast<size_t>(length - whole));
  return length;
}

int ApplyContext(int direction, const uint8_t* keyArea, const uint8_t* ivArea, EvpOsslCtx** cipher,
                 const void* src, int length, void* dst) {
  if (!cipher)
    return BREL_EINVAL;
  if (!*cipher) {
    // Created only on the first call for this slot and kept in *cipher, so later payloads reuse
    // its key schedule.
    EvpOsslCtx* ctx = EVPOSSL_Create(EVPOSSL_AES_256_ECB, direction);
    if (!ctx)
      return BREL_ENOMEM;
    // A context that fails to key is destroyed and *cipher stays null, so the next call tries
    // again.
    if (EVPOSSL_SetKey(ctx, keyArea, 32, ivArea, 16) != 0) {
      EVPOSSL_Destroy(ctx);
      return BREL_ENOMEM;
    }
    *cipher = ctx;
  }
  // A reused context keeps its creation direction; asking for the other direction fails instead of
  // running it.
  if ((*cipher)->direction != direction)
    return BREL_EINVAL;
  return Transform(*cipher, direction, src, length, dst) < 0 ? BREL_ENOMEM : length;
}

}  // namespace

int EVPOSSL_Init() {
  uint64_t opts = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                  OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG;
  return OPENSSL_init_crypto(opts, nullptr) == 1 ? 0 : -1;
}

void EVPOSSL_Uninit() {}

EvpOsslCtx* EVPOSSL_Create(int mode, int direction) {
  EvpCtxPtr evp(EVP_CIPHER_CTX_new());
  if (!evp)
    return nullptr;
  EvpOsslCtx* ctx = new (std::nothrow) EvpOsslCtx();
  // If the wrapper allocation fails, the unique_ptr frees the EVP context on return.
  if (!ctx)
    return nullptr;
  ctx->mode = mode;
  ctx->direction = direction;
  ctx->evp = evp.release();
  return ctx;
}

void EVPOSSL_Destroy(EvpOsslCtx* ctx) {
  if (!ctx)
    return;
  EVP_CIPHER_CTX_free(ctx->evp);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  delete ctx;
}

int EVPOSSL_SetKey(EvpOsslCtx* ctx, const void* key, int keyLength, const void* iv, int ivLength) {
  const EVP_CIPHER* cipher = ctx ? CipherOf(ctx->mode) : nullptr;
  if (!cipher || !key || keyLength < 0)
    return -1;
  // Zeroed first so bytes of an earlier, longer key never remain past the new key's length.
  std::memset(ctx->key, 0, sizeof ctx->key);
  std::memcpy(ctx->key, key, static_cast<size_t>(std::min(keyLength, kEvpOsslMaterialSize)));
  if (iv && ivLength > 0) {
    std::memset(ctx->iv, 0, sizeof ctx->iv);
    std::memcpy(ctx->iv, iv, static_cast<size_t>(std::min(ivLength, kEvpOsslMaterialSize)));
  }
  int ok = ctx->direction == EVPOSSL_ENCRYPT
               ? EVP_EncryptInit_ex(ctx->evp, cipher, nullptr, ctx->key, ctx->iv)
               : EVP_DecryptInit_ex(ctx->evp, cipher, nullptr, ctx->key, ctx->iv);
  if (ok != 1)
    return -1;
  EVP_CIPHER_CTX_set_padding(ctx->evp, 0);
  return 0;
}

int EVPOSSL_Encrypt(EvpOsslCtx* ctx, const void* src, int length, void* dst) {
  return Transform(ctx, EVPOSSL_ENCRYPT, src, length, dst);
}

int EVPOSSL_Decrypt(EvpOsslCtx* ctx, const void* src, int length, void* dst) {
  return Transform(ctx, EVPOSSL_DECRYPT, src, length, dst);
}

int CryptoEncrypt() {
  return -1;
}

int AesEcbUnits(int keyBits, const uint8_t* key, int direction, const void* src, int length,
                void* dst) {
  if (!key || (keyBits != 128 && keyBits != 256))
    return BREL_EINVAL;
  int mode = keyBits == 128 ? EVPOSSL_AES_128_ECB : EVPOSSL_AES_256_ECB;
  // A stack context that never goes through EVPOSSL_Create, so owner frees its EVP context on
  // every return path.
  EvpOsslCtx ctx{direction, mode, EVP_CIPHER_CTX_new(), {}, {}};
  EvpCtxPtr owner(ctx.evp);
  if (!ctx.evp || EVPOSSL_SetKey(&ctx, key, keyBits / 8, nullptr, 0) != 0) {
    OPENSSL_cleanse(ctx.key, sizeof ctx.key);
    return BREL_ENOMEM;
  }
  int rc = Transform(&ctx, direction, src, length, dst);
  OPENSSL_cleanse(ctx.key, sizeof ctx.key);
  // Transform fails either for bad arguments or inside libcrypto; this argument test tells the two
  // apart.
  if (rc < 0)
    return src && dst && length >= 0 ? BREL_ENOMEM : BREL_EINVAL;
  return rc;
}

void KeyTextOf(const uint8_t keyArea[kBrelKeyAreaSize], uint8_t out[kBrelKeyAreaSize]) {
  std::memset(out, 0, kBrelKeyAreaSize);
  // The key text ends at the first zero byte or after 63 bytes, so out always ends with at least
  // one zero.
  size_t n = strnlen(reinterpret_cast<const char*>(keyArea), kBrelKeyAreaSize - 1);
  std::memcpy(out, keyArea, n);
}

int BlockCipherApply(int type, int direction, const uint8_t keyArea[kBrelKeyAreaSize],
                     const uint8_t ivArea[kBrelKeyAreaSize], EvpOsslCtx** cipher, const void* src,
                     int length, void* dst) {
  if (type < 0 || type > kEncryptTypeMax || length < 0 || !keyArea ||
      (direction != EVPOSSL_ENCRYPT && direction != EVPOSSL_DECRYPT)) {
    return BREL_EINVAL;
  }
  if (length == 0)
    return 0;  // nothing to do; the buffers may be absent
  if (!src || !dst)
    return BREL_EINVAL;
  switch (type) {
    case 0:
      if (src != dst)
        std::memmove(dst, src, static_cast<size_t>(length));
      return length;
    case 1:
    case 2:
    case 4: {
      uint8_t keyText[kBrelKeyAreaSize];
      KeyTextOf(keyArea, keyText);
      // Type 1 uses the first 16 bytes of the key text, types 2 and 4 the first 32.
      int rc = AesEcbUnits(type == 1 ? 128 : 256, keyText, direction, src, length, dst);
      OPENSSL_cleanse(keyText, sizeof keyText);
      return rc;
    }
    case 3:
    case 5:
      if (!ivArea)
        return BREL_EINVAL;
      return ApplyContext(direction, keyArea, ivArea, cipher, src, length, dst);
    default:
      return BREL_EINVAL;
  }
}
