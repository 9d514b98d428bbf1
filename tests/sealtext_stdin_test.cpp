// sealtext --stdin run as a process: from a pipe, and at a terminal, where
// it asks twice with echo off and puts the terminal back on every way out.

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
#include "confinement.h"
#include "installation.h"
#include "process.h"
#include "programs.h"
#include "terminal.h"
#include "syscalls.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;

constexpr std::uint64_t bit(int number) { return std::uint64_t{1} << (number - 1); }

// The cipher text of password shows, the shell asks again with echo on,
// and leaves with status 0.
void expect_sealed_and_exit(TerminalSession& session, const std::string& password) {
  std::string sealed = sealed_line(password);
  sealed.pop_back();
  EXPECT_NE(session.wait_for(sealed).find(sealed), std::string::npos);
  session.wait_for("jobshell$ ");
  EXPECT_TRUE(session.echo_on());
  session.type("exit\n");
  EXPECT_EQ(session.finish().status, 0);
}

// With input that never ends, the first failed write still ends the run:
// nothing more is read. timeout stands in for a user who would wait for
// ever.
TEST(SealtextStdin, FirstFailedWriteEndsTheRunWhateverTheInput) {
  const auto full = shell("yes pw | timeout -s KILL 10 SEALTEXT --stdin > /dev/full; echo status $? >&2");
  EXPECT_EQ(full.err, "sealtext: cannot write the cipher text: "s + std::strerror(ENOSPC) + "\nstatus 1\n");
  const auto head = shell(
      "yes pw | { timeout -s KILL 10 SEALTEXT --stdin; echo status $? >&2; } | head -n 1");
  EXPECT_EQ(head.out, sealed_line("pw"));
  EXPECT_EQ(head.err, "sealtext: cannot write the cipher text: "s + std::strerror(EPIPE) + "\nstatus 1\n");
}

// As a co-process, one line in gives one line out before the next line is
// sent. Meanwhile no process of the same user may read its memory: /proc
// shows the files of a process that cannot be dumped or traced as root's.
TEST(SealtextStdin, AnswersEachLineAtOnceAndCannotBeTraced) {
  // An unprivileged user needs a copy that it may run.
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::filesystem::path program = dir.path() / "sealtext";
  std::filesystem::copy_file(SEALTEXT_PATH, program);
  // A child that died early must fail the test, not kill it by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    alarm(30);
    execl(program.c_str(), program.c_str(), "--stdin", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const auto answer = [&out]() {
    std::string line;
    char c = 0;
    pollfd ready{out[0], POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1 && read(out[0], &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  };
  ASSERT_EQ(write(in[1], "one\n", 4), 4);
  EXPECT_EQ(answer(), sealed_line("one"));
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U) << "the process can be dumped";
  ASSERT_EQ(write(in[1], "two\n", 4), 4);
  EXPECT_EQ(answer(), sealed_line("two"));
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// One cipher text a line, each what the one-argument form prints.
TEST(SealtextStdin, SealsEveryLineInOrder) {
  const std::string longest(128, 'L');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"alpha\nbeta\n", {"alpha", "beta"}},
      {"last line without a line feed", {"last line without a line feed"}},
      {"a\nb", {"a", "b"}},
      {"x\r\n\n-\n--check\n", {"x\r", "", "-", "--check"}},
      {longest + "\n" + longest, {longest, longest}},
  };
  for (const auto& [input, lines] : cases) {
    std::string expected;
    for (const std::string& line : lines) expected += sealed_line(line);
    const auto r = run_with_input("--stdin", input);
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_EQ(r.out, expected) << input;
    EXPECT_EQ(r.err, "") << input;
  }
}

// Output line N always belongs to input line N: the run stops before a line
// that cannot be sealed, and says which.
TEST(SealtextStdin, StopsAtTheFirstLineItCannotSeal) {
  const std::pair<std::string, const char*> cases[] = {
      {"one\ntwo\n" + std::string(129, 'x') + "\nfour\n", "sealtext: line 3 is longer than 128 bytes\n"},
      {"one\nt\0o\nthree\n"s, "sealtext: line 2 holds a NUL byte\n"},
      {std::string(200, 'x'), "sealtext: line 1 is longer than 128 bytes\n"},
  };
  for (const auto& [input, line] : cases) {
    const auto r = run_with_input("--stdin", input);
    EXPECT_EQ(r.status, 1);
    std::string expected;
    for (std::size_t at = 0, end; (end = input.find('\n', at)) != std::string::npos &&
                                  input.substr(at, end - at).size() <= 128 &&
                                  input.substr(at, end - at).find('\0') == std::string::npos;
         at = end + 1) {
      expected += sealed_line(input.substr(at, end - at));
    }
    EXPECT_EQ(r.out, expected) << line;
    EXPECT_EQ(r.err, line);
  }
}

// Every byte value but NUL and the line feed, typed as part of a password:
// each control byte after Ctrl-V, which makes the next byte literal.
std::string typed_literally(const std::string& password) {
  std::string typed;
  for (const char c : password) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) typed += '\x16';
    typed += c;
  }
  return typed;
}

