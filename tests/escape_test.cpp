// The escapes of outside text for stampcheck's reports.

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "escape.h"
#include "installation.h"
#include "process.h"

using namespace sealstamp;

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (const unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Python's strict UTF-8 decoder is the oracle: a sequence is one
// well-formed character exactly when it decodes to one code point. It
// prints a 1 or a 0 for each line of hexadecimal bytes.
constexpr char kOracle[] = R"(
import sys
out = []
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    try:
        out.append("1" if len(b.decode("utf-8", "strict")) == 1 else "0")
    except UnicodeDecodeError:
        out.append("0")
sys.stdout.write("".join(out))
)";

// Every 2-byte sequence, every 3-byte one that starts with E0 (overlong
// forms below A0), ED (surrogates from A0) or EF (the last of the plane),
// and each boundary of RFC 3629 with the sequences on both sides of it.
TEST(Utf8Sequence, AgreesWithPythonsStrictDecoder) {
  std::vector<Bytes> candidates;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      candidates.push_back({static_cast<unsigned char>(a), static_cast<unsigned char>(b)});
    }
  }
  for (const int lead : {0xE0, 0xED, 0xEF}) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        candidates.push_back({static_cast<unsigned char>(lead), static_cast<unsigned char>(b), static_cast<unsigned char>(c)});
      }
    }
  }
  const std::vector<Bytes> boundaries = {
      {0xC1, 0xBF}, {0xC2, 0x80}, {0xC2, 0x7F}, {0xDF, 0xBF}, {0xDF, 0xC0}, {0xE0, 0xA0, 0x80},
      {0xE0, 0x9F, 0xBF}, {0xED, 0x9F, 0xBF}, {0xED, 0xA0, 0x80}, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF},
      {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF4, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80},
      {0xF5, 0x80, 0x80, 0x80}, {0xF1, 0x80, 0x80, 0x7F}, {0xF3, 0xBF, 0xBF, 0xBF}, {0xF8, 0x88, 0x80, 0x80},
  };
  candidates.insert(candidates.end(), boundaries.begin(), boundaries.end());
  std::string input;
  for (const Bytes& c : candidates) input += hex(c) + "\n";
  testsupport::RunOptions options;
  options.input = input;
  const testsupport::RunResult oracle = testsupport::run("/usr/bin/python3", {"-c", kOracle}, options);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  ASSERT_EQ(oracle.out.size(), candidates.size());
  std::size_t valid = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Bytes& c = candidates[i];
    const bool well_formed = oracle.out[i] == '1' && c[0] >= 0x80;
    valid += well_formed ? 1 : 0;
    EXPECT_EQ(utf8_sequence(c.data(), c.size()) == c.size(), well_formed) << hex(c);
    // Cut short, no sequence is whole.
    EXPECT_EQ(utf8_sequence(c.data(), c.size() - 1), 0U) << hex(c) << " cut short";
  }
  // 1920 two-byte characters, 2048 + 2048 + 4096 three-byte ones (E0, ED,
  // EF), and the well-formed among the boundaries.
  EXPECT_EQ(valid, 1920U + 2048U + 2048U + 4096U + 9U);
}

