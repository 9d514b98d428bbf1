// Least privilege for a program of ours. See confine.h.
//
// The seccomp filter is written by hand, as classic BPF, from tables that
// the compiler turns into one program for each profile: no library stands
// between the programs and the C runtime, and the static builds for every
// architecture need nothing more than the kernel's headers.
//
// The calls made only here (prctl, getpid, the Landlock calls) go through
// syscall(2), one imported function for all of them: each imported
// function costs about a thousand instructions at start, where every call
// is bound.

#include "confine.h"

#include "streams.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define SEALSTAMP_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define SEALSTAMP_UNDER_VALGRIND() false
#endif

#ifndef __has_feature
#define __has_feature(feature) 0
#endif

namespace sealstamp {
namespace {

#if defined(SEALSTAMP_UNCONFINED) || defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool kBuildConfines = false;
#else
constexpr bool kBuildConfines = true;
#endif

// ---------------------------------------------------------------------------
// The architecture, as the filter checks it: a call made through another
// ABI (i386's int 0x80 or x32 on x86_64) has other numbers, and is never
// let through.

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
constexpr bool kHasX32 = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
constexpr bool kHasX32 = false;
#elif defined(__s390x__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_S390X;
constexpr bool kHasX32 = false;
#else
// Another architecture gets no call filter: its numbers were never checked.
#define SEALSTAMP_NO_CALL_FILTER 1
constexpr std::uint32_t kArchitecture = 0;
constexpr bool kHasX32 = false;
#endif
constexpr std::uint32_t kX32Bit = 0x40000000U;

// ---------------------------------------------------------------------------
// The calls. A call that this architecture does not have (open, poll and
// the other old ones, on arm64) is kMissing, and left out of its filter.

constexpr long kMissing = -1;
// The old calls that take a path, which the generic call table (arm64's)
// lacks; x86_64 and s390x have them all.
#ifdef __NR_open
constexpr long kOpen = __NR_open;
constexpr long kPoll = __NR_poll;
constexpr long kStat = __NR_stat;
constexpr long kLstat = __NR_lstat;
constexpr long kReadlink = __NR_readlink;
constexpr long kRename = __NR_rename;
constexpr long kUnlink = __NR_unlink;
constexpr long kLink = __NR_link;
#else
constexpr long kOpen = kMissing;
constexpr long kPoll = kMissing;
constexpr long kStat = kMissing;
constexpr long kLstat = kMissing;
constexpr long kReadlink = kMissing;
constexpr long kRename = kMissing;
constexpr long kUnlink = kMissing;
constexpr long kLink = kMissing;
#endif
// mmap, whose protection is its third argument everywhere but on s390x,
// where the call takes its arguments through memory, which a filter cannot
// read: there it is not allowed at all.
#ifdef __s390x__
constexpr long kMmap = kMissing;
#else
constexpr long kMmap = __NR_mmap;
#endif
// renameat, which newer architectures have only as renameat2.
#ifdef __NR_renameat
constexpr long kRenameat = __NR_renameat;
#else
constexpr long kRenameat = kMissing;
#endif

// How a call's arguments are checked, on the low 32 bits of one of them,
// which is all that the kernel reads of an int or a request number.
enum class Check : std::uint8_t {
  kAny,       // any arguments
  kOneOf,     // the argument is one of values
  kWithout,   // the argument has none of the bits of values[0]
  kSelf,      // the argument is this process's ID
};

struct Call {
  long number;
  Check check = Check::kAny;
  std::uint8_t argument = 0;
  std::span<const std::uint32_t> values = {};
};

// Open flags that create a file: O_CREAT, and O_TMPFILE (less the
// O_DIRECTORY that it includes).
constexpr std::uint32_t kCreates[] = {static_cast<std::uint32_t>(O_CREAT | (O_TMPFILE & ~O_DIRECTORY))};
// A mapping that may run code: never; glibc 2.41 and newer map the state
// of getrandom's vDSO function, readable and writable only.
constexpr std::uint32_t kExecutable[] = {PROT_EXEC};

// The terminal requests of the prompt: isatty and tcgetattr read the
// settings; tcsetattr sets them, at once, after output, or flushing input.
// Newer C libraries read and set them through the termios2 requests, whose
// numbers hold the size of the kernel's struct termios2 (its header and
// the C library's <termios.h> cannot both be included).
struct Termios2 {
  std::uint32_t flags[4];
  std::uint8_t line;
  std::uint8_t characters[19];
  std::uint32_t speeds[2];
};
static_assert(sizeof(Termios2) == 44);
constexpr std::uint32_t kTerminalRequests[] = {
    TCGETS, TCSETS, TCSETSW, TCSETSF, _IOR('T', 0x2A, Termios2), _IOW('T', 0x2B, Termios2),
    _IOW('T', 0x2C, Termios2), _IOW('T', 0x2D, Termios2)};
#if defined(__x86_64__)
static_assert(kTerminalRequests[4] == 0x802C542AU && kTerminalRequests[7] == 0x402C542DU);
#endif
// The request that tells an append-only directory.
constexpr std::uint32_t kFlagRequests[] = {static_cast<std::uint32_t>(FS_IOC_GETFLAGS)};
// What every program does once confined: reads and writes its
// descriptors, waits on them (poll, or ppoll where there is no poll), looks
// at them (fstat is newfstatat or statx in newer C libraries), and ends. A
// handler's return and a call restarted after a stop go through the kernel
// too.
constexpr Call kEveryProgram[] = {
    {__NR_read},    {__NR_write},          {__NR_close},           {__NR_ppoll},
    {kPoll},        {__NR_fstat},          {__NR_newfstatat},      {__NR_statx},
    {__NR_exit},    {__NR_exit_group},     {__NR_rt_sigreturn},    {__NR_restart_syscall},
};

// Catching signals, and raising one at itself again to end or stop as it
// would have: raise is tgkill, or kill in another C library.
constexpr Call kOwnSignals[] = {
    {__NR_rt_sigaction},
    {__NR_rt_sigprocmask},
    {__NR_getpid},
    {__NR_gettid},
    {__NR_tgkill, Check::kSelf, 0},
    {__NR_kill, Check::kSelf, 0},
};

// Asking at the terminal; it opens nothing.
constexpr Call kSealtext[] = {
    {__NR_ioctl, Check::kOneOf, 1, kTerminalRequests},
};

// Reading beneath the installation: opening without creating, through a
// descriptor's name in /proc too, and looking at names and links.
constexpr Call kReader[] = {
    {__NR_openat, Check::kWithout, 2, kCreates},
    {kOpen, Check::kWithout, 1, kCreates},
    {kStat},
    {kLstat},
    {kReadlink},
    {__NR_readlinkat},
};

// Replacing a file: a temporary one, written, given the old file's owner,
// attributes and mode, synced and renamed, or removed again.
constexpr Call kStampwrite[] = {
    {__NR_openat},
    {kOpen},
    {kStat},
    {kLstat},
    {__NR_ioctl, Check::kOneOf, 1, kFlagRequests},
    {__NR_umask},
    {__NR_geteuid},
    {__NR_getrandom},
    {kMmap, Check::kWithout, 2, kExecutable},
    {__NR_clock_gettime},
    {__NR_fsync},
    {__NR_fchown},
    {__NR_fchmod},
    {__NR_llistxattr},
    {__NR_lgetxattr},
    {__NR_fgetxattr},
    {__NR_fsetxattr},
    {__NR_fremovexattr},
    {__NR_linkat},
    {kLink},
    {__NR_renameat2},
    {kRenameat},
    {kRename},
    {__NR_unlinkat},
    {kUnlink},
};

// ---------------------------------------------------------------------------
// The filter: one program for each profile, made by the compiler.
//
//   load the architecture; another one is killed
//   load the call's number; -1 is let through (see below); on x86_64, an
//     x32 number is killed
//   for each call: equal to its number? let it through, or check its
//     argument and let it through or refuse it
//   refuse (SIGSYS)
//   let through
//   kill
//
// Number -1 is no call: a tracer that cancels a call (strace, when it
// injects a fault) sets it, and the kernel then runs nothing.

constexpr std::uint32_t kArchitectureOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t argument_offset(std::uint8_t argument) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * argument) +
         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0U : 4U);
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }

