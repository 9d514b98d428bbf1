// The table-driven AES core: FIPS-197 examples, schedule bounds, and
// OpenSSL's libcrypto as a reference on random keys and blocks.

#include "rijndael.h"

#include <gtest/gtest.h>
#if SEALSTAMP_TEST_AGAINST_OPENSSL
#include <openssl/evp.h>
#endif

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"

namespace {

using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;
using Schedule = std::array<std::uint32_t, RIJNDAEL_MAX_RK_WORDS + 4>;

// Marks schedule words that no setup has written. The tests tell written from unwritten words by
// comparing with this value, so a schedule word that happened to equal it would count as
// untouched.
constexpr std::uint32_t kUnwritten = 0xdeadbeef;

// The array is four words longer than RIJNDAEL_MAX_RK_WORDS, so a setup that runs a little past
// the largest schedule changes a marker here instead of memory outside the array.
Schedule fresh_schedule() {
  Schedule rk;
  rk.fill(kUnwritten);
  return rk;
}

// Takes the most significant byte first by shifting, so 0x2b7e1516 gives "2b7e1516" whatever the
// host's byte order.
std::string word_hex(std::uint32_t w) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  return to_hex(b, 4);
}

// One round key is four words: group 1 is rk[4] to rk[7], joined into 32 hex digits. The group
// must lie inside the schedule, since the index is not checked.
std::string group_hex(const Schedule& rk, int group) {
  std::string s;
  for (int k = 0; k < 4; ++k) s += word_hex(rk[static_cast<std::size_t>(4 * group + k)]);
  return s;
}

int key_bits(const Bytes& key) { return static_cast<int>(key.size() * 8); }

TEST(RijndaelKeySetup, EncryptionScheduleMatchesFips197AppendixA) {
  struct Case {
    const char* source;
    const char* key;
    int rounds;
    std::vector<std::pair<int, const char*>> words;
  };
  // The words are picked where the expansion changes its step. For the 256-bit key, w[7] is the
  // last word copied from the key, w[8] the first derived one, w[12] comes from the extra
  // substitution that only this length has, and w[59] ends the schedule (4 * (14 + 1) - 1).
  const Case cases[] = {
      {"FIPS-197 A.1", "2b7e151628aed2a6abf7158809cf4f3c", 10,
       {{0, "2b7e1516"}, {4, "a0fafe17"}, {7, "2a6c7605"}, {36, "ac7766f3"}, {43, "b6630ca6"}}},
      {"FIPS-197 A.2", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12,
       {{5, "522c6b7b"}, {6, "fe0c91f7"}, {7, "2402f5a5"}, {51, "01002202"}}},
      {"FIPS-197 A.3", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14,
       {{7, "0914dff4"}, {8, "9ba35411"}, {12, "a8b09c1a"}, {59, "706c631e"}}},
  };
  for (const Case& c : cases) {
    const Bytes key = from_hex(c.key);
    Schedule rk = fresh_schedule();
    ASSERT_EQ(rijndaelKeySetupEnc(rk.data(), key.data(), key_bits(key)), c.rounds) << c.source;
    for (const auto& [index, word] : c.words) {
      EXPECT_EQ(word_hex(rk[static_cast<std::size_t>(index)]), word) << c.source << " w[" << index << "]";
    }
  }
}

// FIPS-197 Appendix C: the example vectors and, for the equivalent inverse
// cipher, its first and last round keys.
struct Example {
  const char* source;
  const char* key;
  const char* cipher;
  // The decryption schedule runs backwards, so its first group is the last round key of
  // encryption, unchanged. The second is the round key before that, passed through the inverse
  // column mixing.
  const char* first_inverse_round_key;
  const char* second_inverse_round_key;
};

constexpr char kExamplePlain[] = "00112233445566778899aabbccddeeff";

