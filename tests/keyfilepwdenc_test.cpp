// The sealing codec through its public entry points, checked against
// OpenSSL's AES-128-ECB with PKCS#7 padding and base64 under the same key.

#include "keyfilepwdenc.h"

#include <gtest/gtest.h>
#if SEALSTAMP_TEST_AGAINST_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstring>
#include <random>
#include <string>

#include "bytes.h"
#include "sealtext_key.h"

namespace {

using testsupport::Bytes;
using testsupport::from_hex;

#if SEALSTAMP_TEST_AGAINST_OPENSSL
Bytes sealing_key() {
  const std::uint8_t mask[16] = {SEALTEXT_XOR_KEY_BYTES};
  Bytes key(16);
  for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(~mask[i]);
  return key;
}

// base64(AES-128-ECB(sealing key, bytes)), with or without PKCS#7 padding.
std::string openssl_seal(const Bytes& bytes, bool pad) {
  const Bytes key = sealing_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes sealed(bytes.size() + 16);
  int len = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, bytes.data(), static_cast<int>(bytes.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  std::string text(4 * (sealed.size() / 3 + 1) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sealed.data(),
                                len + tail);
  text.resize(static_cast<std::size_t>(n));
  return text;
}
#endif

std::string seal(const std::string& plain) {
  char out[KEYFILEPWD_OUT_SIZE + 64];
  std::memset(out, '#', sizeof out);
  enckeyfilepwd(plain.c_str(), out);
  const std::size_t length = strnlen(out, sizeof out);
  EXPECT_LT(length, std::size_t{KEYFILEPWD_OUT_SIZE});
  EXPECT_EQ(out[length + 1], '#') << "sealing wrote past the terminator";
  return {out, length};
}

struct Opened {
  int result;
  std::string text;
};

constexpr char kUntouched = '#';

Opened open_text(const std::string& cipher) {
  char out[KEYFILEPWD_OUT_SIZE + 64];
  std::memset(out, kUntouched, sizeof out);
  const int result = deckeyfilepwd(cipher.c_str(), out);
  if (result != 0) {
    // A caller that ignores the result reads the empty text.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out[0], '\0') << "a failed opening left out unterminated";
    EXPECT_EQ(out[1], kUntouched) << "a failed opening wrote past the terminator";
    return {result, {}};
  }
  const std::size_t length = strnlen(out, sizeof out);
  EXPECT_LT(length, std::size_t{KEYFILEPWD_OUT_SIZE});
  EXPECT_EQ(out[length + 1], kUntouched) << "opening wrote past the terminator";
  return {result, {out, length}};
}

std::string random_text(std::mt19937& rng, std::size_t length) {
  std::uniform_int_distribution<int> byte(1, 255);
  std::string s(length, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
TEST(Sealing, MatchesOpenSslPkcs7AndBase64ForEveryLength) {
  std::mt19937 rng(128);
  for (std::size_t length = 0; length <= 128; ++length) {
    const std::string plain = random_text(rng, length);
    ASSERT_EQ(seal(plain), openssl_seal(Bytes(plain.begin(), plain.end()), true))
        << "length " << length;
  }
}
#endif

TEST(Sealing, CipherTextLengthFollowsThePaddedLength) {
  // plain text length, cipher text characters, trailing "="
  const std::tuple<std::size_t, std::size_t, std::size_t> table[] = {
      {0, 24, 2},   {15, 24, 2},  {16, 44, 1},  {31, 44, 1},  {32, 64, 0},
      {47, 64, 0},  {48, 88, 2},  {63, 88, 2},  {64, 108, 1}, {79, 108, 1},
      {80, 128, 0}, {95, 128, 0}, {96, 152, 2}, {111, 152, 2}, {112, 172, 1},
      {127, 172, 1}, {128, 192, 0},
  };
  for (const auto& [plain, chars, fill] : table) {
    const std::string cipher = seal(std::string(plain, 'k'));
    EXPECT_EQ(cipher.size(), chars) << "plain length " << plain;
    EXPECT_EQ(cipher.size() - cipher.find_last_not_of('=') - 1, fill) << "plain length " << plain;
  }
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
TEST(Sealing, IsDeterministicAndBlockwise) {
  const std::string half = "0123456789abcdef";
  const std::string cipher = seal(half + half);
  EXPECT_EQ(cipher, seal(half + half));
  // 32 bytes of text then a block of pad: the first two cipher blocks are
  // equal, and the text fills whole base64 groups (48 bytes -> 64 chars).
  unsigned char raw[48];
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(cipher.data()), 64), 48);
  EXPECT_EQ(std::memcmp(raw, raw + 16, 16), 0);
  EXPECT_NE(std::memcmp(raw, raw + 32, 16), 0);
}
#endif

TEST(Opening, RoundTripsEveryAcceptedLength) {
  std::mt19937 rng(193);
  for (std::size_t length = 0; length <= 128; ++length) {
    const std::string plain = random_text(rng, length);
    const Opened opened = open_text(seal(plain));
    ASSERT_EQ(opened.result, 0) << "length " << length;
    ASSERT_EQ(opened.text, plain) << "length " << length;
  }
}

// Bytes 1 to 16 at the end of a text look like padding; only the real
// padding may be removed.
TEST(Opening, KeepsTrailingBytesThatLookLikePadding) {
  const std::string cases[] = {"abc\n", "abc\t", "0123456789abcde\t", "\x01", "\x10",
                               std::string(15, '\x01'), std::string(16, '\x10'),
                               std::string(17, '\x10'), std::string(128, '\x0f')};
  for (const std::string& plain : cases) {
    const Opened opened = open_text(seal(plain));
    EXPECT_EQ(opened.result, 0);
    EXPECT_EQ(opened.text, plain) << "length " << plain.size();
  }
  for (int tail = 1; tail <= 16; ++tail) {
    for (std::size_t length = 1; length <= 128; length += 9) {
      const std::string plain = std::string(length - 1, 'p') + static_cast<char>(tail);
      ASSERT_EQ(open_text(seal(plain)).text, plain) << "tail " << tail << " length " << length;
    }
  }
}

TEST(Opening, KeepsHighBytesBeforeThePad) {
  const std::string plain = "pass\x80\xff";
  EXPECT_EQ(open_text(seal(plain)).text, plain);
}

// As read from a configuration file, the cipher text may end in "\n" or
// "\r\n"; every length, and so every base64 ending, opens with either.
TEST(Opening, AcceptsOneLineEndAfterTheCipherText) {
  for (std::size_t length = 0; length <= 128; ++length) {
    const std::string plain(length, 'n');
    for (const char* line_end : {"\n", "\r\n"}) {
      const Opened opened = open_text(seal(plain) + line_end);
      ASSERT_EQ(opened.result, 0) << "length " << length;
      ASSERT_EQ(opened.text, plain) << "length " << length;
    }
  }
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
TEST(Opening, FailsWithoutWellFormedPadding) {
  const char* padded_blocks[] = {
      "41414141414141414141414141414100",  // last byte 0
      "41414141414141414141414141414111",  // last byte 17
      "414141414141414141414141414141" "1111111111111111111111111111111111",  // 17 times 17
      "414141414141414141414141ff030203",  // 03 03 03 broken by 02
      "41414141414141414141414141414110",  // claims a full block of 16
      "41414141414141414141414141414141" "41414141414141414141414141ff0404",
      "41410041414141414141414141414101",  // well padded, but holds a zero byte
      "41414141414141414141414141414141" "00101010101010101010101010101010",
  };
  for (const char* hex : padded_blocks) {
    const Opened opened = open_text(openssl_seal(from_hex(hex), false));
    EXPECT_EQ(opened.result, 1) << hex;
  }
}
#endif

TEST(Opening, TextThatDecodesToNoBytesOpensEmpty) {
  for (const char* cipher : {"", "A", "AB", "ABC", "==", "A===", "===="}) {
    const Opened opened = open_text(cipher);
    EXPECT_EQ(opened.result, 0) << cipher;
    EXPECT_EQ(opened.text, "") << cipher;
  }
}

// A character outside the alphabet counts as the digit of value 0, like
// "A": the text opens exactly as the same text with "A" in its place, and
// nothing reads outside it.
TEST(Opening, ForeignCharactersCountAsTheDigitZero) {
  const std::string sealed = seal("secret");
  std::string starred = sealed;
  starred[3] = '*';
  std::string zeroed = sealed;
  zeroed[3] = 'A';
  const std::pair<std::string, std::string> cases[] = {
      {std::string(40, '*'), std::string(40, 'A')},
      {"\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f", std::string(16, 'A')},
      {starred, zeroed},
  };
  for (const auto& [foreign, with_a] : cases) {
    const Opened got = open_text(foreign);
    const Opened expected = open_text(with_a);
    EXPECT_EQ(got.result, expected.result) << foreign;
    EXPECT_EQ(got.text, expected.text) << foreign;
  }
  // All zero bytes are no sealed text; a damaged sealed text is none either.
  EXPECT_EQ(open_text(std::string(16, 'A')).result, 1);
  EXPECT_EQ(open_text(starred).result, 1);
}

TEST(RefusedCalls, LeaveOutUntouched) {
  char out[KEYFILEPWD_OUT_SIZE];
  std::memset(out, kUntouched, sizeof out);
  enckeyfilepwd(nullptr, out);
  enckeyfilepwd(std::string(129, 'x').c_str(), out);
  EXPECT_EQ(out[0], kUntouched);
  enckeyfilepwd("x", nullptr);

  EXPECT_EQ(deckeyfilepwd(nullptr, out), -1);
  EXPECT_EQ(deckeyfilepwd(std::string(256, 'A').c_str(), out), -1);
  EXPECT_EQ(out[0], kUntouched);
  EXPECT_EQ(deckeyfilepwd("AAAA", nullptr), -1);
}

TEST(RefusedCalls, CipherTextOf255CharactersIsStillOpened) {
  const std::string longest = seal(std::string(128, 'l')) + std::string(63, '=');
  ASSERT_EQ(longest.size(), 255U);
  EXPECT_NE(open_text(longest).result, -1);
}

// A line end alone is removed like any other, and what is left decodes to
// no bytes: the empty text.
TEST(LineEnds, ALineEndAloneOpensAsTheEmptyText) {
  for (const char* cipher : {"\n", "\r\n"}) {
    char out[KEYFILEPWD_OUT_SIZE];
    std::memset(out, kUntouched, sizeof out);
    EXPECT_EQ(deckeyfilepwd(cipher, out), 0);
    EXPECT_STREQ(out, "");
  }
}

}  // namespace
