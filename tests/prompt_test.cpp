// ask_without_echo on its own, on a pseudo terminal, in this process.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "prompt.h"
#include "signals.h"
#include "terminal.h"

using namespace sealstamp;

namespace {

volatile sig_atomic_t caller_handled = 0;
void callers_handler(int) { caller_handled = caller_handled + 1; }

std::string settings_of(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// The caller's own handler, an ignored signal and a blocked one are as they
// were when the question returns; a signal whose handler returns, caught
// while the question is open, runs that handler and asks again; and the
// terminal's settings are put back exactly.
TEST(AskWithoutEcho, PutsBackWhatTheCallerHad) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct sigaction mine {};
  mine.sa_handler = callers_handler;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = SA_RESTART;
  struct sigaction saved_usr1 {};
  struct sigaction saved_term {};
  ASSERT_EQ(sigaction(SIGUSR1, &mine, &saved_usr1), 0);
  ASSERT_NE(signal(SIGTERM, SIG_IGN), SIG_ERR);
  (void)sigaction(SIGTERM, nullptr, &saved_term);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t mask_before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
  const std::string settings = settings_of(slave);
  const pthread_t asker = pthread_self();

  caller_handled = 0;
  std::string asked_again;
  std::thread typist([&] {
    testsupport::wait_for(master, "Password: ");
    pthread_kill(asker, SIGUSR1);  // the caller's handler runs; the question is asked again
    asked_again = testsupport::wait_for(master, "Password: ");
    (void)!write(master, "answer\n", 7);
  });
  // The two signals that the C library keeps, blocked through the system
  // call, stay blocked too. (Blocked after the typist starts: creating a
  // thread lets them in again.)
  sealstamp::block_reserved_signals();
  sigset_t mask_asked;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_asked);
  char answer[129] = {};
  const Answer got = ask_without_echo(slave, slave, "Password: ", answer, 128);
  typist.join();

  EXPECT_EQ(got, Answer::kGiven);
  EXPECT_EQ(std::string(answer), "answer");
  EXPECT_EQ(caller_handled, 1);
  EXPECT_EQ(asked_again.substr(asked_again.size() < 10 ? 0 : asked_again.size() - 10), "Password: ");
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, callers_handler);
  EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART);
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int number = 1; number < SIGRTMAX; ++number) {
    EXPECT_EQ(sigismember(&mask_after, number), sigismember(&mask_asked, number)) << number;
  }
  EXPECT_EQ(settings_of(slave), settings);

  sealstamp::change_signal_mask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGUSR1, &saved_usr1, nullptr);
  signal(SIGTERM, SIG_DFL);
  close(master);
  close(slave);
}

}  // namespace
