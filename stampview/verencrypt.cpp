// The version properties file: the installation check, the header checksum,
// and the body codec over the table-driven AES core.

#include "verencrypt.h"

#include "rijndael.h"
#include "stampview_key.h"
#include "wipe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" const unsigned char stamp_signature[8] = {0xdb, 0xdb, 0x92, 0x92, 0x92, 0x92, 0xdb, 0xdb};

namespace {

constexpr std::size_t kBlockSize = 16;

// Every writer and reader of version properties files uses this pair. The
// modulus keeps every remainder's magnitude within a byte.
constexpr std::int32_t kChecksumModulus = 251;
constexpr unsigned char kChecksumMask = 0x5a;
static_assert(kChecksumModulus > 0 && kChecksumModulus <= 256);

// The body key, set at build time; a NUL-terminated string of 16 bytes.
constexpr unsigned char key[17] = {STAMPVIEW_BODY_KEY_BYTES 0x00};
static_assert(sizeof key == 17, "STAMPVIEW_BODY_KEY must give 16 bytes");

static_assert(sizeof stamp_signature + 3 + STAMP_BODY_SIZE == STAMP_FILE_SIZE);
static_assert(STAMP_BODY_SIZE % kBlockSize == 0);

}  // namespace

extern "C" int getchecksum(const unsigned char body[STAMP_BODY_SIZE], unsigned char sum[3]) {
  sum[0] = sum[1] = sum[2] = '0';
  if (body[0] == 0) {
    return 0;
  }
  // Byte i goes to lane i mod 3: whole triples first, then the last byte.
  std::int32_t lanes[3] = {};
  std::size_t i = 0;
  for (; i + 3 <= STAMP_BODY_SIZE; i += 3) {
    lanes[0] += static_cast<std::int8_t>(body[i]);
    lanes[1] += static_cast<std::int8_t>(body[i + 1]);
    lanes[2] += static_cast<std::int8_t>(body[i + 2]);
  }
  for (; i < STAMP_BODY_SIZE; ++i) {
    lanes[i % 3] += static_cast<std::int8_t>(body[i]);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int32_t remainder = lanes[k] % kChecksumModulus;
    sum[k] = static_cast<unsigned char>(static_cast<unsigned char>(remainder) ^ kChecksumMask);
  }
  return 0;
}

// ECB gives equal blocks equal cipher blocks: the zero blocks after a short
// text are encrypted once, and the rest copied.
extern "C" void encode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]) {
  static constexpr unsigned char kZero[kBlockSize] = {};
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupEnc(rk, key, 128);
  const unsigned char* zero_cipher = nullptr;
  for (std::size_t at = 0; at < STAMP_BODY_SIZE; at += kBlockSize) {
    const bool zero = std::memcmp(in + at, kZero, kBlockSize) == 0;
    if (zero && zero_cipher != nullptr) {
      std::memmove(out + at, zero_cipher, kBlockSize);
      continue;
    }
    rijndaelEncrypt(rk, rounds, in + at, out + at);
    if (zero) {
      zero_cipher = out + at;
    }
  }
  sealstamp::wipe(rk, sizeof rk);
}

extern "C" void decode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupDec(rk, key, 128);
  for (std::size_t at = 0; at < STAMP_BODY_SIZE; at += kBlockSize) {
    rijndaelDecrypt(rk, rounds, in + at, out + at);
  }
  sealstamp::wipe(rk, sizeof rk);
}

extern "C" size_t decode_stamp_text(const unsigned char in[STAMP_BODY_SIZE], char text[STAMP_BODY_SIZE + 1]) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupDec(rk, key, 128);
  auto* plain = reinterpret_cast<unsigned char*>(text);
  std::size_t at = 0;
  for (; at < STAMP_BODY_SIZE; at += kBlockSize) {
    rijndaelDecrypt(rk, rounds, in + at, plain + at);
    if (std::memchr(plain + at, 0, kBlockSize) != nullptr) {
      break;
    }
  }
  sealstamp::wipe(rk, sizeof rk);
  text[STAMP_BODY_SIZE] = '\0';
  return at < STAMP_BODY_SIZE ? at + std::strlen(text + at) : STAMP_BODY_SIZE;
}
