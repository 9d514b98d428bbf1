// What every program promises alike: it needs the C library alone, its help
// is exactly the text the pages show, options mean the same in any order,
// and output that cannot be written is a message and a status, never a
// death by SIGPIPE.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "installation.h"
#include "process.h"
#include "syscalls.h"
#include "usage.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;

const std::vector<std::string> kPrograms = {SEALTEXT_PATH, STAMPVIEW_PATH, STAMPWRITE_PATH, STAMPCHECK_PATH};

// The libraries that the dynamic linker loads for path, from its NEEDED
// entries.
std::vector<std::string> needed(const std::string& path) {
  const RunResult r = run("/usr/bin/readelf", {"--dynamic", "--wide", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  const std::string mark = "Shared library: [";
  for (std::size_t at = 0; (at = r.out.find(mark, at)) != std::string::npos;) {
    at += mark.size();
    names.push_back(r.out.substr(at, r.out.find(']', at) - at));
  }
  return names;
}

// Linked dynamically, a program needs libc.so.6 and nothing else, not the
// C++ runtime nor libsodium, which is linked in; linked statically,
// nothing at all. On aarch64 the C library's dynamic loader, which runs
// every program anyway, may be named too: it defines the stack
// protector's guard, which libsodium's objects read.
TEST(Programs, NeedTheCLibraryAlone) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes are libraries of their own";
  for (const std::string& program : kPrograms) {
    std::vector<std::string> names = needed(program);
    std::erase(names, "ld-linux-aarch64.so.1");
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"libc.so.6"})
        << program << " needs " << ::testing::PrintToString(names);
  }
}

// The C library's functions that a program calls, as its dynamic symbol
// table names them (none for a static program).
std::vector<std::string> imports(const std::string& path) {
  const RunResult r = run("/usr/bin/nm", {"--dynamic", "--undefined-only", "--format=posix", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    names.push_back(line.substr(0, line.find_first_of(" @")));
  }
  return names;
}

// No stdio anywhere in the programs: no stream is set up, and no format is
// parsed at run time.
TEST(Programs, UseNoStdio) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes call stdio themselves";
  if (run("/usr/bin/nm", {SEALTEXT_PATH}).out.find("__gcov_") != std::string::npos) {
    GTEST_SKIP() << "a coverage build's runtime writes its counts through stdio";
  }
  const std::vector<std::string> stdio = {"printf",   "fprintf", "sprintf", "snprintf", "vsnprintf", "__snprintf_chk",
                                          "__sprintf_chk", "__printf_chk", "__fprintf_chk", "__vsnprintf_chk",
                                          "puts",     "fputs",   "fwrite",  "fopen",    "fclose",    "perror",
                                          "stdout",   "stderr",  "fflush",  "putchar",  "fputc",     "setvbuf"};
  for (const std::string& program : kPrograms) {
    for (const std::string& name : imports(program)) {
      EXPECT_EQ(std::find(stdio.begin(), stdio.end(), name), stdio.end()) << program << " calls " << name;
    }
  }
}

// sealtext only ever makes a new file (its key): the code that gives a
// replacement the old file's owner and extended attributes, and renames it
// over the old file, is stampwrite's alone, and none of its calls is bound
// at each of sealtext's starts.
TEST(Programs, SealtextLinksNoReplacingOfAnOldFile) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes name the calls that they intercept";
  if (needed(SEALTEXT_PATH).empty()) GTEST_SKIP() << "a static program imports nothing";
  const std::vector<std::string> copying = {"fchown",   "flistxattr", "listxattr",    "fgetxattr",
                                            "getxattr", "fsetxattr",  "fremovexattr", "renameat"};
  const std::vector<std::string> sealtext = imports(SEALTEXT_PATH);
  const std::vector<std::string> stampwrite = imports(STAMPWRITE_PATH);
  for (const std::string& name : copying) {
    EXPECT_EQ(std::find(sealtext.begin(), sealtext.end(), name), sealtext.end()) << "sealtext calls " << name;
    // The control: stampwrite, which replaces its file, calls each of them.
    EXPECT_NE(std::find(stampwrite.begin(), stampwrite.end(), name), stampwrite.end()) << "stampwrite lacks " << name;
  }
}

