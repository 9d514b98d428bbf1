// sealtext run as a process.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "keyfilepwdenc.h"
#include "process.h"

namespace {

using namespace std::string_literals;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::Stdout;

const std::string kUsage =
    "Usage:\n"
    "sealtext 'plain_text'\n"
    "\n"
    "Description:\n"
    "This tool will convert plain text into cipher text.\n"
    "The parameter is plain text, the tool will print cipher text in screen directly.\n"
    "The max length of plain_text is 128.\n";

TEST(SealtextCommand, WrongArgumentsPrintUsageAndExitOne) {
  const std::vector<std::string> wrong[] = {{}, {"a", "b"}, {std::string(129, 'x')}};
  for (const auto& args : wrong) {
    const auto r = run(SEALTEXT_PATH, args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(SealtextCommand, PrintsCipherTextAndALineFeed) {
  // plain text length and the printed line's length without its line feed
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 24}, {15, 24}, {16, 44}, {32, 64}, {100, 152}, {127, 172}, {128, 192}};
  for (const auto& [plain, chars] : cases) {
    const auto r = run(SEALTEXT_PATH, {std::string(plain, 's')});
    EXPECT_EQ(r.status, 0) << "plain length " << plain;
    EXPECT_EQ(r.out.size(), chars + 1) << "plain length " << plain;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              chars);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run(SEALTEXT_PATH, {""}).out.substr(22), "==\n");
}

TEST(SealtextCommand, FailedWriteIsReportedWithStatusOne) {
  for (const Stdout target : {Stdout::kDevFull, Stdout::kClosedPipe}) {
    RunOptions options;
    options.stdout_to = target;
    const auto r = run(SEALTEXT_PATH, {"secret"}, options);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the password leaked: " << r.err;
  }
}

// What the one-argument form prints for plain.
std::string sealed_line(const std::string& plain) {
  char out[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain.c_str(), out);
  return std::string(out) + "\n";
}

testsupport::RunResult run_with_input(const std::string& option, const std::string& input) {
  RunOptions options;
  options.input = input;
  return run(SEALTEXT_PATH, {option}, options);
}

TEST(SealtextCommand, OptionLikeArgumentsAreSealedLikeAnyOther) {
  for (const std::string arg : {"-x", "--", "-", "--stdin2", "--Help", "-help", "---check"}) {
    const auto r = run(SEALTEXT_PATH, {arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, sealed_line(arg)) << arg;
  }
}

TEST(SealtextCommand, HelpAndVersion) {
  const auto help = run(SEALTEXT_PATH, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kUsage);
  EXPECT_EQ(help.err, "");
  const auto version = run(SEALTEXT_PATH, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "sealtext " SEALSTAMP_VERSION "\n");
}

// One cipher text a line, each what the one-argument form prints.
TEST(SealtextStdin, SealsEveryLineInOrder) {
  const std::string longest(128, 'L');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"alpha\nbeta\n", {"alpha", "beta"}},
      {"last line without a line feed", {"last line without a line feed"}},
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
      {"one\ntwo\n" + std::string(129, 'x') + "\nfour\n", "line 3 "},
      {"one\nt\0o\nthree\n"s, "line 2 "},
      {std::string(200, 'x'), "line 1 "},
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
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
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

// --stdin at a terminal: sealtext runs on the slave side of a pseudo
// terminal that is its controlling terminal, and the test types.
class TerminalSession {
 public:
  TerminalSession() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // Echo is on before sealtext starts, so "restored" below means on. It
    // is set here, before the fork: once the child runs, it may turn echo
    // off at any moment.
    termios t{};
    if (tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr");
    t.c_lflag |= ECHO;
    if (tcsetattr(slave_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(master_);
      alarm(10);
      execl(SEALTEXT_PATH, SEALTEXT_PATH, "--stdin", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~TerminalSession() {
    close(master_);
    close(slave_);
    close(out_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads what the terminal shows until it ends in text. The test holds
  // the slave side open, so a child that dies without writing would leave
  // read() waiting for ever: give up after ten quiet seconds instead.
  std::string wait_for(const std::string& text) {
    std::string shown;
    while (shown.size() < text.size() || shown.compare(shown.size() - text.size(), text.size(), text) != 0) {
      pollfd ready{master_, POLLIN, 0};
      char c = 0;
      if (poll(&ready, 1, 10000) != 1 || read(master_, &c, 1) != 1) break;
      shown += c;
    }
    return shown;
  }
  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  bool echo_on() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  pid_t pid() const { return pid_; }
  // Waits for the end; returns the status and what went to standard output
  // and error.
  std::pair<int, std::string> finish() {
    std::string printed;
    char buffer[512];
    for (ssize_t got; (got = read(out_, buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    waitpid(pid_, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), printed};
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
};

TEST(SealtextStdin, AtATerminalAsksTwiceWithEchoOff) {
  TerminalSession session;
  session.wait_for("Password: ");
  EXPECT_FALSE(session.echo_on());
  session.type("s3cret pass\n");
  const std::string shown = session.wait_for("Again: ");
  session.type("s3cret pass\n");
  const auto [status, printed] = session.finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, sealed_line("s3cret pass"));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << "the password was echoed";
  EXPECT_TRUE(session.echo_on()) << "the terminal was not restored";
}

TEST(SealtextStdin, AtATerminalRefusesTwoDifferentAnswers) {
  TerminalSession session;
  session.wait_for("Password: ");
  session.type("one\n");
  session.wait_for("Again: ");
  session.type("two\n");
  const auto [status, printed] = session.finish();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed.find("one"), std::string::npos) << printed;
  EXPECT_NE(printed.find("differ"), std::string::npos) << printed;
  EXPECT_TRUE(session.echo_on());
}

TEST(SealtextStdin, AtATerminalRestoresEchoWhenStoppedBySignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    TerminalSession session;
    session.wait_for("Password: ");
    ASSERT_FALSE(session.echo_on());
    kill(session.pid(), signal_number);
    const auto [status, printed] = session.finish();
    EXPECT_EQ(status, 128 + signal_number);
    EXPECT_TRUE(session.echo_on()) << "signal " << signal_number;
  }
}

}  // namespace
