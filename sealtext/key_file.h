// Sealing keys and the files that hold them: the text form of a key, the
// checks that a key file must pass before its key is used, and a key's
// short public name (its id).
//
// Used by the codec, which looks keys up for the keyed form, and by
// sealtext. Every function here has internal linkage, so that the installed
// library adds no symbol but its documented functions.
#pragma once

#include "wipe.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sealstamp {

constexpr std::size_t kKeySize = 32;
// "sealstamp-key-1", a space, 64 hexadecimal digits and a line feed.
constexpr char kKeyFileTag[] = "sealstamp-key-1 ";
constexpr std::size_t kKeyFileTagLength = sizeof kKeyFileTag - 1;
constexpr std::size_t kKeyFileSize = kKeyFileTagLength + 2 * kKeySize + 1;
// A key id: 6 bytes of a one-way hash of the key, as 12 hexadecimal digits.
constexpr std::size_t kKeyIdLength = 12;
constexpr std::size_t kKeyIdSize = kKeyIdLength + 1;

// What reading a key file found.
enum class KeyFile {
  kRead,              // the key is in key
  kCannotOpen,        // error says why; ENOENT when nothing is there
  kNotRegular,        // a directory, a FIFO, a device...
  kWritableByOthers,  // group or others may write it
  kReadableByOthers,  // others may read it
  kOwner,             // owned by a user other than the caller and root; owner says who
  kCannotRead,        // error says why
  kMalformed,         // not in the key form
};

struct KeyFileRead {
  KeyFile status = KeyFile::kCannotOpen;
  int error = 0;
  unsigned long owner = 0;
};

// The file's status by the system call itself: the codec links against C
// libraries as old as glibc 2.17, which exports no fstat function.
static inline int key_file_status(int fd, struct stat& st) {
  return static_cast<int>(syscall(SYS_fstat, fd, &st));
}

// The value of a hexadecimal digit, or -1.
static inline int key_hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Parses the key form: the tag, 64 hexadecimal digits and an optional line
// feed, nothing else. False leaves key unwritten.
static inline bool parse_key_text(const char* text, std::size_t size, unsigned char key[kKeySize]) {
  if ((size != kKeyFileSize && size != kKeyFileSize - 1) ||
      std::memcmp(text, kKeyFileTag, kKeyFileTagLength) != 0 ||
      (size == kKeyFileSize && text[size - 1] != '\n')) {
    return false;
  }
  unsigned char parsed[kKeySize];
  bool ok = true;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int high = key_hex_value(text[kKeyFileTagLength + 2 * i]);
    const int low = key_hex_value(text[kKeyFileTagLength + 2 * i + 1]);
    ok = ok && high >= 0 && low >= 0;
    parsed[i] = static_cast<unsigned char>((high & 15) << 4 | (low & 15));
  }
  if (ok) {
    std::memcpy(key, parsed, kKeySize);
  }
  wipe(parsed, sizeof parsed);
  return ok;
}

// Writes the key form of key into text, which needs kKeyFileSize bytes.
static inline void format_key_text(const unsigned char key[kKeySize], char text[kKeyFileSize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::memcpy(text, kKeyFileTag, kKeyFileTagLength);
  for (std::size_t i = 0; i < kKeySize; ++i) {
    text[kKeyFileTagLength + 2 * i] = kDigits[key[i] >> 4U];
    text[kKeyFileTagLength + 2 * i + 1] = kDigits[key[i] & 15U];
  }
  text[kKeyFileSize - 1] = '\n';
}

// The key's id: the first 6 bytes of BLAKE2b of a fixed text, keyed with the
// key, as 12 lowercase hexadecimal digits and a NUL. It names the key in
// cipher texts and messages and tells nothing about the key itself.
static inline void key_id(const unsigned char key[kKeySize], char id[kKeyIdSize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr unsigned char kLabel[] = "sealstamp key id";
  unsigned char hash[16];
  (void)crypto_generichash(hash, sizeof hash, kLabel, sizeof kLabel - 1, key, kKeySize);
  wipe_stack_below();
  for (std::size_t i = 0; i < kKeyIdLength / 2; ++i) {
    id[2 * i] = kDigits[hash[i] >> 4U];
    id[2 * i + 1] = kDigits[hash[i] & 15U];
  }
  id[kKeyIdLength] = '\0';
}

// Checks who may change or read the file, as OpenSSH checks its keys: only
// its owner may write it, others may not read it (its group may, for a
// service that runs under it), and its owner is the caller or root.
static inline KeyFile key_file_permissions(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return KeyFile::kNotRegular;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return KeyFile::kWritableByOthers;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    return KeyFile::kReadableByOthers;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return KeyFile::kOwner;
  }
  return KeyFile::kRead;
}

// Reads the key file at path into key. Links are followed, and the file
// they reach is checked. The path is first opened without opening the
// file (O_PATH), so that a FIFO or a device is examined and refused, never
// waited on; a regular file is then opened for reading, which waits for a
// lease as cat would, and must be the file examined. The file's bytes are
// wiped before the call returns.
static inline KeyFileRead read_key_file(const char* path, unsigned char key[kKeySize]) {
  KeyFileRead result;
  struct stat seen {};
  const int at = open(path, O_PATH | O_CLOEXEC);
  if (at < 0) {
    result.error = errno;
    return result;
  }
  const bool examined = key_file_status(at, seen) == 0;
  result.error = errno;
  (void)close(at);
  if (!examined) {
    return result;  // GCOVR_EXCL_LINE: the status of an open descriptor
  }
  result.status = key_file_permissions(seen);
  result.owner = seen.st_uid;
  if (result.status != KeyFile::kRead) {
    return result;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  if (fd < 0 || key_file_status(fd, st) != 0) {
    // GCOVR_EXCL_START: reached by a user whom the file's mode stops, as
    // whom the test runs sealtext; its counts cannot always be written
    result.status = KeyFile::kCannotOpen;
    result.error = errno;
    if (fd >= 0) {
      (void)close(fd);
    }
    return result;
    // GCOVR_EXCL_STOP
  }
  // GCOVR_EXCL_START: a file put in the examined one's place between two calls
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    (void)close(fd);
    result.status = KeyFile::kCannotOpen;
    result.error = EAGAIN;
    return result;
  }
  // GCOVR_EXCL_STOP
  // One byte more than the form's size tells a longer file apart.
  char text[kKeyFileSize + 1];
  std::size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) {
      continue;  // GCOVR_EXCL_LINE: a signal while reading a small file
    }
    if (n <= 0) {
      result.error = n < 0 ? errno : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  (void)close(fd);
  if (result.error != 0) {
    result.status = KeyFile::kCannotRead;
  } else if (!parse_key_text(text, got, key)) {
    result.status = KeyFile::kMalformed;
  }
  wipe(text, sizeof text);
  return result;
}

}  // namespace sealstamp
