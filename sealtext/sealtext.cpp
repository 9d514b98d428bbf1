// sealtext: prints the cipher text of a key-file password, given as the
// only argument or, with --stdin, read from standard input so that it never
// shows in the process list. --check tells whether lines are cipher texts
// that this build seals.

#include "keyfilepwdenc.h"
#include "prompt.h"

#include <fcntl.h>
#include <sys/prctl.h>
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

void Help() {
  Usage();
  std::puts(
      "\n"
      "Options (each alone, in place of plain_text):\n"
      "  --stdin    seal each line of standard input, one cipher text a line;\n"
      "             at a terminal, ask twice with echo off\n"
      "  --check    exit 0 when every line of standard input is a cipher text\n"
      "             that this build seals, or name the first that is not\n"
      "  --help     print this help\n"
      "  --version  print the version");
}

// Clears a buffer that held a password.
void wipe(void* buffer, std::size_t size) { explicit_bzero(buffer, size); }

// What standard output carries, for the message when it cannot be written.
constexpr const char* kCipherText = "the cipher text";

// True while everything written to standard output has gone out, or sits in
// its buffer.
bool output_ok() { return ferror_unlocked(stdout) == 0; }

// Flushes standard output; a failed write is status 1 with a one-line
// message, never a silent success.
int finish_output(const char* what) {
  if (std::fflush(stdout) == EOF || !output_ok()) {
    (void)std::fprintf(stderr, "sealtext: cannot write %s: %s\n", what, std::strerror(errno));
    return 1;
  }
  return 0;
}

// Output errors stay on the stream, for output_ok and finish_output.
void seal_and_print(const char* plain) {
  char cipher[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain, cipher);
  (void)fputs_unlocked(cipher, stdout);
  (void)putc_unlocked('\n', stdout);
}

// ---------------------------------------------------------------------------
// Lines of standard input.

enum class Read { kLine, kEnd, kTooLong, kNul, kError, kOutputFailed };

// Standard input through a buffer of the caller's, which it wipes: the C
// library's buffer for stdin would keep the passwords until the program
// ends.
struct Input {
  char buffer[4096];
  std::size_t at = 0;
  std::size_t end = 0;
  Read failed = Read::kEnd;  // why the input ended early, if it did
};