// stampview reads the version file and says only whether it could; the
// diagnosis, with its advice and its formatting, belongs to stampcheck.
// A text of the diagnosis in stampview's bytes, or a formatting call among
// its symbols, means it was linked in.
TEST(Programs, StampviewHoldsNoDiagnosis) {
  const std::vector<std::uint8_t> raw = read_file(STAMPVIEW_PATH);
  const std::string bytes(raw.begin(), raw.end());
  ASSERT_FALSE(bytes.empty());
  for (const char* text : {"write it again with stampwrite", "mend what the reason above says", "check the disk",
                           "which is not there", "installation directory"}) {
    EXPECT_EQ(bytes.find(text), std::string::npos) << "stampview holds \"" << text << "\"";
  }
  // The control: stampcheck holds them.
  const std::vector<std::uint8_t> checker = read_file(STAMPCHECK_PATH);
  EXPECT_NE(std::string(checker.begin(), checker.end()).find("write it again with stampwrite"), std::string::npos);

  // What a dynamic program calls of the C library it imports by name; a
  // static one holds the C library's own formatting code, which it uses
  // for its fatal messages, so only a dynamic build can tell.
  if (needed(STAMPVIEW_PATH).empty()) GTEST_SKIP() << "a static program holds the C library's own printf";
  const std::string symbols = run("/usr/bin/nm", {"--dynamic", STAMPVIEW_PATH}).out;
  if (kSanitized || symbols.find("__gcov_") != std::string::npos ||
      run("/usr/bin/nm", {STAMPVIEW_PATH}).out.find("__gcov_") != std::string::npos) {
    GTEST_SKIP() << "the sanitizers' and coverage's runtimes format text themselves";
  }
  EXPECT_EQ(symbols.find("printf"), std::string::npos) << "stampview links a formatting call";
}

const std::string kSealtextHelp =
    kSealtextUsage +
    "\n"
    "Options (each alone, in place of plain_text):\n"
    "  --stdin    seal each line of standard input, one cipher text a line;\n"
    "             at a terminal, ask twice with echo off\n"
    "  --check    exit 0 when every line of standard input is a cipher text\n"
    "             that this build seals, or name the first that is not\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "\n"
    "The keyed form, which only the holders of a key file can open:\n"
    "  --key FILE plain_text, --key FILE --stdin, --key FILE --check\n"
    "             as above, under the key in FILE\n"
    "  --new-key FILE\n"
    "             write a new key to FILE, which must not exist\n";

const std::string kStampwriteHelp =
    kStampwriteUsage +
    "\n"
    "Options:\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "  --         end the options, for a TEXT that starts with \"-\"\n";

constexpr char kStampcheckHelp[] =
    "Usage:\n"
    "stampcheck [--json] [--] [DIR]\n"
    "\n"
    "Checks the installation in DIR, or in $HALVORINDIR when no DIR is given,\n"
    "as stampview does, and says which check fails and how to mend it.\n"
    "\n"
    "The checks, in order:\n"
    "  installation directory  HALVORINDIR, or DIR, names a directory\n"
    "  marker                  bin/stampview opens for reading\n"
    "  properties file         bin/configuration/.orvek.properties opens for reading\n"
    "  file type               the properties file is a regular file\n"
    "  file size               reading it gives exactly 1035 bytes\n"
    "  signature               its first 8 bytes are DB DB 92 92 92 92 DB DB\n"
    "  checksum                the next 3 bytes are the checksum of the 1024-byte body\n"
    "\n"
    "Options:\n"
    "  --json     print the report as one JSON object\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "  --         end the options, for a DIR that starts with \"-\"\n";

// The help is compared with a byte-exact copy kept here, not with the
// pages: the pages are roff, whose SYNOPSIS and OPTIONS say the same in
// their own markup and layout, so a comparison through a renderer would
// test the renderer. What a user reads from --help is fixed here byte for
// byte; that the pages say the same is the review's, and man-check.sh
// renders them.
TEST(Programs, HelpIsExactlyThePagesText) {
  const std::pair<std::string, std::string> helps[] = {
      {SEALTEXT_PATH, kSealtextHelp}, {STAMPWRITE_PATH, kStampwriteHelp}, {STAMPCHECK_PATH, kStampcheckHelp}};
  for (const auto& [program, help] : helps) {
    const RunResult r = run(program, {"--help"});
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, help) << program;
    EXPECT_EQ(r.err, "") << program;
  }
}

