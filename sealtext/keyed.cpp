// The keyed form: a password sealed with XChaCha20-Poly1305 (libsodium)
// under a key that the caller holds, in a text that names the key.
//
//   $k1$<key id>$<base64 of nonce, cipher text and tag>
//
// "$k1$" is the form and its version; no base64 text holds a "$". The key
// id is 12 hexadecimal digits (key_file.h). The 17 characters up to and
// including the third "$" are the associated data, so that a text moved to
// another key's name, or to another version, does not open. The nonce is
// 24 random bytes, fresh for every seal.

#include "key_file.h"
#include "keyfilepwdenc.h"
#include "wipe.h"

#include <sodium.h>
#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

using sealstamp::kKeyIdLength;
using sealstamp::kKeyIdSize;
using sealstamp::wipe;

constexpr char kTag[] = "$k1$";
constexpr std::size_t kTagLength = sizeof kTag - 1;
constexpr std::size_t kHeaderLength = kTagLength + kKeyIdLength + 1;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kMacSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kMaxPlain = KEYFILEPWD_MAX_PLAIN;
constexpr std::size_t kMaxSealed = kNonceSize + kMaxPlain + kMacSize;

static_assert(sealstamp::kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(KEYFILEPWD_KEY_SIZE == sealstamp::kKeySize);
static_assert(kNonceSize == 24 && kMacSize == 16);
// The longest keyed text, for a password of 128 bytes, and its terminator
// fit the output buffer, and with a "\r\n" the opening limit.
static_assert(kHeaderLength + (kMaxSealed + 2) / 3 * 4 + 1 <= KEYFILEPWD_KEYED_OUT_SIZE);
static_assert(kHeaderLength + (kMaxSealed + 2) / 3 * 4 + 2 <= KEYFILEPWD_MAX_CIPHER);

// Writes "$k1$<id>$" into header, which needs kHeaderLength + 1 bytes.
void make_header(const unsigned char key[sealstamp::kKeySize], char header[kHeaderLength + 1]) {
  char id[kKeyIdSize];
  sealstamp::key_id(key, id);
  std::memcpy(header, kTag, kTagLength);
  std::memcpy(header + kTagLength, id, kKeyIdLength);
  header[kHeaderLength - 1] = '$';
  header[kHeaderLength] = '\0';
}

// The text's length without one line end, "\n" or "\r\n".
std::size_t without_line_end(const char* text, std::size_t length) {
  if (length > 0 && text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') {
      --length;
    }
  }
  return length;
}

// True when every character is one of base64's 65. libsodium's decoder,
// where char is signed, reads a byte with its high bit set as the ASCII
// character below it, so that a text with such a byte would open as if it
// were whole; no seal holds one.
bool only_base64(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')) {
      return false;
    }
  }
  return true;
}

// Reads the key file at path into key; false when it cannot be used.
// missing is set when nothing stands at the path, so that the next place
// is tried.
bool key_from(const char* path, unsigned char key[sealstamp::kKeySize], bool& missing) {
  const sealstamp::KeyFileRead read = sealstamp::read_key_file(path, key);
  missing = read.status == sealstamp::KeyFile::kCannotOpen && (read.error == ENOENT || read.error == ENOTDIR);
  return read.status == sealstamp::KeyFile::kRead;
}

// The key from the first of these that exists: the file that
// SEALSTAMP_KEY_FILE names, sealstamp.key in systemd's credentials
// directory, and the build's default. The environment is not read in a
// program that runs with more privileges than its caller's (secure_getenv).
bool look_up_key(unsigned char key[sealstamp::kKeySize]) {
  bool missing = true;
  const char* named = secure_getenv("SEALSTAMP_KEY_FILE");
  if (named != nullptr && *named != '\0') {
    const bool found = key_from(named, key, missing);
    if (!missing) {
      return found;
    }
  }
  const char* credentials = secure_getenv("CREDENTIALS_DIRECTORY");
  constexpr char kCredential[] = "/sealstamp.key";
  char path[4096];
  const std::size_t length = credentials != nullptr ? strnlen(credentials, sizeof path) : 0;
  if (length > 0 && length + sizeof kCredential <= sizeof path) {
    std::memcpy(path, credentials, length);
    std::memcpy(path + length, kCredential, sizeof kCredential);  // with its NUL
    const bool found = key_from(path, key, missing);
    if (!missing) {
      return found;
    }
  }
  return key_from(SEALSTAMP_DEFAULT_KEY_FILE, key, missing);
}

