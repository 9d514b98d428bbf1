// Opening arbitrary bytes as a keyed text, under a fixed key, never
// faults: a delivered text is a NUL-terminated string of at most 128
// bytes, a failed opening delivers the empty text and writes nothing more,
// and a refused call writes nothing. Any text of at most 128 non-zero
// bytes, sealed under the key and opened again, comes back exactly.

#include "keyfilepwdenc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
const unsigned char kKey[KEYFILEPWD_KEY_SIZE] = {0x42, 0x13, 0x37};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> cipher(data, data + size);
  cipher.push_back('\0');
  cipher.shrink_to_fit();

  char out[KEYFILEPWD_OUT_SIZE];
  std::memset(out, 0x5a, sizeof out);
  const int result = deckeyfilepwd_key(cipher.data(), kKey, out);
  if (result == 0) {
    if (strnlen(out, sizeof out) > KEYFILEPWD_MAX_PLAIN) std::abort();
  } else if (result == 1 || result == 2) {
    if (out[0] != '\0' || out[1] != 0x5a) std::abort();
  } else if (result != -1 || out[0] != 0x5a) {
    std::abort();
  }

  const std::size_t length = strnlen(cipher.data(), KEYFILEPWD_MAX_PLAIN);
  std::vector<char> plain(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(length));
  plain.push_back('\0');
  char sealed[KEYFILEPWD_KEYED_OUT_SIZE];
  char opened[KEYFILEPWD_OUT_SIZE];
  if (enckeyfilepwd_key(plain.data(), kKey, sealed) != 0 || deckeyfilepwd_key(sealed, kKey, opened) != 0 ||
      std::strcmp(opened, plain.data()) != 0) {
    std::abort();
  }
  return 0;
}
