// The byte-oriented AES-128 and the base64 codec behind the sealing codec.
// They are private to their file, which is compiled into this test.

#include "keyfilepwdenc.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gtest/gtest.h>
#if SEALSTAMP_TEST_AGAINST_OPENSSL
#include <openssl/evp.h>
#endif

#include <algorithm>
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

struct Context {
  u8 inverse_table[256];
  u8 table[256];
  u8 schedule[11][4][4];
  explicit Context(const Bytes& key) { CBm53AES(key.data(), inverse_table, table, schedule); }
};

#if SEALSTAMP_TEST_AGAINST_OPENSSL
Bytes openssl_ecb_encrypt(const Bytes& key, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}
#endif

// w[4i + j] of FIPS-197 is column j of round key i, its first byte in row 0.
std::string schedule_word(const u8 schedule[11][4][4], int index) {
  const u8 word[4] = {schedule[index / 4][0][index % 4], schedule[index / 4][1][index % 4],
                      schedule[index / 4][2][index % 4], schedule[index / 4][3][index % 4]};
  return to_hex(word, 4);
}

TEST(ByteAes, KeyExpansionMatchesFips197AppendixA1) {
  const Context ctx(from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
  // FIPS-197 Appendix A.1
  const std::pair<int, const char*> expected[] = {
      {0, "2b7e1516"},  {3, "09cf4f3c"},  {4, "a0fafe17"},  {5, "88542cb1"},
      {6, "23a33939"},  {7, "2a6c7605"},  {8, "f2c295f2"},  {23, "11f915bc"},
      {32, "ead27321"}, {36, "ac7766f3"}, {40, "d014f9a8"}, {41, "c9ee2589"}, {42, "e13f0cc8"},
      {43, "b6630ca6"},
  };
  for (const auto& [index, word] : expected) {
    EXPECT_EQ(schedule_word(ctx.schedule, index), word) << "w[" << index << "]";
  }
}

TEST(ByteAes, RoundKeyZeroHoldsTheKeyByColumns) {
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const Context ctx(key);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(ctx.schedule[0][r][c], key[static_cast<std::size_t>(4 * c + r)]);
    }
  }
}

struct KnownAnswer {
  const char* source;
  const char* key;
  const char* plain;
  const char* cipher;
};

