// sealtext: prints the cipher text of a key-file password, given as the
// only argument or, with --stdin, read from standard input so that it never
// shows in the process list. --check tells whether cipher texts open under
// this build's key.

#include "keyfilepwdenc.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kBufferSize = 512;

void Usage() {
  std::puts(
      "Usage:\n"
      "sealtext 'plain_text'\n"
      "\n"
      "Description:\n"
      "This tool will convert plain text into cipher text.\n"
      "The parameter is plain text, the tool will print cipher text in screen directly.\n"
      "The max length of plain_text is 128.");
}

// Clears a buffer that held a password.
void wipe(void* buffer, std::size_t size) { explicit_bzero(buffer, size); }

// Flushes standard output; a failed write is status 1 with a one-line
// message, never a silent success.
int finish_output() {
  if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
    (void)std::fprintf(stderr, "sealtext: cannot write the cipher text: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// Output errors stay on the stream and are reported by finish_output.
void seal_and_print(const char* plain) {
  char cipher[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain, cipher);
  (void)fputs_unlocked(cipher, stdout);
  (void)putc_unlocked('\n', stdout);
}

// ---------------------------------------------------------------------------
// Lines of standard input.

enum class Read { kLine, kEnd, kTooLong, kNul, kError };

// Standard input through a buffer of the caller's, which it wipes: the C
// library's buffer for stdin would keep the passwords until the program
// ends.
struct Input {
  char buffer[4096];
  std::size_t at = 0;
  std::size_t end = 0;
  bool failed = false;
};

// The next byte, or EOF at the end of the input or when reading fails.
int next_byte(Input& in) {
  if (in.at == in.end) {
    ssize_t got = 0;
    do {
      got = read(STDIN_FILENO, in.buffer, sizeof in.buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      in.failed = got < 0;
      return EOF;
    }
    in.at = 0;
    in.end = static_cast<std::size_t>(got);
  }
  return static_cast<unsigned char>(in.buffer[in.at++]);
}

// Reads one line into line (at most limit bytes and a NUL), without its
// "\n"; a last line without "\n" counts too. The rest of a line that is too
// long or holds a NUL is not read.
Read read_line(Input& in, char* line, std::size_t limit, std::size_t& length) {
  length = 0;
  for (;;) {
    const int c = next_byte(in);
    if (c == EOF) {
      if (in.failed) {
        return Read::kError;
      }
      line[length] = '\0';
      return length > 0 ? Read::kLine : Read::kEnd;
    }
    if (c == '\n') {
      line[length] = '\0';
      return Read::kLine;
    }
    if (c == '\0') {
      return Read::kNul;
    }
    if (length == limit) {
      return Read::kTooLong;
    }
    line[length++] = static_cast<char>(c);
  }
}

int input_failed(Read what, unsigned long number) {
  if (what == Read::kError) {
    (void)std::fprintf(stderr, "sealtext: cannot read standard input: %s\n", std::strerror(errno));
  } else {
    (void)std::fprintf(stderr, "sealtext: line %lu %s\n", number,
                       what == Read::kNul ? "holds a NUL byte" : "is longer than 128 bytes");
  }
  return 1;
}

// One password a line, one cipher text a line, in order. The first line
// that cannot be sealed stops the run before anything is printed for it.
int seal_lines() {
  Input in;
  char line[KEYFILEPWD_MAX_PLAIN + 1];
  int status = 0;
  for (unsigned long number = 1;; ++number) {
    std::size_t length = 0;
    const Read what = read_line(in, line, KEYFILEPWD_MAX_PLAIN, length);
    if (what == Read::kEnd) {
      break;
    }
    if (what != Read::kLine) {
      status = input_failed(what, number);
      break;
    }
    seal_and_print(line);
  }
  wipe(in.buffer, sizeof in.buffer);
  wipe(line, sizeof line);
  const int output = finish_output();
  return status != 0 ? status : output;
}

// Says whether every line ("\n" or "\r\n" ends one) opens under this
// build's key; the first that does not is named on standard error. The
// opened passwords are never printed.
int check_lines() {
  Input in;
  char line[KEYFILEPWD_MAX_CIPHER + 2];
  char opened[KEYFILEPWD_OUT_SIZE];
  int status = 0;
  for (unsigned long number = 1;; ++number) {
    std::size_t length = 0;
    const Read what = read_line(in, line, KEYFILEPWD_MAX_CIPHER + 1, length);
    if (what == Read::kEnd) {
      break;
    }
    if (what == Read::kError) {
      status = input_failed(what, number);
      break;
    }
    if (what == Read::kLine && length > 0 && line[length - 1] == '\r') {
      line[length - 1] = '\0';
    }
    if (what != Read::kLine || deckeyfilepwd(line, opened) != 0) {
      (void)std::fprintf(stderr, "sealtext: line %lu does not open under this build's key\n", number);
      status = 1;
      break;
    }
  }
  wipe(opened, sizeof opened);
  return status;
}

// ---------------------------------------------------------------------------
// Asking at the terminal, with echo off.

// The terminal's settings before echo was turned off, for the signal
// handler to put back: a signal handler can reach nothing else.
struct termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

void restore_terminal() {
  if (terminal_changed != 0) {
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
  }
}

// Puts the terminal back, then dies of the signal as it would have.
void on_signal(int number) {
  restore_terminal();
  (void)signal(number, SIG_DFL);
  (void)raise(number);
}

constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shows text on the terminal. A prompt that cannot be shown changes
// nothing about the answer, so a failed write is not looked at.
void show(int fd, const char* text) {
  const ssize_t written = write(fd, text, std::strlen(text));
  (void)written;
}

// Prompts on the terminal and reads one answer of at most 128 bytes, as
// one line of in. Returns 0, or 1 with a message.
int ask(Input& in, int prompt_fd, const char* prompt, char answer[KEYFILEPWD_MAX_PLAIN + 1]) {
  show(prompt_fd, prompt);
  std::size_t length = 0;
  const Read what = read_line(in, answer, KEYFILEPWD_MAX_PLAIN, length);
  show(prompt_fd, "\n");  // the Enter that was not echoed
  if (what == Read::kLine) {
    return 0;
  }
  // The rest of a refused line is left to the terminal's flush.
  (void)std::fputs(what == Read::kNul       ? "sealtext: the password holds a NUL byte\n"
                   : what == Read::kTooLong ? "sealtext: the password is longer than 128 bytes\n"
                                            : "sealtext: no password given\n",
                   stderr);
  return 1;
}

int seal_from_terminal() {
  const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int prompt_fd = tty >= 0 ? tty : STDERR_FILENO;
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    (void)std::fprintf(stderr, "sealtext: cannot read the terminal's settings: %s\n",
                       std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  (void)sigemptyset(&action.sa_mask);
  for (const int number : kTerminalSignals) {
    (void)sigaction(number, &action, nullptr);
  }
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  terminal_changed = 1;
  int status = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0 ? 1 : 0;
  if (status != 0) {
    (void)std::fprintf(stderr, "sealtext: cannot turn off echo: %s\n", std::strerror(errno));
  }

  Input in;
  char first[KEYFILEPWD_MAX_PLAIN + 1] = {};
  char again[KEYFILEPWD_MAX_PLAIN + 1] = {};
  if (status == 0) {
    status = ask(in, prompt_fd, "Password: ", first);
  }
  if (status == 0) {
    status = ask(in, prompt_fd, "Again: ", again);
  }
  restore_terminal();
  for (const int number : kTerminalSignals) {
    (void)signal(number, SIG_DFL);
  }
  if (status == 0 && std::strcmp(first, again) != 0) {
    (void)std::fputs("sealtext: the two passwords differ; nothing was sealed\n", stderr);
    status = 1;
  }
  if (status == 0) {
    seal_and_print(first);
    status = finish_output();
  }
  wipe(in.buffer, sizeof in.buffer);
  wipe(first, sizeof first);
  wipe(again, sizeof again);
  if (tty >= 0) {
    (void)close(tty);
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader that has gone away is a failed write, reported like a full disk,
  // rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);

  if (argc == 2 && argv[1][0] == '-' && argv[1][1] == '-') {
    const char* option = argv[1] + 2;
    if (std::strcmp(option, "stdin") == 0) {
      return isatty(STDIN_FILENO) != 0 ? seal_from_terminal() : seal_lines();
    }
    if (std::strcmp(option, "check") == 0) {
      return check_lines();
    }
    if (std::strcmp(option, "help") == 0) {
      Usage();
      return finish_output();
    }
    if (std::strcmp(option, "version") == 0) {
      std::puts("sealtext " SEALSTAMP_VERSION);
      return finish_output();
    }
  }

  if (argc != 2 || strnlen(argv[1], KEYFILEPWD_MAX_PLAIN + 1) > KEYFILEPWD_MAX_PLAIN) {
    Usage();
    return 1;
  }

  char plain[kBufferSize];
  std::memcpy(plain, argv[1], std::strlen(argv[1]) + 1);
  seal_and_print(plain);
  wipe(plain, sizeof plain);
  return finish_output();
}
