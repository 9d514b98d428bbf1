#include "escape.h"

#include <cstring>

namespace sealstamp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_tail(unsigned char b) { return (b & 0xC0U) == 0x80U; }

// One step of an escape: the bytes of text it stands for, and what it
// writes for them.
struct Piece {
  std::size_t read = 1;
  std::size_t size = 0;
  char bytes[kEscapedPerByte] = {};

  void put(char c) { bytes[size++] = c; }
};

Piece byte_escape(unsigned char b) {
  Piece piece;
  piece.put('\\');
  piece.put('x');
  piece.put(kHex[b >> 4U]);
  piece.put(kHex[b & 0x0FU]);
  return piece;
}

Piece kept(const unsigned char* s, std::size_t n) {
  static_assert(kEscapedPerByte >= 4, "a kept character of four bytes must fit a piece");
  Piece piece;
  piece.read = n;
  for (std::size_t k = 0; k < n; ++k) {
    piece.put(static_cast<char>(s[k]));
  }
  return piece;
}

Piece json_piece(std::span<const unsigned char> text) {
  const unsigned char b = text[0];
  Piece piece;
  if (b == '"' || b == '\\' || b == '\n' || b == '\t') {
    piece.put('\\');
    piece.put(b == '\n' ? 'n' : b == '\t' ? 't' : static_cast<char>(b));
  } else if (b < 0x20 || b == 0x7F) {
    for (const char c : {'\\', 'u', '0', '0', kHex[b >> 4U], kHex[b & 0x0FU]}) {
      piece.put(c);
    }
  } else if (b < 0x80) {
    piece.put(static_cast<char>(b));
  } else if (const std::size_t n = utf8_sequence(text.data(), text.size()); n != 0) {
    return kept(text.data(), n);
  } else {
    for (const char c : {'\\', 'u', 'f', 'f', 'f', 'd'}) {
      piece.put(c);
    }
  }
  return piece;
}

// A character that a terminal obeys or does not show, of n bytes at s: a
// C1 control, a bidirectional control, an invisible separator or the byte
// order mark.
bool is_hidden(const unsigned char* s, std::size_t n) {
  if (n == 2) {
    return (s[0] == 0xC2 && s[1] < 0xA0) || (s[0] == 0xD8 && s[1] == 0x9C);
  }
  if (n != 3) {
    return false;
  }
  if (s[0] == 0xE2 && s[1] == 0x80) {
    return (s[2] >= 0x8B && s[2] <= 0x8F) || (s[2] >= 0xA8 && s[2] <= 0xAE);
  }
  if (s[0] == 0xE2 && s[1] == 0x81) {
    return s[2] >= 0xA6 && s[2] <= 0xA9;
  }
  return s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF;
}

Piece plain_piece(std::span<const unsigned char> text) {
  const unsigned char b = text[0];
  if (b == '\\') {
    Piece piece;
    piece.put('\\');
    piece.put('\\');
    return piece;
  }
  if (b < 0x20 || b == 0x7F) {
    return byte_escape(b);
  }
  if (b < 0x80) {
    return kept(text.data(), 1);
  }
  const std::size_t n = utf8_sequence(text.data(), text.size());
  if (n != 0 && !is_hidden(text.data(), n)) {
    return kept(text.data(), n);
  }
  // A byte of no character, or the first byte of a hidden one, whose
  // other bytes are then no character either: one byte at a time.
  return byte_escape(b);
}

// Escapes piece by piece while each piece fits what is left of out.
template <typename Next>
Escaped escape_with(std::span<const unsigned char> text, std::span<char> out, Next next) {
  Escaped done{0, 0};
  while (done.read < text.size()) {
    const Piece piece = next(text.subspan(done.read));
    if (piece.size > out.size() - done.written) {
      break;
    }
    std::memcpy(out.data() + done.written, piece.bytes, piece.size);
    done.written += piece.size;
    done.read += piece.read;
  }
  return done;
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

Escaped escape_json(std::span<const unsigned char> text, std::span<char> out) {
  return escape_with(text, out, json_piece);
}

Escaped escape_plain(std::span<const unsigned char> text, std::span<char> out) {
  return escape_with(text, out, plain_piece);
}

}  // namespace sealstamp