const KnownAnswer kKnownAnswers[] = {
    {"FIPS-197 Appendix B", "2b7e151628aed2a6abf7158809cf4f3c",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS-197 Appendix C.1", "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(ByteAes, CipherAndInvCipherMatchFips197Examples) {
  for (const KnownAnswer& v : kKnownAnswers) {
    const Context ctx(from_hex(v.key));
    Bytes block = from_hex(v.plain);
    EXPECT_EQ(cCipher(block.data(), ctx.table, ctx.schedule), block.data()) << v.source;
    EXPECT_EQ(to_hex(block), v.cipher) << v.source;
    EXPECT_EQ(InvCipher(block.data(), ctx.inverse_table, ctx.schedule), block.data()) << v.source;
    EXPECT_EQ(to_hex(block), v.plain) << v.source;
  }
}

// FIPS-197 Appendix B, round 1: start, after SubBytes, ShiftRows, MixColumns.
TEST(ByteAes, RoundStepsMatchFips197AppendixBRoundOne) {
  const auto as_array = [](const Matrix& s) {
    return std::to_array({s[0][0], s[0][1], s[0][2], s[0][3], s[1][0], s[1][1], s[1][2], s[1][3],
                          s[2][0], s[2][1], s[2][2], s[2][3], s[3][0], s[3][1], s[3][2], s[3][3]});
  };
  const auto state_of = [&as_array](const char* hex) {
    Matrix s;
    load_state(s, from_hex(hex).data());
    return as_array(s);
  };
  Matrix state;
  load_state(state, from_hex("193de3bea0f4e22b9ac68d2ae9f84808").data());
  SubBytes(state, kSbox.data());
  EXPECT_EQ(as_array(state), state_of("d42711aee0bf98f1b8b45de51e415230"));
  ShiftRows(state);
  EXPECT_EQ(as_array(state), state_of("d4bf5d30e0b452aeb84111f11e2798e5"));
  MixColumns(state);
  EXPECT_EQ(as_array(state), state_of("046681e5e0cb199a48f8d37a2806264c"));

  InvMixColumns(state);
  EXPECT_EQ(as_array(state), state_of("d4bf5d30e0b452aeb84111f11e2798e5"));
  InvShiftRows(state);
  EXPECT_EQ(as_array(state), state_of("d42711aee0bf98f1b8b45de51e415230"));
  InvSubBytes(state, kInvSbox.data());
  EXPECT_EQ(as_array(state), state_of("193de3bea0f4e22b9ac68d2ae9f84808"));
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
TEST(ByteAes, MatchesOpenSslAndInvertsOnRandomKeysAndBlocks) {
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    Bytes key(16);
    Bytes plain(16);
    for (u8& b : key) b = static_cast<u8>(byte(rng));
    for (u8& b : plain) b = static_cast<u8>(byte(rng));
    const Context ctx(key);
    Bytes block = plain;
    cCipher(block.data(), ctx.table, ctx.schedule);
    ASSERT_EQ(to_hex(block), to_hex(openssl_ecb_encrypt(key, plain))) << "key " << to_hex(key);
    InvCipher(block.data(), ctx.inverse_table, ctx.schedule);
    ASSERT_EQ(block, plain) << "key " << to_hex(key);
  }
}
#endif

// FIPS-197 section 4.2.1 works out {57}•{02} = {ae}, {57}•{04} = {47} and
// {57}•{08} = {8e}; the products by the other multipliers of MixColumns
// and InvMixColumns are sums of those.
TEST(ByteAes, FFmulGivesTheStandardsProducts) {
  const std::pair<u8, u8> products[] = {
      {0x01, 0x57}, {0x02, 0xae}, {0x03, 0xf9}, {0x04, 0x47}, {0x08, 0x8e},
      {0x09, 0xd9}, {0x0b, 0x77}, {0x0d, 0x9e}, {0x0e, 0x67},
  };
  for (const auto& [multiplier, product] : products) {
    EXPECT_EQ(FFmul(multiplier, 0x57), product) << int{multiplier};
  }
  EXPECT_EQ(FFmul(2, 0x80), 0x1b);
}

TEST(ByteAes, FFmulTakesTheLowFourBitsOfItsMultiplier) {
  for (int b = 0; b < 256; ++b) {
    const auto v = static_cast<u8>(b);
    EXPECT_EQ(FFmul(0, v), 0);
    EXPECT_EQ(FFmul(1, v), v);
    EXPECT_EQ(FFmul(0x12, v), FFmul(0x02, v));
  }
}

// --------------------------------------------------------------------------
// Base64

std::string encode(const std::string& bytes) {
  char out[kWorkSize];
  std::memset(out, '#', sizeof out);
  const i32 size = base64_encode(reinterpret_cast<const u8*>(bytes.data()),
                                 static_cast<i32>(bytes.size()), out);
  EXPECT_EQ(size, static_cast<i32>((bytes.size() + 2) / 3 * 4 + 1));
  EXPECT_EQ(std::strlen(out) + 1, static_cast<std::size_t>(size));
  return out;
}

// Decodes exactly text.size() characters; checks that nothing past the
// returned count is written.
std::string decode(const std::string& text) {
  u8 out[kWorkSize];
  std::memset(out, 0xa5, sizeof out);
  const i32 count = base64_decode(text.data(), static_cast<i32>(text.size()), out);
  EXPECT_GE(count, 0);
  EXPECT_EQ(out[count], 0xa5) << "decoder wrote past its count for \"" << text << "\"";
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(count)};
}

TEST(Base64, GoldenList) {
  const std::pair<std::string, std::string> golden[] = {
      // RFC 4648 section 10
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      // bytes from 0x80 up are unsigned
      {"\xff", "/w=="},
      {std::string("\x00\x10\x83\xfb\xef\xbe", 6), "ABCD++++"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : golden) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text;
  }
}

TEST(Base64, EncoderCapacityIs381Bytes) {
  const std::string longest(381, 'x');
  EXPECT_EQ(encode(longest).size(), 508U);

  char out[kWorkSize];
  std::memset(out, '#', sizeof out);
  const std::string too_long(382, 'x');
  EXPECT_EQ(base64_encode(reinterpret_cast<const u8*>(too_long.data()), 382, out), 0);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(base64_encode(reinterpret_cast<const u8*>(too_long.data()), -1, out), 0);
  EXPECT_EQ(out[0], '#');
}

// The converters refuse what they cannot convert, and write nothing then.
TEST(Converters, RefuseNullPointersAndEmptyText) {
  u8 bytes[4] = {9, 9, 9, 9};
  char text[4] = "##";
  EXPECT_EQ(strToUChar(nullptr, bytes), -1);
  EXPECT_EQ(strToUChar("ab", nullptr), -1);
  EXPECT_EQ(strToUChar("", bytes), -2);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(ucharToStr(nullptr, text, 2), -1);
  EXPECT_EQ(ucharToStr(bytes, nullptr, 2), -1);
  EXPECT_STREQ(text, "##");
}

// Text that no encoder makes still decodes to a defined result, inside the
// output's bounds.
TEST(Base64, DecoderGivesDefinedResultsForMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      // trailing characters that do not fill a group carry no byte
      {"YWJjYQ", "abc"},
      // more pads than bytes: the count stops at zero
      {"A===", ""},
      {"", ""},
      {"A", ""},
      {"AB", ""},
      {"ABC", ""},
      {"=", ""},
      {"==", ""},
      {"A=", ""},
      {"AB=", ""},
      // a line break after the text, as read from a configuration file
      {"Zm9v\n", "foo"},
      {"Zm8=\n", "fo"},
      {"Zg==\n", "f"},
      // characters outside the alphabet, NUL and "=" included, count as 0
      {"Y*Jj", decode("YAJj")},
      {std::string("Y\0Jj", 4), decode("YAJj")},
      {"Y=JjYWJj", decode("YAJjYWJj")},
      {"\x80\xff\xfe\x81", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(decode(text), bytes) << "\"" << text << "\"";
  }
}

TEST(Base64, DecoderReadsOnlyTheGivenCharacters) {
  // No terminator behind the four characters: a read past them is an error
  // under AddressSanitizer.
  const std::array<char, 4> text = {'Y', 'W', 'J', 'j'};
  u8 out[3];
  EXPECT_EQ(base64_decode(text.data(), 4, out), 3);
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
}

TEST(Base64, DecoderRefusesTextBeyondItsCapacity) {
  const std::string longest(680, 'A');
  EXPECT_EQ(decode(longest), std::string(510, '\0'));
  u8 out[kWorkSize] = {};
  const std::string text(684, 'A');
  for (const i32 length : {681, 684, -4}) {
    EXPECT_EQ(base64_decode(text.data(), length, out), 0) << length;
  }
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
TEST(Base64, RandomRoundTripsMatchOpenSsl) {
  std::mt19937 rng(4648);
  std::uniform_int_distribution<int> length(0, kMaxEncodeInput);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 1000; ++round) {
    std::string bytes(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : bytes) c = static_cast<char>(byte(rng));
    const std::string text = encode(bytes);
    unsigned char reference[kWorkSize];
    EVP_EncodeBlock(reference, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    ASSERT_EQ(text, reinterpret_cast<const char*>(reference));
    ASSERT_EQ(decode(text), bytes);
  }
}
#endif

// --------------------------------------------------------------------------
// Wipes

// The password of the wipe test, 31 bytes: two blocks once padded. It lives
// in read-only data, so that no copy of it is made on the stack but by the
// code under test.
constexpr char kWipePassword[] = "wipe-me-secret-0123456789abcdef";

// Whether the n bytes at secret are in the 8 KiB of stack below the
// caller's frame: the dead frames of the functions that the caller has just
// called. The region was in use moments before, so it is mapped. secret
// must lie elsewhere: in read-only data or in the caller's frame.
__attribute__((noinline)) bool dead_frames_hold(const void* secret, std::size_t n) {
  volatile char here = 0;
  const char* top = const_cast<const char*>(&here);
  for (const char* at = top - 8192; at + n < top; ++at) {
    if (std::memcmp(at, secret, n) == 0) {
      return true;
    }
  }
  return false;
}

// Zeroes the stack below the caller's frame, further than dead_frames_hold
// looks.
__attribute__((noinline)) void clear_dead_frames() {
  volatile char area[16384];
  for (volatile char& c : area) {
    c = 0;
  }
}

// What the codec's buffers may hold: the start of the password's first
// block, the middle of its second, and the sealing key, which is also the
// first round key of the schedules.
std::vector<std::string> secrets_left(const u8 key[16]) {
  std::vector<std::string> left;
  if (dead_frames_hold(kWipePassword, 12)) left.emplace_back("the first block");
  if (dead_frames_hold(kWipePassword + 17, 12)) left.emplace_back("the second block");
  if (dead_frames_hold(key, 16)) left.emplace_back("the key");
  return left;
}

// The codec wipes every buffer that held the password, the key or the
// round keys before it returns: none of them is left in its dead frames.
TEST(Wipes, NothingSecretIsLeftInTheCodecsFrames) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps the stack of its own";
#endif
  u8 key[16];
  make_sealing_key(key);
  // A first round binds the library calls: the dynamic linker's lazy
  // binding saves the vector registers, a password's bytes or the key
  // among them, on the stack (clang keeps the key in one across a call).
  // What it saved is cleared before the rounds that count.
  char sealed[KEYFILEPWD_OUT_SIZE];
  char opened[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd("warm-up", sealed);
  (void)deckeyfilepwd(sealed, opened);
  clear_dead_frames();
  ASSERT_EQ(secrets_left(key), std::vector<std::string>{}) << "copies from before the test";

  enckeyfilepwd(kWipePassword, sealed);
  const std::vector<std::string> after_sealing = secrets_left(key);
  const int result = deckeyfilepwd(sealed, opened);
  const std::vector<std::string> after_opening = secrets_left(key);
  EXPECT_EQ(after_sealing, std::vector<std::string>{});
  EXPECT_EQ(after_opening, std::vector<std::string>{});
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(opened, kWipePassword);
}

}  // namespace
