/*
 * Holds the host-supplied engine settings in one process-wide table, one string per BREL_SECRET_*
 * bit, guarded by a mutex. brel_setSecrets checks every given text against its fixed length before
 * storing any of them. brel_hasSecrets and EngineSettingCopy read under the same lock, and
 * brel_clearSecrets empties every value. Each old value is overwritten with OPENSSL_cleanse before
 * it is replaced or cleared.
 */
#include "settings.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "brel.h"
#include "log.h"

namespace {

struct SettingInfo {
  uint32_t bit;
  size_t length;
  const char* name;  // for log lines only
};

// The order here must match the member order in MemberOf: index i names both the table row and the
// BrelSecrets field.
constexpr std::array<SettingInfo, 5> kSettings{{
    {BREL_SECRET_AUTH_SALT, BREL_AUTH_SALT_LEN, "authentication salt"},
    {BREL_SECRET_KEY_TEXT, BREL_KEY_TEXT_LEN, "key-derivation text"},
    {BREL_SECRET_IV_TEXT, BREL_IV_TEXT_LEN, "IV text"},
    {BREL_SECRET_DEFAULT_KEY, BREL_DEFAULT_KEY_LEN, "default key"},
    {BREL_SECRET_DEFAULT_IV, BREL_DEFAULT_IV_LEN, "default IV"},
}};

struct Settings {
  std::mutex lock;
  std::array<std::string, kSettings.size()> values;  // guarded by lock; empty = not set
};

// A function-local static, so the table is built on first use and the mutex exists before any
// caller locks it.
Settings& TheSettings() {
  static Settings settings;
  return settings;
}

void Wipe(std::string& s) {
  if (!s.empty())
    OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Compares for equality, so a mask with two bits, or a bit not in the table, yields -1.
int IndexOf(uint32_t bit) {
  for (size_t i = 0; i < kSettings.size(); ++i) {
    if (kSettings[i].bit == bit)
      return static_cast<int>(i);
  }
  return -1;
}

const char* MemberOf(const BrelSecrets& s, size_t i) {
  const char* members[] = {s.authSalt, s.keyText, s.ivText, s.defaultKey, s.defaultIv};
  return members[i];
}

}  // namespace

extern "C" int brel_setSecrets(const BrelSecrets* secrets) {
  if (!secrets)
    return BREL_EINVAL;
  // Every length is checked before the lock is taken and before anything is stored, so one wrong
  // text leaves all stored values unchanged.
  for (size_t i = 0; i < kSettings.size(); ++i) {
    const char* text = MemberOf(*secrets, i);
    if (text && std::strlen(text) != kSettings[i].length) {
      BREL_LOGE("engine setting %s must be %zu characters\n", kSettings[i].name,
                kSettings[i].length);
      return BREL_EINVAL;
    }
  }
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.lock);
  for (size_t i = 0; i < kSettings.size(); ++i) {
    const char* text = MemberOf(*secrets, i);
    // A null member keeps the value already stored for that setting.
    if (!text)
      continue;
    Wipe(settings.values[i]);
    settings.values[i].assign(text);
  }
  return SALK_SUCCESS;
}

extern "C" int brel_hasSecrets(uint32_t mask) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.lock);
  for (size_t i = 0; i < kSettings.size(); ++i) {
    // A mask of 0, or one with only bits outside the table, returns 1.
    if ((mask & kSettings[i].bit) && settings.values[i].empty())
      return 0;
  }
  return 1;
}

extern "C" void brel_clearSecrets(void) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.lock);
  for (std::string& value : settings.values) Wipe(value);
}

int EngineSettingCopy(uint32_t which, char* out, size_t outSize) {
  int index = IndexOf(which);
  if (index < 0 || !out)
    return BREL_EINVAL;
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.lock);
  const std::string& value = settings.values[index];
  if (value.empty()) {
    BREL_LOGE("engine setting %s is not set\n", kSettings[index].name);
    return BREL_EINVAL;
  }
  // outSize must exceed the text so the terminator fits: a 16-character value needs at least 17
  // bytes, and the copy then writes 17 bytes and returns 16.
  if (value.size() >= outSize)
    return BREL_EINVAL;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size());
}

int EngineDefaultKeyMaterial(uint8_t key[kBrelKeyAreaSize], uint8_t iv[kBrelKeyAreaSize]) {
  // Zeroing first makes the bytes past the copied text and its terminator the zero padding.
  std::memset(key, 0, kBrelKeyAreaSize);
  std::memset(iv, 0, kBrelKeyAreaSize);
  if (EngineSettingCopy(BREL_SECRET_DEFAULT_KEY, reinterpret_cast<char*>(key), kBrelKeyAreaSize) <
          0 ||
      EngineSettingCopy(BREL_SECRET_DEFAULT_IV, reinterpret_cast<char*>(iv), kBrelKeyAreaSize) <
          0) {
    // Both areas are cleansed because the key copy may have succeeded before the IV copy failed;
    // the IV copy is not attempted when the key copy fails.
    OPENSSL_cleanse(key, kBrelKeyAreaSize);
    OPENSSL_cleanse(iv, kBrelKeyAreaSize);
    return BREL_EINVAL;
  }
  return SALK_SUCCESS;
}
