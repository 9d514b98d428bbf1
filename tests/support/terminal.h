// A pseudo terminal with sealtext, or a shell with job control, on its
// slave side: the test types on the master side and reads what is shown.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installation.h"

namespace testsupport {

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
  // Its arguments before "--stdin", such as "--key" and a key file.
  std::vector<std::string> before_stdin;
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
std::string settings_of(int fd);

// Reads what the master side fd of a pseudo terminal shows until it ends in
// text, giving up after ten quiet seconds; returns what was read.
std::string wait_for(int fd, const std::string& text);

class TerminalSession {
 public:
  explicit TerminalSession(const TerminalOptions& options = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads what the terminal shows until it ends in text. The test holds
  // the slave side open, so a child that dies without writing would leave
  // read() waiting for ever: give up after ten quiet seconds instead.
  std::string wait_for(const std::string& text) { return testsupport::wait_for(master_, text); }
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
  End finish();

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

// The process that the shell runs as a job, once it is there.
pid_t job_of(pid_t shell);

// Whether the process is stopped, waiting up to five seconds for it.
bool stops(pid_t pid);

TerminalOptions in_job_shell();

// Runs sealtext --stdin from the job shell, up to its first question.
void start_in_job_shell(TerminalSession& session);

}  // namespace testsupport
