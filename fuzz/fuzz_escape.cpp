// Any bytes through both escapes of stampcheck's reports. The JSON form must
// hold no raw control byte and be UTF-8 that reads back, escape by escape,
// as the input with every byte of no character replaced; the plain form
// must hold no raw control byte and no C1 control character, and read back
// as exactly the input.

#include "escape.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  std::abort();
}

// Whether the character of n bytes at s is one that the plain form must
// never show raw: a C1 control, a bidirectional control, an invisible
// separator or the byte order mark, written out by code point.
bool hidden(const unsigned char* s, std::size_t n) {
  unsigned code = n == 2 ? s[0] & 0x1FU : n == 3 ? s[0] & 0x0FU : s[0] & 0x07U;
  for (std::size_t k = 1; k < n; ++k) code = code << 6U | (s[k] & 0x3FU);
  return (code >= 0x80 && code <= 0x9F) || code == 0x61C || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

// Every byte is printable ASCII or part of a well-formed UTF-8 character,
// which is no hidden one when c1_allowed is false.
void check_text(const std::string& out, bool c1_allowed) {
  const auto* s = reinterpret_cast<const unsigned char*>(out.data());
  for (std::size_t i = 0; i < out.size();) {
    if (s[i] < 0x80) {
      if (s[i] < 0x20 || s[i] == 0x7f) std::abort();
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s + i, out.size() - i);
    if (n == 0 || (!c1_allowed && hidden(s + i, n))) std::abort();
    i += n;
  }
}

// The whole escape of the input, made piece by piece through an output of
// room bytes; every step must take some of the text and stay in the room.
std::string escaped(const std::uint8_t* data, std::size_t size, std::size_t room,
                    Escaped (*escape)(std::span<const unsigned char>, std::span<char>)) {
  std::vector<char> out(room);
  std::string all;
  std::span<const unsigned char> rest(data, size);
  while (!rest.empty()) {
    const Escaped step = escape(rest, out);
    if (step.read == 0 || step.read > rest.size() || step.written > room) std::abort();
    all.append(out.data(), step.written);
    rest = rest.subspan(step.read);
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the room of each step, from the least that is
  // enough to 261 bytes.
  const std::size_t room = kEscapedPerByte + (size > 0 ? data[0] : 0);

  const std::string json = escaped(data, size, room, escape_json);
  check_text(json, true);
  std::string read;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '"') std::abort();
    if (json[i] != '\\') {
      read += json[i];
      continue;
    }
    const char kind = json.at(++i);
    if (kind == 'u') {
      const std::string code = json.substr(i + 1, 4);
      i += 4;
      if (code == "fffd") {
        read += '\xff';  // stands for a replaced byte below
      } else {
        read += static_cast<char>(hex_value(code.at(2)) * 16 + hex_value(code.at(3)));
      }
    } else {
      read += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind;
    }
  }
  // The input with each byte that starts no character as 0xff.
  std::string expected;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = data[i] < 0x80 ? 1 : utf8_sequence(data + i, size - i);
    if (n == 0) {
      expected += '\xff';
      ++i;
    } else {
      expected.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
  }
  if (read != expected) std::abort();

  const std::string plain = escaped(data, size, room, escape_plain);
  check_text(plain, false);
  std::string back;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] != '\\') {
      back += plain[i];
    } else if (plain.at(i + 1) == '\\') {
      back += '\\';
      ++i;
    } else {
      if (plain.at(i + 1) != 'x') std::abort();
      back += static_cast<char>(hex_value(plain.at(i + 2)) * 16 + hex_value(plain.at(i + 3)));
      i += 3;
    }
  }
  if (back != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
