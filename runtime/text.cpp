#include "text.h"

#include "streams.h"

namespace sealstamp {

Text& Text::number(unsigned long long value) {
  char digits[24];
  return add(decimal(value, digits));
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
