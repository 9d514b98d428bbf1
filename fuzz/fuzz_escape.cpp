// Any bytes through both escapes of stampcheck's reports. The JSON form must
// hold no raw control byte and be UTF-8 that reads back, escape by escape,
// as the input with every byte of no character replaced; the plain form
// must hold no raw control byte and no C1 control character, and read back
// as exactly the input.

#include "escape.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  std::abort();
}

// Every byte is printable ASCII or part of a well-formed UTF-8 character,
// which is no C1 control when c1_allowed is false.
void check_text(const std::string& out, bool c1_allowed) {
  const auto* s = reinterpret_cast<const unsigned char*>(out.data());
  for (std::size_t i = 0; i < out.size();) {
    if (s[i] < 0x80) {
      if (s[i] < 0x20 || s[i] == 0x7f) std::abort();
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s + i, out.size() - i);
    if (n == 0 || (!c1_allowed && s[i] == 0xC2 && s[i + 1] < 0xA0)) std::abort();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> buffer(size * kEscapedPerByte + 1);

  const std::string json(buffer.data(), escape_json(data, size, buffer.data()));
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

  const std::string plain(buffer.data(), escape_plain(data, size, buffer.data()));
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