// The next byte, or EOF at the end of the input or when reading fails.
// Before it may wait for input, it sends out what was printed, so that a
// program on the other end of two pipes gets each answer before it sends
// the next line; a write that failed ends the input there.
int next_byte(Input& in) {
  if (in.at == in.end) {
    if (std::fflush(stdout) == EOF || !output_ok()) {
      in.failed = Read::kOutputFailed;
      return EOF;
    }
    ssize_t got = 0;
    do {
      got = read(STDIN_FILENO, in.buffer, sizeof in.buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) {
        in.failed = Read::kError;
      }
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
      if (in.failed != Read::kEnd) {
        return in.failed;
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

int line_failed(unsigned long number, const char* fault) {
  (void)std::fprintf(stderr, "sealtext: line %lu %s\n", number, fault);
  return 1;
}

// Says why the input stopped early; 1.
int input_failed(Read what, unsigned long number) {
  switch (what) {
    case Read::kError:
      (void)std::fprintf(stderr, "sealtext: cannot read standard input: %s\n", std::strerror(errno));
      return 1;
    case Read::kOutputFailed:
      (void)std::fprintf(stderr, "sealtext: cannot write %s: %s\n", kCipherText, std::strerror(errno));
      return 1;
    case Read::kNul:
      return line_failed(number, "holds a NUL byte");
    default:
      return line_failed(number, "is longer than 128 bytes");
  }
}

// One password a line, one cipher text a line, in order. The first line
// that cannot be sealed stops the run before anything is printed for it;
// so does the first write that fails, and nothing more is read.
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
    if (!output_ok()) {
      status = input_failed(Read::kOutputFailed, number);
      break;
    }
  }
  wipe(in.buffer, sizeof in.buffer);
  wipe(line, sizeof line);
  const int output = status == 0 ? finish_output(kCipherText) : 0;
  return status != 0 ? status : output;
}

// True when line is exactly what sealing its opened text gives. Opening
// alone is not enough: the decoder skips what it does not know, and text
// that decodes to no bytes opens as the empty password.
bool is_sealed_text(const char* line) {
  char opened[KEYFILEPWD_OUT_SIZE];
  bool same = false;
  if (deckeyfilepwd(line, opened) == 0) {
    char sealed[KEYFILEPWD_OUT_SIZE] = "";
    enckeyfilepwd(opened, sealed);
    same = std::strcmp(sealed, line) == 0;
  }
  wipe(opened, sizeof opened);
  return same;
}

// Says whether every line ("\n" or "\r\n" ends one) is a cipher text that
// this build seals; the first that is not is named on standard error. The
// opened passwords are never printed.
int check_lines() {
  Input in;
  char line[KEYFILEPWD_MAX_CIPHER + 2];
  int status = 0;
  for (unsigned long number = 1;; ++number) {
    std::size_t length = 0;
    const Read what = read_line(in, line, KEYFILEPWD_MAX_CIPHER + 1, length);
    if (what == Read::kEnd) {
      break;
    }
    if (what == Read::kError || what == Read::kOutputFailed) {
      status = input_failed(what, number);
      break;
    }
    if (what == Read::kLine && length > 0 && line[length - 1] == '\r') {
      line[length - 1] = '\0';
    }
    if (what != Read::kLine || !is_sealed_text(line)) {
      status = line_failed(number, "is not a cipher text sealed under this build's key");
      break;
    }
  }
  wipe(in.buffer, sizeof in.buffer);
  return status;
}

// ---------------------------------------------------------------------------
// Asking at the terminal.

// Asks one question; 0, or 1 with a message.
int ask(int prompt_fd, const char* prompt, char answer[KEYFILEPWD_MAX_PLAIN + 1]) {
  const Answer got = ask_without_echo(STDIN_FILENO, prompt_fd, prompt, answer, KEYFILEPWD_MAX_PLAIN);
  switch (got) {
    case Answer::kGiven:
      return 0;
    case Answer::kNone:
      (void)std::fputs("sealtext: no password given\n", stderr);
      break;
    case Answer::kTooLong:
      (void)std::fputs("sealtext: the password is longer than 128 bytes\n", stderr);
      break;
    case Answer::kNul:
      (void)std::fputs("sealtext: the password holds a NUL byte\n", stderr);
      break;
    case Answer::kFailed:
      (void)std::fprintf(stderr, "sealtext: cannot ask at the terminal: %s\n", std::strerror(errno));
      break;
  }
  return 1;
}

// The prompts go to the terminal that the answers come from, which need not
// be the controlling one; standard error when it cannot be opened.
int seal_from_terminal() {
  char name[128];
  int tty = -1;
  if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
    tty = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  const int prompt_fd = tty >= 0 ? tty : STDERR_FILENO;
  char first[KEYFILEPWD_MAX_PLAIN + 1] = {};
  char again[KEYFILEPWD_MAX_PLAIN + 1] = {};
  int status = ask(prompt_fd, "Password: ", first);
  if (status == 0) {
    status = ask(prompt_fd, "Again: ", again);
  }
  if (status == 0 && std::strcmp(first, again) != 0) {
    (void)std::fputs("sealtext: the two passwords differ; nothing was sealed\n", stderr);
    status = 1;
  }
  if (status == 0) {
    seal_and_print(first);
    status = finish_output(kCipherText);
  }
  wipe(first, sizeof first);
  wipe(again, sizeof again);
  if (tty >= 0) {
    (void)close(tty);
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The program holds a password from its first instruction: no core file
  // may keep it, and no other process of the same user may read it through
  // ptrace or /proc.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A reader that has gone away, or a file that has reached its size limit,
  // is a failed write, reported like a full disk, rather than a silent death
  // by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  if (argc == 2 && argv[1][0] == '-' && argv[1][1] == '-') {
    const char* option = argv[1] + 2;
    if (std::strcmp(option, "stdin") == 0) {
      return isatty(STDIN_FILENO) != 0 ? seal_from_terminal() : seal_lines();
    }
    if (std::strcmp(option, "check") == 0) {
      return check_lines();
    }
    if (std::strcmp(option, "help") == 0) {
      Help();
      return finish_output("the help");
    }
    if (std::strcmp(option, "version") == 0) {
      std::puts("sealtext " SEALSTAMP_VERSION);
      return finish_output("the version");
    }
  }

  if (argc != 2 || strnlen(argv[1], KEYFILEPWD_MAX_PLAIN + 1) > KEYFILEPWD_MAX_PLAIN) {
    Usage();
    return 1;
  }

  // The argument is copied and wiped in place, so that /proc/PID/cmdline
  // shows no password from here on. It was there to read while the program
  // started, and the shell may keep it in its history.
  const std::size_t length = std::strlen(argv[1]);
  char plain[kBufferSize];
  std::memcpy(plain, argv[1], length + 1);
  wipe(argv[1], length);
  seal_and_print(plain);
  wipe(plain, sizeof plain);
  return finish_output(kCipherText);
}