std::string byte_values(int from, int to) {
  std::string bytes;
  for (int b = from; b < to; ++b) {
    if (b != '\n') bytes += static_cast<char>(b);
  }
  return bytes;
}

// At a terminal, whatever its settings: the two questions are asked there
// with echo off, the password never shows, the answers are what was typed,
// and afterwards the settings are exactly what they were.
TEST(SealtextStdin, AtATerminalAsksTwiceWithEchoOffWhateverItsSettings) {
  struct Case {
    const char* what;
    TerminalOptions options;
    std::string first;     // typed at "Password: "
    std::string second;    // typed at "Again: "
    std::string password;  // what must be sealed
    std::string shown;     // between the questions, when it is fixed
  };
  const auto with = [](auto set) {
    TerminalOptions options;
    set(options);
    return options;
  };
  const std::string low = byte_values(1, 128);
  const std::string high = byte_values(128, 256);
  // Enter as a keyboard sends it, a CR, through each input flag that the
  // prompt clears, alone and all together: ISTRIP would strip the eighth
  // bit, IUCLC fold the case, IGNCR drop the Enter, INLCR turn it into
  // another byte.
  const std::string accented = "Pass\xe9W\xc3\xa9";
  std::vector<Case> cases = {
      {"plain", {}, "s3cret pass\n", "s3cret pass\n", "s3cret pass", ""},
      // What was typed before the prompt was echoed, so it is no answer.
      {"typed ahead", with([](TerminalOptions& o) { o.typed_ahead = "typed ahead\n"; }), "late\n", "late\n", "late",
       ""},
      // The prompts go to the terminal that the answers come from, even
      // when it is not the controlling one, which stays silent.
      {"not the controlling terminal", with([](TerminalOptions& o) { o.controlling = false; }), "pw\n", "pw\n", "pw",
       ""},
      // Ctrl-D after some text ends the answer there, as Enter would.
      {"Ctrl-D after text", {}, "abc\x04\x04", "abc\n", "abc", ""},
      // ECHONL echoes the line end even with echo off: one, not two.
      {"ECHONL", with([](TerminalOptions& o) { o.lflag = ECHONL; }), "pw\n", "pw\n", "pw", "\r\nAgain: "},
      // Raw: the answer is still a line; CR ends it, DEL and Ctrl-U edit it.
      {"raw", with([](TerminalOptions& o) { o.raw = true; }), "s3crX\x7f" "et\r", "wrong\x15s3cret\r", "s3cret", ""},
      {"every byte below 128", {}, typed_literally(low) + "\n", typed_literally(low) + "\n", low, ""},
      {"every byte from 128", {}, high + "\n", high + "\n", high, ""},
  };
  for (const tcflag_t iflag : {tcflag_t{ISTRIP}, tcflag_t{IUCLC}, tcflag_t{INLCR}, tcflag_t{IGNCR},
                               tcflag_t{ISTRIP | IUCLC | INLCR | IGNCR}}) {
    cases.push_back({"input flags", with([iflag](TerminalOptions& o) { o.iflag = iflag; }), accented + "\r",
                     accented + "\r", accented, ""});
  }
  for (const Case& c : cases) {
    const std::string what = c.what + (c.options.iflag != 0 ? " " + std::to_string(c.options.iflag) : "");
    TerminalSession session(c.options);
    const std::string asked = session.wait_for("Password: ");
    if (c.options.typed_ahead.empty()) {
      EXPECT_EQ(asked, "Password: ") << what;
    }
    EXPECT_FALSE(session.echo_on()) << what;
    session.type(c.first);
    const std::string shown = session.wait_for("Again: ");
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown) << what;
    }
    EXPECT_EQ(shown.find(c.password), std::string::npos) << what << ": the password was echoed";
    session.type(c.second);
    const auto end = session.finish();
    EXPECT_EQ(end.status, 0) << what << ": " << end.printed;
    EXPECT_EQ(end.printed, sealed_line(c.password)) << what;
    EXPECT_TRUE(session.restored()) << what;
    if (!c.options.controlling) {
      EXPECT_FALSE(session.other_terminal_shown()) << what;
    }
  }
}