// --help answers before --version, and both before the work, whatever the
// order they come in; an unknown option anywhere is refused first.
TEST(Programs, OptionsMeanTheSameInEveryOrder) {
  Installation install;
  struct Case {
    std::string program;
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  const std::string stampcheck_version = "stampcheck " SEALSTAMP_VERSION "\n";
  const Case cases[] = {
      {STAMPCHECK_PATH, {"--help", "--json", "--version", install.dir()}, 0, kStampcheckHelp},
      {STAMPCHECK_PATH, {"--json", "--version", install.dir()}, 0, stampcheck_version},
      {STAMPCHECK_PATH, {"--json", "--help", "--bogus"}, 1, ""},
      {STAMPWRITE_PATH, {"--help", "--version", "text", (install.properties().string())}, 0, kStampwriteHelp},
      {STAMPWRITE_PATH, {"--version", "--bogus"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    std::sort(words.begin(), words.end());
    do {
      const RunResult r = run(c.program, words);
      EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(words);
      EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(words);
    } while (std::next_permutation(words.begin(), words.end()));
  }
  // Nothing was written by any of them.
  EXPECT_EQ(read_file(install.properties()), stamp_file(text_block("Release 4.2.0 (build 1187)")));
}

// A reader that has gone away is a failed write with status 2 (1 for
// sealtext, whose failures all are), for standard output and for standard
// error alike.
TEST(Programs, AClosedPipeIsAFailedWriteNotADeath) {
  struct Program {
    std::string path;
    int failure;                      // the status of a failed write
    std::vector<std::string> refused;  // a run that fails with a message and status 1
  };
  const Program programs[] = {
      {SEALTEXT_PATH, 1, {"--check"}}, {STAMPWRITE_PATH, 2, {"--bogus"}}, {STAMPCHECK_PATH, 2, {"--bogus"}}};
  for (const auto& [program, failure, refusal] : programs) {
    RunOptions closed_out;
    closed_out.stdout_to = Stdout::kClosedPipe;
    const RunResult version = run(program, {"--version"}, closed_out);
    EXPECT_EQ(version.status, failure) << program;
    EXPECT_NE(version.err.find(": cannot write the version: Broken pipe\n"), std::string::npos) << version.err;

    RunOptions closed_err;
    closed_err.stderr_to_closed_pipe = true;
    const RunResult refused = run(program, refusal, closed_err);
    EXPECT_EQ(refused.status, 1) << program;
  }
  // A failure told on a closed pipe keeps its own status.
  RunOptions closed_err;
  closed_err.stderr_to_closed_pipe = true;
  EXPECT_EQ(run(STAMPWRITE_PATH, {"text", "/nonexistent/dir/file"}, closed_err).status, 2);
}

}  // namespace

namespace {

// Runs stampcheck --json on a directory named by 100 KiB of control bytes,
// whose report goes out in pieces far longer than the output buffer, with
// standard output the descriptor out; then after(out's other end) runs, and
// what stampcheck said on standard error and its status are returned.
RunResult report_into(int out, const std::function<void()>& after) {
  const std::string dir(100 * 1024, '\x01');
  int err[2];
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    alarm(20);
    execl(STAMPCHECK_PATH, STAMPCHECK_PATH, "--json", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out);
  close(err[1]);
  after();
  RunResult r;
  char buffer[4096];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, static_cast<std::size_t>(got));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A socket with a small send buffer whose reader goes away after the first
// kilobytes: the write that fails part way through a long piece is a
// message and status 2.
TEST(Programs, APieceLongerThanTheBufferToASocketThatCloses) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int reader = pair[1];
  const RunResult r = report_into(pair[0], [reader] {
    char some[2048];
    EXPECT_GT(read(reader, some, sizeof some), 0);
    close(reader);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampcheck: cannot write the report: "s + std::strerror(EPIPE) + "\n");
}

// A non-blocking pipe that is nearly full when stampcheck starts: its
// writes come back short or would block, and it waits and goes on until
// the whole report is out.
TEST(Programs, APieceLongerThanTheBufferToANearlyFullNonBlockingPipe) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string filler(static_cast<std::size_t>(fcntl(pipe_ends[1], F_GETPIPE_SZ)) - 100, 'f');
  ASSERT_EQ(write(pipe_ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  const int reader = pipe_ends[0];
  std::string report;
  const RunResult r = report_into(pipe_ends[1], [&] {
    usleep(200000);
    char buffer[65536];
    for (;;) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) break;
      const ssize_t got = read(reader, buffer, sizeof buffer);
      if (got <= 0) break;
      report.append(buffer, static_cast<std::size_t>(got));
    }
    close(reader);
  });
  EXPECT_EQ(r.status, 2) << r.err;  // no such directory
  EXPECT_EQ(r.err, "");
  ASSERT_GE(report.size(), filler.size());
  EXPECT_EQ(report.substr(0, filler.size()), filler);
  std::string expected = "{\n  \"directory\": \"";
  for (int i = 0; i < 100 * 1024; ++i) expected += "\\u0001";
  EXPECT_TRUE(report.compare(filler.size(), expected.size(), expected) == 0) << "the directory was not written whole";
  EXPECT_EQ(report.substr(report.size() - 3), "\n}\n");
}

}  // namespace
