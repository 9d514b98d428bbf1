// sealtext: prints the cipher text of a key-file password, given as the
// only argument or, with --stdin, read from standard input so that it never
// shows in the process list. --check tells whether lines are cipher texts
// that this build seals. With --key FILE, each of these works in the keyed
// form, under the key in FILE; --new-key FILE writes a new key.

#include "confine.h"
#include "key_file.h"
#include "keyfilepwdenc.h"
#include "placement.h"
#include "prompt.h"
#include "replace.h"
#include "signals.h"
#include "streams.h"
#include "wipe.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace sealstamp {
namespace {

constexpr std::size_t kBufferSize = 512;
constexpr const char* kName = "sealtext";

// The usage text goes to standard output, as the command always printed it.
void Usage() {
  (void)out(
      "Usage:\n"
      "sealtext 'plain_text'\n"
      "\n"
      "Description:\n"
      "This tool will convert plain text into cipher text.\n"
      "The parameter is plain text, the tool will print cipher text in screen directly.\n"
      "The max length of plain_text is 128.\n");
}

void help() {
  Usage();
  (void)out(
      "\n"
      "Options (each alone, in place of plain_text):\n"
      "  --stdin    seal each line of standard input, one cipher text a line;\n"
      "             at a terminal, ask twice with echo off\n"
      "  --check    exit 0 when every line of standard input is a cipher text\n"
      "             that this build seals, or name the first that is not\n"
      "  --help     print this help\n"
      "  --version  print the version\n"
      "\n"
      "The keyed form, which only the holders of a key file can open:\n"
      "  --key FILE plain_text, --key FILE --stdin, --key FILE --check\n"
      "             as above, under the key in FILE\n"
      "  --new-key FILE\n"
      "             write a new key to FILE, which must not exist\n");
}

// The key of the keyed form, while the run has one: null for the built-in
// key's form.
SEALSTAMP_SMALL_STATE const unsigned char* sealing_key = nullptr;

// What standard output carries, for the message when it cannot be written.
constexpr const char* kCipherText = "the cipher text";

int finish(const char* what) { return out_finish(kName, what, 1); }

// Adds the cipher text of plain and a line feed to standard output, as one
// piece, so that no write holds part of a line; false after a failed write.
bool seal_and_print(const char* plain) {
  char line[KEYFILEPWD_KEYED_OUT_SIZE + 1];
  if (sealing_key != nullptr) {
    (void)enckeyfilepwd_key(plain, sealing_key, line);
  } else {
    enckeyfilepwd(plain, line);
  }
  const std::size_t length = std::strlen(line);
  line[length] = '\n';
  return out(line, length + 1);
}

// ---------------------------------------------------------------------------
// Lines of standard input.

enum class Read { kLine, kEnd, kTooLong, kNul, kError, kOutputFailed };

// Standard input through a buffer of the program's own, which it wipes.
// It is static storage: a big buffer does not belong on the stack.
struct Input {
  char buffer[4096];
  std::size_t at;
  std::size_t end;
  Read failed;  // why the input ended early, if it did
  bool newline;  // the last line read ended in "\n", not at the end of the input
};
Input input;

// The next byte, or -1 at the end of the input or when reading fails.
// Before it may wait for input, it sends out what was printed, so that a
// program on the other end of two pipes gets each answer before it sends
// the next line; a write that failed ends the input there.
int next_byte(Input& in) {
  if (in.at == in.end) {
    if (!out_flush()) {
      in.failed = Read::kOutputFailed;
      return -1;
    }
    const ssize_t got = read_some(STDIN_FILENO, in.buffer, sizeof in.buffer);
    if (got <= 0) {
      if (got < 0) {
        in.failed = Read::kError;
      }
      return -1;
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
  in.newline = false;
  for (;;) {
    const int c = next_byte(in);
    if (c < 0) {
      if (in.failed != Read::kEnd) {
        return in.failed;
      }
      line[length] = '\0';
      return length > 0 ? Read::kLine : Read::kEnd;
    }
    if (c == '\n') {
      line[length] = '\0';
      in.newline = true;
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
  char digits[24];
  say({"sealtext: line ", decimal(number, digits), " ", fault, "\n"});
  return 1;
}

// Says why the input stopped early; 1.
int input_failed(Read what, unsigned long number) {
  switch (what) {
    case Read::kError:
      say({"sealtext: cannot read standard input: ", std::strerror(errno), "\n"});
      return 1;
    case Read::kOutputFailed:
      say({"sealtext: cannot write ", kCipherText, ": ", std::strerror(errno), "\n"});
      return 1;
    case Read::kNul:
      return line_failed(number, "holds a NUL byte");
    default:
      return line_failed(number, "is longer than 128 bytes");
  }
}

void start_input() {
  input.at = input.end = 0;
  input.failed = Read::kEnd;
}

// One password a line, one cipher text a line, in order. The first line
// that cannot be sealed stops the run before anything is printed for it;
// so does the first write that fails, and nothing more is read.
int seal_lines() {
  start_input();
  char line[KEYFILEPWD_MAX_PLAIN + 1];
  int status = 0;
  for (unsigned long number = 1;; ++number) {
    std::size_t length = 0;
    const Read what = read_line(input, line, KEYFILEPWD_MAX_PLAIN, length);
    if (what == Read::kEnd) {
      break;
    }
    if (what != Read::kLine) {
      status = input_failed(what, number);
      break;
    }
    if (!seal_and_print(line)) {
      status = input_failed(Read::kOutputFailed, number);
      break;
    }
  }
  wipe(input.buffer, sizeof input.buffer);
  wipe(line, sizeof line);
  if (status != 0) {
    // What was sealed before the line that stopped the run goes out too;
    // the run has failed already, and said why.
    (void)out_flush();
    return status;
  }
  return finish(kCipherText);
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

// The key id that a keyed text names, into id; false when line does not
// begin as a keyed text does.
bool named_key(const char* line, char id[kKeyIdSize]) {
  constexpr char kTag[] = "$k1$";
  constexpr std::size_t kTagLength = sizeof kTag - 1;
  // Each byte is read only once the one before it was found to be no NUL.
  for (std::size_t i = 0; i < kTagLength; ++i) {
    if (line[i] != kTag[i]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < kKeyIdLength; ++i) {
    id[i] = line[kTagLength + i];
    if (key_hex_value(id[i]) < 0) {
      return false;
    }
  }
  id[kKeyIdLength] = '\0';
  return line[kTagLength + kKeyIdLength] == '$';
}

// Whether the line is a cipher text that this run opens; when it is not,
// says why, naming the line. A keyed text opens under the key given; one
// that names another key is told apart from damage.
bool check_line(const char* line, unsigned long number) {
  char named[kKeyIdSize];
  int result = 1;
  if (sealing_key != nullptr) {
    char opened[KEYFILEPWD_OUT_SIZE];
    result = deckeyfilepwd_key(line, sealing_key, opened);
    wipe(opened, sizeof opened);
  } else if (!named_key(line, named) && is_sealed_text(line)) {
    result = 0;  // a keyed text is never opened without --key: its key file is out of reach
  }
  if (result == 0) {
    return true;
  }
  char digits[24];
  if (result == 2 && named_key(line, named)) {
    char given[kKeyIdSize];
    key_id(sealing_key, given);
    say({"sealtext: line ", decimal(number, digits), " is sealed under key ", named, ", not under the key given, ",
         given, "\n"});
  } else if (sealing_key == nullptr && named_key(line, named)) {
    say({"sealtext: line ", decimal(number, digits), " is sealed under key ", named,
         ": give its key file with --key\n"});
  } else if (sealing_key != nullptr) {
    say({"sealtext: line ", decimal(number, digits), " is not a keyed cipher text that the key given opens\n"});
  } else {
    say({"sealtext: line ", decimal(number, digits), " is not a cipher text sealed under this build's key\n"});
  }
  return false;
}

// Says whether every line ("\n" or "\r\n" ends one) is a cipher text that
// this build seals; the first that is not is named on standard error. The
// opened passwords are never printed. Input without a single line is no
// key file's sealed password either.
int check_lines() {
  start_input();
  char line[KEYFILEPWD_MAX_CIPHER + 2] = {};
  int status = 0;
  unsigned long number = 1;
  for (;; ++number) {
    std::size_t length = 0;
    const Read what = read_line(input, line, KEYFILEPWD_MAX_CIPHER + 1, length);
    if (what == Read::kEnd) {
      break;
    }
    if (what == Read::kError || what == Read::kOutputFailed) {
      status = input_failed(what, number);
      break;
    }
    // "\r\n" ends a line; a "\r" at the very end of the input is a byte
    // of the line, which no cipher text holds.
    if (what == Read::kLine && input.newline && length > 0 && line[length - 1] == '\r') {
      line[length - 1] = '\0';
    }
    if (what != Read::kLine) {
      status = line_failed(number, sealing_key != nullptr ? "is not a keyed cipher text that the key given opens"
                                                          : "is not a cipher text sealed under this build's key");
      break;
    }
    if (!check_line(line, number)) {
      status = 1;
      break;
    }
  }
  wipe(input.buffer, sizeof input.buffer);
  if (status == 0 && number == 1) {
    say({"sealtext: no cipher text on standard input\n"});
    status = 1;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Asking at the terminal.

// From here on the program opens no file, and makes only the calls it needs
// to read, seal and print.
void confine_sealtext() { (void)confine(Profile::kSealtext, kName); }

// Asks one question; 0, or 1 with a message.
int ask(const Terminal& terminal, const char* prompt, char answer[KEYFILEPWD_MAX_PLAIN + 1]) {
  switch (ask_without_echo(terminal.in, terminal.out, prompt, answer, KEYFILEPWD_MAX_PLAIN)) {
    case Answer::kGiven:
      return 0;
    case Answer::kNone:
      say({"sealtext: no password given\n"});
      break;
    case Answer::kTooLong:
      say({"sealtext: the password is longer than 128 bytes\n"});
      break;
    case Answer::kNul:
      say({"sealtext: the password holds a NUL byte\n"});
      break;
    case Answer::kFailed:
      say({"sealtext: cannot ask at the terminal: ", std::strerror(errno), "\n"});
      break;
  }
  return 1;
}

// Asks twice; the cipher text goes to standard output. A standard output
// that was closed at the start is reported before the user types anything.
int seal_from_terminal(unsigned closed) {
  if ((closed & kStdoutClosed) != 0) {
    say({"sealtext: cannot write ", kCipherText, ": ", std::strerror(EBADF), "\n"});
    return 1;
  }
  Terminal terminal;
  open_terminal(terminal);
  confine_sealtext();
  char first[KEYFILEPWD_MAX_PLAIN + 1] = {};
  char again[KEYFILEPWD_MAX_PLAIN + 1] = {};
  int status = ask(terminal, "Password: ", first);
  if (status == 0) {
    status = ask(terminal, "Again: ", again);
  }
  if (status == 0 && std::strcmp(first, again) != 0) {
    say({"sealtext: the two passwords differ; nothing was sealed\n"});
    status = 1;
  }
  if (status == 0) {
    (void)seal_and_print(first);
    status = finish(kCipherText);
  }
  wipe(first, sizeof first);
  wipe(again, sizeof again);
  close_terminal(terminal);
  return status;
}

// An argument is an option only when it is exactly the option's word and
// stands alone.
bool is_option(int argc, char* argv[], const char* word) {
  return argc == 2 && std::strcmp(argv[1], word) == 0;
}

// ---------------------------------------------------------------------------
// Keys.

// Says why the key file at path cannot be used, and what to change; 1.
int key_file_failed(const char* path, const KeyFileRead& read) {
  char digits[24];
  switch (read.status) {
    case KeyFile::kNotRegular:
      say({"sealtext: the key file ", path, " is not a regular file\n"});
      break;
    case KeyFile::kWritableByOthers:
      say({"sealtext: the key file ", path, " may be written by its group or others; only its owner may: chmod go-w ",
           path, "\n"});
      break;
    case KeyFile::kReadableByOthers:
      say({"sealtext: the key file ", path, " may be read by others; only its owner and group may: chmod o-rwx ",
           path, "\n"});
      break;
    case KeyFile::kOwner:
      say({"sealtext: the key file ", path, " belongs to user ", decimal(read.owner, digits),
           "; it must belong to you or to root: chown it, or copy it\n"});
      break;
    case KeyFile::kMalformed:
      say({"sealtext: ", path,
           " is not a key file: one holds a single line, \"sealstamp-key-1\" and 64 hexadecimal digits, "
           "as sealtext --new-key writes it\n"});
      break;
    case KeyFile::kCannotRead:
      say({"sealtext: cannot read the key file ", path, ": ", std::strerror(read.error), "\n"});
      break;
    default:
      say({"sealtext: cannot open the key file ", path, ": ", std::strerror(read.error), "\n"});
      break;
  }
  return 1;
}

// Says that libsodium cannot start, which it cannot only where the system
// gives no random bytes at all; 1.
// GCOVR_EXCL_START: every kernel since 3.17 has getrandom, and /dev/urandom before
int no_sodium() {
  say({"sealtext: libsodium cannot start: the system gives no random bytes\n"});
  return 1;
}
// GCOVR_EXCL_STOP

// Writes a new key to path, which must not exist: 32 bytes from the
// kernel's random source (getrandom, which waits until it is ready; before
// Linux 3.17, /dev/urandom), through libsodium, in the key form, mode 0600,
// made beside its name and synced. Prints the key's id.
int new_key(const char* path) {
  if (sodium_init() < 0) {
    return no_sodium();  // GCOVR_EXCL_LINE
  }
  unsigned char key[kKeySize];
  randombytes_buf(key, sizeof key);
  char text[kKeyFileSize];
  format_key_text(key, text);
  char id[kKeyIdSize];
  key_id(key, id);
  wipe(key, sizeof key);
  Replacement replacement{path, reinterpret_cast<const unsigned char*>(text), sizeof text};
  replacement.mode = 0600;
  const Replaced done = create_file(replacement);
  wipe(text, sizeof text);
  if (done.step == Replaced::kExists) {
    say({"sealtext: ", path, " exists: a new key is never written over a file\n"});
    return 1;
  }
  if (done.step != Replaced::kDone) {
    say({"sealtext: cannot write the key to ", path, ": ", std::strerror(done.error != 0 ? done.error : EINVAL), "\n"});
    return 1;
  }
  for (const char* piece : {"key ", static_cast<const char*>(id), " written to ", path, "\n"}) {
    (void)out(piece);
  }
  return finish("the key's id");
}

// Runs what words ask for, as the command line gives them, or after
// --key FILE: words[1] alone (count 2) is --stdin, --check or a password.
int seal_or_check(int count, char* words[], unsigned closed) {
  if (is_option(count, words, "--stdin")) {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) == 0) {  // a terminal; isatty would be one more import
      return seal_from_terminal(closed);
    }
    confine_sealtext();
    return seal_lines();
  }
  if (is_option(count, words, "--check")) {
    confine_sealtext();
    return check_lines();
  }
  if (count != 2 || strnlen(words[1], KEYFILEPWD_MAX_PLAIN + 1) > KEYFILEPWD_MAX_PLAIN) {
    Usage();
    (void)out_flush();
    return 1;
  }
  // The argument is copied and wiped in place, so that /proc/PID/cmdline
  // shows no password from here on. It was there to read while the program
  // started, and the shell may keep it in its history.
  confine_sealtext();
  const std::size_t length = std::strlen(words[1]);
  char plain[kBufferSize];
  std::memcpy(plain, words[1], length + 1);
  wipe(words[1], length);
  (void)seal_and_print(plain);
  wipe(plain, sizeof plain);
  return finish(kCipherText);
}

// Reads the key file at argv[2] before anything else is done, then runs
// the keyed twin of what argv[3] asks for. The key is wiped before the
// call returns.
int run_keyed(char* argv[], unsigned closed) {
  if (sodium_init() < 0) {
    return no_sodium();  // GCOVR_EXCL_LINE
  }
  unsigned char key[kKeySize];
  const KeyFileRead read = read_key_file(argv[2], key);
  if (read.status != KeyFile::kRead) {
    return key_file_failed(argv[2], read);
  }
  sealing_key = key;
  const int status = seal_or_check(2, argv + 2, closed);
  sealing_key = nullptr;
  wipe(key, sizeof key);
  return status;
}

}  // namespace
}  // namespace sealstamp

int main(int argc, char* argv[]) {
  using namespace sealstamp;
  // The program holds a password from its first instruction: no core file
  // may keep it, and no other process of the same user may read it through
  // ptrace or /proc.
  (void)syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  const unsigned closed = guard_standard_descriptors();
  // A reader that has gone away, or a file that has reached its size limit,
  // is a failed write, reported like a full disk, rather than a silent death
  // by signal.
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);

  if (is_option(argc, argv, "--help")) {
    help();
    return finish("the help");
  }
  if (is_option(argc, argv, "--version")) {
    (void)out("sealtext " SEALSTAMP_VERSION "\n");
    return finish("the version");
  }
  if (argc == 3 && std::strcmp(argv[1], "--new-key") == 0) {
    return new_key(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--key") == 0) {
    return run_keyed(argv, closed);
  }
  return seal_or_check(argc, argv, closed);
}
