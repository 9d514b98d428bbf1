// Any bytes through both escapes of stampcheck's reports, and through the
// reports themselves as the directory, a detail and the version text. The JSON form must
// hold no raw control byte and be UTF-8 that reads back, escape by escape,
// as the input with every byte of no character replaced; the plain form
// must hold no raw control byte and no C1 control character, and read back
// as exactly the input.

#include "escape.h"
#include "report.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace sealstamp;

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

// The JSON text at s from at: one value, as the report writes them (objects,
// arrays, strings, true, false, null); at is moved past it. Aborts on
// anything that is not JSON.
void skip_space(const std::string& s, std::size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\n')) ++at;
}

void expect_value(const std::string& s, std::size_t& at);

void expect_string(const std::string& s, std::size_t& at) {
  if (s.at(at++) != '"') std::abort();
  while (s.at(at) != '"') {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (c == '\\') {
      const char kind = s.at(at + 1);
      if (kind == 'u') {
        for (std::size_t k = 2; k < 6; ++k) (void)hex_value(s.at(at + k));
        at += 6;
      } else if (kind == '"' || kind == '\\' || kind == 'n' || kind == 't') {
        at += 2;
      } else {
        std::abort();
      }
    } else if (c < 0x80) {
      ++at;
    } else {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at);
      if (n == 0) std::abort();
      at += n;
    }
  }
  ++at;
}

void expect_value(const std::string& s, std::size_t& at) {
  skip_space(s, at);
  const char c = s.at(at);
  if (c == '"') {
    expect_string(s, at);
  } else if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++at;
    skip_space(s, at);
    if (s.at(at) == close) {
      ++at;
      return;
    }
    for (;;) {
      if (c == '{') {
        skip_space(s, at);
        expect_string(s, at);
        skip_space(s, at);
        if (s.at(at++) != ':') std::abort();
      }
      expect_value(s, at);
      skip_space(s, at);
      const char next = s.at(at++);
      if (next == close) return;
      if (next != ',') std::abort();
    }
  } else {
    for (const char* word : {"true", "false", "null"}) {
      if (s.compare(at, std::strlen(word), word) == 0) {
        at += std::strlen(word);
        return;
      }
    }
    std::abort();
  }
}

// The report of one failed check and a version text, all from the input:
// its JSON form is one valid JSON object, and its plain form has no raw
// control byte but the line ends, one line for each line it promises.
void check_reports(const std::uint8_t* data, std::size_t size) {
  static Report report;
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::min(text.find('\0'), text.size()));
  report = Report{};
  report.directory = text.c_str();
  Text detail(next_detail(report));
  detail.add(text.data(), text.size());
  add_finding(report, "checksum", (size > 0 && (data[0] & 1U) != 0) ? "write it again" : nullptr, detail);
  report.has_text = report.findings[0].mend == nullptr;
  std::memcpy(report.text, text.data(), std::min(text.size(), sizeof report.text - 1));

  static std::string printed;
  const ReportSink sink = [](const char* piece, std::size_t length) {
    printed.append(piece, length);
    return true;
  };
  printed.clear();
  print_report_json(report, report.has_text, sink);
  std::size_t at = 0;
  expect_value(printed, at);
  skip_space(printed, at);
  if (at != printed.size()) std::abort();

  printed.clear();
  print_report_plain(report, sink);
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    check_text(printed.substr(start, end - start), false);
    ++lines;
  }
  if (start != printed.size() || lines != 2) std::abort();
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

  check_reports(data, size);
  return 0;
}
