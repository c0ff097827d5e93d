// Engine settings supplied by the host (brel_setSecrets): the authentication salt, the
// key-derivation texts and the default key material. Values are copied out under a lock; a
// missing setting is reported as BREL_EINVAL with an error line naming the setting (never its
// value).
#pragma once

#include <cstddef>
#include <cstdint>

// Size of a session's key area and IV area.
constexpr size_t kBrelKeyAreaSize = 64;

// Copies the NUL-terminated text of one setting (one BREL_SECRET_* bit) into out (capacity
// outSize, which must exceed the text). Returns the text length, or BREL_EINVAL when the
// setting is not set (logged) or out is too small.
int EngineSettingCopy(uint32_t which, char* out, size_t outSize);

// Fills a session's 64-byte key and IV areas with the default key text and IV text, zero-padded.
// BREL_EINVAL when either setting is not set (logged); the areas are then zeroed.
int EngineDefaultKeyMaterial(uint8_t key[kBrelKeyAreaSize], uint8_t iv[kBrelKeyAreaSize]);
