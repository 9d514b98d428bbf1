// Asking for a password at a terminal, with echo off. See prompt.h.
//
// Between the checks of the main flow, every caught signal is blocked; it
// is let in only while the question waits for input (ppoll unblocks it and
// waits in one step), and while echo is being turned off, where SIGTTOU may
// stop a process in the background. So a signal can never land between a
// check and the wait, and the handler never races the main flow for the
// terminal's settings.

#include "prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Signals whose default action ends the process, less those that a fault
// raises; the real-time signals are added at run time (SIGRTMIN is not a
// constant).
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

template <typename Visit>
void for_each_signal(Visit visit) {
  for (const int number : kEndingSignals) {
    visit(number);
  }
  for (const int number : kStopSignals) {
    visit(number);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    visit(number);
  }
}

// What the handler needs, which it can reach only here.
int terminal = -1;
struct termios saved;              // the settings from before echo went off
volatile sig_atomic_t quiet = 0;   // echo is off, by this code's doing
struct sigaction previous[NSIG];   // the dispositions from before the question

constexpr tcflag_t kEchoFlags = ECHO | ECHOE | ECHOK | ECHONL;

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
  (void)sigemptyset(&just_this);
  (void)sigaddset(&just_this, number);
  (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)raise(number);
  // raise returns here after a stop, when the process is continued.
  // cppcheck-suppress unreachableCode
  (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
  (void)sigaction(number, &ours, nullptr);
  errno = saved_errno;
}

// Turns echo off, and takes the settings to put back. Done in the
// background, tcsetattr raises SIGTTOU, which is let in here so that the
// process stops as job control expects; when it is continued, it tries
// again.
bool turn_echo_off() {
  sigset_t ttou;
  (void)sigemptyset(&ttou);
  (void)sigaddset(&ttou, SIGTTOU);
  for (;;) {
    if (tcgetattr(terminal, &saved) != 0) {
      return false;
    }
    struct termios silent = saved;
    silent.c_lflag &= ~kEchoFlags;
    (void)sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
    const int result = tcsetattr(terminal, TCSAFLUSH, &silent);
    const int error = errno;
    (void)sigprocmask(SIG_BLOCK, &ttou, nullptr);
    if (result == 0) {
      quiet = 1;
      return true;
    }
    if (error != EINTR) {
      errno = error;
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

// Catches the signals that were not ignored, with all of them blocked
// (the caller's mask is before), and gives their set.
void catch_signals(sigset_t& caught) {
  (void)sigemptyset(&caught);
  for_each_signal([&caught](int number) {
    // Asked of a signal that exists, sigaction cannot fail.
    (void)sigaction(number, nullptr, &previous[number]);
    if (previous[number].sa_handler != SIG_IGN) {
      (void)sigaddset(&caught, number);
    }
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_mask = caught;  // one handler at a time
  action.sa_flags = 0;      // no SA_RESTART: a wait ends on a signal
  for_each_signal([&](int number) {
    if (sigismember(&caught, number) == 1) {
      (void)sigaction(number, &action, nullptr);
    }
  });
}

// Reads the answer, asking again whenever a stop has put the terminal back.
// The caught signals are let in only while ppoll waits, with the caller's
// mask, before.
Answer read_answer(int in, int out, const char* prompt, char* answer, std::size_t limit,
                   const sigset_t& before) {
  std::size_t length = 0;
  for (;;) {
    if (quiet == 0) {
      // The first time, or continued after a stop: echo off, the prompt
      // shown, and whatever was typed before dropped.
      if (!turn_echo_off()) {
        return Answer::kFailed;
      }
      show(out, prompt);
      length = 0;
    }
    pollfd ready{in, POLLIN, 0};
    char c = 0;
    const ssize_t got = ppoll(&ready, 1, nullptr, &before) < 0 ? -1 : read(in, &c, 1);
    if (got < 0) {
      if (errno == EINTR) {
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

}  // namespace

Answer ask_without_echo(int in, int out, const char* prompt, char* answer, std::size_t limit) {
  sigset_t all;
  (void)sigemptyset(&all);
  for_each_signal([&all](int number) { (void)sigaddset(&all, number); });
  sigset_t before;
  (void)sigprocmask(SIG_BLOCK, &all, &before);
  terminal = in;
  sigset_t caught;
  catch_signals(caught);

  const Answer result = read_answer(in, out, prompt, answer, limit, before);

  const int error = errno;
  if (quiet != 0) {
    show(out, "\n");  // the Enter that was not echoed
  }
  put_terminal_back();
  for_each_signal([](int number) { (void)sigaction(number, &previous[number], nullptr); });
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
  terminal = -1;
  errno = error;
  return result;
}