constexpr std::size_t kHeaderSize = kHasX32 ? 5 : 4;
constexpr std::size_t kEndingSize = 3;

constexpr bool present(const Call& call) { return call.number != kMissing; }

// The instructions that one call takes: the comparison with its number,
// then its argument's check.
constexpr std::size_t call_size(const Call& call) {
  switch (call.check) {
    case Check::kAny:
      return 1;
    case Check::kOneOf:
      return 1 + 1 + call.values.size() + 1;
    default:
      return 1 + 2;
  }
}

template <std::size_t N>
struct Filter {
  std::array<sock_filter, N> code{};
  // The comparisons to fill with this process's ID when it is installed.
  std::array<std::size_t, 2> self{};
  std::size_t self_count = 0;
};

template <std::size_t Groups>
constexpr std::size_t filter_size(const std::array<std::span<const Call>, Groups>& groups) {
  std::size_t size = kHeaderSize + kEndingSize;
  for (const auto group : groups) {
    for (const Call& call : group) {
      size += present(call) ? call_size(call) : 0;
    }
  }
  return size;
}

template <std::size_t N, std::size_t Groups>
constexpr Filter<N> compile(const std::array<std::span<const Call>, Groups>& groups) {
  Filter<N> filter;
  auto& code = filter.code;
  constexpr std::size_t kRefuse = N - 3;
  constexpr std::size_t kAllow = N - 2;
  constexpr std::size_t kKill = N - 1;
  static_assert(N <= 256, "a jump of classic BPF reaches 255 instructions");
  std::size_t at = 0;
  // A conditional jump from instruction at to the targets given.
  const auto jump = [&](std::uint16_t test, std::uint32_t k, std::size_t if_true, std::size_t if_false) {
    const auto distance = [&](std::size_t target) { return static_cast<std::uint8_t>(target - at - 1); };
    code[at] = {static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), distance(if_true), distance(if_false), k};
    ++at;
  };
  const auto load = [&](std::uint32_t offset) { code[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offset); };

  load(kArchitectureOffset);
  jump(BPF_JEQ, kArchitecture, at + 1, kKill);
  load(kNumberOffset);
  jump(BPF_JEQ, 0xFFFFFFFFU, kAllow, at + 1);
  if (kHasX32) {
    jump(BPF_JGE, kX32Bit, kKill, at + 1);
  }
  for (const auto group : groups) {
    for (const Call& call : group) {
      if (!present(call)) {
        continue;
      }
      const auto number = static_cast<std::uint32_t>(call.number);
      if (call.check == Check::kAny) {
        jump(BPF_JEQ, number, kAllow, at + 1);
        continue;
      }
      jump(BPF_JEQ, number, at + 1, at + call_size(call));
      load(argument_offset(call.argument));
      switch (call.check) {
        case Check::kOneOf:
          for (const std::uint32_t value : call.values) {
            jump(BPF_JEQ, value, kAllow, at + 1);
          }
          code[at] = statement(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(kRefuse - at - 1));
          ++at;
          break;
        case Check::kWithout:
          jump(BPF_JSET, call.values[0], kRefuse, kAllow);
          break;
        default:
          filter.self[filter.self_count++] = at;
          jump(BPF_JEQ, 0, kAllow, kRefuse);
          break;
      }
    }
  }
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  return filter;
}

