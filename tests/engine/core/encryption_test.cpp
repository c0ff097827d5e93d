// The EVP wrapper and the per-type data path. Expected ciphertexts are FIPS-197 and
// NIST SP 800-38A vectors, or were computed with the openssl enc command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encryption.h"
#include "test_support.h"

namespace {

// Reads two hex digits per byte; an odd trailing digit is dropped and an empty string gives an
// empty vector, which the vector test turns into a null IV. std::stoi throws on a non-hex pair.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Byte i holds i modulo 256, e.g. Counting(1316)[300] is 44, so payloads longer than 256 bytes
// repeat.
std::vector<uint8_t> Counting(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return v;
}

// Owns a context for a test.
struct Ctx {
  // Creates a context for one mode and direction and destroys it when the test ends.
  Ctx(int mode, int direction) : p(EVPOSSL_Create(mode, direction)) {}
  ~Ctx() { EVPOSSL_Destroy(p); }
  EvpOsslCtx* p;
};

// key, iv, plain and cipher are hex strings; iv is empty for the ECB cases.
struct VectorCase {
  const char* name;
  int mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const VectorCase& c) {
  return os << c.name;
}

class EvpVectorTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(EvpVectorTest, EncryptsAndDecryptsTheKnownVector) {
  const VectorCase& c = GetParam();
  std::vector<uint8_t> key = Hex(c.key), iv = Hex(c.iv), plain = Hex(c.plain);
  std::vector<uint8_t> expected = Hex(c.cipher);
  // Separate contexts per direction, because a context refuses the other direction (see
  // MisuseIsRefused).
  Ctx enc(c.mode, EVPOSSL_ENCRYPT), dec(c.mode, EVPOSSL_DECRYPT);
  ASSERT_EQ(EVPOSSL_SetKey(enc.p, key.data(), static_cast<int>(key.size()),
                           iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size())),
            0);
  ASSERT_EQ(EVPOSSL_SetKey(dec.p, key.data(), static_cast<int>(key.size()),
                           iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size())),
            0);
  std::vector<uint8_t> out(plain.size());
  int n = static_cast<int>(plain.size());
  // Every plaintext here is whole 16-byte blocks, so all bytes are enciphered and the output must
  // equal the vector.
  ASSERT_EQ(EVPOSSL_Encrypt(enc.p, plain.data(), n, out.data()), n);
  EXPECT_EQ(out, expected);
  std::vector<uint8_t> back(plain.size());
  ASSERT_EQ(EVPOSSL_Decrypt(dec.p, out.data(), n, back.data()), n);
  EXPECT_EQ(back, plain);
}

