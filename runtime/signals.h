// The signals that end or stop a program of ours, in one list, for the code
// that must clean up before it goes: the terminal's settings, a temporary
// file.
#pragma once

#include <csignal>

namespace sealstamp {

// Every catchable signal whose default action ends the process, less those
// that a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT), whose state is no longer to be trusted. The real-time signals,
// which end a process too, are added at run time (SIGRTMIN is no constant).
inline constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals whose default action stops the process.
inline constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Calls visit(number) for every ending signal, the real-time ones included,
// and with stops, for every stop signal too.
template <typename Visit>
void for_each_signal(bool stops, Visit visit) {
  for (const int number : kEndingSignals) {
    visit(number);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    visit(number);
  }
  if (stops) {
    for (const int number : kStopSignals) {
      visit(number);
    }
  }
}

// A signal set's operations, as bits: sigemptyset, sigaddset and
// sigismember are an import each, and a program binds every import at its
// start, which costs more than all the uses. Signal n is bit n - 1, in
// words of the set's own type, as the C library and the kernel lay it out;
// unlike sigaddset, add_signal takes the two reserved signals too.
inline void empty_signal_set(sigset_t& set) { set = sigset_t{}; }

inline void add_signal(sigset_t& set, int number) {
  constexpr unsigned kBits = 8 * sizeof set.__val[0];
  const auto bit = static_cast<unsigned>(number - 1);
  set.__val[bit / kBits] |= 1UL << (bit % kBits);
}

inline bool has_signal(const sigset_t& set, int number) {
  constexpr unsigned kBits = 8 * sizeof set.__val[0];
  const auto bit = static_cast<unsigned>(number - 1);
  return (set.__val[bit / kBits] & (1UL << (bit % kBits))) != 0;
}

// signal(number, SIG_IGN), through sigaction, which every program imports.
void ignore_signal(int number);

// raise, through the system calls themselves: the signal goes to this
// thread, and returns after a stop once the process is continued.
void raise_signal(int number);

// The C library keeps the two signals below SIGRTMIN (32 and 33, for
// cancelling threads and for changing IDs across threads) to itself:
// sigaction will not catch them, nor sigprocmask block them, though either
// ends a process that gets it from outside. A program that must clean up
// before it ends blocks them through the system call itself, for as long
// as it must; with one thread, the C library never sends them. Blocked,
// they wait until they are let in again or the program exits.
void block_reserved_signals();

// Adds the two reserved signals to set, for a call that hands set to the
// kernel as it is (ppoll).
void add_reserved_signals(sigset_t& set);

// sigprocmask through the system call itself, which keeps or changes the
// reserved signals as set says; 0, or -1 with errno.
int change_signal_mask(int how, const sigset_t* set, sigset_t* old);

// Installs handler, with flags, for each ending signal (and with stops,
// each stop signal) that is not ignored: a signal ignored when the program
// started, as under nohup, stays ignored. With block_caught, every caught
// signal is blocked while the handler runs, so that one handler runs at a
// time. previous, when not null, receives every visited signal's old
// disposition, indexed by its number (NSIG entries). caught receives the
// set of the signals now caught.
void catch_signals(bool stops, void (*handler)(int), int flags, bool block_caught,
                   struct sigaction* previous, sigset_t& caught);

}  // namespace sealstamp
