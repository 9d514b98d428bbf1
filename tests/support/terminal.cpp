/*
 * Runs a program on the slave side of a pseudo terminal while a test plays the user at the master
 * side. The constructor sets the terminal's modes, queues early input and forks; the child rewires
 * its descriptors, then becomes a shell, the program, or strace around it. Output normally returns
 * through a pipe, but a shell's goes to the terminal. finish() drains the pipe, reaps the child
 * and clears pid_, which tells the destructor that nothing is left to kill.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "syscalls.h"

namespace testsupport {

std::string wait_for(int fd, const std::string& text) {
  std::string shown;
  // The length test comes first because the subtraction would wrap around while shown is shorter
  // than text. Reading single bytes leaves whatever follows the match for the next call.
  while (shown.size() < text.size() || shown.compare(shown.size() - text.size(), text.size(), text) != 0) {
    pollfd ready{fd, POLLIN, 0};
    char c = 0;
    if (poll(&ready, 1, 10000) != 1 || read(fd, &c, 1) != 1) break;
    shown += c;
  }
  return shown;
}

std::string settings_of(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return "tcgetattr failed";
  char text[512];
  int n = std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
                        cfgetispeed(&t), cfgetospeed(&t));
  // n is the offset of the closing NUL, which each piece overwrites. With glibc's 32 control
  // characters the text needs at most 6 * 8 + 5 + 32 * 3 = 149 characters.
  for (const cc_t c : t.c_cc) n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ":%x", c);
  return text;
}

namespace {

// Runs the program with its arguments and "--stdin"; returns only if it
// cannot.
void exec_program(const TerminalOptions& options) {
  std::vector<std::string> args = {options.program};
  args.insert(args.end(), options.before_stdin.begin(), options.before_stdin.end());
  args.push_back("--stdin");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(options.program.c_str(), argv.data());
}

}  // namespace

TerminalSession::TerminalSession(const TerminalOptions& options) {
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
  // cfmakeraw clears ECHO again, so a raw terminal starts with echo off. The extra modes are added
  // afterwards, or it could clear them too.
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
    // TIOCSCTTY needs a session leader without a controlling terminal. The new session also makes
    // pid_ a process group number, which kill(-pid_) relies on.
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
      // An alarm survives exec but is not inherited through fork, so in the background case it
      // limits the waiting process, not asker.
      alarm(10);
      if (options.background) {
        // This process stays in the foreground and waits; its child asks
        // from the background.
        const pid_t asker = fork();
        if (asker == 0) {
          setpgid(0, 0);
          signal(SIGTTOU, SIG_IGN);
          exec_program(options);
          _exit(127);
        }
        setpgid(asker, asker);
        int status = 0;
        while (waitpid(asker, &status, WUNTRACED) == asker && WIFSTOPPED(status)) {
          signal(SIGTTOU, SIG_IGN);
          // The group must own the terminal before SIGCONT, or its repeated read would raise
          // SIGTTIN again. From here on the waiting process is in the background itself, where a
          // further tcsetpgrp would stop it if SIGTTOU were not ignored.
          tcsetpgrp(STDIN_FILENO, asker);
          kill(-asker, SIGCONT);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      // The group changes first: after setuid the process no longer has the right to do it.
      if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(125);
      std::vector<std::string> args = {testsupport::strace_path(), "-qq", "-o", "/dev/null"};
      args.insert(args.end(), options.strace.begin(), options.strace.end());
      args.insert(args.end(), {"--", options.program});
      args.insert(args.end(), options.before_stdin.begin(), options.before_stdin.end());
      args.push_back("--stdin");
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      if (options.strace.empty()) {
        exec_program(options);
      } else {
        execv(argv[0], argv.data());
      }
    }
    _exit(127);
  }
  // If the test kept this end open, the read in finish() would never report end of file.
  close(out[1]);
  out_ = out[0];
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {master_, slave_, other_master_, other_slave_, out_}) {
    if (fd >= 0) close(fd);
  }
}

TerminalSession::End TerminalSession::finish() {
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
  // Keeps the destructor from signalling a number that is already reaped and may be reused.
  pid_ = -1;
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          WIFSIGNALED(status) && WCOREDUMP(status), printed};
}

pid_t job_of(pid_t shell) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    usleep(10000);
  }
  return -1;
}

bool stops(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain ')', so the last one counts. In "1234 (sh) T 1"
    // it is at index 8 and the state at 10.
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

void start_in_job_shell(TerminalSession& session) {
  // This is the PS1 set in the constructor, so the session must have been made with the shell
  // option; otherwise the wait just runs out.
  session.wait_for("jobshell$ ");
  session.type(std::string(SEALTEXT_PATH) + " --stdin\n");
  session.wait_for("Password: ");
}

}  // namespace testsupport
