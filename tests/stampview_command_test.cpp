// stampview run as a process on temporary installations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "damage.h"
#include "confinement.h"
#include "installation.h"
#include "process.h"
#include "syscalls.h"
#include "verencrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace testsupport;

using namespace std::string_literals;

const std::string kUnset = "Unable to read $HALVORINDIR (/usr/halvorin).\n";
const std::string kCannot = "Cannot get version info!\n";

RunResult stampview(const std::optional<std::string>& dir, Stdout to = Stdout::kCapture,
                    const std::vector<std::string>& args = {}) {
  RunOptions options;
  options.halvorindir = dir;
  options.stdout_to = to;
  return run(STAMPVIEW_PATH, args, options);
}

void expect_failure(const RunResult& r, int status, const std::string& message,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.err, message) << what;
  EXPECT_EQ(r.out, "") << what;
}

TEST(StampviewCommand, PrintsTheVersionText) {
  Installation install("Release 4.2.0 (build 1187)");
  const RunResult r = stampview(install.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Release 4.2.0 (build 1187)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stampview(install.dir(), Stdout::kCapture, {"-v", "x"}).out, r.out)
      << "arguments change nothing";
  EXPECT_EQ(stampview(install.dir() + "/").out, r.out) << "a trailing slash";
}

TEST(StampviewCommand, PrintsTheTextUpToItsFirstNul) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(1024, 'v'), std::string(1024, 'v') + "\n"},
      {Bytes(1024, 0), "\n"},
      {[] { Bytes b = text_block("shown"); b[6] = 'h'; b[1023] = 'h'; return b; }(), "shown\n"},
      {text_block("vers\xc3\xadon \xe2\x9c\x93"), "vers\xc3\xadon \xe2\x9c\x93\n"},
  };
  for (const auto& [block, printed] : cases) {
    Installation install;
    write_file(install.properties(), stamp_file(block));
    const RunResult r = stampview(install.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, printed);
  }
}

TEST(StampviewCommand, UnsetVariableIsStatusOne) {
  expect_failure(stampview(std::nullopt), 1, kUnset, "unset");
}

TEST(StampviewCommand, EveryOtherFailureIsStatusTwo) {
  for (const Damage& damage : damages()) {
    Installation install;
    damage.apply(install);
    expect_failure(stampview(install.dir()), 2, kCannot, damage.name);
  }
}

TEST(StampviewCommand, DirectoryTooLongForThePathIsStatusTwo) {
  Installation install;
  // Padding with slashes names the same directory, so a cut path could
  // still find the installation; the whole value must be refused.
  const std::size_t limit = 10240 - 1 - std::strlen("/bin/configuration/.orvek.properties");
  for (const std::size_t length : {limit + 1, std::size_t{40000}}) {
    const std::string dir = install.dir() + std::string(length - install.dir().size(), '/');
    expect_failure(stampview(dir), 2, kCannot, std::to_string(length) + " characters");
  }
}

TEST(StampviewCommand, EmptyVariableLooksAtTheRoot) {
  if (std::filesystem::exists("/bin/configuration/.orvek.properties")) {
    GTEST_SKIP() << "this machine has an installation at /";
  }
  expect_failure(stampview(""), 2, kCannot, "empty");
}

TEST(StampviewCommand, FailedWriteIsStatusTwo) {
  Installation install;
  for (const Stdout to : {Stdout::kDevFull, Stdout::kClosedPipe}) {
    const RunResult r = stampview(install.dir(), to);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kCannot);
  }
  // A file-size limit makes the write fail; it does not kill stampview.
  RunOptions options;
  options.halvorindir = install.dir();
  const RunResult limited =
      run("/bin/sh", {"-c", "ulimit -f 0; exec " STAMPVIEW_PATH " > " + install.dir() + "/out"}, options);
  expect_failure(limited, 2, kCannot, "file-size limit");
}

// Nothing it opens can make it wait: what opens is checked before it is read.
TEST(StampviewCommand, AnswersAtOnceWhateverStandsAtItsPaths) {
  for (const Special kind : kSpecials) {
    Installation install;
    if (!make_special(install.properties(), kind)) continue;
    expect_failure(stampview(install.dir()), 2, kCannot, name_of(kind));
  }
  // The marker only has to open for reading, whatever it is: a FIFO does
  // at once, and so does a directory.
  Installation install("fifo marker");
  ASSERT_TRUE(make_special(install.marker(), Special::kFifo));
  const RunResult r = stampview(install.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fifo marker\n");
  Installation directory("directory marker");
  std::filesystem::remove(directory.marker());
  std::filesystem::create_directory(directory.marker());
  const RunResult d = stampview(directory.dir());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, "directory marker\n");
}

