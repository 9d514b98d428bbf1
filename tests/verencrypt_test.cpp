// The version properties file: checksum, body codec, reading and checking.

#include "stamp_file.h"
#include "verencrypt.h"

#include <gtest/gtest.h>
#if SEALSTAMP_TEST_AGAINST_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "damage.h"
#include "installation.h"
#include "stampview_key.h"

namespace {

using testsupport::Bytes;
using testsupport::Installation;
using testsupport::read_file;
using testsupport::stamp_file;
using testsupport::text_block;
using testsupport::to_hex;
using testsupport::write_file;

// Gives the three sum bytes as six hex digits, one pair per lane, so cases can be compared with
// string literals. getchecksum takes no length, so the body must hold the full STAMP_BODY_SIZE
// bytes.
std::string checksum_of(const Bytes& body) {
  unsigned char sum[3] = {};
  EXPECT_EQ(getchecksum(body.data(), sum), 0);
  return to_hex(sum, 3);
}

// Builds a full-size body from pairs of offset and value; offsets not listed stay zero and add
// nothing to a lane's sum. Offsets are not range-checked, so they must stay below STAMP_BODY_SIZE.
Bytes body_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  Bytes body(STAMP_BODY_SIZE, 0);
  for (const auto& [at, value] : bytes) body[at] = value;
  return body;
}

// Each lane: the truncating remainder modulo 251 as a byte, xor 0x5a.
TEST(Checksum, FollowsTheDocumentedRule) {
  // Byte i counts towards lane i modulo 3, so 1023 falls in lane 0. Each case sets byte 0 to a
  // nonzero value, because a zero there gives "303030" whatever the other bytes are. In the first
  // case lane 0 is 1 + 127 = 128, or 0x80, and 0x80 xor 0x5a is 0xda.
  const std::pair<Bytes, const char*> cases[] = {
      // lanes 128, -1 and -128 as signed bytes (128, 255, 128 if unsigned)
      {body_with({{0, 0x01}, {1, 0xff}, {2, 0x80}, {3, 0x7f}}), "daa5da"},
      // lane 0: -128 - 128 - 44 = -300, remainder -49 (0xcf), not 202
      {body_with({{0, 0x80}, {3, 0x80}, {6, 0xd4}}), "955a5a"},
      // lane 0 holds byte 1023: 1 + 1 = 2; lane 1 sums to 251, remainder 0
      {body_with({{0, 0x01}, {1023, 0x01}, {1, 0x7d}, {4, 0x7e}}), "585a5a"},
      // the last byte is signed too: lane 0 is 1 - 1 = 0, not 1 + 255
      {body_with({{0, 0x01}, {1023, 0xff}}), "5a5a5a"},
      // lane 2 is -1 (0xff), not 255 (remainder 4)
      {body_with({{0, 0x01}, {2, 0xff}}), "5b5aa5"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(checksum_of(body), expected);
  }
}

// A body whose first byte is zero gets three '0' characters (0x30) in place of the lane sums, even
// when later bytes are nonzero.
TEST(Checksum, ZeroFirstByteGivesDigitZeros) {
  EXPECT_EQ(checksum_of(Bytes(STAMP_BODY_SIZE, 0)), "303030");
  EXPECT_EQ(checksum_of(body_with({{1, 0x55}, {2, 0xaa}, {1023, 0xff}})), "303030");
}

#if SEALSTAMP_TEST_AGAINST_OPENSSL
Bytes openssl_ecb(const Bytes& in, bool encrypt) {
  const unsigned char key[16] = {STAMPVIEW_BODY_KEY_BYTES};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may need room for one block beyond its input, so the buffer is 16 bytes
  // larger and is cut back to the input's size at the end.
  Bytes out(in.size() + 16);
  int len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  // Without padding the output is as long as the input, and the update call alone delivers every
  // block. The input must therefore be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(in.size());
  return out;
}

TEST(BodyCodec, IsAes128EcbUnderTheBodyKey) {
  // The fixed seed repeats the same texts on every run, so a failing round can be reproduced.
  std::mt19937 rng(1024);
  // The distribution is over int because the standard does not allow it for 8-bit types; each
  // value is narrowed when stored.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20; ++round) {
    Bytes text(STAMP_BODY_SIZE);
    for (std::uint8_t& b : text) b = static_cast<std::uint8_t>(byte(rng));
    Bytes body(STAMP_BODY_SIZE);
    encode(text.data(), body.data());
    ASSERT_EQ(to_hex(body), to_hex(openssl_ecb(text, true)));
    Bytes back(STAMP_BODY_SIZE);
    decode(body.data(), back.data());
    ASSERT_EQ(back, text);
  }
}
#endif