// Each refused answer: its message, status 1, and the terminal restored.
TEST(SealtextStdin, AtATerminalRefusesWhatCannotBeSealed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"one\n", "two\n"}, "sealtext: the two passwords differ; nothing was sealed\n"},
      {{"\x04"}, "sealtext: no password given\n"},
      {{std::string(129, 'x') + "\n"}, "sealtext: the password is longer than 128 bytes\n"},
      {{"pw\n", "p\x00w\n"s}, "sealtext: the password holds a NUL byte\n"},
      {{"\x00pw\n"s}, "sealtext: the password holds a NUL byte\n"},
  };
  for (const auto& [answers, message] : cases) {
    TerminalSession session;
    session.wait_for("Password: ");
    session.type(answers[0]);
    if (answers.size() > 1) {
      session.wait_for("Again: ");
      session.type(answers[1]);
    }
    const auto end = session.finish();
    EXPECT_EQ(end.status, 1) << message;
    EXPECT_EQ(end.printed, message);
    EXPECT_TRUE(session.echo_on()) << message;
    // The rest of a refused line is dropped, not left for the shell.
    EXPECT_FALSE(session.input_left()) << message;
  }
}

// While it asks, every signal that would end or stop it is caught, but
// those that a fault raises and those that were ignored.
TEST(SealtextStdin, AtATerminalCatchesEverySignalThatEndsOrStops) {
  TerminalOptions options;
  options.ignored = SIGINT;
  TerminalSession session(options);
  session.wait_for("Password: ");
  const std::uint64_t caught = testsupport::signal_mask(session.pid(), "SigCgt");
  const std::uint64_t ignored = testsupport::signal_mask(session.pid(), "SigIgn");
  for (const int number : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMIN,
                           SIGRTMIN + 5, SIGRTMAX}) {
    EXPECT_TRUE(caught & bit(number)) << strsignal(number);
  }
  for (const int number : {SIGILL, SIGTRAP, SIGABRT, SIGCHLD, SIGCONT, SIGWINCH, SIGINT, SIGPIPE, SIGXFSZ}) {
    EXPECT_FALSE(caught & bit(number)) << strsignal(number);
  }
  // SIGSYS is the confinement's, for a refused call, where it has a filter.
  EXPECT_EQ((caught & bit(SIGSYS)) != 0, testsupport::status_field(session.pid(), "Seccomp") == "2");
  // AddressSanitizer catches these three for its reports.
  for (const int number : {SIGSEGV, SIGBUS, SIGFPE}) {
    EXPECT_FALSE(!testsupport::kSanitized && (caught & bit(number))) << strsignal(number);
  }
  // Ignored before it asked: by the parent, or by sealtext for its writes.
  for (const int number : {SIGINT, SIGPIPE, SIGXFSZ}) {
    EXPECT_TRUE(ignored & bit(number)) << strsignal(number);
  }
  // So SIGINT changes nothing.
  kill(session.pid(), SIGINT);
  session.answer_twice("pw");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, sealed_line("pw"));
}

