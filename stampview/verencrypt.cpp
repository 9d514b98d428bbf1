// The version properties file: installation check, header checksum, and the
// body codec over the table-driven AES core.

#include "verencrypt.h"

#include "rijndael.h"
#include "stampview_key.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" const unsigned char stamp_signature[8] = {0xdb, 0xdb, 0x92, 0x92, 0x92, 0x92, 0xdb, 0xdb};

namespace {

constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kBlockSize = 16;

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

// Reads all of fd, at most size bytes; a file that still has more to give
// reports size + 1. Returns the count, or -1 with errno when a read fails.
long long read_up_to(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  for (;;) {
    unsigned char extra = 0;
    // The last read asks for one byte past the buffer's end, into extra, so
    // that a longer file is told apart from one that fills it exactly.
    unsigned char* into = got < size ? data + got : &extra;
    const std::size_t want = got < size ? size - got : 1;
    const ssize_t n = read(fd, into, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      return static_cast<long long>(got);
    }
    got += static_cast<std::size_t>(n);
    if (got > size) {
      return static_cast<long long>(got);
    }
  }
}

int fail(stampfindings& found, int check, int error = 0) {
  found.failed = check;
  found.error = error;
  return 1;
}

// Checks an open version properties file: its type first, from fstat
// alone, so that nothing but a regular file is read; then its size and
// bytes, from what is read. Returns 0 and the body, or 1 leaving body
// untouched.
int check_properties(int fd, unsigned char body[STAMP_BODY_SIZE], stampfindings& found) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return fail(found, STAMP_CHECK_TYPE, errno);
  }
  found.file_type = st.st_mode & S_IFMT;
  if (!S_ISREG(st.st_mode)) {
    return fail(found, STAMP_CHECK_TYPE);
  }
  // The size is decided by what is read, not by what fstat said: the file
  // may change in between. A longer file shows in one byte more.
  found.size = st.st_size;
  unsigned char file[STAMP_FILE_SIZE];
  const long long got = read_up_to(fd, file, sizeof file);
  if (got < 0) {
    return fail(found, STAMP_CHECK_READ, errno);
  }
  if (got != STAMP_FILE_SIZE) {
    if (got < STAMP_FILE_SIZE) {
      found.size = got;
    }
    return fail(found, STAMP_CHECK_SIZE);
  }
  std::memcpy(found.signature, file, sizeof found.signature);
  if (std::memcmp(file, stamp_signature, sizeof stamp_signature) != 0) {
    return fail(found, STAMP_CHECK_SIGNATURE);
  }
  const unsigned char* stored_sum = file + sizeof stamp_signature;
  const unsigned char* stored_body = file + kHeaderSize;
  std::memcpy(found.stored_sum, stored_sum, sizeof found.stored_sum);
  (void)getchecksum(stored_body, found.body_sum);
  if (std::memcmp(found.body_sum, stored_sum, sizeof found.body_sum) != 0) {
    return fail(found, STAMP_CHECK_CHECKSUM);
  }
  std::memcpy(body, stored_body, STAMP_BODY_SIZE);
  return 0;
}

// Opens path for reading without waiting on what it turns out to be: a FIFO
// without a writer, or a device, would otherwise block the open.
int open_nonblocking(const char* path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

extern "C" int inspectstampfile(const char* path, unsigned char body[STAMP_BODY_SIZE],
                                stampfindings* findings) {
  stampfindings found{};
  const int fd = open_nonblocking(path);
  int result = 1;
  if (fd < 0) {
    (void)fail(found, STAMP_CHECK_OPEN, errno);
  } else {
    result = check_properties(fd, body, found);
    (void)close(fd);  // read only: nothing is lost if closing fails
  }
  if (findings != nullptr) {
    *findings = found;
  }
  return result;
}

extern "C" int readstampfile(const char* path, unsigned char body[STAMP_BODY_SIZE]) {
  return inspectstampfile(path, body, nullptr);
}

extern "C" int inspectstampinstall(const char* dir, unsigned char body[STAMP_BODY_SIZE],
                                   stampfindings* findings) {
  stampfindings found{};
  char properties_path[STAMP_PATH_SIZE];
  char marker_path[STAMP_PATH_SIZE];
  if (joinstamppath(properties_path, dir, STAMP_PROPERTIES_SUFFIX) != 0 ||
      joinstamppath(marker_path, dir, STAMP_MARKER_SUFFIX) != 0) {
    (void)fail(found, STAMP_CHECK_PATH, ENAMETOOLONG);
  } else if (const int marker = open_nonblocking(marker_path); marker < 0) {
    (void)fail(found, STAMP_CHECK_MARKER, errno);
  } else {
    (void)close(marker);
    (void)inspectstampfile(properties_path, body, &found);
  }
  if (findings != nullptr) {
    *findings = found;
  }
  return found.failed == STAMP_CHECK_PASSED ? 0 : 1;
}

extern "C" int checkstampview(void) {
  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    return 1;
  }
  unsigned char body[STAMP_BODY_SIZE];
  return inspectstampinstall(dir, body, nullptr);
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
  explicit_bzero(rk, sizeof rk);
}

extern "C" void decode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupDec(rk, key, 128);
  for (std::size_t at = 0; at < STAMP_BODY_SIZE; at += kBlockSize) {
    rijndaelDecrypt(rk, rounds, in + at, out + at);
  }
  explicit_bzero(rk, sizeof rk);
}

extern "C" void makestampfile(const unsigned char text[STAMP_BODY_SIZE],
                              unsigned char file[STAMP_FILE_SIZE]) {
  std::memcpy(file, stamp_signature, sizeof stamp_signature);
  encode(text, file + kHeaderSize);
  (void)getchecksum(file + kHeaderSize, file + sizeof stamp_signature);
}
