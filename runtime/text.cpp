#include "text.h"

namespace sealstamp {

Text& Text::number(unsigned long long value) {
  char digits[20];  // 2^64 - 1 has 20 decimal digits
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return add(digits + at, sizeof digits - at);
}

Text& Text::hex(const unsigned char* bytes, std::size_t count) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    const char pair[] = {' ', kDigits[bytes[i] >> 4U], kDigits[bytes[i] & 0x0FU]};
    add(i == 0 ? pair + 1 : pair, i == 0 ? 2 : 3);
  }
  return *this;
}

}  // namespace sealstamp
