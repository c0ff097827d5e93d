// The peer-authentication digest, the key generator and the standard authorization callback.
// Digests, salts and keys never reach the log; intermediate copies are wiped.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "brel.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr int kDigestHexLen = 40;
constexpr int kNameBufferSize = 256;

// Wipes a stack buffer when it goes out of scope.
template <size_t N>
struct WipedBuffer {
  unsigned char bytes[N] = {};
  ~WipedBuffer() { OPENSSL_cleanse(bytes, N); }
  char* text() { return reinterpret_cast<char*>(bytes); }
};

bool Digest(const EVP_MD* md, const void* data, size_t length, unsigned char* out) {
  unsigned int outLength = 0;
  return EVP_Digest(data, length, out, &outLength, md, nullptr) == 1;
}

void ToHex(const unsigned char* bytes, size_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[2 * n] = '\0';
}

// key[0..15] = MD5(fileName followed by the key-derivation text); iv = the IV text.
int DeriveKeyMaterial(const char* fileName, unsigned char* key, unsigned char* iv) {
  WipedBuffer<BREL_KEY_TEXT_LEN + 1> keyText;
  WipedBuffer<BREL_IV_TEXT_LEN + 1> ivText;
  if (EngineSettingCopy(BREL_SECRET_KEY_TEXT, keyText.text(), sizeof keyText.bytes) < 0 ||
      EngineSettingCopy(BREL_SECRET_IV_TEXT, ivText.text(), sizeof ivText.bytes) < 0) {
    return BREL_EINVAL;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  WipedBuffer<EVP_MAX_MD_SIZE> md;
  unsigned int mdLength = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, fileName, std::strlen(fileName)) == 1 &&
            EVP_DigestUpdate(ctx, keyText.bytes, BREL_KEY_TEXT_LEN) == 1 &&
            EVP_DigestFinal_ex(ctx, md.bytes, &mdLength) == 1 && mdLength == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok)
    return BREL_ENOMEM;
  std::memcpy(key, md.bytes, 16);
  // Text copy into a 64-byte field: the text, then zeros up to byte 62.
  std::memset(iv, 0, 63);
  std::memcpy(iv, ivText.bytes, BREL_IV_TEXT_LEN);
  return SALK_SUCCESS;
}

}  // namespace

extern "C" int sha1_str(const char* input, char* output) {
  if (!input || !output)
    return -1;
  WipedBuffer<EVP_MAX_MD_SIZE> md;
  if (!Digest(EVP_sha1(), input, std::strlen(input), md.bytes)) {
    output[0] = '\0';
    return -1;
  }
  ToHex(md.bytes, kDigestHexLen / 2, output);
  return 0;
}

extern "C" int brel_gen_auth(const char* input, char* output) {
  if (!input || !output)
    return -1;
  WipedBuffer<BREL_AUTH_SALT_LEN + 1> salt;
  if (EngineSettingCopy(BREL_SECRET_AUTH_SALT, salt.text(), sizeof salt.bytes) < 0) {
    return BREL_EINVAL;
  }
  // h1 ":" salt
  WipedBuffer<kDigestHexLen + 1 + BREL_AUTH_SALT_LEN + 1> text;
  if (sha1_str(input, text.text()) != 0)
    return -1;
  text.bytes[kDigestHexLen] = ':';
  std::memcpy(text.bytes + kDigestHexLen + 1, salt.bytes, BREL_AUTH_SALT_LEN + 1);
  return sha1_str(text.text(), output);
}

extern "C" int brel_generate_encrypt_key(int type, const char* fileName, unsigned char* key,
                                         unsigned char* iv) {
  if (!fileName || fileName[0] == '\0')
    return BREL_EINVAL;
  BREL_LOGI("generate encrypt key, type:%d, fn:%s\n", type, fileName);
  switch (type) {
    case 0:
    case 3:
      return SALK_SUCCESS;  // the session keeps its default key material
    case 1:
    case 2:
    case 5:
      if (!key || !iv)
        return BREL_EINVAL;
      return DeriveKeyMaterial(fileName, key, iv);
    default:
      return BREL_EINVAL;
  }
}

extern "C" int authorize(BrelHandle* handle, const void* authData, int authLength) {
  if (!handle || !authData || authLength < 1 || authLength > BREL_AUTH_DATA_MAX) {
    std::printf("invalid auth param, %p %p %d\n", static_cast<void*>(handle), authData, authLength);
    return BREL_EINVAL;
  }
  // Only the whole digest (optionally with its NUL) proves knowledge of the salt; a prefix
  // would let a short guess through.
  if (authLength != kDigestHexLen && authLength != kDigestHexLen + 1)
    return BREL_ECHECK;
  char name[kNameBufferSize] = {};
  int rc = brel_getName(handle, name, kNameBufferSize);
  if (rc != SALK_SUCCESS)
    return rc;
  name[kNameBufferSize - 1] = '\0';
  WipedBuffer<kDigestHexLen + 1> digest;
  rc = brel_gen_auth(name, digest.text());
  if (rc != SALK_SUCCESS)
    return rc == BREL_EINVAL ? BREL_EINVAL : BREL_ECHECK;
  bool same = CRYPTO_memcmp(authData, digest.bytes, static_cast<size_t>(authLength)) == 0;
  return same ? SALK_SUCCESS : BREL_ECHECK;
}
