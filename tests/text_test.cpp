// The bounded writer that composes every message and detail.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text.h"
#include "wipe.h"

namespace {

using sealstamp::Text;

// The buffer is filled to its last byte but one and never past it; a text
// that did not fit ends in "..." and says so.
TEST(Text, StopsAtItsRoomAndSaysWhenItCut) {
  struct Case {
    std::string first;
    std::string second;
    std::string expected;
    bool truncated;
  };
  const Case cases[] = {
      {"", "", "", false},
      {"abc", "defg", "abcdefg", false},          // exactly fills 8 bytes with the NUL
      {"abc", "defgh", "abcd...", true},          // one byte too many
      {"abcdefghijk", "", "abcd...", true},       // cut in the first part
      {"abcdefg", "xyz", "abcd...", true},        // full; what follows is cut, and that shows
  };
  for (const Case& c : cases) {
    char room[10];
    std::memset(room, '#', sizeof room);
    Text text(std::span<char>(room, 8));
    text.add(c.first.c_str()).add(c.second.c_str());
    EXPECT_EQ(std::string(text.c_str()), c.expected) << c.first << "+" << c.second;
    EXPECT_EQ(text.size(), std::strlen(text.c_str()));
    EXPECT_EQ(text.truncated(), c.truncated);
    EXPECT_EQ(room[8], '#') << "written past the room";
    EXPECT_EQ(room[9], '#') << "written past the room";
  }
  // Too small a room for the mark still ends in its NUL.
  char tiny[3];
  Text small(tiny);
  small.add("abcdef");
  EXPECT_EQ(std::string(small.c_str()), "ab");
  EXPECT_TRUE(small.truncated());
}

TEST(Text, WritesNumbersAndBytes) {
  char room[96];
  Text text(room);
  text.number(0).add(" ").number(9).add(" ").number(10).add(" ").number(18446744073709551615ULL);
  EXPECT_STREQ(text.c_str(), "0 9 10 18446744073709551615");
  char hex[32];
  const unsigned char bytes[] = {0x00, 0x0f, 0xdb, 0xff};
  EXPECT_STREQ(Text(hex).hex(bytes, sizeof bytes).c_str(), "00 0F DB FF");
  EXPECT_STREQ(Text(hex).hex(bytes, 1).c_str(), "00");
  EXPECT_STREQ(Text(hex).hex(bytes, 0).c_str(), "");
}

}  // namespace

namespace {

// A wipe clears every byte it is given, and nothing around them.
TEST(Wipe, ClearsEveryByteOfTheBuffer) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{17}, std::size_t{129}, std::size_t{4096}}) {
    std::string buffer(size + 2, '\xaa');
    sealstamp::wipe(buffer.data() + 1, size);
    EXPECT_EQ(buffer.substr(1, size), std::string(size, '\0')) << size;
    EXPECT_EQ(buffer.front(), '\xaa');
    EXPECT_EQ(buffer.back(), '\xaa');
  }
}

}  // namespace