#if SEALSTAMP_TEST_AGAINST_OPENSSL
// Zero blocks, encrypted once and copied, before, between and after text.
TEST(BodyCodec, ZeroBlocksAnywhereAreAes128Ecb) {
  // Offsets 0, 16 and 1008 fill exactly one block, the first, the second and the last. Offset 500
  // covers bytes 500 to 515 and so straddles the block edge at 512, leaving two blocks partly
  // zero.
  for (const std::size_t first : {std::size_t{0}, std::size_t{16}, std::size_t{500}, std::size_t{1008}}) {
    Bytes text(STAMP_BODY_SIZE, 0);
    // For these four offsets the formula never yields a zero byte; from offset 0 it runs 1, 8, 15
    // up to 106.
    for (std::size_t i = first; i < first + 16; ++i) text[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes body(STAMP_BODY_SIZE);
    encode(text.data(), body.data());
    EXPECT_EQ(to_hex(body), to_hex(openssl_ecb(text, true))) << first;
  }
}
#endif

// The text as decode gives it up to its first NUL, for every length around
// the blocks' edges, and a block of 1024 bytes with no NUL at all.
TEST(BodyCodec, DecodesTheTextUpToItsNul) {
  for (const std::size_t length : {0U, 1U, 15U, 16U, 17U, 31U, 32U, 33U, 1008U, 1023U, 1024U}) {
    const Bytes text = text_block(std::string(length, 'v'));
    Bytes body(STAMP_BODY_SIZE);
    encode(text.data(), body.data());
    char decoded[STAMP_BODY_SIZE + 1];
    // Filling with 'x' shows that decode_stamp_text writes the terminator itself. At length 1024
    // that NUL lands in the extra last byte of the buffer.
    std::memset(decoded, 'x', sizeof decoded);
    EXPECT_EQ(decode_stamp_text(body.data(), decoded), length);
    EXPECT_EQ(std::string(decoded), std::string(length, 'v'));
  }
}

// ECB encrypts each block on its own, so the two equal 16-byte halves of the text must encrypt
// alike, while the block after them, which holds different text, must not.
TEST(BodyCodec, EqualBlocksGiveEqualBlocks) {
  Bytes text = text_block("0123456789abcdef0123456789abcdef");
  Bytes body(STAMP_BODY_SIZE);
  encode(text.data(), body.data());
  EXPECT_EQ(std::memcmp(body.data(), body.data() + 16, 16), 0);
  EXPECT_NE(std::memcmp(body.data(), body.data() + 32, 16), 0);
}

TEST(StampFile, HasSignatureChecksumAndEncodedBody) {
  const Bytes text = text_block("Release 9");
  const Bytes file = stamp_file(text);
  // The file is 8 signature bytes, 3 checksum bytes at offset 8, then the body from offset 11. The
  // checksum is taken over the encoded body, not over the text.
  Bytes body(file.begin() + 11, file.end());
  EXPECT_EQ(to_hex(Bytes(file.begin(), file.begin() + 8)), "dbdb92929292dbdb");
  EXPECT_EQ(to_hex(Bytes(file.begin() + 8, file.begin() + 11)), checksum_of(body));
  Bytes back(STAMP_BODY_SIZE);
  decode(body.data(), back.data());
  EXPECT_EQ(back, text);
}

// Every way a file can be malformed, applied to a well-formed one.
TEST(StampFile, ReadAcceptsOnlyTheWellFormedFile) {
  using Change = std::function<void(Bytes&)>;
  // Flipping the lowest bit of file byte 500, which is body byte 489, moves lane 0's sum by one.
  // That always changes the remainder, so the stored checksum no longer fits, provided the first
  // body byte is nonzero.
  const std::pair<const char*, Change> cases[] = {
      {"one byte more", [](Bytes& f) { f.push_back(0); }},
      {"one byte less", [](Bytes& f) { f.pop_back(); }},
      {"header only", [](Bytes& f) { f.resize(11); }},
      {"short header", [](Bytes& f) { f.resize(10); }},
      {"empty", [](Bytes& f) { f.clear(); }},
      {"signature byte zeroed", [](Bytes& f) { f[3] = 0; }},
      {"signature byte changed", [](Bytes& f) { f[7] ^= 1; }},
      {"third checksum byte", [](Bytes& f) { f[10] ^= 0x40; }},
      {"body byte", [](Bytes& f) { f[500] ^= 1; }},
  };
  Installation install;
  const Bytes good = read_file(install.properties());
  Bytes body(STAMP_BODY_SIZE, 0x11);
  ASSERT_TRUE(sealstamp::read_stamp_file(install.properties().c_str(), body.data()));
  // read_stamp_file hands back the body still encoded, exactly as it stands in the file; decoding
  // is a separate step.
  EXPECT_EQ(body, Bytes(good.begin() + 11, good.end()));

  for (const auto& [name, change] : cases) {
    // Each change starts from a fresh copy of the good file, so damages do not add up.
    Bytes bad = good;
    change(bad);
    write_file(install.properties(), bad);
    // A failed read must leave the caller's buffer as it was, which the 0x11 filling makes
    // visible.
    Bytes untouched(STAMP_BODY_SIZE, 0x11);
    EXPECT_FALSE(sealstamp::read_stamp_file(install.properties().c_str(), untouched.data())) << name;
    EXPECT_EQ(untouched, Bytes(STAMP_BODY_SIZE, 0x11)) << name;
  }
  EXPECT_FALSE(sealstamp::read_stamp_file((install.dir() + "/missing").c_str(), body.data()));
  EXPECT_FALSE(sealstamp::read_stamp_file(install.dir().c_str(), body.data())) << "a directory";
}

// The end-of-file read stores 0xff after the last byte read. A body of 1023
// bytes whose full form ends in 0xff would so carry the right checksum.
TEST(StampFile, ShortBodyIsRejectedEvenWhenItsChecksumWouldMatch) {
  Installation install;
  Bytes body(STAMP_BODY_SIZE, 0x21);
  body.back() = 0xff;
  // The three zero bytes only hold the checksum's place until getchecksum overwrites them. The
  // resize that follows makes room for the body to be copied in.
  Bytes file = testsupport::from_hex("dbdb92929292dbdb 000000");
  getchecksum(body.data(), file.data() + 8);
  file.resize(STAMP_FILE_SIZE);
  std::copy(body.begin(), body.end(), file.begin() + 11);
  write_file(install.properties(), file);
  Bytes out(STAMP_BODY_SIZE);
  // Accepting the full file first proves its checksum right, so the later rejection can only come
  // from the missing last byte.
  ASSERT_TRUE(sealstamp::read_stamp_file(install.properties().c_str(), out.data()));

  file.pop_back();
  write_file(install.properties(), file);
  EXPECT_FALSE(sealstamp::read_stamp_file(install.properties().c_str(), out.data()));
}

TEST(StampFile, ZeroFirstBodyByteNeedsDigitZeroChecksum) {
  Installation install;
  Bytes file = read_file(install.properties());
  // Offset 11 is the first body byte. Once it is zero the checksum no longer depends on the rest
  // of the body, which can stay as it was.
  file[11] = 0;
  file[8] = file[9] = file[10] = '0';
  write_file(install.properties(), file);
  Bytes body(STAMP_BODY_SIZE);
  EXPECT_TRUE(sealstamp::read_stamp_file(install.properties().c_str(), body.data()));
}

TEST(StampPath, JoinsWithinTheBufferOnly) {
  char path[STAMP_PATH_SIZE];
  // The longest directory that fits leaves room for the suffix and one terminating NUL; a single
  // 'd' more must fail.
  const std::string longest(STAMP_PATH_SIZE - 1 - std::strlen(STAMP_PROPERTIES_SUFFIX), 'd');
  ASSERT_TRUE(sealstamp::join_stamp_path(path, longest.c_str(), STAMP_PROPERTIES_SUFFIX));
  EXPECT_EQ(std::string(path), longest + STAMP_PROPERTIES_SUFFIX);

  // The '#' filling shows that a refused join does not start writing the path.
  std::memset(path, '#', sizeof path);
  EXPECT_FALSE(sealstamp::join_stamp_path(path, (longest + "d").c_str(), STAMP_PROPERTIES_SUFFIX));
  EXPECT_EQ(path[0], '#');
  EXPECT_FALSE(sealstamp::join_stamp_path(path, std::string(50000, 'd').c_str(), ""));
}

class CheckStampview : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is cleared after each test, even
  // a failed one, and cannot leak into the next.
  void TearDown() override { unsetenv(STAMP_DIR_VARIABLE); }
  // The last argument makes setenv replace an earlier value, which lets one test point at several
  // directories. setenv copies the string, so a temporary may be passed.
  static void point_at(const std::string& dir) { setenv(STAMP_DIR_VARIABLE, dir.c_str(), 1); }
};