// Escapes text whole through an output of room bytes, piece by piece as
// stampcheck does.
std::string escaped(const std::string& text, Escaped (*escape)(std::span<const unsigned char>, std::span<char>),
                    std::size_t room) {
  std::vector<char> out(room);
  std::string all;
  std::span<const unsigned char> rest(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  while (!rest.empty()) {
    const Escaped step = escape(rest, out);
    EXPECT_GT(step.read, 0U);
    EXPECT_LE(step.written, room);
    all.append(out.data(), step.written);
    rest = rest.subspan(step.read);
  }
  return all;
}

std::string json(const std::string& text) { return escaped(text, escape_json, text.size() * kEscapedPerByte + 1); }
std::string plain(const std::string& text) { return escaped(text, escape_plain, text.size() * kEscapedPerByte + 1); }

TEST(Escape, EveryByteValueAloneAndAfterAValidLead) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string j = json(one);
    const std::string p = plain(one);
    if (b == '"' || b == '\\') {
      EXPECT_EQ(j, "\\" + one);
    } else if (b == '\n') {
      EXPECT_EQ(j, "\\n");
    } else if (b == '\t') {
      EXPECT_EQ(j, "\\t");
    } else if (b < 0x20 || b == 0x7f) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "\\u%04x", b);
      EXPECT_EQ(j, expected) << b;
    } else {
      EXPECT_EQ(j, b < 0x80 ? one : "\\ufffd") << b;
    }
    if (b == '\\') {
      EXPECT_EQ(p, "\\\\");
    } else if (b < 0x20 || b >= 0x7f) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "\\x%02x", b);
      EXPECT_EQ(p, expected) << b;
    } else {
      EXPECT_EQ(p, one) << b;
    }
  }
  // After C2: C1 controls escaped in the plain form, kept in JSON.
  for (int b = 0x80; b < 0xC0; ++b) {
    const std::string two = std::string("\xC2") + static_cast<char>(b);
    EXPECT_EQ(json(two), two) << b;
    char expected[16];
    std::snprintf(expected, sizeof expected, "\\xc2\\x%02x", b);
    EXPECT_EQ(plain(two), b < 0xA0 ? std::string(expected) : two) << b;
  }
}

}  // namespace

namespace {

// Characters that change the direction of what follows, or show nothing,
// are escaped byte by byte in the plain form, so that a hostile text cannot
// make a line seem to say something else; other characters of the same
// lengths stay as they are. JSON keeps them all.
TEST(Escape, PlainShowsBidirectionalAndInvisibleCharactersEscaped) {
  const std::pair<std::string, bool> cases[] = {
      {"\u061c", true},  {"\u061b", false}, {"\u200a", false}, {"\u200b", true},  {"\u200f", true},
      {"\u2010", false}, {"\u2027", false}, {"\u2028", true},  {"\u2029", true},  {"\u202a", true},
      {"\u202e", true},  {"\u202f", false}, {"\u2065", false}, {"\u2066", true},  {"\u2069", true},
      {"\u206a", false}, {"\ufeff", true},  {"\ufefe", false}, {"\U0001F600", false},
  };
  for (const auto& [character, hidden] : cases) {
    std::string bytes_escaped;
    for (const char c : character) {
      const auto b = static_cast<unsigned char>(c);
      char two[8];
      std::snprintf(two, sizeof two, "\\x%02x", b);
      bytes_escaped += two;
    }
    EXPECT_EQ(plain("a" + character + "b"), "a" + (hidden ? bytes_escaped : character) + "b") << bytes_escaped;
    EXPECT_EQ(json(character), character) << bytes_escaped;
  }
}

// However small the output, each step escapes whole characters: a step
// never splits an escape or a character, and the pieces add up to the
// escape of the whole.
TEST(Escape, PieceByPieceThroughASmallOutputGivesTheWhole) {
  const std::string text = "caf\xc3\xa9 \x01\"\\ \xe2\x80\xae \xf0\x9f\x98\x80 \xff end";
  for (const std::size_t room : {kEscapedPerByte, kEscapedPerByte + 1, std::size_t{13}, std::size_t{64}}) {
    EXPECT_EQ(escaped(text, escape_json, room), json(text)) << room;
    EXPECT_EQ(escaped(text, escape_plain, room), plain(text)) << room;
  }
  // An output too small for the next piece takes nothing.
  std::vector<char> tiny(3);
  const std::string control = "\x01";
  const Escaped none =
      escape_json({reinterpret_cast<const unsigned char*>(control.data()), control.size()}, tiny);
  EXPECT_EQ(none.read, 0U);
  EXPECT_EQ(none.written, 0U);
}

}  // namespace