constexpr std::array<std::span<const Call>, 3> kSealtextCalls = {kEveryProgram, kOwnSignals, kSealtext};
constexpr std::array<std::span<const Call>, 2> kReaderCalls = {kEveryProgram, kReader};
constexpr std::array<std::span<const Call>, 3> kStampwriteCalls = {kEveryProgram, kOwnSignals, kStampwrite};

constexpr auto kSealtextFilter = compile<filter_size(kSealtextCalls)>(kSealtextCalls);
constexpr auto kReaderFilter = compile<filter_size(kReaderCalls)>(kReaderCalls);
constexpr auto kStampwriteFilter = compile<filter_size(kStampwriteCalls)>(kStampwriteCalls);

// The largest of them, for the copy that gets this process's ID.
constexpr std::size_t kLargestFilter =
    std::max({kSealtextFilter.code.size(), kReaderFilter.code.size(), kStampwriteFilter.code.size()});

sock_filter installed[kLargestFilter];

template <std::size_t N>
bool install_filter(const Filter<N>& filter) {
  std::copy(filter.code.begin(), filter.code.end(), installed);
  const auto pid = static_cast<std::uint32_t>(syscall(__NR_getpid));
  for (std::size_t i = 0; i < filter.self_count; ++i) {
    installed[filter.self[i]].k = pid;
  }
  const sock_fprog program = {static_cast<unsigned short>(N), installed};
  return syscall(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// ---------------------------------------------------------------------------
// A refused call: the message, with the call's number, then status 2.

const char* program_name = "";
void (*refusal_cleanup)() = nullptr;

// The trap is taken on a refused call, and no call that the messages make
// is refused, so the main flow is never inside say when the handler uses
// it.
void on_refused(int /*number*/, siginfo_t* info, void* /*context*/) {
  if (refusal_cleanup != nullptr) {
    refusal_cleanup();
  }
  char digits[24];
  say({program_name, ": system call ", decimal(static_cast<unsigned>(info->si_syscall), digits),
       " is not among those this program may make; it stops here\n"});
  // The exit call itself, which every profile allows: a sanitizer's _exit
  // would make calls of its own first.
  (void)syscall(SYS_exit_group, 2);
}

bool catch_refusals(const char* name) {
  program_name = name;
  struct sigaction action {};
  action.sa_sigaction = on_refused;
  action.sa_flags = SA_SIGINFO;
  // Every signal is held while the handler runs (the kernel leaves out
  // those that cannot be blocked).
  std::memset(&action.sa_mask, 0xFF, sizeof action.sa_mask);
  return sigaction(SIGSYS, &action, nullptr) == 0;
}

// ---------------------------------------------------------------------------
// Landlock, at the highest ABI the kernel offers. The structures and
// rights are the kernel's, written here because the C library's headers
// may predate the newer ones.

struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
constexpr unsigned kRulesetVersion = 1U;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kWriteFile = 1U << 1;
constexpr std::uint64_t kReadFile = 1U << 2;
constexpr std::uint64_t kReadDir = 1U << 3;
constexpr std::uint64_t kRemoveFile = 1U << 5;
constexpr std::uint64_t kMakeRegular = 1U << 8;
constexpr std::uint64_t kFirstRights = (1U << 13) - 1;  // ABI 1: execute to make a symbolic link
constexpr std::uint64_t kRefer = 1U << 13;              // ABI 2
constexpr std::uint64_t kTruncate = 1U << 14;           // ABI 3
constexpr std::uint64_t kIoctlDevice = 1U << 15;        // ABI 5
constexpr std::uint64_t kTcp = 3U;                      // ABI 4: bind and connect
constexpr std::uint64_t kScopes = 3U;                   // ABI 6: abstract sockets and signals

std::uint64_t allowed_beneath(Profile profile) {
  switch (profile) {
    case Profile::kStampview:
    case Profile::kStampcheck:
      return kReadFile | kReadDir;
    case Profile::kStampwrite:
      return kReadFile | kReadDir | kWriteFile | kRemoveFile | kMakeRegular | kTruncate;
    default:
      return 0;
  }
}

// Lets the ruleset reach what lies beneath fd with the rights allowed, as
// far as the kernel handles them; false when it refuses the rule.
bool allow_beneath(int ruleset, int fd, std::uint64_t allowed) {
  const PathBeneath beneath = {allowed, fd};
  return allowed == 0 || syscall(kAddRule, ruleset, kRulePathBeneath, &beneath, 0U) == 0;
}

bool restrict_files(Profile profile, int tree) {
  const long abi = syscall(kCreateRuleset, nullptr, 0, kRulesetVersion);
  if (abi < 1) {
    return false;
  }
  RulesetAttributes attributes{};
  attributes.handled_access_fs = kFirstRights | (abi >= 2 ? kRefer : 0) | (abi >= 3 ? kTruncate : 0) |
                                 (abi >= 5 ? kIoctlDevice : 0);
  attributes.handled_access_net = abi >= 4 ? kTcp : 0;
  attributes.scoped = abi >= 6 ? kScopes : 0;
  const auto ruleset = static_cast<int>(syscall(kCreateRuleset, &attributes, sizeof attributes, 0U));
  if (ruleset < 0) {
    return false;
  }
  bool done = tree < 0 || allow_beneath(ruleset, tree, allowed_beneath(profile) & attributes.handled_access_fs);
  // The temporary file's name takes its random bytes from /dev/urandom
  // where getrandom gives none (its pool not ready yet, early at boot).
  if (profile == Profile::kStampwrite) {
    const int urandom = open("/dev/urandom", O_PATH | O_CLOEXEC);
    if (urandom >= 0) {
      done = done && allow_beneath(ruleset, urandom, kReadFile);
      (void)close(urandom);
    }
  }
  done = done && syscall(kRestrictSelf, ruleset, 0U) == 0;
  (void)close(ruleset);
  return done;
}

}  // namespace

void on_refused_call(void (*cleanup)()) { refusal_cleanup = cleanup; }

unsigned confine_now(Profile profile, const char* name, const char* tree) {
  if (syscall(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return 0;
  }
  unsigned applied = kNoNewPrivileges;
  // The tree is opened as a path only: nothing beneath it is read yet, and
  // where it cannot be opened, nothing beneath it can be reached.
  const int fd = tree != nullptr ? open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (restrict_files(profile, fd)) {
    applied |= kFileRules;
  }
  if (fd >= 0) {
    (void)close(fd);
  }
#ifndef SEALSTAMP_NO_CALL_FILTER
  if (catch_refusals(name)) {
    bool installed_filter = false;
    switch (profile) {
      case Profile::kSealtext:
        installed_filter = install_filter(kSealtextFilter);
        break;
      case Profile::kStampwrite:
        installed_filter = install_filter(kStampwriteFilter);
        break;
      default:
        installed_filter = install_filter(kReaderFilter);
        break;
    }
    applied |= installed_filter ? kCallFilter : 0;
  }
#endif
  return applied;
}

unsigned confine(Profile profile, const char* name, const char* tree) {
  if (!kBuildConfines || SEALSTAMP_UNDER_VALGRIND()) {
    return 0;
  }
  return confine_now(profile, name, tree);
}

}  // namespace sealstamp