// Each system call after start-up fails once, in turn: the run prints the
// whole text, or fails with status 2 and prints nothing.
TEST(StampviewCommand, EveryFailingSystemCallEndsInTheTextOrStatusTwo) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("Release 7.1");
  RunOptions options;
  options.halvorindir = install.dir();
  const std::vector<SyscallPoint> calls =
      calls_after_startup(STAMPVIEW_PATH, {}, options, {}, RunOptions{});
  ASSERT_GE(calls.size(), 8U) << "the trace shows too few calls to be the program's";
  int failed_runs = 0;
  for (const SyscallPoint& call : calls) {
    const RunResult r = run_failing(call, STAMPVIEW_PATH, {}, options);
    if (r.status == 0) {
      EXPECT_EQ(r.out, "Release 7.1\n") << call.line;
      EXPECT_EQ(r.err, "") << call.line;
    } else {
      expect_failure(r, 2, kCannot, call.line);
      ++failed_runs;
    }
  }
  EXPECT_GE(failed_runs, 5) << "the injected failures did not take effect";
}

// At the kernel's limit: an installation whose properties path is 4095
// bytes is read; one of 4096 bytes, which the kernel refuses, is not.
TEST(StampviewCommand, APathAtTheKernelsLimit) {
  const std::string properties = "/bin/configuration/.orvek.properties";
  for (const std::size_t length : {std::size_t{4095}, std::size_t{4096}}) {
    TempDir root;
    const std::string dir = directory_of_length(root.path(), length - properties.size());
    // Laid out through the directory, as the whole path may be too long.
    const int at = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    ASSERT_EQ(mkdirat(at, "bin", 0755), 0);
    ASSERT_EQ(mkdirat(at, "bin/configuration", 0755), 0);
    const Bytes file = stamp_file(text_block("at the edge"));
    for (const char* name : {"bin/stampview", "bin/configuration/.orvek.properties"}) {
      const int fd = openat(at, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
      close(fd);
    }
    close(at);
    const RunResult r = stampview(dir);
    if (length == 4095) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "at the edge\n");
    } else {
      expect_failure(r, 2, kCannot, "4096 bytes");
    }
  }
}

// The file changes between its open and its read: the bytes that are
// printed must be bytes that passed the checks. strace stops stampview as
// it confines itself, once the file is open and before it is read, and the
// file is changed in place meanwhile.
TEST(StampviewCommand, PrintsOnlyWhatPassedTheChecks) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  if (!testsupport::kConfinedBuild) GTEST_SKIP() << "an unconfined build makes no call between the open and the read";
  Bytes damaged = stamp_file(text_block("unchecked"));
  damaged[20] ^= 0x01;
  const Bytes replaced = stamp_file(text_block("replaced and well-formed"));
  for (const Bytes* second : std::vector<const Bytes*>{&damaged, &replaced}) {
    Installation install("checked");
    RunOptions options;
    options.halvorindir = install.dir();
    const RunResult r = run_stopped(
        {"-e", "trace=prctl", "-e", "inject=prctl:signal=SIGSTOP:when=1"},
        STAMPVIEW_PATH, {}, options, [&](pid_t) { write_file(install.properties(), *second); });
    if (second == &damaged) {
      expect_failure(r, 2, kCannot, "damaged after the check");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "replaced and well-formed\n") << "the change did not take effect";
    }
  }
}

// A read of the file that a signal interrupts is made again.
TEST(StampviewCommand, InterruptedReadIsMadeAgain) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("Release 7.2");
  RunOptions options;
  options.halvorindir = install.dir();
  const RunResult r = run_with_faults({"-P", install.properties().string(), "-e", "trace=read", "-e",
                                       "inject=read:error=EINTR:when=1"},
                                      STAMPVIEW_PATH, {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Release 7.2\n");
}

// A regular file that another program holds a lease on (Samba, an NFS
// server) is waited for, as cat waits, until the holder lets go: the
// lease's holder is told to break it, and stampview then reads the file.
// Without a lease-breaking open, it would fail at once. fn runs the program,
// whose output must end in tail.
void expect_to_wait_for_a_lease(const std::function<RunResult(const Installation&)>& fn, const std::string& tail) {
  Installation install("leased");
  const int held = open(install.properties().c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  signal(SIGIO, SIG_IGN);  // the break's notice, which would end this process
  if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    close(held);
    GTEST_SKIP() << "no lease on this file system: " << std::strerror(errno);
  }
  RunResult result;
  std::thread reader([&] { result = fn(install); });
  // The reader's open starts the break; the lease is then let go of.
  bool breaking = false;
  for (int tries = 0; tries < 1000 && !breaking; ++tries) {
    breaking = fcntl(held, F_GETLEASE) != F_WRLCK;
    if (!breaking) usleep(10000);
  }
  usleep(100000);
  EXPECT_TRUE(breaking) << "the lease was never broken";
  EXPECT_EQ(fcntl(held, F_SETLEASE, F_UNLCK), 0);
  reader.join();
  close(held);
  signal(SIGIO, SIG_DFL);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GE(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - std::min(tail.size(), result.out.size())), tail) << result.out;
}

