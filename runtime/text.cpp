/*
 * Turns integers and bytes into digits; both Text methods hand stack-built pieces to add, which
 * alone enforces the room's limit.
 */
#include "text.h"

namespace sealstamp {

// 2^64 - 1 has 20 decimal digits; the buffer has room for them and a NUL.
const char* decimal(unsigned long long value, char (&buffer)[24]) {
  char* at = buffer + sizeof buffer;
  *--at = '\0';
  // Digits emerge last first, so they fill backwards; testing afterwards gives 0 its one digit.
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Points inside buffer, so it is valid only while buffer lives.
  return at;
}

Text& Text::number(unsigned long long value) {
  char digits[24];
  return add(decimal(value, digits));
}

Text& Text::hex(const unsigned char* bytes, std::size_t count) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    const char pair[] = {' ', kDigits[bytes[i] >> 4U], kDigits[bytes[i] & 0x0FU]};
    // pair has no NUL, hence explicit sizes; the first byte skips the space.
    add(i == 0 ? pair + 1 : pair, i == 0 ? 2 : 3);
  }
  return *this;
}

}  // namespace sealstamp
