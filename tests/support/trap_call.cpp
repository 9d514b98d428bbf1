// trap_call [--no-unnamed-files] NUMBER INDEX VALUE [--] PROGRAM [ARG...]:
// runs PROGRAM with a seccomp filter of its own that answers system call
// NUMBER, when its argument INDEX is VALUE (INDEX "-" for any call of that
// number), with SIGSYS, as a confinement's refusal does. The tests use it
// to make a program meet a refused call on its usual path, which strace
// cannot: it puts in only calls that every profile allows. With
// --no-unnamed-files, an open with O_TMPFILE fails with EOPNOTSUPP, as on a
// file system without unnamed files.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

int main(int argc, char* argv[]) {
  int at = 1;
  const bool no_unnamed = argc > at && std::strcmp(argv[at], "--no-unnamed-files") == 0;
  at += no_unnamed ? 1 : 0;
  if (argc < at + 4) {
    std::fputs("usage: trap_call [--no-unnamed-files] NUMBER INDEX VALUE [--] PROGRAM [ARG...]\n", stderr);
    return 125;
  }
  const auto number = static_cast<unsigned>(std::strtoul(argv[at], nullptr, 10));
  const bool any = argv[at + 1][0] == '-';
  const auto index = any ? 0U : static_cast<unsigned>(std::strtoul(argv[at + 1], nullptr, 10));
  const auto value = static_cast<unsigned>(std::strtoul(argv[at + 2], nullptr, 10));
  at += 3;
  at += std::strcmp(argv[at], "--") == 0 ? 1 : 0;
  constexpr unsigned kLowWord = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0U : 4U;
  const auto argument = [](unsigned i) {
    return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * i) + kLowWord;
  };
  const auto unnamed = static_cast<unsigned>(O_TMPFILE & ~O_DIRECTORY);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(index)),
      BPF_JUMP(BPF_JMP | (any ? BPF_JGE : BPF_JEQ) | BPF_K, any ? 0U : value, 5, 6),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, no_unnamed ? static_cast<unsigned>(__NR_openat) : ~0U, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 0, 3),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("trap_call: seccomp");
    return 125;
  }
  execv(argv[at], argv + at);
  std::perror("trap_call: exec");
  return 127;
}
