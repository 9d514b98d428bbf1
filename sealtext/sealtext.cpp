// sealtext: prints the cipher text of the key-file password given as the
// only argument.

#include "keyfilepwdenc.h"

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

}  // namespace

int main(int argc, char* argv[]) {
  // A reader that has gone away is a failed write, reported like a full disk,
  // rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);

  if (argc != 2 || strnlen(argv[1], KEYFILEPWD_MAX_PLAIN + 1) > KEYFILEPWD_MAX_PLAIN) {
    Usage();
    return 1;
  }

  char plain[kBufferSize];
  std::memcpy(plain, argv[1], std::strlen(argv[1]) + 1);
  char cipher[kBufferSize];
  enckeyfilepwd(plain, cipher);
  explicit_bzero(plain, sizeof plain);

  if (std::puts(cipher) == EOF || std::fflush(stdout) == EOF) {
    (void)std::fprintf(stderr, "sealtext: cannot write the cipher text: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
