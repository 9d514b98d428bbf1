#include "escape.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_tail(unsigned char b) { return (b & 0xC0U) == 0x80U; }

std::size_t put_byte_escape(char* out, unsigned char b) {
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[b >> 4U];
  out[3] = kHex[b & 0x0FU];
  return 4;
}

}  // namespace

std::size_t utf8_sequence(const unsigned char* s, std::size_t available) {
  const unsigned char b = s[0];
  if (b >= 0xC2 && b <= 0xDF) {
    return available >= 2 && is_tail(s[1]) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    return available >= 3 && s[1] >= low && s[1] <= high && is_tail(s[2]) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    return available >= 4 && s[1] >= low && s[1] <= high && is_tail(s[2]) && is_tail(s[3]) ? 4 : 0;
  }
  return 0;
}

std::size_t escape_json(const unsigned char* text, std::size_t length, char* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < length;) {
    const unsigned char b = text[i];
    std::size_t n = 1;
    if (b == '"' || b == '\\') {
      out[written++] = '\\';
      out[written++] = static_cast<char>(b);
    } else if (b == '\n') {
      out[written++] = '\\';
      out[written++] = 'n';
    } else if (b == '\t') {
      out[written++] = '\\';
      out[written++] = 't';
    } else if (b < 0x20 || b == 0x7F) {
      const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4U], kHex[b & 0x0FU]};
      for (const char c : escape) {
        out[written++] = c;
      }
    } else if (b < 0x80) {
      out[written++] = static_cast<char>(b);
    } else if ((n = utf8_sequence(text + i, length - i)) != 0) {
      for (std::size_t k = 0; k < n; ++k) {
        out[written++] = static_cast<char>(text[i + k]);
      }
    } else {
      n = 1;
      constexpr char kReplacement[] = {'\\', 'u', 'f', 'f', 'f', 'd'};
      for (const char c : kReplacement) {
        out[written++] = c;
      }
    }
    i += n;
  }
  return written;
}

std::size_t escape_plain(const unsigned char* text, std::size_t length, char* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < length;) {
    const unsigned char b = text[i];
    std::size_t n = 1;
    if (b == '\\') {
      out[written++] = '\\';
      out[written++] = '\\';
    } else if (b < 0x20 || b == 0x7F) {
      written += put_byte_escape(out + written, b);
    } else if (b < 0x80) {
      out[written++] = static_cast<char>(b);
    } else if ((n = utf8_sequence(text + i, length - i)) != 0 && !(b == 0xC2 && text[i + 1] < 0xA0)) {
      for (std::size_t k = 0; k < n; ++k) {
        out[written++] = static_cast<char>(text[i + k]);
      }
    } else {
      // A byte of no character, or the first byte of a C1 control
      // character, whose second byte is then none either.
      n = 1;
      written += put_byte_escape(out + written, text[i]);
    }
    i += n;
  }
  return written;
}