TEST_F(CheckStampview, NeedsTheVariableTheMarkerAndAGoodFile) {
  Installation install;
  // Clears any value inherited from the environment the tests were started in.
  unsetenv(STAMP_DIR_VARIABLE);
  EXPECT_EQ(checkstampview(), 1);

  point_at(install.dir());
  EXPECT_EQ(checkstampview(), 0);
  point_at(install.dir() + "/");
  EXPECT_EQ(checkstampview(), 0) << "a doubled slash is still the same path";

  write_file(install.marker(), {'a', 'n', 'y'});
  EXPECT_EQ(checkstampview(), 0) << "the marker's content does not matter";

  // The variable and the properties file are still good here, so the result 1 can only come from
  // the missing marker.
  std::filesystem::remove(install.marker());
  EXPECT_EQ(checkstampview(), 1);
}

TEST_F(CheckStampview, RejectsAMalformedFile) {
  Installation install;
  point_at(install.dir());
  Bytes file = read_file(install.properties());
  file.push_back('\n');
  write_file(install.properties(), file);
  EXPECT_EQ(checkstampview(), 1);
}

// Every damage of the shared table fails the whole check.
TEST_F(CheckStampview, RejectsEveryDamage) {
  for (const testsupport::Damage& damage : testsupport::damages()) {
    // A new installation for each damage keeps one from hiding the effect of another.
    Installation install;
    damage.apply(install);
    point_at(install.dir());
    EXPECT_EQ(checkstampview(), 1) << damage.name;
    unsigned char body[STAMP_BODY_SIZE];
    // inspect_stamp_install takes the directory as an argument, so the same damage is checked
    // without going through the environment variable.
    EXPECT_FALSE(sealstamp::inspect_stamp_install(install.dir().c_str(), body)) << damage.name;
  }
}

}  // namespace
