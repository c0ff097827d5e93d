// Engine settings, SHA-1 text digests, the authentication digest, key derivation and the
// standard authorization callback. Expected digests were computed independently (Python
// hashlib) from the made-up settings in test_support.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_backend.h"
#include "settings.h"
#include "test_support.h"

namespace {

using brel_test::FakeObject;
using brel_test::HandleFor;
using brel_test::LogCapture;
using brel_test::ScopedSecrets;

// The output brel_gen_auth gives for "report.bin" under the test settings; the authorize cases
// reuse it as the correct data.
constexpr const char* kAuthOfReport = "4a7e4b12de1e59096baf7c910a1ac3b2846d86fa";  // "report.bin"

std::string Sha1(const char* input) {
  // 40 hex digits plus the terminating NUL.
  char out[41];
  EXPECT_EQ(sha1_str(input, out), 0);
  return out;
}

TEST(Sha1Str, KnownVectors) {
  EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1("The quick brown fox jumps over the lazy dog"),
            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  char out[41];
  // A null input or a null output buffer gives -1 instead of a digest.
  EXPECT_EQ(sha1_str(nullptr, out), -1);
  EXPECT_EQ(sha1_str("abc", nullptr), -1);
}

TEST(Secrets, LengthsAreCheckedAndNothingChangesOnError) {
  brel_clearSecrets();
  EXPECT_EQ(brel_hasSecrets(BREL_SECRET_AUTH_SALT), 0);
  // Asking for an empty set of secrets is always satisfied, even after clearing.
  EXPECT_EQ(brel_hasSecrets(0), 1);
  BrelSecrets bad{brel_test::kSalt, "too short", nullptr, nullptr, nullptr};
  // The set is all or nothing: one bad length rejects the whole struct, including its valid salt.
  EXPECT_EQ(brel_setSecrets(&bad), BREL_EINVAL);
  EXPECT_EQ(brel_hasSecrets(BREL_SECRET_AUTH_SALT), 0);  // the valid salt was not taken either
  EXPECT_EQ(brel_setSecrets(nullptr), BREL_EINVAL);

  BrelSecrets saltOnly{brel_test::kSalt, nullptr, nullptr, nullptr, nullptr};
  // Null entries are allowed and leave those secrets unset, so only the salt becomes present.
  EXPECT_EQ(brel_setSecrets(&saltOnly), SALK_SUCCESS);
  EXPECT_EQ(brel_hasSecrets(BREL_SECRET_AUTH_SALT), 1);
  EXPECT_EQ(brel_hasSecrets(BREL_SECRET_AUTH_SALT | BREL_SECRET_KEY_TEXT), 0);
  {
    ScopedSecrets all;
    EXPECT_EQ(brel_hasSecrets(BREL_SECRET_ALL), 1);
  }
  // Leaving the ScopedSecrets scope clears everything, including the salt set before it was
  // created.
  EXPECT_EQ(brel_hasSecrets(BREL_SECRET_AUTH_SALT), 0);  // cleared
}

TEST(Secrets, DefaultKeyMaterialIsZeroPaddedText) {
  ScopedSecrets secrets;
  uint8_t key[kBrelKeyAreaSize], iv[kBrelKeyAreaSize];
  // The key and iv areas are filled up to kBrelKeyAreaSize: the default texts first, then zero
  // bytes.
  ASSERT_EQ(EngineDefaultKeyMaterial(key, iv), SALK_SUCCESS);
  uint8_t expectedKey[kBrelKeyAreaSize] = {};
  uint8_t expectedIv[kBrelKeyAreaSize] = {};
  std::memcpy(expectedKey, brel_test::kDefaultKey, BREL_DEFAULT_KEY_LEN);
  std::memcpy(expectedIv, brel_test::kDefaultIv, BREL_DEFAULT_IV_LEN);
  EXPECT_EQ(std::memcmp(key, expectedKey, sizeof key), 0);
  EXPECT_EQ(std::memcmp(iv, expectedIv, sizeof iv), 0);
}

TEST(Secrets, MissingDefaultKeyIsLoggedByNameOnly) {
  brel_clearSecrets();
  LogCapture log(1);
  uint8_t key[kBrelKeyAreaSize], iv[kBrelKeyAreaSize];
  EXPECT_EQ(EngineDefaultKeyMaterial(key, iv), BREL_EINVAL);
  // The message names the missing setting and carries no value.
  EXPECT_NE(log.Text().find("engine setting default key is not set"), std::string::npos);
}

struct AuthCase {
  const char* input;
  const char* digest;
};

TEST(GenAuth, DigestOfDigestColonSalt) {
  ScopedSecrets secrets;
  const AuthCase cases[] = {
      {"report.bin", kAuthOfReport},
      {"dir/a.dat", "68c532c51ed254ef629d7527b0de9eb5f6e98dbc"},
      {"", "ef89adff05a6c8279fb6f75a139ef55fd312bd38"},
  };
  for (const AuthCase& c : cases) {
    char out[41];
    ASSERT_EQ(brel_gen_auth(c.input, out), 0);
    EXPECT_STREQ(out, c.digest) << c.input;
  }
  char out[41];
  EXPECT_EQ(brel_gen_auth(nullptr, out), -1);
  EXPECT_EQ(brel_gen_auth("x", nullptr), -1);
}

TEST(GenAuth, MissingSaltFails) {
  brel_clearSecrets();
  LogCapture log(1);
  char out[41];
  EXPECT_EQ(brel_gen_auth("report.bin", out), BREL_EINVAL);
  EXPECT_NE(log.Text().find("engine setting authentication salt is not set"), std::string::npos);
}

TEST(GenerateEncryptKey, DerivedTypesWriteDigestAndIvText) {
  ScopedSecrets secrets;
  // MD5("report.bin" + key-derivation text)
  const uint8_t expected[16] = {0xf8, 0xe6, 0x99, 0x19, 0x77, 0x15, 0x7b, 0xde,
                                0xa0, 0x06, 0xd9, 0x2b, 0xd1, 0x16, 0x87, 0x13};
  // Types 1, 2 and 5 derive the same key from the same name. Both buffers are prefilled with 0xAA
  // so that bytes left unwritten can be seen.
  for (int type : {1, 2, 5}) {
    unsigned char key[64], iv[64];
    std::memset(key, 0xAA, sizeof key);
    std::memset(iv, 0xAA, sizeof iv);
    ASSERT_EQ(brel_generate_encrypt_key(type, "report.bin", key, iv), 0) << type;
    EXPECT_EQ(std::memcmp(key, expected, 16), 0) << type;
    EXPECT_EQ(key[16], 0xAA);  // only the digest is written
    EXPECT_EQ(std::memcmp(iv, brel_test::kIvText, 16), 0);
    // The iv gets the iv text, then zeros up to index 62, and byte 63 is left as it was.
    for (int i = 16; i < 63; ++i) ASSERT_EQ(iv[i], 0) << i;
    EXPECT_EQ(iv[63], 0xAA);
  }
}

struct KeyTypeCase {
  int type;
  const char* fileName;
  int expected;
};

TEST(GenerateEncryptKey, OtherTypesAndNames) {
  ScopedSecrets secrets;
  // Types 0 and 3 succeed but write nothing. Types 4, 6 and -1, an empty name, or a null name
  // fail. Every case leaves both buffers untouched, which the 0x55 fill checks.
  const KeyTypeCase cases[] = {
      {0, "report.bin", 0},
      {3, "report.bin", 0},
      {4, "report.bin", BREL_EINVAL},
      {6, "report.bin", BREL_EINVAL},
      {-1, "report.bin", BREL_EINVAL},
      {1, "", BREL_EINVAL},
      {3, "", BREL_EINVAL},
      {0, nullptr, BREL_EINVAL},
  };
  for (const KeyTypeCase& c : cases) {
    unsigned char key[64], iv[64];
    std::memset(key, 0x55, sizeof key);
    std::memset(iv, 0x55, sizeof iv);
    EXPECT_EQ(brel_generate_encrypt_key(c.type, c.fileName, key, iv), c.expected) << c.type;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(key[i], 0x55) << "type " << c.type;  // untouched
      ASSERT_EQ(iv[i], 0x55) << "type " << c.type;
    }
  }
}

