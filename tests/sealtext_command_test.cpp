// sealtext run as a process.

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
#include "syscalls.h"

namespace {

using namespace std::string_literals;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::Stdout;

const std::string& kUsage = testsupport::kSealtextUsage;

// What the one-argument form prints for plain.
std::string sealed_line(const std::string& plain) {
  char out[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain.c_str(), out);
  return std::string(out) + "\n";
}

TEST(SealtextCommand, WrongArgumentsPrintUsageAndExitOne) {
  const std::vector<std::string> wrong[] = {{}, {"a", "b"}, {std::string(129, 'x')}};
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

// Runs a shell command line; SEALTEXT in it stands for the program.
testsupport::RunResult shell(std::string line) {
  for (std::size_t at; (at = line.find("SEALTEXT")) != std::string::npos;) {
    line.replace(at, 8, SEALTEXT_PATH);
  }
  return run("/bin/sh", {"-c", line});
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

testsupport::RunResult run_with_input(const std::string& option, const std::string& input) {
  RunOptions options;
  options.input = input;
  return run(SEALTEXT_PATH, {option}, options);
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


// ---------------------------------------------------------------------------
// --stdin at a terminal: sealtext runs on the slave side of a pseudo
// terminal, and the test types on the master side.

struct TerminalOptions {
  // The terminal is the child's controlling terminal; otherwise a second
  // pseudo terminal is, and stays silent.
  bool controlling = true;
  // The child starts with this signal ignored, as under nohup.
  int ignored = 0;
  // Typed before the child starts.
  std::string typed_ahead;
  // Run an interactive shell with job control instead of sealtext; its
  // output goes to the terminal.
  bool shell = false;
  // The program to run: a copy of sealtext where another user must reach it.
  std::string program = SEALTEXT_PATH;
  // Run sealtext under strace with these arguments.
  std::vector<std::string> strace;
  // Standard input is the terminal opened for reading only, by its name.
  bool stdin_read_only = false;
  // The terminal is left in raw mode before sealtext starts.
  bool raw = false;
  // Input and local modes that are set before sealtext starts.
  tcflag_t iflag = 0;
  tcflag_t lflag = 0;
  // sealtext runs as this user, on a terminal that only root may open by
  // its name, as after su or runuser; 0: as the tester.
  uid_t user = 0;
  // Standard output is closed, or /dev/full, instead of the pipe.
  bool stdout_closed = false;
  bool stdout_full = false;
  // sealtext runs in a process group of its own, in the background, with
  // SIGTTOU ignored, so that it asks at once and its first read raises
  // SIGTTIN; once that stops it, it is brought to the foreground and
  // continued, as a shell's fg would.
  bool background = false;
};

// A terminal's settings as a string that compares as a whole, as stty -g.
std::string settings_of(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return "tcgetattr failed";
  char text[512];
  int n = std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
                        cfgetispeed(&t), cfgetospeed(&t));
  for (const cc_t c : t.c_cc) n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ":%x", c);
  return text;
}

class TerminalSession {
 public:
  explicit TerminalSession(const TerminalOptions& options = {}) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    if (!options.controlling && openpty(&other_master_, &other_slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    // Echo is on before sealtext starts, so "restored" below means on. It
    // is set here, before the fork: once the child runs, it may turn echo
    // off at any moment.
    termios t{};
    if (tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr");
    t.c_lflag |= ECHO;
    if (options.raw) cfmakeraw(&t);
    t.c_iflag |= options.iflag;
    t.c_lflag |= options.lflag;
    if (tcsetattr(slave_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
    before_ = settings_of(slave_);
    type(options.typed_ahead);
    const std::string tty = ttyname(slave_);
    if (options.user != 0 && (chown(tty.c_str(), 0, 0) != 0 || chmod(tty.c_str(), 0600) != 0)) {
      throw std::runtime_error("chown");
    }
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(options.controlling ? slave_ : other_slave_, TIOCSCTTY, 0);
      if (options.stdin_read_only) {
        const int read_only = open(tty.c_str(), O_RDONLY | O_NOCTTY);
        dup2(read_only, STDIN_FILENO);
        close(read_only);
      } else {
        dup2(slave_, STDIN_FILENO);
      }
      dup2(options.shell ? slave_ : out[1], STDOUT_FILENO);
      dup2(options.shell ? slave_ : out[1], STDERR_FILENO);
      if (options.stdout_closed) close(STDOUT_FILENO);
      if (options.stdout_full) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
      }
      close(master_);
      // A core file, should one be written, lands where nothing else is.
      if (chdir(core_dir_.path().c_str()) != 0) _exit(126);
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
      if (options.ignored != 0) signal(options.ignored, SIG_IGN);
      if (options.shell) {
        setenv("PS1", "jobshell$ ", 1);
        unsetenv("ENV");
        alarm(60);
        execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
      } else {
        alarm(10);
        if (options.background) {
          // This process stays in the foreground and waits; its child asks
          // from the background.
          const pid_t asker = fork();
          if (asker == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            execl(options.program.c_str(), options.program.c_str(), "--stdin", static_cast<char*>(nullptr));
            _exit(127);
          }
          setpgid(asker, asker);
          int status = 0;
          while (waitpid(asker, &status, WUNTRACED) == asker && WIFSTOPPED(status)) {
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(STDIN_FILENO, asker);
            kill(-asker, SIGCONT);
          }
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(125);
        std::vector<std::string> args = {testsupport::strace_path(), "-qq", "-o", "/dev/null"};
        args.insert(args.end(), options.strace.begin(), options.strace.end());
        args.insert(args.end(), {"--", options.program, "--stdin"});
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (options.strace.empty()) {
          execl(options.program.c_str(), options.program.c_str(), "--stdin", static_cast<char*>(nullptr));
        } else {
          execv(argv[0], argv.data());
        }
      }
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~TerminalSession() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {master_, slave_, other_master_, other_slave_, out_}) {
      if (fd >= 0) close(fd);
    }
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
  // Gives the same answer to both questions, once the first was asked.
  void answer_twice(const std::string& password) {
    type(password + "\n");
    wait_for("Again: ");
    type(password + "\n");
  }
  // Waits up to ten seconds for echo to go off.
  bool echo_goes_off() const {
    for (int tries = 0; tries < 1000; ++tries) {
      if (!echo_on()) return true;
      usleep(10000);
    }
    return false;
  }
  bool echo_on() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Whether the terminal's settings are exactly those it had before
  // sealtext started.
  bool restored() const { return settings_of(slave_) == before_; }
  // Waits up to ten seconds until what was typed has been read.
  bool input_read() const {
    for (int tries = 0; tries < 1000; ++tries) {
      int waiting = 0;
      if (ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Whether typed input is left unread on the terminal.
  bool input_left() const {
    pollfd ready{slave_, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }
  // Whether anything was shown on the terminal that is not the input's.
  bool other_terminal_shown() const {
    pollfd ready{other_master_, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }
  pid_t pid() const { return pid_; }

  struct End {
    int status;           // the exit status, or 128 + the signal's number
    bool core;            // a core file was written
    std::string printed;  // standard output and error
  };
  // A session that has not ended after twenty quiet seconds is killed,
  // process group and all, so that a fault fails the test instead of
  // hanging it.
  End finish() {
    std::string printed;
    char buffer[512];
    for (;;) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 20000) != 1) {
        kill(-pid_, SIGKILL);
        break;
      }
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            WIFSIGNALED(status) && WCOREDUMP(status), printed};
  }

 private:
  testsupport::TempDir core_dir_;
  std::string before_;
  int master_ = -1;
  int slave_ = -1;
  int other_master_ = -1;
  int other_slave_ = -1;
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
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, sealed_line("s3cret pass"));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << "the password was echoed";
  EXPECT_TRUE(session.echo_on()) << "the terminal was not restored";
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

// What was typed before the prompt was echoed, so it is no answer.
TEST(SealtextStdin, AtATerminalDropsWhatWasTypedAhead) {
  TerminalOptions options;
  options.typed_ahead = "typed ahead\n";
  TerminalSession session(options);
  session.wait_for("Password: ");
  session.answer_twice("late");
  EXPECT_EQ(session.finish().printed, sealed_line("late"));
}

// The prompts go to the terminal that the answers come from, even when it
// is not the controlling terminal.
TEST(SealtextStdin, AtATerminalThatIsNotTheControllingOneAsksThere) {
  TerminalOptions options;
  options.controlling = false;
  TerminalSession session(options);
  EXPECT_EQ(session.wait_for("Password: ").find("Password: "), 0U);
  EXPECT_FALSE(session.echo_on());
  session.answer_twice("pw");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, sealed_line("pw"));
  EXPECT_FALSE(session.other_terminal_shown());
  EXPECT_TRUE(session.echo_on());
}

constexpr std::uint64_t bit(int number) { return std::uint64_t{1} << (number - 1); }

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
  for (const int number : {SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGCHLD, SIGCONT, SIGWINCH, SIGINT, SIGPIPE,
                           SIGXFSZ}) {
    EXPECT_FALSE(caught & bit(number)) << strsignal(number);
  }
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

// The process that the shell runs as a job, once it is there.
pid_t job_of(pid_t shell) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    usleep(10000);
  }
  return -1;
}

// Whether the process is stopped, waiting up to five seconds for it.
bool stops(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'T') return true;
    usleep(10000);
  }
  return false;
}

TerminalOptions in_job_shell() {
  TerminalOptions options;
  options.shell = true;
  return options;
}

// Runs sealtext --stdin from the job shell, up to its first question.
void start_in_job_shell(TerminalSession& session) {
  session.wait_for("jobshell$ ");
  session.type(std::string(SEALTEXT_PATH) + " --stdin\n");
  session.wait_for("Password: ");
}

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

// Ctrl-D after some text ends the answer there, as Enter would.
TEST(SealtextStdin, AtATerminalCtrlDAfterTextEndsTheAnswer) {
  TerminalSession session;
  session.wait_for("Password: ");
  session.type("abc\x04");
  session.type("\x04");
  session.wait_for("Again: ");
  session.type("abc\n");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.printed, sealed_line("abc"));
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

// Whatever mode the terminal was left in, the answer is read as a line:
// from a raw terminal, CR ends it, erase and kill edit it, and afterwards
// the settings are exactly the raw ones again.
TEST(SealtextStdin, AtARawTerminalTheAnswerIsALine) {
  TerminalOptions options;
  options.raw = true;
  TerminalSession session(options);
  session.wait_for("Password: ");
  session.type("s3crX\x7f" "et\r");  // DEL erases the X
  session.wait_for("Again: ");
  session.type("wrong\x15s3cret\r");  // Ctrl-U kills what was typed
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0) << end.printed;
  EXPECT_EQ(end.printed, sealed_line("s3cret"));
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

// Every byte value but NUL and the line feed can be typed as part of a
// password, the special ones after Ctrl-V, and is sealed as it is.
TEST(SealtextStdin, AtATerminalEveryByteValueIsSealed) {
  std::string low;
  std::string high;
  for (int b = 1; b < 128; ++b) {
    if (b != '\n') low += static_cast<char>(b);
  }
  for (int b = 128; b < 256; ++b) high += static_cast<char>(b);
  for (const std::string& password : {low, high}) {
    std::string typed;
    for (const char c : password) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) typed += '\x16';  // Ctrl-V: the next byte as it is
      typed += c;
    }
    TerminalSession session;
    session.wait_for("Password: ");
    session.type(typed + "\n");
    session.wait_for("Again: ");
    session.type(typed + "\n");
    const auto end = session.finish();
    EXPECT_EQ(end.status, 0) << end.printed;
    EXPECT_EQ(end.printed, sealed_line(password));
  }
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
  const Case cases[] = {
      {"--stdin", two, "--stdin < " + input, two + "\n"},
      {"--check", three, "--check < " + input, sealed_line(three)},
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

namespace {

// Whatever input transforms the terminal was left with, the answer is what
// was typed: a stripped eighth bit or a folded case would give both answers
// the same wrong password, sealed with status 0. The settings are put back
// exactly.
TEST(SealtextStdin, AtATerminalNothingTypedIsChanged) {
  for (const tcflag_t iflag : {tcflag_t{ISTRIP}, tcflag_t{IUCLC}, tcflag_t{ISTRIP | IUCLC | INLCR}}) {
    TerminalOptions options;
    options.iflag = iflag;
    TerminalSession session(options);
    session.wait_for("Password: ");
    session.answer_twice("Pass\xe9W\xc3\xa9");
    const auto end = session.finish();
    EXPECT_EQ(end.status, 0) << iflag;
    EXPECT_EQ(end.printed, sealed_line("Pass\xe9W\xc3\xa9")) << iflag;
    EXPECT_TRUE(session.restored()) << iflag;
  }
}

// A terminal that echoes the line end even with echo off (ECHONL) shows one
// line end after each answer, not two, and gets the setting back.
TEST(SealtextStdin, AtATerminalWithEchonlShowsOneLineEnd) {
  TerminalOptions options;
  options.lflag = ECHONL;
  TerminalSession session(options);
  session.wait_for("Password: ");
  session.type("pw\n");
  const std::string shown = session.wait_for("Again: ");
  EXPECT_EQ(shown, "\r\nAgain: ");
  session.type("pw\n");
  const auto end = session.finish();
  EXPECT_EQ(end.printed, sealed_line("pw"));
  EXPECT_TRUE(session.restored());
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