const Example kExamples[] = {
    {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a",
     "13111d7fe3944a17f307a78b4d2b30c5", "13aa29be9c8faff6f770f58000f7bf03"},
    {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191", "a4970a331a78dc09c418c271e3a41d5d",
     "d6bebd0dc209ea494db073803e021bb9"},
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089", "24fc79ccbf0979e9371ac23c6d68de36",
     "34f1d1ffbfceaa2ffce9e25f2558016e"},
};

TEST(RijndaelBlock, ReproducesFips197AppendixCInBothDirections) {
  for (const Example& e : kExamples) {
    const Bytes key = from_hex(e.key);
    Schedule enc = fresh_schedule();
    Schedule dec = fresh_schedule();
    const int rounds = rijndaelKeySetupEnc(enc.data(), key.data(), key_bits(key));
    ASSERT_EQ(rijndaelKeySetupDec(dec.data(), key.data(), key_bits(key)), rounds);

    EXPECT_EQ(group_hex(dec, 0), e.first_inverse_round_key) << e.source;
    EXPECT_EQ(group_hex(dec, 1), e.second_inverse_round_key) << e.source;
    // Decryption ends with the round key that encryption starts with, which is the first 16 bytes
    // of the cipher key. The 32 hex digits kept here are those bytes; a longer key's remainder
    // belongs to the next group.
    EXPECT_EQ(group_hex(dec, rounds), std::string(e.key).substr(0, 32)) << e.source;

    Bytes block = from_hex(kExamplePlain);
    rijndaelEncrypt(enc.data(), rounds, block.data(), block.data());
    EXPECT_EQ(to_hex(block), e.cipher) << e.source;
    // The block still holds the cipher text from the call above, so this step undoes it in the
    // same buffer.
    rijndaelDecrypt(dec.data(), rounds, block.data(), block.data());
    EXPECT_EQ(to_hex(block), kExamplePlain) << e.source;
  }
}

TEST(RijndaelKeySetup, WritesExactlyTheScheduleAndReadsExactlyTheKey) {
  // A schedule has 4 * (rounds + 1) words: 10 rounds need 44, 12 need 52 and 14 need 60.
  for (const auto& [bits, words] : {std::pair{128, 44}, {192, 52}, {256, 60}}) {
    // The key sits in a buffer of its exact size, so AddressSanitizer
    // reports any read past it.
    const std::vector<std::uint8_t> key(static_cast<std::size_t>(bits / 8), 0xa5);
    for (const auto setup : {rijndaelKeySetupEnc, rijndaelKeySetupDec}) {
      Schedule rk = fresh_schedule();
      // The round count follows from the key length: 6 + 128 / 32 = 10, 6 + 192 / 32 = 12, 6 + 256
      // / 32 = 14.
      EXPECT_EQ(setup(rk.data(), key.data(), bits), 6 + bits / 32);
      for (std::size_t i = 0; i < rk.size(); ++i) {
        // Comparing the two conditions checks both directions at once: a word below the bound must
        // have changed, and a word at or past it must still be the marker.
        EXPECT_EQ(rk[i] == kUnwritten, i >= static_cast<std::size_t>(words))
            << bits << "-bit key, word " << i;
      }
    }
  }
}

TEST(RijndaelKeySetup, RejectsOtherKeyLengthsWithoutTouchingAnything) {
  // Includes the neighbours of 128, whole multiples of 32 that AES does not take, such as 160, and
  // a negative length.
  for (const int bits : {0, 64, 100, 127, 129, 160, 512, -128}) {
    for (const auto setup : {rijndaelKeySetupEnc, rijndaelKeySetupDec}) {
      Schedule rk = fresh_schedule();
      // The key pointer is null, so the length has to be refused before the key is read.
      EXPECT_EQ(setup(rk.data(), nullptr, bits), 0) << bits;
      for (const std::uint32_t w : rk) ASSERT_EQ(w, kUnwritten) << bits;
    }
  }
}