TEST(GenerateEncryptKey, MissingTextsFail) {
  brel_clearSecrets();
  unsigned char key[64], iv[64];
  // Without the key-derivation texts, a derived type fails even though its arguments are valid.
  EXPECT_EQ(brel_generate_encrypt_key(1, "report.bin", key, iv), BREL_EINVAL);
}

// ---- authorize ----------------------------------------------------------------------

struct AuthorizeCase {
  const char* name;
  std::string data;
  int length;
  int expected;
};

// Lets gtest print a parameter by its case name.
std::ostream& operator<<(std::ostream& os, const AuthorizeCase& c) {
  return os << c.name;
}

// Keeps the terminator, so a length of 41 covers the digest plus its NUL.
std::string WithNul(const char* s) {
  return std::string(s, std::strlen(s) + 1);
}

std::string LastByteChanged(std::string s) {
  // Always changes the 40th character: '0' becomes '1', and anything else becomes '0'.
  s[39] = s[39] == '0' ? '1' : '0';
  return s;
}

class AuthorizeTest : public ::testing::TestWithParam<AuthorizeCase> {
 protected:
  ScopedSecrets secrets_;
  FakeObject object_;  // its getName answers "report.bin"
};

TEST_P(AuthorizeTest, AcceptsOnlyTheWholeDigest) {
  const AuthorizeCase& c = GetParam();
  std::string data = c.data;
  // Padding with 'x' up to BREL_AUTH_DATA_MAX keeps every read within the stated length inside the
  // buffer. It also means no NUL follows a short prefix by accident.
  data.resize(BREL_AUTH_DATA_MAX, 'x');
  BrelHandle h = HandleFor(&object_);
  EXPECT_EQ(authorize(&h, data.data(), c.length), c.expected);
}