TEST(StampviewCommand, WaitsForALeaseAsCatDoes) {
  expect_to_wait_for_a_lease([](const Installation& install) { return stampview(install.dir()); }, "leased\n");
}

TEST(StampviewCommand, WaitsForALeaseInStampcheckToo) {
  expect_to_wait_for_a_lease(
      [](const Installation& install) { return run(STAMPCHECK_PATH, {install.dir()}); },
      "\nversion text: leased\n");
}

// Standard descriptors that were closed at the start stay out of use: no
// descriptor that a version program opens becomes 0, 1 or 2, and a closed
// standard output is a failed write.
TEST(StampviewCommand, ClosedStandardDescriptorsAreNeverReused) {
  Installation install("closed");
  RunOptions options;
  options.halvorindir = install.dir();
  options.closed = {STDOUT_FILENO};
  expect_failure(run(STAMPVIEW_PATH, {}, options), 2, kCannot, "standard output closed");
  if (testsupport::kSanitized) return;
  const std::pair<const char*, std::vector<std::string>> programs[] = {
      {STAMPVIEW_PATH, {}}, {STAMPCHECK_PATH, {install.dir()}}, {STAMPWRITE_PATH, {"again"}}};
  for (const auto& [program, args] : programs) {
    RunOptions here;
    here.halvorindir = install.dir();
    int filled = 0;
    const auto onto = opens_onto_standard_descriptors(program, args, here, filled);
    EXPECT_EQ(filled, 3) << program;
    EXPECT_TRUE(onto.empty()) << program << ": " << onto.front();
  }
}

// Where /dev/null does not open (an empty root without /dev), a closed
// standard descriptor is filled with one of "/" opened with O_PATH, which
// reads and writes nothing; no file opened later takes its number either.
TEST(StampviewCommand, ClosedStandardDescriptorsAreFilledWithoutDevNull) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("no-dev-null");
  RunOptions here;
  here.halvorindir = install.dir();
  here.closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  // The opens of /dev/null for 0, 1 and 2 come one after the other; the
  // one for standard output fails.
  const int first = testsupport::occurrence_of("openat", "\"/dev/null\"", STAMPCHECK_PATH, {install.dir()}, here);
  ASSERT_GT(first, 0);
  const std::string second = std::to_string(first + 1);
  int filled = 0;
  const auto onto = opens_onto_standard_descriptors(STAMPCHECK_PATH, {install.dir()}, here, filled,
                                                    {"-e", "inject=openat:error=ENOENT:when=" + second});
  EXPECT_EQ(filled, 3);
  EXPECT_TRUE(onto.empty()) << onto.front();
}

// Runs program with args where /proc is missing, as in an empty root: in a
// mount namespace of its own, with an empty file system over /proc.
RunResult without_proc(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::string line = "mount -t tmpfs none /proc && exec";
  for (const std::string& word : std::vector<std::string>{program}) line += " '" + word + "'";
  for (const std::string& arg : args) line += " '" + arg + "'";
  return run("/usr/bin/unshare", {"-rm", "--propagation", "private", "/bin/sh", "-c", line}, options);
}

// Where /proc is missing, a regular file is opened again by its name,
// without waiting, and examined again: stampview still reads it; a lease
// that another program holds is then reported by stampcheck as such,
// since there is no way left to wait for it without also waiting on a
// FIFO.
TEST(StampviewCommand, WithoutProcTheFileIsOpenedByItsName) {
  if (testsupport::kSanitized) GTEST_SKIP() << "LeakSanitizer needs the /proc that this test takes away";
  Installation install("no proc");
  RunOptions options;
  options.halvorindir = install.dir();
  const RunResult probe = without_proc("/bin/true", {}, options);
  if (probe.status != 0) GTEST_SKIP() << "cannot make a mount namespace here: " << probe.err;
  const RunResult r = without_proc(STAMPVIEW_PATH, {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no proc\n");

  const int held = open(install.properties().c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  signal(SIGIO, SIG_IGN);
  if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    close(held);
    GTEST_SKIP() << "no lease on this file system: " << std::strerror(errno);
  }
  const RunResult leased = without_proc(STAMPCHECK_PATH, {install.dir()}, options);
  (void)fcntl(held, F_SETLEASE, F_UNLCK);
  close(held);
  signal(SIGIO, SIG_DFL);
  EXPECT_EQ(leased.status, 2);
  EXPECT_EQ(leased.out, "installation directory: ok: " + install.dir() + "\nmarker: ok: " + install.marker().string() +
                            "\nproperties file: FAILED: " + install.properties().string() + ": " +
                            std::strerror(EAGAIN) +
                            "\n  to mend: another program holds a lease or a lock on the file: run it again once "
                            "that program lets go\n");
}

}  // namespace