// A signal that ends the program finds the terminal restored, at either
// question, and leaves no core file with the password in it.
TEST(SealtextStdin, AtATerminalRestoresEchoWhenEndedBySignal) {
  for (const char* question : {"Password: ", "Again: "}) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 1}) {
      TerminalSession session;
      session.wait_for("Password: ");
      if (std::string(question) == "Again: ") {
        session.type("s3cret\n");
        session.wait_for("Again: ");
      }
      ASSERT_FALSE(session.echo_on());
      kill(session.pid(), number);
      const auto end = session.finish();
      EXPECT_EQ(end.status, 128 + number) << question << strsignal(number);
      EXPECT_FALSE(end.core) << question << strsignal(number);
      EXPECT_TRUE(session.echo_on()) << question << strsignal(number);
    }
  }
}

// Under a shell with job control: Ctrl-Z stops sealtext with echo back on
// for the shell; "bg" leaves it stopped, as a job in the background may
// not change the terminal; "fg" asks the question again with echo off.
TEST(SealtextStdin, UnderJobControlStopsWithTheTerminalRestoredAndAsksAgain) {
  TerminalSession session(in_job_shell());
  start_in_job_shell(session);
  EXPECT_FALSE(session.echo_on());
  session.type("half an ans");
  session.type("\x1a");  // Ctrl-Z
  session.wait_for("jobshell$ ");
  EXPECT_TRUE(session.echo_on()) << "the shell was left with echo off";

  const pid_t job = job_of(session.pid());
  session.type("bg\n");
  session.wait_for("jobshell$ ");
  usleep(100000);
  EXPECT_TRUE(stops(job)) << "it went on in the background";
  EXPECT_TRUE(session.echo_on()) << "a job in the background turned echo off";

  session.type("fg\n");
  session.wait_for("Password: ");
  EXPECT_FALSE(session.echo_on());
  // A second stop is caught like the first.
  session.type("\x1a");
  session.wait_for("jobshell$ ");
  EXPECT_TRUE(session.echo_on()) << "the second stop left echo off";
  session.type("fg\n");
  session.wait_for("Password: ");
  EXPECT_FALSE(session.echo_on());
  // Half an answer that sealtext has read (Ctrl-D hands it over without a
  // line end) is dropped when a stop ends the question.
  session.type("a longer half\x04");
  EXPECT_TRUE(session.input_read());
  session.type("\x1a");
  session.wait_for("jobshell$ ");
  session.type("fg\n");
  session.wait_for("Password: ");
  session.answer_twice("whole");
  expect_sealed_and_exit(session, "whole");
}

// A terminal that fails is reported, at whichever step it fails, and the
// terminal is left with echo on.
TEST(SealtextStdin, AtATerminalThatFailsSaysSo) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  // The prompt asks at /dev/tty. The calls on it, in order: tcgetattr
  // (ioctl TCGETS; the C library reads the settings once more before it
  // changes them) and tcsetattr (TCSETSF) to turn echo off; then ppoll
  // and read for the answer. The last two fail after the prompt, once an
  // answer is typed.
  const std::pair<std::vector<std::string>, bool> faults[] = {
      {{"-e", "trace=ioctl", "-e", "inject=ioctl:error=EIO:when=1+"}, false},
      {{"-e", "trace=ioctl", "-e", "inject=ioctl:error=EIO:when=3+"}, false},
      {{"-e", "trace=ppoll", "-e", "inject=ppoll:error=EIO:when=1"}, false},
      {{"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"}, true},
  };
  for (const auto& [fault, asks] : faults) {
    TerminalOptions options;
    options.strace = {"-P", "/dev/tty"};
    options.strace.insert(options.strace.end(), fault.begin(), fault.end());
    TerminalSession session(options);
    if (asks) {
      session.wait_for("Password: ");
      session.type("pw\n");
    }
    const auto end = session.finish();
    EXPECT_EQ(end.status, 1) << fault[3];
    EXPECT_EQ(end.printed, "sealtext: cannot ask at the terminal: "s + std::strerror(EIO) + "\n") << fault[3];
    EXPECT_TRUE(session.echo_on()) << fault[3];
  }
}