// Accepted: exactly the 40 digest characters, or those plus a NUL at length 41. Lengths 1 to 128
// with anything else give BREL_ECHECK. Lengths 0, negative or 129 give BREL_EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizeTest,
    ::testing::Values(
        AuthorizeCase{"Digest", kAuthOfReport, 40, SALK_SUCCESS},
        AuthorizeCase{"DigestWithNul", WithNul(kAuthOfReport), 41, SALK_SUCCESS},
        AuthorizeCase{"LastByteDiffers", LastByteChanged(kAuthOfReport), 40, BREL_ECHECK},
        // A correct prefix proves nothing: one hex digit used to pass one time in 16.
        AuthorizeCase{"OneCorrectByte", std::string(kAuthOfReport, 1), 1, BREL_ECHECK},
        AuthorizeCase{"CorrectPrefix39", std::string(kAuthOfReport, 39), 39, BREL_ECHECK},
        AuthorizeCase{"41stByteNotNul", std::string(kAuthOfReport) + "x", 41, BREL_ECHECK},
        AuthorizeCase{"Longer", WithNul(kAuthOfReport), 128, BREL_ECHECK},
        AuthorizeCase{"DigestOfAnotherName", "68c532c51ed254ef629d7527b0de9eb5f6e98dbc", 40,
                      BREL_ECHECK},
        AuthorizeCase{"LengthZero", kAuthOfReport, 0, BREL_EINVAL},
        AuthorizeCase{"Length129", kAuthOfReport, 129, BREL_EINVAL},
        AuthorizeCase{"NegativeLength", kAuthOfReport, -1, BREL_EINVAL}),
    [](const ::testing::TestParamInfo<AuthorizeCase>& info) { return info.param.name; });

TEST(Authorize, InvalidParametersArePrintedAndRefused) {
  ScopedSecrets secrets;
  FakeObject object;
  BrelHandle h = HandleFor(&object);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(authorize(nullptr, kAuthOfReport, 40), BREL_EINVAL);
  EXPECT_EQ(authorize(&h, nullptr, 40), BREL_EINVAL);
  EXPECT_EQ(authorize(&h, kAuthOfReport, 129), BREL_EINVAL);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid auth param, "), std::string::npos);
  EXPECT_NE(out.find(" 129\n"), std::string::npos);
}

TEST(Authorize, RefusesWithoutSaltOrName) {
  FakeObject object;
  BrelHandle h = HandleFor(&object);
  brel_clearSecrets();
  // With no salt the call fails with BREL_EINVAL before the backend is asked for a name.
  EXPECT_EQ(authorize(&h, kAuthOfReport, 40), BREL_EINVAL);
  ScopedSecrets secrets;
  BrelBackendOps noName = brel_test::FakeOps();
  noName.getName = nullptr;
  BrelHandle nameless{BREL_BACKEND_UDP, &object, &noName};
  // A backend without getName gives BREL_ENOSYS instead.
  EXPECT_EQ(authorize(&nameless, kAuthOfReport, 40), BREL_ENOSYS);
}

TEST(Authorize, NeverLogsSecretsOrDigests) {
  ScopedSecrets secrets;
  LogCapture log(4);
  FakeObject object;
  BrelHandle h = HandleFor(&object);
  EXPECT_EQ(authorize(&h, kAuthOfReport, 40), SALK_SUCCESS);
  EXPECT_EQ(authorize(&h, LastByteChanged(kAuthOfReport).c_str(), 40), BREL_ECHECK);
  unsigned char key[64], iv[64];
  EXPECT_EQ(brel_generate_encrypt_key(5, "report.bin", key, iv), 0);
  std::string text = log.Text();
  // Neither the correct digest nor the wrong one, nor any secret text, nor the derived key's
  // leading hex may reach the log; only the type and the file name are logged.
  EXPECT_EQ(text.find(kAuthOfReport), std::string::npos);
  EXPECT_EQ(text.find(brel_test::kSalt), std::string::npos);
  EXPECT_EQ(text.find(brel_test::kKeyText), std::string::npos);
  EXPECT_EQ(text.find(brel_test::kIvText), std::string::npos);
  EXPECT_EQ(text.find("f8e6991977"), std::string::npos);
  EXPECT_NE(text.find("generate encrypt key, type:5, fn:report.bin\n"), std::string::npos);
}

}  // namespace
