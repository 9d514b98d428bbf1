#include "signals.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sealstamp {
namespace {

// The kernel's signal set: one bit for each of its 64 signals.
constexpr long kKernelSetSize = 8;
static_assert(sizeof(sigset_t) >= kKernelSetSize);
constexpr int kReserved[] = {32, 33};

}  // namespace

void add_reserved_signals(sigset_t& set) {
  // The first word holds signals 1 to 64, signal n as bit n - 1, on every
  // 64-bit architecture the kernel supports.
  for (const int number : kReserved) {
    set.__val[0] |= 1UL << (number - 1);
  }
}

int change_signal_mask(int how, const sigset_t* set, sigset_t* old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, kKernelSetSize));
}

void block_reserved_signals() {
  sigset_t reserved;
  (void)sigemptyset(&reserved);
  add_reserved_signals(reserved);
  (void)change_signal_mask(SIG_BLOCK, &reserved, nullptr);
}

void catch_signals(bool stops, void (*handler)(int), int flags, bool block_caught,
                   struct sigaction* previous, sigset_t& caught) {
  (void)sigemptyset(&caught);
  for_each_signal(stops, [&](int number) {
    struct sigaction old {};
    // Asked of a signal that exists, sigaction cannot fail.
    (void)sigaction(number, nullptr, &old);
    if (previous != nullptr) {
      previous[number] = old;
    }
    if (old.sa_handler != SIG_IGN) {
      (void)sigaddset(&caught, number);
    }
  });
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (block_caught) {
    action.sa_mask = caught;
  } else {
    (void)sigemptyset(&action.sa_mask);
  }
  for_each_signal(stops, [&](int number) {
    if (sigismember(&caught, number) == 1) {
      (void)sigaction(number, &action, nullptr);
    }
  });
}

}  // namespace sealstamp
