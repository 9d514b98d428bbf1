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

#if defined(__x86_64__)
#define SEALSTAMP_EACH_LOW(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define SEALSTAMP_EACH_HIGH(M) \
  M(16) M(17) M(18) M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31)
#define SEALSTAMP_FILL_Y(n) "vmovdqu (%[p]), %%ymm" #n "\n\t"
#define SEALSTAMP_READ_Y(n) "vmovdqu %%ymm" #n ", " #n "*32(%[o])\n\t"
#define SEALSTAMP_FILL_Z(n) "vmovdqu64 (%[p]), %%zmm" #n "\n\t"
#define SEALSTAMP_READ_Z(n) "vmovdqu64 %%zmm" #n ", (" #n "-16)*64(%[o])\n\t"

// After a wipe the vector registers read back as zero: ymm0-15 whole, and
// zmm16-31 where the processor has them; on the first wipe of the run,
// which finds the processor's features, and on a later one, which uses
// what was found.
TEST(Wipe, ClearsTheVectorRegisters) {
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "this processor has no AVX";
  const bool avx512 = __builtin_cpu_supports("avx512f");
  alignas(64) unsigned char pattern[64];
  std::memset(pattern, 0xa5, sizeof pattern);
  for (int round = 0; round < 2; ++round) {
    alignas(64) unsigned char low[16][32];
    alignas(64) unsigned char high[16][64];
    char buffer[8] = {};
    __asm__ __volatile__(SEALSTAMP_EACH_LOW(SEALSTAMP_FILL_Y)
                         :
                         : [p] "r"(pattern)
                         : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                           "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    if (avx512) {
      __asm__ __volatile__(SEALSTAMP_EACH_HIGH(SEALSTAMP_FILL_Z) : : [p] "r"(pattern) : "memory");
    }
    sealstamp::wipe(buffer, sizeof buffer);
    __asm__ __volatile__(SEALSTAMP_EACH_LOW(SEALSTAMP_READ_Y) : : [o] "r"(low) : "memory");
    if (avx512) {
      __asm__ __volatile__(SEALSTAMP_EACH_HIGH(SEALSTAMP_READ_Z) : : [o] "r"(high) : "memory");
    }
    const std::string clear32(32, '\0');
    const std::string clear64(64, '\0');
    for (int r = 0; r < 16; ++r) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(low[r]), 32), clear32) << "ymm" << r << ", round " << round;
      if (avx512) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(high[r]), 64), clear64)
            << "zmm" << r + 16 << ", round " << round;
      }
    }
  }
}
#endif

}  // namespace

