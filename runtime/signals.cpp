/*
 * Changes which signals the process catches, ignores or blocks, and sends one to the calling
 * thread. Mask changes go straight to the kernel, since the C library would leave out the two
 * reserved numbers. catch_signals first gathers the signals not ignored, then installs the handler
 * for those alone.
 */
#include "signals.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sealstamp {
namespace {

// The kernel's signal set: one bit for each of its 64 signals.
constexpr long kKernelSetSize = 8;
// The kernel reads and writes this many bytes through a sigset_t pointer.
static_assert(sizeof(sigset_t) >= kKernelSetSize);
constexpr int kReserved[] = {32, 33};

}  // namespace

void add_reserved_signals(sigset_t& set) {
  for (const int number : kReserved) {
    add_signal(set, number);
  }
}

void ignore_signal(int number) {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  (void)sigaction(number, &ignored, nullptr);
}

void raise_signal(int number) {
  (void)syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), number);
}

int change_signal_mask(int how, const sigset_t* set, sigset_t* old) {
  // The kernel fails with EINVAL for any set size but its own.
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, kKernelSetSize));
}

void block_reserved_signals() {
  sigset_t reserved;
  empty_signal_set(reserved);
  add_reserved_signals(reserved);
  (void)change_signal_mask(SIG_BLOCK, &reserved, nullptr);
}

void catch_signals(bool stops, void (*handler)(int), int flags, bool block_caught,
                   struct sigaction* previous, sigset_t& caught) {
  empty_signal_set(caught);
  for_each_signal(stops, [&](int number) {
    struct sigaction old {};
    // Asked of a signal that exists, sigaction cannot fail.
    (void)sigaction(number, nullptr, &old);
    // Stored before the test below, so ignored signals are recorded too.
    if (previous != nullptr) {
      previous[number] = old;
    }
    if (old.sa_handler != SIG_IGN) {
      add_signal(caught, number);
    }
  });
  // Installing waits for a second pass because sa_mask needs the complete caught set.
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (block_caught) {
    action.sa_mask = caught;
  } else {
    empty_signal_set(action.sa_mask);
  }
  for_each_signal(stops, [&](int number) {
    if (has_signal(caught, number)) {
      (void)sigaction(number, &action, nullptr);
    }
  });
}

}  // namespace sealstamp
