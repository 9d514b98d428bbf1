// stampwrite and the signals that end it while it writes: no temporary
// file is left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "damage.h"
#include "installation.h"
#include "process.h"
#include "programs.h"
#include "syscalls.h"
#include "usage.h"
#include "verencrypt.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace testsupport;
using namespace std::string_literals;

// How a run of stampwrite ends that replaces the installation's file and
// gets signal_number as its first fsync, the temporary file's, returns;
// with refuse_unnamed, its open of an unnamed file fails first, as on a
// file system without them. strace delivers the signal, so that this
// holds for a static program too. temp_name receives the name that the
// temporary file had then, if any.
int signalled_at_fsync(const Installation& install, int signal_number, bool refuse_unnamed,
                       std::string& temp_name) {
  const std::vector<std::string> args = {"new", install.properties().string()};
  std::vector<std::string> faults = {"-e", "trace=openat,linkat,fsync", "-e",
                                     "inject=fsync:signal=" + std::to_string(signal_number) + ":when=1"};
  if (refuse_unnamed) {
    faults.insert(faults.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed_open())});
  }
  std::string log;
  const RunResult r = run_traced(faults, STAMPWRITE_PATH, args, {}, log);
  // The calls before the signal: where the file was, while it was written.
  const std::string before = log.substr(0, log.find("--- SIG"));
  const std::size_t at = before.find(".stampwrite.");
  temp_name = at == std::string::npos ? "" : before.substr(at, before.find('"', at) - at);
  return r.status;
}

// Every signal that would end stampwrite while it writes a named temporary
// file removes that file first, and ends it as the signal would: each of
// the ending signals, SIGSTKFLT and the real-time ones among them. SIGPIPE
// stampwrite ignores, so that a reader gone away is a failed write.
TEST(StampwriteSignals, EveryEndingSignalRemovesTheNamedTemporaryFile) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  std::vector<int> numbers = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                              SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) numbers.push_back(number);
  for (const int number : numbers) {
    Installation install("old");
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, true, temp), 128 + number) << strsignal(number);
    EXPECT_EQ(temp.rfind(".stampwrite.", 0), 0U) << strsignal(number) << ": no named temporary file";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), stamp_file(text_block("old"))) << strsignal(number);
  }
}

// While a named temporary file is there, stampwrite catches every signal
// that would end it, and no stop signal: Ctrl-Z stops it, and once it is
// continued it finishes the write.
TEST(StampwriteSignals, CatchesTheEndingSignalsAndLeavesTheStopsAlone) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  const std::string unnamed = std::to_string(unnamed_open());
  std::uint64_t caught = 0;
  const RunResult r = run_stopped({"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed,
                                   "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                  STAMPWRITE_PATH, {"new", install.properties().string()}, {},
                                  [&](pid_t pid) { caught = signal_mask(pid, "SigCgt"); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  const auto bit = [](int number) { return std::uint64_t{1} << (number - 1); };
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    EXPECT_TRUE(caught & bit(number)) << strsignal(number);
  }
  for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGXFSZ, SIGPIPE}) {
    EXPECT_FALSE(caught & bit(number)) << strsignal(number);
  }
}

// A signal that was ignored when stampwrite started stays ignored, as under
// nohup: the write goes on to the end. SIGXFSZ stampwrite ignores itself,
// so that a file-size limit is a failed write.
TEST(StampwriteSignals, SignalsIgnoredAtTheStartStayIgnored) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGHUP, SIGTERM, SIGXFSZ}) {
    Installation install("old");
    RunOptions options;
    if (number != SIGXFSZ) options.ignored_signals = {number};
    const std::string unnamed = std::to_string(unnamed_open());
    const RunResult r = run_with_faults(
        {"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed, "-e",
         "inject=fsync:signal=" + std::to_string(number) + ":when=1"},
        STAMPWRITE_PATH, {"new", install.properties().string()}, options);
    EXPECT_EQ(r.status, 0) << strsignal(number) << ": " << r.err;
    EXPECT_EQ(stampview(install.dir()).out, "new\n") << strsignal(number);
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  }
}

// The two signals that the C library keeps to itself (32 and 33) cannot be
// caught; sent while a named temporary file is there, they wait, so that
// the write ends whole and leaves no temporary file.
TEST(StampwriteSignals, TheReservedSignalsWaitUntilTheWriteIsDone) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::string unnamed = std::to_string(unnamed_open());
  for (const int number : {32, 33}) {
    Installation install("old");
    std::vector<std::string> named;
    const RunResult r = run_stopped({"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed,
                                     "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                    STAMPWRITE_PATH, {"new", install.properties().string()}, {}, [&](pid_t pid) {
                                      named = entries(install.properties().parent_path());
                                      EXPECT_EQ(kill(pid, number), 0);
                                    });
    EXPECT_EQ(r.status, 0) << number << ": " << r.err;
    EXPECT_EQ(named.size(), 2U) << number << ": no named temporary file while it wrote";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"}) << number;
    EXPECT_EQ(read_file(install.properties()), stamp_file(text_block("new"))) << number;
  }
}

// A signal that ends stampwrite while it writes a named temporary file
// removes that file first.
TEST(StampwriteSignals, RemovesANamedTemporaryFileWhenEndedBySignal) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    Installation install("old");
    const Bytes old = read_file(install.properties());
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, true, temp), 128 + number) << strsignal(number);
    // Its name is its own, whatever the target's: ".stampwrite." and ten
    // random characters.
    EXPECT_EQ(temp.rfind(".stampwrite.", 0), 0U) << "no named temporary file while it writes";
    EXPECT_EQ(temp.size(), 22U) << temp;
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), old) << strsignal(number);
  }
}

// A signal that ends stampwrite while it writes leaves no temporary file:
// the file has no name while it is written, so not even SIGKILL can leave
// one behind.
TEST(StampwriteSignals, LeavesNoTemporaryFileWhenEndedWhileItWrites) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    Installation install("old");
    const Bytes old = read_file(install.properties());
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, false, temp), 128 + number) << strsignal(number);
    EXPECT_EQ(temp, "") << "a name while it writes";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), old) << strsignal(number);
  }
}

}  // namespace
