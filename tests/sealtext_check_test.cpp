// sealtext --check run as a process: a line passes only when sealing gives it.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "keyfilepwdenc.h"
#include "usage.h"
#include "installation.h"
#include "process.h"
#include "programs.h"
#include "terminal.h"
#include "syscalls.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;

// A base64 character with its value changed by delta.
char shifted(char c, int delta) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return alphabet[(alphabet.find(c) + static_cast<std::size_t>(delta)) % 64];
}

// Only a line that sealing gives passes: text that opens but that no
// sealing produces is named.
TEST(SealtextCheck, PassesOnlyWhatSealingGives) {
  std::string sealed = sealed_line("pw");  // 22 characters, "==" and "\n"
  sealed.pop_back();
  std::string loose_bits = sealed;
  loose_bits[21] = shifted(loose_bits[21], 1);  // the last 4 bits are unused
  const std::string not_sealed[] = {"", "abc", "====", "A", "   ", sealed + " ", loose_bits, sealed + "\r\r"};
  for (const std::string& line : not_sealed) {
    const auto r = run_with_input("--check", sealed + "\n" + line + "\n");
    EXPECT_EQ(r.status, 1) << "'" << line << "'";
    EXPECT_EQ(r.err, "sealtext: line 2 is not a cipher text sealed under this build's key\n") << line;
  }
  EXPECT_EQ(run_with_input("--check", sealed + "\r\n" + sealed).status, 0);
  // "\r\n" ends a line; a lone "\r" at the end of the input is part of the
  // last one.
  const auto lone = run_with_input("--check", sealed + "\r\n" + sealed + "\r");
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(lone.err, "sealtext: line 2 is not a cipher text sealed under this build's key\n");
}

TEST(SealtextCheck, TellsWhetherEveryLineOpens) {
  const std::string a = sealed_line("first password");
  const std::string b = sealed_line(std::string(128, 'b'));
  std::string damaged = sealed_line("third password");
  damaged[5] = damaged[5] == 'A' ? 'B' : 'A';

  const auto good = run_with_input("--check", a + b.substr(0, b.size() - 1) + "\r\n" + a);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(good.err, "");

  const std::pair<std::string, const char*> bad[] = {
      {a + b + damaged + a, "line 3 "},
      {a + "first password\n", "line 2 "},
      {std::string(300, 'A') + "\n", "line 1 "},
      {a + "AAAA\0AAA\n"s, "line 2 "},
  };
  for (const auto& [input, line] : bad) {
    const auto r = run_with_input("--check", input);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.err.find("password"), std::string::npos) << "a password leaked: " << r.err;
  }
}

// Input without a single line holds no cipher text, so --check fails.
TEST(SealtextCheck, NoLineAtAllIsNoCipherText) {
  const auto r = run_with_input("--check", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sealtext: no cipher text on standard input\n");
  EXPECT_EQ(r.out, "");
}

// The longest password, 128 bytes, gives the longest cipher text, 192
// characters: --check passes it, and the library opens it.
TEST(SealtextCheck, TheLongestCipherTextPassesAndOpens) {
  const std::string password(128, '\xa5');
  const std::string line = sealed_line(password);
  ASSERT_EQ(line.size(), 193U);
  EXPECT_EQ(run_with_input("--check", line).status, 0);
  EXPECT_EQ(run_with_input("--check", line.substr(0, 192) + "\r\n").status, 0);
  char opened[KEYFILEPWD_OUT_SIZE];
  EXPECT_EQ(deckeyfilepwd(line.c_str(), opened), 0);
  EXPECT_EQ(std::string(opened), password);
}

}  // namespace
