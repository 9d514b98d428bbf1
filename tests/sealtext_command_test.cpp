// sealtext run as a process: the one-argument form, its output and its
// failures, and what it leaves behind.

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

const std::string& kUsage = testsupport::kSealtextUsage;

TEST(SealtextCommand, WrongArgumentsPrintUsageAndExitOne) {
  const std::vector<std::string> wrong[] = {{}, {"a", "b"}, {std::string(129, 'x')}, {"a", "b", "c"}, {"--key", "k"},
                                            {"--key", "k", "a", "b"}};
  for (const auto& args : wrong) {
    const auto r = run(SEALTEXT_PATH, args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// The line is exactly the codec's cipher text; its lengths are the
// codec's tests' business.
TEST(SealtextCommand, PrintsTheCodecsCipherTextAndALineFeed) {
  for (const std::string& plain : {""s, "s"s, std::string(128, 's'), "pass word\twith\x01bytes\xff"s}) {
    const auto r = run(SEALTEXT_PATH, {plain});
    EXPECT_EQ(r.status, 0) << plain;
    EXPECT_EQ(r.out, sealed_line(plain)) << plain;
    EXPECT_EQ(r.err, "") << plain;
  }
}

// Every form that prints says what it could not write, once, with status 1.
TEST(SealtextCommand, FailedWriteIsReportedWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    const char* what;
  };
  const Case cases[] = {
      {{"secret"}, std::nullopt, "the cipher text"},
      {{"--stdin"}, "secret\nsecond\n", "the cipher text"},
      {{"--help"}, std::nullopt, "the help"},
      {{"--version"}, std::nullopt, "the version"},
  };
  const std::pair<Stdout, int> targets[] = {{Stdout::kDevFull, ENOSPC}, {Stdout::kClosedPipe, EPIPE}};
  for (const Case& c : cases) {
    for (const auto& [target, error] : targets) {
      RunOptions options;
      options.stdout_to = target;
      options.input = c.input;
      const auto r = run(SEALTEXT_PATH, c.args, options);
      EXPECT_EQ(r.status, 1) << c.args[0];
      EXPECT_EQ(r.err, "sealtext: cannot write "s + c.what + ": " + std::strerror(error) + "\n") << c.args[0];
    }
  }
}

// A file-size limit makes the write fail; it does not kill the program.
TEST(SealtextCommand, FileSizeLimitIsAFailedWrite) {
  testsupport::TempDir dir;
  const auto r = shell("ulimit -f 0; exec SEALTEXT pw > " + (dir.path() / "out").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sealtext: cannot write the cipher text: "s + std::strerror(EFBIG) + "\n");
}

// The argument is wiped once it is copied: a look at the process list while
// sealtext waits to write finds no password in it.
TEST(SealtextCommand, WipesTheArgumentFromTheProcessList) {
  const std::string password = "hunter-two-secret";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  for (char c = 'f'; write(out[1], &c, 1) == 1;) filler += c;
  ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    alarm(10);
    execl(SEALTEXT_PATH, SEALTEXT_PATH, password.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Once the program runs, its command line starts with its own path.
  const std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string cmdline;
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream file(cmdline_path);
    cmdline.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (cmdline.rfind(SEALTEXT_PATH, 0) == 0 && cmdline.find(password) == std::string::npos) break;
    usleep(10000);
  }
  EXPECT_EQ(cmdline.rfind(SEALTEXT_PATH, 0), 0U) << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos) << "still in the process list";
  std::string printed;
  char buffer[8192];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(printed, filler + sealed_line(password));
}

// An argument is an option only when it is exactly the option's word and
// stands alone: a near miss is a password like any other, and an option
// with another argument is the usage.
TEST(SealtextCommand, OptionLikeArgumentsAreSealedLikeAnyOther) {
  for (const std::string arg : {"-x", "--", "-", "--stdin2", "--Help", "-help", "---check", "--checkx", "--stdi",
                                "--chec", "--helpx", "--versio", "--version=1"}) {
    const auto r = run(SEALTEXT_PATH, {arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, sealed_line(arg)) << arg;
  }
}

TEST(SealtextCommand, AnOptionWithAnotherArgumentIsTheUsage) {
  for (const char* option : {"--stdin", "--check", "--help", "--version"}) {
    for (const auto& args : {std::vector<std::string>{option, "extra"}, std::vector<std::string>{"extra", option}}) {
      const auto r = run(SEALTEXT_PATH, args);
      EXPECT_EQ(r.status, 1) << option;
      EXPECT_EQ(r.out, kUsage) << option;
      EXPECT_EQ(r.err, "") << option;
    }
  }
}

TEST(SealtextCommand, HelpAndVersion) {
  const auto help = run(SEALTEXT_PATH, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
  for (const char* option : {"\n  --stdin ", "\n  --check ", "\n  --help ", "\n  --version "}) {
    EXPECT_NE(help.out.find(option, kUsage.size()), std::string::npos) << option << " in " << help.out;
  }
  EXPECT_EQ(help.err, "");
  const auto version = run(SEALTEXT_PATH, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "sealtext " SEALSTAMP_VERSION "\n");
}

// Every buffer that held the password is wiped before the program ends: a
// core taken by gdb as the program exits holds no copy of it.
TEST(SealtextCommand, LeavesNoPasswordInMemoryAtExit) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizers' runtimes keep memory of their own";
  if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "needs gdb (Debian package gdb)";
  testsupport::TempDir dir;
  const std::string input = (dir.path() / "input").string();
  const std::string core = (dir.path() / "core").string();
  struct Case {
    const char* name;
    std::string password;
    std::string args;     // for gdb's run, which a shell reads
    std::string content;  // of input
  };
  // Passwords of the longest length, so that a wipe that clears only a
  // part of a buffer leaves a piece of one to find below.
  const auto longest = [](const std::string& tag) {
    std::string password = tag;
    for (int i = 0; password.size() < KEYFILEPWD_MAX_PLAIN; ++i) password += static_cast<char>('a' + (i * 7) % 26);
    return password;
  };
  const std::string two = longest("hunter-secret-two-");
  const std::string three = longest("hunter-secret-three-");
  // Only passwords from standard input: the start-up code before main
  // leaves copies of the arguments on the stack, beyond the program's reach.
  // The keyed form: its key, as the file holds it and as bytes, is a
  // secret too.
  const std::string key_file = (dir.path() / "seal.key").string();
  const std::string key_hex = "5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706e";
  std::ofstream(key_file) << "sealstamp-key-1 " << key_hex << "\n";
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string key_bytes;
  for (std::size_t i = 0; i < key_hex.size(); i += 2) {
    key_bytes += static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16));
  }
  const std::string four = longest("hunter-secret-four-");
  const std::string five = longest("hunter-secret-five-");
  const std::string sealed_five = run(SEALTEXT_PATH, {"--key", key_file, five}).out;
  const Case cases[] = {
      {"--stdin", two, "--stdin < " + input, two + "\n"},
      {"--check", three, "--check < " + input, sealed_line(three)},
      {"--key --stdin", four, "--key " + key_file + " --stdin < " + input, four + "\n"},
      {"--key --check", five, "--key " + key_file + " --check < " + input, sealed_five},
  };
  for (const Case& c : cases) {
    std::ofstream(input) << c.content;
    std::filesystem::remove(core);
    const auto r = run("/usr/bin/gdb", {"-q", "-batch", "-nx", "-ex", "set confirm off", "-ex",
                                        "catch syscall exit_group", "-ex", "run " + c.args + " > /dev/null",
                                        "-ex", "gcore " + core, "-ex", "kill", SEALTEXT_PATH});
    ASSERT_TRUE(std::filesystem::exists(core)) << c.name << ": no core\n" << r.out << r.err;
    std::ifstream file(core, std::ios::binary);
    const std::string memory((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // No piece of 16 bytes of it, wherever it stood in a buffer.
    for (std::size_t at = 0; at + 16 <= c.password.size(); at += 16) {
      const std::size_t found = memory.find(c.password.substr(at, 16));
      EXPECT_EQ(found, std::string::npos) << c.name << ": bytes " << at << " to " << at + 15
                                          << " of the password are still in memory, at offset " << found;
    }
    for (const std::string& key : {key_hex, key_bytes}) {
      for (std::size_t at = 0; at + 16 <= key.size(); at += 16) {
        const std::size_t found = memory.find(key.substr(at, 16));
        EXPECT_EQ(found, std::string::npos) << c.name << ": bytes " << at << " to " << at + 15
                                            << " of the key are still in memory, at offset " << found;
      }
    }
  }
}

// Every byte value 1 to 255 reaches the codec unchanged, by every way in:
// the argument, --stdin from a pipe (but the line feed, which ends a line)
// and --check, which names a line that holds any of them beside a cipher
// text. The terminal has a test of its own.
TEST(SealtextCommand, EveryByteValueByEveryWayIn) {
  std::string low;
  std::string high;
  for (int b = 1; b < 128; ++b) low += static_cast<char>(b);
  for (int b = 128; b < 256; ++b) high += static_cast<char>(b);
  for (const std::string& password : {low, high}) {
    const auto r = run(SEALTEXT_PATH, {password});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sealed_line(password));
  }
  std::string without_line_feed = low;
  without_line_feed.erase(without_line_feed.find('\n'), 1);
  const auto lines = run_with_input("--stdin", without_line_feed + "\n" + high + "\n");
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out, sealed_line(without_line_feed) + sealed_line(high));
  const std::string good = sealed_line("good");
  for (int b = 1; b < 256; ++b) {
    if (b == '\n' || b == '\r') continue;
    const std::string line = good.substr(0, good.size() - 1) + static_cast<char>(b) + "\n";
    const auto r = run_with_input("--check", good + line);
    EXPECT_EQ(r.status, 1) << b;
    EXPECT_EQ(r.err, "sealtext: line 2 is not a cipher text sealed under this build's key\n") << b;
  }
}

// Standard descriptors that were closed at the start stay out of use: no
// descriptor sealtext opens becomes 0, 1 or 2, and a closed standard output
// fails the run with a message, whatever the mode.
TEST(SealtextCommand, ClosedStandardDescriptorsAreNeverReused) {
  RunOptions options;
  options.closed = {STDOUT_FILENO};
  options.input = "pw\n";
  for (const auto& args : {std::vector<std::string>{"pw"}, std::vector<std::string>{"--stdin"},
                           std::vector<std::string>{"--version"}}) {
    const auto r = run(SEALTEXT_PATH, args, options);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("sealtext: cannot write ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EBADF)), std::string::npos) << r.err;
  }
  RunOptions closed_input;
  closed_input.closed = {STDIN_FILENO};
  const auto unread = run(SEALTEXT_PATH, {"--stdin"}, closed_input);
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err, "sealtext: cannot read standard input: "s + std::strerror(EBADF) + "\n");
  if (testsupport::kSanitized) return;
  for (const auto& args : {std::vector<std::string>{"pw"}, std::vector<std::string>{"--stdin"}}) {
    int filled = 0;
    const auto onto = testsupport::opens_onto_standard_descriptors(SEALTEXT_PATH, args, RunOptions{}, filled);
    EXPECT_EQ(filled, 3) << args[0];
    EXPECT_TRUE(onto.empty()) << args[0] << ": " << onto.front();
  }
}

}  // namespace
