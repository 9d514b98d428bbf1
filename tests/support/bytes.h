// Small helpers for writing test vectors as hexadecimal text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Reads pairs of hexadecimal digits; spaces between them are skipped.
inline Bytes from_hex(std::string_view hex) {
  // Digits of either case are accepted; to_hex writes lower case alone.
  const auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hexadecimal digit");
  };
  Bytes out;
  std::uint8_t high = 0;
  bool have_high = false;
  for (const char c : hex) {
    // The space character alone is skipped, even between the two digits of a pair; a tab or
    // newline reaches nibble and throws.
    if (c == ' ') continue;
    const std::uint8_t n = nibble(c);
    if (have_high) {
      // The first digit of a pair waits in high for the second: for "4f", high is 4 and n is 15,
      // so the byte is 4 * 16 + 15 = 79.
      out.push_back(static_cast<std::uint8_t>(high << 4U | n));
    } else {
      high = n;
    }
    have_high = !have_high;
  }
  // A last digit without a partner throws instead of being dropped. Empty text gives an empty
  // vector.
  if (have_high) throw std::invalid_argument("odd number of hexadecimal digits");
  return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4U];
    out += digits[data[i] & 15U];
  }
  return out;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace testsupport
