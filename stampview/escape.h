// Text from outside (a version text, a directory's name) made safe to show:
// in a JSON string, and in a report read on a terminal, where a control
// byte could move the cursor, change colours or answer back, and a
// bidirectional or invisible character could change what a line seems to
// say.
#pragma once

#include <cstddef>
#include <span>

namespace sealstamp {

// The length of the well-formed UTF-8 sequence at s, of at most available
// bytes (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence(const unsigned char* s, std::size_t available);

// The most that either escape writes for one byte of text; an output of at
// least this many bytes always takes some of the text.
inline constexpr std::size_t kEscapedPerByte = 6;

// How much of the text an escape took, and how many bytes it wrote.
struct Escaped {
  std::size_t read;
  std::size_t written;
};

// Escapes text for the inside of a JSON string into out, as far as whole
// escapes fit, so that a text of any length goes out piece by piece
// through a small buffer: the quote, the backslash and every control
// character (U+0000 to U+001F, U+007F) escaped, well-formed UTF-8 as it
// is, and each other byte as \ufffd, one for each byte.
Escaped escape_json(std::span<const unsigned char> text, std::span<char> out);

// The same for a report read on a terminal: the backslash doubled, each
// control byte (below 0x20, 0x7F), each C1 control character (U+0080 to
// U+009F, which some terminals obey) and each bidirectional control or
// invisible separator (U+061C, U+200B to U+200F, U+2028 to U+202E,
// U+2066 to U+2069, U+FEFF) as \xNN for each of its bytes, other
// well-formed UTF-8 as it is, and each other byte as \xNN.
Escaped escape_plain(std::span<const unsigned char> text, std::span<char> out);

}  // namespace sealstamp