// Standard input that is a terminal but not the controlling one, open for
// reading only, leaves no terminal descriptor to ask at: the prompts go to
// standard error.
TEST(SealtextStdin, AtAReadOnlyTerminalThatIsNotTheControllingOneAsksOnStandardError) {
  TerminalOptions options;
  options.controlling = false;
  options.stdin_read_only = true;
  TerminalSession session(options);
  ASSERT_TRUE(session.echo_goes_off());
  session.type("pw\n");
  usleep(200000);
  ASSERT_TRUE(session.echo_goes_off());
  session.type("pw\n");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, "Password: \nAgain: \n" + sealed_line("pw"));
  EXPECT_FALSE(session.other_terminal_shown());
}

// After su or runuser the terminal's device belongs to the user who logged
// in, and the new user may not open it by its name; /dev/tty still opens,
// so the prompts show on the terminal, not in a log that standard error
// was sent to.
TEST(SealtextStdin, AsAnotherUserAsksAtTheControllingTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // The user runs a copy from a directory it may search, wherever the build
  // tree is.
  testsupport::TempDir bin;
  std::filesystem::permissions(bin.path(), std::filesystem::perms(0755));
  std::filesystem::copy_file(SEALTEXT_PATH, bin.path() / "sealtext");
  TerminalOptions options;
  options.user = 65534;
  options.program = (bin.path() / "sealtext").string();
  // A coverage build's copy writes its counts where that user may, not
  // into a build tree it may not reach (nor as messages at the terminal).
  testsupport::TempDir counts;
  std::filesystem::permissions(counts.path(), std::filesystem::perms(0777));
  setenv("GCOV_PREFIX", counts.path().c_str(), 1);
  TerminalSession session(options);
  unsetenv("GCOV_PREFIX");
  EXPECT_EQ(session.wait_for("Password: "), "Password: ");
  session.answer_twice("pw");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, sealed_line("pw"));
  EXPECT_TRUE(session.restored());
}

// From a raw terminal, Ctrl-C ends the program, and the terminal is put
// back exactly as it was, raw.
TEST(SealtextStdin, AtARawTerminalCtrlCEndsItWithTheTerminalRestored) {
  for (const char* question : {"Password: ", "Again: "}) {
    TerminalOptions options;
    options.raw = true;
    TerminalSession session(options);
    session.wait_for("Password: ");
    if (std::string(question) == "Again: ") {
      session.type("s3cret\r");
      session.wait_for("Again: ");
    }
    session.type("\x03");
    const auto end = session.finish();
    EXPECT_EQ(end.status, 128 + SIGINT) << question;
    EXPECT_TRUE(session.restored()) << question;
  }
}

// A read from the background raises SIGTTIN, which stops the program, with
// the terminal put back, rather than failing with EIO; in the foreground
// again, it asks again.
TEST(SealtextStdin, ReadFromTheBackgroundStopsAndAsksAgain) {
  TerminalOptions options;
  options.background = true;
  TerminalSession session(options);
  session.wait_for("Password: ");
  session.type("typed in the background\n");
  EXPECT_EQ(session.wait_for("Password: "), "Password: ") << "it did not ask again";
  session.answer_twice("pw");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0) << end.printed;
  EXPECT_EQ(end.printed, sealed_line("pw"));
  EXPECT_TRUE(session.restored());
}

// A standard output that was closed is reported before a password is asked
// for, with status 1; one that cannot be written, after.
TEST(SealtextStdin, AtATerminalAnOutputThatCannotBeWrittenIsStatusOne) {
  {
    TerminalOptions options;
    options.stdout_closed = true;
    TerminalSession session(options);
    const auto end = session.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.printed, "sealtext: cannot write the cipher text: "s + std::strerror(EBADF) + "\n");
    EXPECT_EQ(session.wait_for("Password: "), "") << "it asked";
  }
  TerminalOptions options;
  options.stdout_full = true;
  TerminalSession session(options);
  session.wait_for("Password: ");
  session.answer_twice("pw");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.printed, "sealtext: cannot write the cipher text: "s + std::strerror(ENOSPC) + "\n");
}