// Opens a keyed text under key; see deckeyfilepwd_key.
int open_under(const char* cipher, std::size_t length, const unsigned char key[sealstamp::kKeySize],
               char out[KEYFILEPWD_OUT_SIZE]) {
  char header[kHeaderLength + 1];
  make_header(key, header);
  if (std::memcmp(cipher, header, kHeaderLength) != 0) {
    return 2;
  }
  unsigned char sealed[kMaxSealed];
  std::size_t count = 0;
  if (!only_base64(cipher + kHeaderLength, length - kHeaderLength) ||
      sodium_base642bin(sealed, sizeof sealed, cipher + kHeaderLength, length - kHeaderLength, nullptr, &count,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      count < kNonceSize + kMacSize) {
    return 1;
  }
  unsigned char plain[kMaxPlain + 1];
  unsigned long long opened = 0;
  int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain, &opened, nullptr, sealed + kNonceSize, count - kNonceSize,
      reinterpret_cast<const unsigned char*>(cipher), kHeaderLength, sealed, key);
  sealstamp::wipe_stack_below();
  // A password is a C string: one that holds a NUL was never sealed here.
  if (result == 0 && std::memchr(plain, 0, opened) == nullptr) {
    std::memcpy(out, plain, opened);
    out[opened] = '\0';
  } else {
    result = 1;
  }
  wipe(plain, sizeof plain);
  return result == 0 ? 0 : 1;
}

}  // namespace

extern "C" int enckeyfilepwd_key(const char* plain, const unsigned char key[KEYFILEPWD_KEY_SIZE],
                                 char out[KEYFILEPWD_KEYED_OUT_SIZE]) {
  if (plain == nullptr || key == nullptr || out == nullptr) {
    return -1;
  }
  const std::size_t length = strnlen(plain, kMaxPlain + 1);
  if (length > kMaxPlain || sodium_init() < 0) {
    return -1;
  }
  char text[KEYFILEPWD_KEYED_OUT_SIZE];
  make_header(key, text);
  unsigned char sealed[kMaxSealed];
  randombytes_buf(sealed, kNonceSize);
  (void)crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed + kNonceSize, nullptr, reinterpret_cast<const unsigned char*>(plain), length,
      reinterpret_cast<const unsigned char*>(text), kHeaderLength, nullptr, sealed, key);
  sealstamp::wipe_stack_below();
  (void)sodium_bin2base64(text + kHeaderLength, sizeof text - kHeaderLength, sealed,
                          kNonceSize + length + kMacSize, sodium_base64_VARIANT_ORIGINAL);
  std::memcpy(out, text, std::strlen(text) + 1);
  return 0;
}

extern "C" int deckeyfilepwd_key(const char* cipher, const unsigned char key[KEYFILEPWD_KEY_SIZE],
                                 char out[KEYFILEPWD_OUT_SIZE]) {
  if (cipher == nullptr || out == nullptr) {
    return -1;
  }
  const std::size_t given = strnlen(cipher, KEYFILEPWD_MAX_CIPHER + 1);
  if (given > KEYFILEPWD_MAX_CIPHER || sodium_init() < 0) {
    return -1;
  }
  const std::size_t length = without_line_end(cipher, given);
  out[0] = '\0';
  if (length < kHeaderLength || std::memcmp(cipher, kTag, kTagLength) != 0 ||
      cipher[kHeaderLength - 1] != '$') {
    return 1;
  }
  if (key != nullptr) {
    return open_under(cipher, length, key, out);
  }
  unsigned char found[sealstamp::kKeySize];
  const int result = look_up_key(found) ? open_under(cipher, length, found, out) : 1;
  wipe(found, sizeof found);
  return result;
}
