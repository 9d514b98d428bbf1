// The version properties file: installation check, header checksum, and the
// body codec over the table-driven AES core.

#include "verencrypt.h"

#include "rijndael.h"
#include "stampview_key.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kBlockSize = 16;

constexpr unsigned char file_signature[8] = {0xdb, 0xdb, 0x92, 0x92, 0x92, 0x92, 0xdb, 0xdb};

// Every writer and reader of version properties files uses this pair. The
// modulus keeps every remainder's magnitude within a byte.
constexpr std::int32_t checksum_modulus = 251;
constexpr unsigned char checksum_mask = 0x5a;
static_assert(checksum_modulus > 0 && checksum_modulus <= 256);

// The body key, set at build time; a NUL-terminated string of 16 bytes.
constexpr unsigned char key[17] = {STAMPVIEW_BODY_KEY_BYTES 0x00};
static_assert(sizeof key == 17, "STAMPVIEW_BODY_KEY must give 16 bytes");

static_assert(kHeaderSize + STAMP_BODY_SIZE == STAMP_FILE_SIZE);
static_assert(STAMP_BODY_SIZE % kBlockSize == 0);

// Reads and checks an open version properties file from its start. The body
// is read one character at a time until the stream's end-of-file indicator
// is set; in a well-formed file that happens on read 1025, whose end-of-file
// value lands in the buffer's spare last position. Returns 0 and the body,
// or 1 leaving body untouched.
int read_properties(std::FILE* file, unsigned char body[STAMP_BODY_SIZE]) {
  unsigned char signature[sizeof file_signature];
  unsigned char stored_sum[3];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      std::fread(stored_sum, 1, sizeof stored_sum, file) != sizeof stored_sum) {
    return 1;
  }
  if (std::memcmp(signature, file_signature, sizeof signature) != 0) {
    return 1;
  }
  unsigned char buffer[STAMP_BODY_SIZE + 1] = {};
  std::size_t reads = 0;
  // The stream is this thread's alone, so the unlocked forms serve: they
  // cost a few instructions a character instead of a call each.
  for (;;) {
    buffer[reads++] = static_cast<unsigned char>(getc_unlocked(file));
    if (feof_unlocked(file) != 0) {
      break;
    }
    if (ferror_unlocked(file) != 0 || reads == sizeof buffer) {
      return 1;  // unreadable, or a body longer than 1024 bytes
    }
  }
  if (reads != sizeof buffer) {
    return 1;  // a body shorter than 1024 bytes
  }
  unsigned char computed_sum[3];
  (void)getchecksum(buffer, computed_sum);
  if (std::memcmp(computed_sum, stored_sum, sizeof stored_sum) != 0) {
    return 1;
  }
  std::memcpy(body, buffer, STAMP_BODY_SIZE);
  return 0;
}

}  // namespace

extern "C" int joinstamppath(char path[STAMP_PATH_SIZE], const char* dir, const char* suffix) {
  const std::size_t dir_length = strnlen(dir, STAMP_PATH_SIZE);
  const std::size_t suffix_length = std::strlen(suffix);
  if (dir_length + suffix_length >= STAMP_PATH_SIZE) {
    return 1;
  }
  std::memcpy(path, dir, dir_length);
  std::memcpy(path + dir_length, suffix, suffix_length + 1);
  return 0;
}

extern "C" int readstampfile(const char* path, unsigned char body[STAMP_BODY_SIZE]) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return 1;
  }
  const int result = read_properties(file, body);
  (void)std::fclose(file);  // read only: nothing is lost if closing fails
  return result;
}

extern "C" int checkstampview(void) {
  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    return 1;
  }
  char properties_path[STAMP_PATH_SIZE];
  char marker_path[STAMP_PATH_SIZE];
  if (joinstamppath(properties_path, dir, STAMP_PROPERTIES_SUFFIX) != 0 ||
      joinstamppath(marker_path, dir, STAMP_MARKER_SUFFIX) != 0) {
    return 1;
  }
  std::FILE* marker = std::fopen(marker_path, "rb");
  if (marker == nullptr) {
    return 1;
  }
  (void)std::fclose(marker);
  unsigned char body[STAMP_BODY_SIZE];
  return readstampfile(properties_path, body) == 0 ? 0 : 1;
}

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
    const std::int32_t remainder = lanes[k] % checksum_modulus;
    sum[k] = static_cast<unsigned char>(static_cast<unsigned char>(remainder) ^ checksum_mask);
  }
  return 0;
}

extern "C" void encode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupEnc(rk, key, 128);
  for (std::size_t at = 0; at < STAMP_BODY_SIZE; at += kBlockSize) {
    rijndaelEncrypt(rk, rounds, in + at, out + at);
  }
}

extern "C" void decode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupDec(rk, key, 128);
  for (std::size_t at = 0; at < STAMP_BODY_SIZE; at += kBlockSize) {
    rijndaelDecrypt(rk, rounds, in + at, out + at);
  }
}

extern "C" void makestampfile(const unsigned char text[STAMP_BODY_SIZE],
                              unsigned char file[STAMP_FILE_SIZE]) {
  std::memcpy(file, file_signature, sizeof file_signature);
  encode(text, file + kHeaderSize);
  (void)getchecksum(file + kHeaderSize, file + sizeof file_signature);
}