// The final lambda names each instance after VectorCase::name.
INSTANTIATE_TEST_SUITE_P(
    Nist, EvpVectorTest,
    ::testing::Values(
        VectorCase{"Fips197Aes128", EVPOSSL_AES_128_ECB, "000102030405060708090a0b0c0d0e0f", "",
                   "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        VectorCase{"Fips197Aes256", EVPOSSL_AES_256_ECB,
                   "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
                   "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        VectorCase{"Sp80038aEcbAes256", EVPOSSL_AES_256_ECB,
                   "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
                   "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
                   "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"},
        VectorCase{"Sp80038aEcbAes128", EVPOSSL_AES_128_ECB, "2b7e151628aed2a6abf7158809cf4f3c", "",
                   "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
        VectorCase{"Sp80038aCbcAes256", EVPOSSL_AES_256_CBC,
                   "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                   "000102030405060708090a0b0c0d0e0f",
                   "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
                   "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
        VectorCase{"Sp80038aCbcAes128", EVPOSSL_AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
                   "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a",
                   "7649abac8119b246cee98e9b12e9197d"}),
    [](const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

class EvpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init must succeed before the keys are set.
    ASSERT_EQ(EVPOSSL_Init(), 0);
    // "TestDefaultKey1" zero-padded to 32 bytes.
    std::vector<uint8_t> key(32, 0);
    // The bytes of kDefaultKey, without its terminator, go to the start of the zeroed 32-byte
    // buffer.
    std::memcpy(key.data(), brel_test::kDefaultKey, std::strlen(brel_test::kDefaultKey));
    ASSERT_EQ(EVPOSSL_SetKey(enc_.p, key.data(), 32, nullptr, 0), 0);
    ASSERT_EQ(EVPOSSL_SetKey(dec_.p, key.data(), 32, nullptr, 0), 0);
  }
  // Constructed before SetUp runs, so SetUp only has to key them.
  Ctx enc_{EVPOSSL_AES_256_ECB, EVPOSSL_ENCRYPT};
  Ctx dec_{EVPOSSL_AES_256_ECB, EVPOSSL_DECRYPT};
  // openssl enc -aes-256-ecb -nopad -K <default key> of bytes 0..31
  std::vector<uint8_t> expected_ =
      Hex("1986bd03f072be9f04803e2dd39c673d59f8c39148e33dbc21a9a6fa3b9ca022");
};

TEST_F(EvpTest, TailTravelsInClear) {
  // 40 bytes are two whole blocks plus 8: the first 32 output bytes equal the ciphertext of bytes
  // 0..31 because blocks are enciphered independently, and the last 8 are copied unchanged.
  std::vector<uint8_t> plain = Counting(40), out(40);
  ASSERT_EQ(EVPOSSL_Encrypt(enc_.p, plain.data(), 40, out.data()), 40);
  EXPECT_TRUE(std::equal(expected_.begin(), expected_.end(), out.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 32, plain.end(), out.begin() + 32));
}

TEST_F(EvpTest, ShortPayloadIsCopiedWhole) {
  // out is prefilled with 0xEE to show that a 10-byte payload, shorter than one block, is copied
  // over it unchanged; a zero length returns 0.
  std::vector<uint8_t> plain = Counting(10), out(10, 0xEE);
  ASSERT_EQ(EVPOSSL_Encrypt(enc_.p, plain.data(), 10, out.data()), 10);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(EVPOSSL_Encrypt(enc_.p, plain.data(), 0, out.data()), 0);
}

TEST_F(EvpTest, InPlaceEqualsOutOfPlace) {
  // 1316 = 82 * 16 + 4, so 1312 bytes are enciphered and 4 travel in clear; in-place and
  // out-of-place calls must give identical bytes, and in-place decryption restores the plaintext.
  std::vector<uint8_t> plain = Counting(1316), out(1316);
  ASSERT_EQ(EVPOSSL_Encrypt(enc_.p, plain.data(), 1316, out.data()), 1316);
  std::vector<uint8_t> inPlace = plain;
  ASSERT_EQ(EVPOSSL_Encrypt(enc_.p, inPlace.data(), 1316, inPlace.data()), 1316);
  EXPECT_EQ(inPlace, out);
  EXPECT_TRUE(std::equal(plain.end() - 4, plain.end(), out.end() - 4));  // 1316 % 16 == 4
  EXPECT_NE(std::memcmp(plain.data(), out.data(), 1312), 0);
  ASSERT_EQ(EVPOSSL_Decrypt(dec_.p, inPlace.data(), 1316, inPlace.data()), 1316);
  EXPECT_EQ(inPlace, plain);
}

TEST_F(EvpTest, NoChainingBetweenCallsSoPacketsDecipherInAnyOrder) {
  // Encrypting a, then b, then a again yields the same ciphertext for a, and decrypting b before a
  // still recovers both, so no state carries from one call to the next.
  std::vector<uint8_t> a = Counting(32), b(32, 0x42), encA(32), encA2(32), encB(32);
  EVPOSSL_Encrypt(enc_.p, a.data(), 32, encA.data());
  EVPOSSL_Encrypt(enc_.p, b.data(), 32, encB.data());
  EVPOSSL_Encrypt(enc_.p, a.data(), 32, encA2.data());
  EXPECT_EQ(encA, encA2);
  std::vector<uint8_t> outB(32), outA(32);
  EVPOSSL_Decrypt(dec_.p, encB.data(), 32, outB.data());
  EVPOSSL_Decrypt(dec_.p, encA.data(), 32, outA.data());
  EXPECT_EQ(outA, a);
  EXPECT_EQ(outB, b);
}

TEST_F(EvpTest, MisuseIsRefused) {
  std::vector<uint8_t> buf = Counting(32);
  // A context serves only its own direction; the wrong one returns -1 instead of transforming the
  // buffer.
  EXPECT_EQ(EVPOSSL_Encrypt(dec_.p, buf.data(), 32, buf.data()), -1);  // wrong direction
  EXPECT_EQ(EVPOSSL_Decrypt(enc_.p, buf.data(), 32, buf.data()), -1);
  EXPECT_EQ(EVPOSSL_Encrypt(nullptr, buf.data(), 32, buf.data()), -1);
  // A null context and a negative length are rejected with -1 as well.
  EXPECT_EQ(EVPOSSL_Encrypt(enc_.p, buf.data(), -1, buf.data()), -1);
  // Creating a context for this mode value succeeds, but keying it must fail with -1.
  Ctx noCipher(7, EVPOSSL_ENCRYPT);
  ASSERT_NE(noCipher.p, nullptr);
  EXPECT_EQ(EVPOSSL_SetKey(noCipher.p, buf.data(), 32, nullptr, 0), -1);
  EXPECT_EQ(CryptoEncrypt(), -1);
  // Destroy must accept null, and Uninit ends the state that SetUp's Init started.
  EVPOSSL_Destroy(nullptr);
  EVPOSSL_Uninit();
}

// ---- Data path by encryption type ----------------------------------------------------

std::vector<uint8_t> Area(const std::vector<uint8_t>& bytes) {
  // Zero-fills a key area of kBrelKeyAreaSize bytes and copies bytes to its start; callers keep
  // bytes no longer than the area.
  std::vector<uint8_t> area(kBrelKeyAreaSize, 0);
  std::copy(bytes.begin(), bytes.end(), area.begin());
  return area;
}

std::vector<uint8_t> Area(const char* text) {
  // The text is copied without its terminator.
  return Area(std::vector<uint8_t>(text, text + std::strlen(text)));
}

// Enciphers 32 counting bytes with a fresh cipher slot.
std::vector<uint8_t> Encipher(int type, const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& iv) {
  std::vector<uint8_t> buf = Counting(32);
  // A null slot makes BlockCipherApply create the context; it is destroyed below so each call
  // starts fresh.
  EvpOsslCtx* cipher = nullptr;
  EXPECT_EQ(BlockCipherApply(type, EVPOSSL_ENCRYPT, key.data(), iv.data(), &cipher, buf.data(), 32,
                             buf.data()),
            32);
  EVPOSSL_Destroy(cipher);
  return buf;
}

TEST(BlockCipher, TypesAgainstIndependentVectors) {
  std::vector<uint8_t> key = Area(brel_test::kDefaultKey), iv = Area(brel_test::kDefaultIv);
  std::vector<uint8_t> aes256 =
      Hex("1986bd03f072be9f04803e2dd39c673d59f8c39148e33dbc21a9a6fa3b9ca022");
  std::vector<uint8_t> aes128 =
      Hex("56b8e346c1f9835f536ac67958e27a34eec1dee9a8b2c8666e7979be33aae36b");
  // Type 0 leaves the data unchanged, type 1 gives a vector of its own, and types 2 to 5 all equal
  // the plain AES-256 ECB fixture above with the zero-padded default key.
  EXPECT_EQ(Encipher(0, key, iv), Counting(32));
  EXPECT_EQ(Encipher(1, key, iv), aes128);
  EXPECT_EQ(Encipher(2, key, iv), aes256);
  EXPECT_EQ(Encipher(3, key, iv), aes256);
  EXPECT_EQ(Encipher(4, key, iv), aes256);
  EXPECT_EQ(Encipher(5, key, iv), aes256);
}

TEST(BlockCipher, TextTypesStopAtTheFirstZeroWhileContextTypesUseRawBytes) {
  // "abc", a zero byte, then 'A', 'B', ...: the key text is "abc".
  std::vector<uint8_t> raw = {'a', 'b', 'c', 0};
  // After the zero byte the rest of the area is filled with 'A', 'B', ..., so the bytes past the
  // zero differ from zero padding.
  for (uint8_t c = 0x41; raw.size() < kBrelKeyAreaSize; ++c) raw.push_back(c);
  std::vector<uint8_t> iv = Area("");
  EXPECT_EQ(Encipher(2, raw, iv),
            Hex("4127867246aaca4c1295ab8c2e733cf73932990def00b8d5fb6118e12ac98f79"));
  // Types 2 and 4 agree and types 3 and 5 agree, but the pairs differ: only 3 and 5 are changed by
  // the bytes after the first zero.
  EXPECT_EQ(Encipher(4, raw, iv), Encipher(2, raw, iv));
  EXPECT_EQ(Encipher(3, raw, iv),
            Hex("b0e849d2912d2ed5a49c3934aedd994b9af2167e85dcc0864c93a52dab2fb13c"));
  EXPECT_EQ(Encipher(5, raw, iv), Encipher(3, raw, iv));
}

TEST(BlockCipher, EmptyKeyTextStillEnciphersAndDeciphers) {
  std::vector<uint8_t> key = Area(""), iv = Area("");
  EXPECT_EQ(Encipher(1, key, iv),
            Hex("7aca0fd9bcd6ec7c9f97466616e6a282358d5b59adb65d04107676586f473446"));
  EXPECT_EQ(Encipher(2, key, iv),
            Hex("b65d30030c88b44c975a343f93fb3c0961006666010c43379ede85048213921f"));
  std::vector<uint8_t> buf = Encipher(1, key, iv);
  // A null slot is accepted for type 1 here, unlike type 3 in BadArguments, and decryption
  // restores the counting bytes.
  ASSERT_EQ(BlockCipherApply(1, EVPOSSL_DECRYPT, key.data(), iv.data(), nullptr, buf.data(), 32,
                             buf.data()),
            32);
  EXPECT_EQ(buf, Counting(32));
}

struct RoundTrip {
  int type;
  int length;
};

class BlockCipherRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BlockCipherRoundTrip, SenderAndReceiverContextsAgree) {
  const RoundTrip& c = GetParam();
  std::vector<uint8_t> key = Area(brel_test::kDefaultKey), iv = Area(brel_test::kDefaultIv);
  std::vector<uint8_t> plain = Counting(c.length), wire(plain.size());
  EvpOsslCtx* sender = nullptr;
  EvpOsslCtx* receiver = nullptr;
  ASSERT_EQ(BlockCipherApply(c.type, EVPOSSL_ENCRYPT, key.data(), iv.data(), &sender, plain.data(),
                             c.length, wire.data()),
            c.length);
  // Length rounded down to whole 16-byte blocks: 1316 gives 1312, 17 gives 16, 15 and 0 give 0.
  int whole = c.length - c.length % 16;
  // Type 0 passes data through and a zero whole length enciphers nothing, so the difference check
  // is skipped for both.
  if (c.type != 0 && whole > 0) {
    EXPECT_NE(std::memcmp(wire.data(), plain.data(), static_cast<size_t>(whole)), 0);
  }
  // Bytes past the last whole block must leave unchanged.
  EXPECT_TRUE(std::equal(plain.begin() + whole, plain.end(), wire.begin() + whole));
  // Decryption runs in place on wire with its own receiver slot.
  ASSERT_EQ(BlockCipherApply(c.type, EVPOSSL_DECRYPT, key.data(), iv.data(), &receiver, wire.data(),
                             c.length, wire.data()),
            c.length);
  EXPECT_EQ(wire, plain);
  EVPOSSL_Destroy(sender);
  EVPOSSL_Destroy(receiver);
}

// Lengths cover 0, less than a block (10, 15), exactly one block (16), whole blocks (992 = 62 *
// 16) and 4-byte tails (1316, and 65540 = 4096 * 16 + 4).
INSTANTIATE_TEST_SUITE_P(TypesAndLengths, BlockCipherRoundTrip,
                         ::testing::Values(RoundTrip{0, 992}, RoundTrip{1, 0}, RoundTrip{1, 10},
                                           RoundTrip{1, 1316}, RoundTrip{2, 17}, RoundTrip{2, 980},
                                           RoundTrip{3, 15}, RoundTrip{3, 16}, RoundTrip{3, 1316},
                                           RoundTrip{4, 992}, RoundTrip{5, 1316},
                                           RoundTrip{5, 65540}));

TEST(BlockCipher, ContextIsCreatedOnceAndKeptPerDirection) {
  std::vector<uint8_t> key = Area(brel_test::kDefaultKey), iv = Area(brel_test::kDefaultIv);
  std::vector<uint8_t> buf = Counting(32);
  EvpOsslCtx* cipher = nullptr;
  // The first call fills the null slot with a new encrypt context.
  BlockCipherApply(3, EVPOSSL_ENCRYPT, key.data(), iv.data(), &cipher, buf.data(), 32, buf.data());
  EvpOsslCtx* first = cipher;
  ASSERT_NE(first, nullptr);
  BlockCipherApply(3, EVPOSSL_ENCRYPT, key.data(), iv.data(), &cipher, buf.data(), 32, buf.data());
  // The second call reuses that context instead of replacing it.
  EXPECT_EQ(cipher, first);
  EXPECT_EQ(BlockCipherApply(3, EVPOSSL_DECRYPT, key.data(), iv.data(), &cipher, buf.data(), 32,
                             buf.data()),
            BREL_EINVAL);  // a context of the other direction
  EVPOSSL_Destroy(cipher);
}

TEST(BlockCipher, BadArguments) {
  std::vector<uint8_t> key = Area("k"), iv = Area("");
  std::vector<uint8_t> buf = Counting(32);
  EvpOsslCtx* cipher = nullptr;
  // Types 6 and -1 are refused.
  EXPECT_EQ(BlockCipherApply(6, 0, key.data(), iv.data(), &cipher, buf.data(), 32, buf.data()),
            BREL_EINVAL);
  EXPECT_EQ(BlockCipherApply(-1, 0, key.data(), iv.data(), &cipher, buf.data(), 32, buf.data()),
            BREL_EINVAL);
  // Type 3 needs a slot, direction 2 is refused and so is a null input.
  EXPECT_EQ(BlockCipherApply(3, 0, key.data(), iv.data(), nullptr, buf.data(), 32, buf.data()),
            BREL_EINVAL);
  EXPECT_EQ(BlockCipherApply(1, 2, key.data(), iv.data(), &cipher, buf.data(), 32, buf.data()),
            BREL_EINVAL);
  EXPECT_EQ(BlockCipherApply(1, 0, key.data(), iv.data(), &cipher, nullptr, 32, buf.data()),
            BREL_EINVAL);
  // None of the refused calls may leave a context in the slot.
  EXPECT_EQ(cipher, nullptr);
}

TEST(BlockCipher, DerivedKeyMaterialWorksEndToEnd) {
  brel_test::ScopedSecrets secrets;
  uint8_t senderKey[64], senderIv[64], receiverKey[64], receiverIv[64];
  // Sender and receiver each fill their own buffers from the defaults and derive from the same
  // type and file name; the round trip passes only when both derivations give the same key and IV.
  ASSERT_EQ(EngineDefaultKeyMaterial(senderKey, senderIv), 0);
  ASSERT_EQ(EngineDefaultKeyMaterial(receiverKey, receiverIv), 0);
  ASSERT_EQ(brel_generate_encrypt_key(5, "report.bin", senderKey, senderIv), 0);
  ASSERT_EQ(brel_generate_encrypt_key(5, "report.bin", receiverKey, receiverIv), 0);
  std::vector<uint8_t> plain = Counting(992), wire(992);
  EvpOsslCtx* enc = nullptr;
  EvpOsslCtx* dec = nullptr;
  // 992 bytes are 62 whole blocks, so the whole payload is enciphered.
  ASSERT_EQ(BlockCipherApply(5, EVPOSSL_ENCRYPT, senderKey, senderIv, &enc, plain.data(), 992,
                             wire.data()),
            992);
  ASSERT_EQ(BlockCipherApply(5, EVPOSSL_DECRYPT, receiverKey, receiverIv, &dec, wire.data(), 992,
                             wire.data()),
            992);
  EXPECT_EQ(wire, plain);
  EVPOSSL_Destroy(enc);
  EVPOSSL_Destroy(dec);
}

}  // namespace
