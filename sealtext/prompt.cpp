// Asking for a password at a terminal, with echo off. See prompt.h.
//
// Between the checks of the main flow, every caught signal is blocked; it
// is let in only while the question waits for input (ppoll unblocks it and
// waits in one step), and while echo is being turned off, where SIGTTOU may
// stop a process in the background. So a signal can never land between a
// check and the wait, and the handler never races the main flow for the
// terminal's settings. The read after the wait lets SIGTTIN in, which a
// read from the background raises; it cannot block with the signals shut
// out, since the answers come through a description that never blocks
// wherever one can be had.

#include "prompt.h"
#include "placement.h"

#include "confine.h"
#include "signals.h"
#include "streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace sealstamp {
namespace {

// What the handler needs, which it can reach only here.
int terminal = -1;
struct termios saved;              // the settings from before echo went off
struct sigaction previous[NSIG];   // the dispositions from before the question
// Echo is off, by this code's doing.
SEALSTAMP_SMALL_STATE volatile sig_atomic_t quiet = 0;

// TCSAFLUSH drops what was typed and not read: the rest of a refused line,
// or of an answer cut short by a signal.
void put_terminal_back() {
  if (quiet != 0) {
    (void)tcsetattr(terminal, TCSAFLUSH, &saved);
    quiet = 0;
  }
}

// Puts the terminal back, then lets the signal do what it did before the
// question: end the process, or stop it. raise returns only when a stopped
// process is continued; the main flow then finds echo on and asks again.
void on_signal(int number) {
  const int saved_errno = errno;
  put_terminal_back();
  struct sigaction ours {};
  (void)sigaction(number, &previous[number], &ours);
  sigset_t just_this;
  empty_signal_set(just_this);
  add_signal(just_this, number);
  (void)change_signal_mask(SIG_UNBLOCK, &just_this, nullptr);
  raise_signal(number);
  // raise_signal returns here after a stop, when the process is continued.
  // cppcheck-suppress unreachableCode
  (void)change_signal_mask(SIG_BLOCK, &just_this, nullptr);
  (void)sigaction(number, &ours, nullptr);
  errno = saved_errno;
}

// Lets one signal in while call runs, then shuts it out again.
template <typename Call>
auto with_signal_in(int number, Call call) {
  sigset_t one;
  empty_signal_set(one);
  add_signal(one, number);
  (void)change_signal_mask(SIG_UNBLOCK, &one, nullptr);
  const auto result = call();
  const int error = errno;
  (void)change_signal_mask(SIG_BLOCK, &one, nullptr);
  errno = error;
  return result;
}

// Turns echo off and reads lines, and takes the settings to put back. The
// answer is a line whatever mode the terminal was in: canonical, CR taken
// as LF (and neither mapped to the other or dropped), every byte as typed,
// signals from the keyboard on. Done in the background, tcsetattr raises SIGTTOU, which is
// let in here so that the process stops as job control expects; when it is
// continued, it tries again.
bool turn_echo_off() {
  for (;;) {
    if (tcgetattr(terminal, &saved) != 0) {
      return false;
    }
    struct termios silent = saved;
    silent.c_lflag |= ICANON | ISIG;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Nothing typed is changed or dropped on its way in: no eighth bit
    // stripped, no upper case made lower, no line end mapped or dropped,
    // but CR taken as LF, so that Enter ends the answer.
    silent.c_iflag |= ICRNL;
    silent.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ISTRIP | IUCLC);
    const int result = with_signal_in(SIGTTOU, [&] { return tcsetattr(terminal, TCSAFLUSH, &silent); });
    if (result == 0) {
      quiet = 1;
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// Shows text on the terminal. A prompt that cannot be shown changes
// nothing about the answer, so a failed write is not looked at.
void show(int fd, const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  const ssize_t written = write(fd, text, length);
  (void)written;
}

// Reads the answer, asking again whenever a stop has put the terminal back.
// The caught signals are let in only while ppoll waits, with the caller's
// mask, before, and SIGTTIN during the read itself.
Answer read_answer(int in, int out, const char* prompt, char* answer, std::size_t limit,
                   const sigset_t& before) {
  std::size_t length = 0;
  for (;;) {
    if (quiet == 0) {
      // The first time, or continued after a stop: echo off, the prompt
      // shown, and whatever was typed or read before dropped.
      if (!turn_echo_off()) {
        return Answer::kFailed;
      }
      show(out, prompt);
      length = 0;
    }
    pollfd ready{in, POLLIN, 0};
    char c = 0;
    const ssize_t got = ppoll(&ready, 1, nullptr, &before) < 0
                            ? -1
                            : with_signal_in(SIGTTIN, [&] { return read(in, &c, 1); });
    if (got < 0) {
      // Interrupted, or nothing there after all: wait again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return Answer::kFailed;
    }
    if (got == 0 && length == 0) {
      return Answer::kNone;
    }
    if (got == 0 || c == '\n') {
      answer[length] = '\0';
      return Answer::kGiven;
    }
    if (c == '\0') {
      return Answer::kNul;
    }
    if (length == limit) {
      return Answer::kTooLong;
    }
    answer[length++] = c;
  }
}

// Whether standard input is the controlling terminal: only that one, or a
// pseudo terminal's master, tells its session.
bool stdin_is_controlling_terminal() {
  pid_t session = 0;
  return ioctl(STDIN_FILENO, TIOCGSID, &session) == 0 && session == syscall(SYS_getsid, 0);
}

}  // namespace

void open_terminal(Terminal& t) {
  if (stdin_is_controlling_terminal()) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty >= 0) {
      t.in = t.out = t.opened = tty;
      return;
    }
  }
  const int mode = fcntl(STDIN_FILENO, F_GETFL);
  t.out = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY ? STDIN_FILENO : STDERR_FILENO;
  char self[40];
  t.opened = open(descriptor_path(STDIN_FILENO, self), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  t.in = t.opened >= 0 ? t.opened : STDIN_FILENO;
}

void close_terminal(Terminal& t) {
  if (t.opened >= 0) {
    (void)close(t.opened);
  }
  t = Terminal{};
}

Answer ask_without_echo(int in, int out, const char* prompt, char* answer, std::size_t limit) {
  sigset_t all;
  empty_signal_set(all);
  for_each_signal(true, [&all](int number) { add_signal(all, number); });
  sigset_t before;
  (void)change_signal_mask(SIG_BLOCK, &all, &before);
  // The two signals that the C library keeps cannot be caught, so they
  // wait until the terminal is put back, and end the program only then.
  block_reserved_signals();
  sigset_t waiting = before;
  add_reserved_signals(waiting);
  terminal = in;
  sigset_t caught;
  // No SA_RESTART: a wait ends on a signal.
  catch_signals(true, on_signal, 0, true, previous, caught);
  on_refused_call(put_terminal_back);

  const Answer result = read_answer(in, out, prompt, answer, limit, waiting);

  const int error = errno;
  if (quiet != 0) {
    show(out, "\n");  // the Enter that was not echoed
  }
  put_terminal_back();
  on_refused_call(nullptr);
  for_each_signal(true, [](int number) { (void)sigaction(number, &previous[number], nullptr); });
  (void)change_signal_mask(SIG_SETMASK, &before, nullptr);
  terminal = -1;
  errno = error;
  return result;
}

}  // namespace sealstamp
