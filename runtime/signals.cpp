#include "signals.h"

namespace sealstamp {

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