// Standard input that cannot be read is reported, in both modes.
TEST(SealtextStdin, UnreadableInputIsReported) {
  for (const char* option : {"--stdin", "--check"}) {
    RunOptions options;
    options.stdin_path = "/";
    const auto r = run(SEALTEXT_PATH, {option}, options);
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.err, "sealtext: cannot read standard input: "s + std::strerror(EISDIR) + "\n") << option;
    EXPECT_EQ(r.out, "") << option;
  }
}

// A read that a signal interrupts is made again.
TEST(SealtextStdin, InterruptedReadIsMadeAgain) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  testsupport::TempDir dir;
  const std::string input = (dir.path() / "input").string();
  testsupport::write_file(input, {'a', '\n', 'b', '\n'});
  RunOptions options;
  options.stdin_path = input;
  const auto r = testsupport::run_with_faults(
      {"-P", input, "-e", "trace=read", "-e", "inject=read:error=EINTR:when=1"}, SEALTEXT_PATH, {"--stdin"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sealed_line("a") + sealed_line("b"));
}

// Standard streams that are non-blocking: a read that finds nothing yet
// waits for input, and a write to a full pipe waits until the reader takes
// some, so that every line comes out whole and the status is 0.
TEST(SealtextStdin, NonBlockingStreamsAreWaitedFor) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  std::string passwords;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string password = "password" + std::to_string(i);
    passwords += password + "\n";
    expected += sealed_line(password);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    alarm(20);
    execl(SEALTEXT_PATH, SEALTEXT_PATH, "--stdin", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const auto send = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      const ssize_t n = write(in[1], passwords.data() + from, to - from);
      if (n > 0) from += static_cast<std::size_t>(n);
      if (n < 0 && errno == EAGAIN) usleep(1000);
    }
  };
  std::string got;
  char buffer[4096];
  const auto read_until = [&](std::size_t size) {
    while (got.size() < size) {
      pollfd ready{out[0], POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) break;
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  };
  // A quarter of the input, and all of its output: sealtext sends that out
  // only when it is about to wait for more input, which is not there yet.
  const std::size_t quarter = passwords.find('\n', passwords.size() / 4) + 1;
  send(0, quarter);
  // Each cipher text here is 24 characters and a line feed.
  read_until(static_cast<std::size_t>(std::count(passwords.begin(), passwords.begin() + static_cast<long>(quarter), '\n')) * 25);
  usleep(100000);
  // The rest, from a thread of its own, while no output is read for a
  // while: sealtext's output fills the pipe, and it waits for room.
  std::thread sender([&] { send(quarter, passwords.size()); close(in[1]); });
  usleep(300000);
  read_until(expected.size() + 1);
  sender.join();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, expected);
}

// Ctrl-Z at the second question stops sealtext with echo on; fg asks the
// second question again, and the first answer still counts.
TEST(SealtextStdin, UnderJobControlAStopAtTheSecondQuestionAsksItAgain) {
  TerminalSession session(in_job_shell());
  start_in_job_shell(session);
  session.type("first\n");
  session.wait_for("Again: ");
  session.type("fir");
  session.type("\x1a");  // Ctrl-Z
  session.wait_for("jobshell$ ");
  EXPECT_TRUE(session.echo_on()) << "the shell was left with echo off";
  session.type("fg\n");
  session.wait_for("Again: ");
  EXPECT_FALSE(session.echo_on());
  session.type("first\n");
  expect_sealed_and_exit(session, "first");
}

// The two signals that the C library keeps to itself cannot be caught: they
// wait until the question is over and the terminal put back, then end the
// program as they would have.
TEST(SealtextStdin, AtATerminalTheReservedSignalsWaitForEchoToComeBack) {
  for (const int number : {32, 33}) {
    TerminalSession session;
    session.wait_for("Password: ");
    ASSERT_FALSE(session.echo_on());
    kill(session.pid(), number);
    usleep(100000);
    EXPECT_FALSE(session.echo_on()) << number << ": the question ended";
    session.type("pw\n");
    const auto end = session.finish();
    EXPECT_EQ(end.status, 128 + number) << number;
    EXPECT_EQ(end.printed, "") << number;
    EXPECT_TRUE(session.restored()) << number;
  }
}

}  // namespace