TEST(RijndaelBlock, UnsupportedRoundCountGivesZeros) {
  const Bytes key(16, 1);
  Schedule rk = fresh_schedule();
  rijndaelKeySetupEnc(rk.data(), key.data(), 128);
  // The schedule is a valid one for 10 rounds, so the round count alone is what gets refused.
  for (const int rounds : {0, 9, 11, 16, -10}) {
    Bytes block(16, 0x77);
    rijndaelEncrypt(rk.data(), rounds, block.data(), block.data());
    EXPECT_EQ(block, Bytes(16, 0)) << rounds;
    // Encryption has just left zeros in the block. Without refilling it, a decryption that wrote
    // nothing would pass too.
    block.assign(16, 0x77);
    rijndaelDecrypt(rk.data(), rounds, block.data(), block.data());
    EXPECT_EQ(block, Bytes(16, 0)) << rounds;
  }
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
// ECB on a single block is the bare block cipher, with no chaining and no IV, so its output
// compares directly with the core's.
const EVP_CIPHER* openssl_ecb(int bits) {
  return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

Bytes openssl_block(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the input and one block more; the result is cut to 16 bytes at the end.
  Bytes out(32);
  int len = 0;
  EVP_CipherInit_ex(ctx, openssl_ecb(key_bits(key)), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block until a final call. With it off,
  // the update call delivers the whole block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

TEST(RijndaelBlock, MatchesOpenSslOnRandomKeysAndBlocks) {
  // The fixed seed repeats the same sequence on each run, so a failing key can be met again.
  std::mt19937 rng(197);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(byte(rng));
    return b;
  };
  for (const int bits : {128, 192, 256}) {
    for (int round = 0; round < 300; ++round) {
      const Bytes key = random_bytes(static_cast<std::size_t>(bits / 8));
      const Bytes plain = random_bytes(16);
      Schedule enc = fresh_schedule();
      Schedule dec = fresh_schedule();
      const int rounds = rijndaelKeySetupEnc(enc.data(), key.data(), bits);
      rijndaelKeySetupDec(dec.data(), key.data(), bits);

      Bytes cipher(16);
      rijndaelEncrypt(enc.data(), rounds, plain.data(), cipher.data());
      ASSERT_EQ(to_hex(cipher), to_hex(openssl_block(key, plain, true))) << "key " << to_hex(key);
      Bytes back(16);
      // Decrypts the random block itself, not the cipher text, so the inverse is checked against
      // the reference on its own and not merely as a round trip.
      rijndaelDecrypt(dec.data(), rounds, plain.data(), back.data());
      ASSERT_EQ(to_hex(back), to_hex(openssl_block(key, plain, false))) << "key " << to_hex(key);

    }
  }
}
#endif

TEST(RijndaelBlock, InPlaceEqualsSeparateBuffers) {
  const Bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // The 32-byte key serves all three lengths; the shorter setups use its first 16 or 24 bytes.
  for (const int bits : {128, 192, 256}) {
    Schedule enc = fresh_schedule();
    Schedule dec = fresh_schedule();
    const int rounds = rijndaelKeySetupEnc(enc.data(), key.data(), bits);
    rijndaelKeySetupDec(dec.data(), key.data(), bits);
    const Bytes plain = from_hex("80ff7f0001fe8081c0c1d0d1e0e1f0f1");
    Bytes separate(16);
    Bytes in_place = plain;
    rijndaelEncrypt(enc.data(), rounds, plain.data(), separate.data());
    rijndaelEncrypt(enc.data(), rounds, in_place.data(), in_place.data());
    EXPECT_EQ(in_place, separate) << bits;
    // The buffer holds the cipher text by now, so decrypting in place has to bring back the plain
    // block.
    rijndaelDecrypt(dec.data(), rounds, in_place.data(), in_place.data());
    EXPECT_EQ(in_place, plain) << bits;
  }
}

}  // namespace
