// Text from outside (a version text, a directory's name) made safe to show:
// in a JSON string, and in a report read on a terminal, where a control
// byte could move the cursor, change colours or answer back.
#pragma once

#include <cstddef>

// The length of the well-formed UTF-8 sequence at s, of at most available
// bytes (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence(const unsigned char* s, std::size_t available);

// The most that either escape writes for one byte of text.
inline constexpr std::size_t kEscapedPerByte = 6;

// Writes the length bytes at text, escaped for the inside of a JSON string,
// into out, which has room for kEscapedPerByte bytes a byte of text, and
// returns the count written: the quote, the backslash and every control
// character (U+0000 to U+001F, U+007F) escaped, well-formed UTF-8 as it
// is, and each other byte as \ufffd, one for each byte.
std::size_t escape_json(const unsigned char* text, std::size_t length, char* out);

// The same for a report read on a terminal: the backslash doubled, each
// control byte (below 0x20, 0x7F) and each C1 control character (U+0080 to
// U+009F, which some terminals obey) as \xNN for each of its bytes,
// well-formed UTF-8 as it is, and each other byte as \xNN.
std::size_t escape_plain(const unsigned char* text, std::size_t length, char* out);
