// Opening arbitrary bytes never faults, a delivered text is a
// NUL-terminated string of at most 192 bytes, and a failed opening delivers
// the empty text; any text of at most 128
// non-zero bytes, sealed and then opened, comes back exactly.

#include "keyfilepwdenc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cipher text in a buffer of its exact size (with its terminator).
  std::vector<char> cipher(data, data + size);
  cipher.push_back('\0');
  cipher.shrink_to_fit();

  char out[KEYFILEPWD_OUT_SIZE];
  std::memset(out, 0x5a, sizeof out);
  const int result = deckeyfilepwd(cipher.data(), out);
  if (result == 0) {
    if (std::memchr(out, '\0', sizeof out) == nullptr) std::abort();
  } else if (result == 1) {
    if (out[0] != '\0' || out[1] != 0x5a) std::abort();  // the empty text, and no more
  } else if (result != -1 || out[0] != 0x5a) {
    std::abort();  // a refused call wrote to out
  }

  // The same bytes as plain text: up to the first zero byte, at most 128.
  const std::size_t length = strnlen(cipher.data(), KEYFILEPWD_MAX_PLAIN);
  std::vector<char> plain(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(length));
  plain.push_back('\0');
  char sealed[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain.data(), sealed);
  char opened[KEYFILEPWD_OUT_SIZE];
  if (deckeyfilepwd(sealed, opened) != 0 || std::strcmp(opened, plain.data()) != 0) std::abort();
  return 0;
}
