// The confinement's call policy as data: each compiled filter is run here
// on made-up calls, by the kernel's rules for classic BPF, and must give
// what its table says and what the policy means; the listing kept beside
// the code must be the tables' own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "confine.h"
#include "confine_policy.h"

namespace {

using sealstamp::Profile;
using sealstamp::Reach;
using namespace sealstamp::policy;

constexpr std::uint32_t kProcess = 4242;
constexpr Reach kReach = {5, 6, 7};

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
constexpr std::uint32_t kArch = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t kArch = 0;
#endif

// Runs a classic BPF program on data as the kernel's checker and
// interpreter do: only the instructions a seccomp filter may hold; anything
// else, or a jump out of the program, fails the test.
std::uint32_t run(const std::vector<sock_filter>& code, const seccomp_data& data) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& in = code[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        EXPECT_EQ(in.k % 4, 0U);
        EXPECT_LE(in.k + 4, sizeof data);
        std::memcpy(&a, reinterpret_cast<const unsigned char*>(&data) + in.k, 4);
        break;
      }
      case BPF_JMP | BPF_JA:
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & in.k) != 0 ? in.jt : in.jf;
        break;
      case BPF_RET | BPF_K:
        return in.k;
      default:
        ADD_FAILURE() << "instruction " << in.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program runs off its end";
  return 0;
}

std::vector<sock_filter> compiled(Profile profile) {
  sock_filter code[kMaxFilterSize];
  const std::size_t size = filter(profile, kProcess, kReach, code);
  return {code, code + size};
}

seccomp_data call(long number, std::vector<std::pair<int, std::uint32_t>> args = {}, std::uint32_t arch = kArch) {
  seccomp_data data{};
  data.nr = static_cast<int>(number);
  data.arch = arch;
  for (const auto& [index, value] : args) {
    // The high half is set too: a check reads the low 32 bits alone.
    data.args[index] = (std::uint64_t{0xFFFFFFFF} << 32) | value;
  }
  return data;
}

std::uint32_t result_of(Kind kind) {
  switch (kind) {
    case Kind::kAllow: return SECCOMP_RET_ALLOW;
    case Kind::kNoSuchCall: return SECCOMP_RET_ERRNO | ENOSYS;
    case Kind::kDenied: return SECCOMP_RET_ERRNO | EACCES;
    case Kind::kTrap: return SECCOMP_RET_TRAP;
  }
  return 0;
}

// What the tables say of a call, read the slow way: the first rule for its
// number whose check holds, else the default.
Kind reference(Profile profile, const seccomp_data& data) {
  for (const Rule& rule : rules(profile)) {
    if (rule.number == kMissing || rule.number != data.nr) continue;
    const auto argument = static_cast<std::uint32_t>(data.args[rule.argument]);
    bool holds = false;
    switch (rule.check) {
      case Check::kAny: holds = true; break;
      case Check::kOneOf:
        for (const std::uint32_t value : rule.values) holds = holds || argument == value;
        break;
      case Check::kHasNone: holds = (argument & rule.values[0]) == 0; break;
      case Check::kHasAny: holds = (argument & rule.values[0]) != 0; break;
      case Check::kIsProcess: holds = argument == kProcess; break;
      case Check::kIsDirectory: holds = argument == static_cast<std::uint32_t>(kReach.directory); break;
      case Check::kIsFile: holds = argument == static_cast<std::uint32_t>(kReach.file); break;
      case Check::kIsMade: holds = argument == static_cast<std::uint32_t>(kReach.made); break;
    }
    if (holds) return rule.kind;
  }
  return data.nr > kNewestNamedCall ? Kind::kNoSuchCall : Kind::kTrap;
}

// The arguments at the edges of a rule's check.
std::vector<std::uint32_t> edges(const Rule& rule) {
  std::vector<std::uint32_t> values = {0, 1, 0xFFFFFFFF};
  switch (rule.check) {
    case Check::kAny: break;
    case Check::kOneOf:
      for (const std::uint32_t value : rule.values) values.insert(values.end(), {value, value + 1, value - 1});
      break;
    case Check::kHasNone:
    case Check::kHasAny:
      values.push_back(rule.values[0]);
      values.push_back(~rule.values[0]);
      for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((rule.values[0] & bit) != 0) values.push_back(bit);
      }
      break;
    case Check::kIsProcess: values.insert(values.end(), {kProcess, kProcess + 1}); break;
    case Check::kIsDirectory:
    case Check::kIsFile:
    case Check::kIsMade:
      for (const int fd : {kReach.directory, kReach.file, kReach.made}) {
        values.insert(values.end(), {static_cast<std::uint32_t>(fd), static_cast<std::uint32_t>(fd + 1)});
      }
      break;
  }
  return values;
}

constexpr Profile kProfiles[] = {Profile::kSealtext, Profile::kStampview, Profile::kStampcheck, Profile::kStampwrite};

class EachProfile : public ::testing::TestWithParam<Profile> {};

// Every rule's call, with its argument at each edge of its check, gets from
// the compiled filter what the table says; so do the numbers no rule
// names, up to well past the newest call.
TEST_P(EachProfile, TheFilterGivesWhatItsTableSays) {
  if (kArch == 0) GTEST_SKIP() << "no call filter on this architecture";
  const Profile profile = GetParam();
  const std::vector<sock_filter> code = compiled(profile);
  ASSERT_FALSE(code.empty());
  ASSERT_LE(code.size(), kMaxFilterSize);
  for (const Rule& rule : rules(profile)) {
    if (rule.number == kMissing) continue;
    for (const std::uint32_t value : edges(rule)) {
      const seccomp_data data = call(rule.number, {{rule.argument, value}});
      EXPECT_EQ(run(code, data), result_of(reference(profile, data)))
          << rule.name << " with argument " << int{rule.argument} << " = " << value;
    }
  }
  for (long number = 0; number < 1024; ++number) {
    const seccomp_data data = call(number);
    EXPECT_EQ(run(code, data), result_of(reference(profile, data))) << "call " << number;
  }
}

// Another architecture's call, an x32 call and a call that a tracer
// cancelled (number -1), whatever the number.
TEST_P(EachProfile, AnotherAbiIsKilledAndACancelledCallPasses) {
  if (kArch == 0) GTEST_SKIP() << "no call filter on this architecture";
  const std::vector<sock_filter> code = compiled(GetParam());
  for (const std::uint32_t arch : std::vector<std::uint32_t>{AUDIT_ARCH_I386, AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64,
                                                             AUDIT_ARCH_S390X}) {
    if (arch == kArch) continue;
    EXPECT_EQ(run(code, call(__NR_read, {}, arch)), static_cast<std::uint32_t>(SECCOMP_RET_KILL_PROCESS)) << arch;
  }
#if defined(__x86_64__)
  EXPECT_EQ(run(code, call(0x40000000L | __NR_read)), static_cast<std::uint32_t>(SECCOMP_RET_KILL_PROCESS));
  EXPECT_EQ(run(code, call(0x40000000L | 600)), static_cast<std::uint32_t>(SECCOMP_RET_KILL_PROCESS));
#endif
  EXPECT_EQ(run(code, call(-1)), static_cast<std::uint32_t>(SECCOMP_RET_ALLOW));
}

INSTANTIATE_TEST_SUITE_P(Confine, EachProfile, ::testing::ValuesIn(kProfiles));

// What the policy means, written apart from the tables: a table that says
// something else fails here.
#ifdef __s390x__
constexpr Kind kCodeMapping = Kind::kAllow;
#else
constexpr Kind kCodeMapping = Kind::kTrap;
#endif

struct Meaning {
  const char* what;
  Profile profile;
  long number;
  std::vector<std::pair<int, std::uint32_t>> args;
  Kind expected;
};

TEST(ConfinePolicy, EachCallGetsTheKindThePolicyMeans) {
  if (kArch == 0) GTEST_SKIP() << "no call filter on this architecture";
  const auto writing = static_cast<std::uint32_t>(O_WRONLY);
  const auto truncating = static_cast<std::uint32_t>(O_RDONLY | O_TRUNC);
  const auto unnamed = static_cast<std::uint32_t>(O_TMPFILE | O_WRONLY);
  const auto dir = static_cast<std::uint32_t>(kReach.directory);
  const auto file = static_cast<std::uint32_t>(kReach.file);
  const std::vector<Meaning> meanings = {
      // What any C library or preload does to the process itself.
      {"memory", Profile::kStampview, __NR_brk, {}, Kind::kAllow},
      {"a data mapping", Profile::kSealtext, __NR_mmap, {{2, PROT_READ | PROT_WRITE}}, Kind::kAllow},
      {"randomness", Profile::kStampcheck, __NR_getrandom, {}, Kind::kAllow},
      {"a futex", Profile::kStampview, __NR_futex, {}, Kind::kAllow},
      {"the time", Profile::kSealtext, __NR_clock_gettime, {}, Kind::kAllow},
      {"the parent's ID", Profile::kStampwrite, __NR_getppid, {}, Kind::kAllow},
      {"a descriptor's flags", Profile::kStampwrite, __NR_fcntl, {{1, F_GETFL}}, Kind::kAllow},
      {"writev", Profile::kStampview, __NR_writev, {}, Kind::kAllow},
      {"fstat through fstatat", Profile::kStampview, __NR_newfstatat, {{3, AT_EMPTY_PATH}}, Kind::kAllow},
      {"a signal to itself", Profile::kSealtext, __NR_tgkill, {{0, kProcess}}, Kind::kAllow},
      {"a System V semaphore, as under fakeroot", Profile::kStampwrite, __NR_semtimedop, {}, Kind::kAllow},
      // Looks at paths, refused softly.
      {"an open for reading", Profile::kStampview, __NR_openat, {{2, O_RDONLY}}, Kind::kDenied},
      {"a stat of a path", Profile::kStampcheck, __NR_newfstatat, {{3, 0}}, Kind::kDenied},
      {"access", Profile::kSealtext, __NR_faccessat, {}, Kind::kDenied},
      {"a newer call", Profile::kStampview, kNewestNamedCall + 1, {}, Kind::kNoSuchCall},
      // What reaches beyond the process.
      {"an open for writing", Profile::kStampview, __NR_openat, {{2, writing}}, Kind::kTrap},
      {"an open that truncates", Profile::kStampcheck, __NR_openat, {{2, truncating}}, Kind::kTrap},
      {"an unnamed file", Profile::kSealtext, __NR_openat, {{2, unnamed}}, Kind::kTrap},
      // s390x's mmap takes its arguments through memory, which no filter reads.
      {"a code mapping", Profile::kStampview, __NR_mmap, {{2, PROT_READ | PROT_EXEC}}, kCodeMapping},
      {"code made runnable", Profile::kStampwrite, __NR_mprotect, {{2, PROT_EXEC}}, Kind::kTrap},
      {"a new process", Profile::kSealtext, __NR_clone, {}, Kind::kTrap},
      {"a program", Profile::kStampwrite, __NR_execve, {}, Kind::kTrap},
      {"a socket", Profile::kStampview, __NR_socket, {}, Kind::kTrap},
      {"ptrace", Profile::kStampcheck, __NR_ptrace, {}, Kind::kTrap},
      {"another process's memory", Profile::kSealtext, __NR_process_vm_readv, {}, Kind::kTrap},
      {"io_uring", Profile::kStampview, __NR_io_uring_setup, {}, Kind::kTrap},
      {"bpf", Profile::kStampview, __NR_bpf, {}, Kind::kTrap},
      {"memfd_create", Profile::kStampwrite, __NR_memfd_create, {}, Kind::kTrap},
      {"a signal to another process", Profile::kSealtext, __NR_kill, {{0, kProcess + 1}}, Kind::kTrap},
      {"signals aimed elsewhere", Profile::kStampview, __NR_fcntl, {{1, F_SETOWN}}, Kind::kTrap},
      {"typing into the terminal", Profile::kSealtext, __NR_ioctl, {{1, TIOCSTI}}, Kind::kTrap},
      {"personality", Profile::kStampview, __NR_personality, {}, Kind::kTrap},
      {"a prctl setter", Profile::kStampview, __NR_prctl, {{0, PR_SET_DUMPABLE}}, Kind::kTrap},
      {"a truncation of a descriptor", Profile::kStampview, __NR_ftruncate, {}, Kind::kTrap},
      {"an unlisted call", Profile::kStampview, __NR_setsid, {}, Kind::kTrap},
      // stampwrite works through its directory and on its new file only.
      {"a file made in the directory", Profile::kStampwrite, __NR_openat, {{0, dir}, {2, unnamed}}, Kind::kAllow},
      {"a file made elsewhere", Profile::kStampwrite, __NR_openat, {{0, dir + 1}, {2, writing}}, Kind::kTrap},
      {"a rename in the directory", Profile::kStampwrite, __NR_renameat2, {{0, dir}, {2, dir}}, Kind::kAllow},
      {"a rename elsewhere", Profile::kStampwrite, __NR_renameat2, {{2, dir + 1}}, Kind::kTrap},
      {"the new file's owner", Profile::kStampwrite, __NR_fchown, {{0, file}}, Kind::kAllow},
      {"another descriptor's owner", Profile::kStampwrite, __NR_fchown, {{0, 1}}, Kind::kTrap},
      {"another descriptor's mode", Profile::kStampwrite, __NR_fchmod, {{0, dir}}, Kind::kTrap},
      {"another descriptor onto the new file's number", Profile::kStampwrite, __NR_dup3, {{1, file}}, Kind::kTrap},
      {"a duplicate at the lowest number", Profile::kStampwrite, __NR_fcntl, {{1, F_DUPFD}}, Kind::kTrap},
      {"a reader's duplicate", Profile::kStampview, __NR_dup3, {}, Kind::kAllow},
      {"a readers' rename", Profile::kStampview, __NR_renameat2, {{0, dir}, {2, dir}}, Kind::kTrap},
      {"a readers' file made", Profile::kStampcheck, __NR_openat, {{0, dir}, {2, writing}}, Kind::kTrap},
  };
  for (const Meaning& m : meanings) {
    EXPECT_EQ(run(compiled(m.profile), call(m.number, m.args)), result_of(m.expected)) << m.what;
  }
}

// The listing of each profile, one line a rule, as HACKING shows it.
std::string listing() {
  std::ostringstream out;
  for (const auto& [profile, name] : {std::pair{Profile::kSealtext, "sealtext"},
                                      std::pair{Profile::kStampview, "stampview and stampcheck"},
                                      std::pair{Profile::kStampwrite, "stampwrite"}}) {
    out << "[" << name << "]\n";
    for (const Rule& rule : rules(profile)) {
      char line[512];
      const std::string check = check_name(rule.check);
      if (check.empty()) {
        std::snprintf(line, sizeof line, "%-24s %s", rule.name, kind_name(rule.kind));
      } else {
        std::snprintf(line, sizeof line, "%-24s %-17s", rule.name, kind_name(rule.kind));
      }
      out << line;
      if (!check.empty()) {
        out << " if argument " << int{rule.argument} << " " << check;
        for (const std::uint32_t value : rule.values) {
          std::snprintf(line, sizeof line, " 0x%x", value);
          out << line;
        }
      }
      out << "\n";
    }
    out << "(any other call: " << kind_name(Kind::kTrap) << "; above " << kNewestNamedCall << ": "
        << kind_name(Kind::kNoSuchCall) << ")\n\n";
  }
  return out.str();
}

// The listing kept beside the code is the tables' own. Set
// SEALSTAMP_WRITE_LISTING=1 to write it anew.
TEST(ConfinePolicy, TheListingIsTheTables) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the listing holds x86_64's values";
#endif
  const std::string made = listing();
  if (std::getenv("SEALSTAMP_WRITE_LISTING") != nullptr) std::ofstream(CONFINE_LISTING_PATH) << made;
  std::ifstream kept(CONFINE_LISTING_PATH);
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), made) << "write it anew with SEALSTAMP_WRITE_LISTING=1";
}

}  // namespace

namespace {

// Adds a filter to this process that answers call number, when its
// argument index is (equal) or is not (!equal) value, with error.
bool refuse(long number, unsigned index, std::uint32_t value, bool equal, int error) {
  const unsigned low_word = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0U : 4U;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index) + low_word),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<std::uint8_t>(equal ? 0 : 1), static_cast<std::uint8_t>(equal ? 1 : 0)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  // Through seccomp(2): the first filter refuses prctl's way of adding one.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Each layer that the kernel refuses is skipped, at each of its steps, and
// the program goes on with the others: made here, in this process, whose
// filters make the kernel refuse them one after another. (Run last: the
// process keeps those filters.)
TEST(ConfinePolicyZ, ALayerThatTheKernelRefusesIsSkippedAtEachStep) {
  if (!refuse(__NR_prctl, 0, PR_SET_SECCOMP, true, EINVAL) || !refuse(446, 0, 0, false, EPERM)) {
    GTEST_SKIP() << "no seccomp here";
  }
  const int directory = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const auto every_profile = [directory](unsigned expected, const char* step) {
    for (const Profile profile : kProfiles) {
      const Reach reach = profile == Profile::kStampwrite ? Reach{directory, directory} : Reach{};
      EXPECT_EQ(sealstamp::confine_now(profile, "test", reach), expected) << step;
    }
  };
  every_profile(sealstamp::kNoNewPrivileges, "restricting refused");
  ASSERT_TRUE(refuse(444, 0, 0, false, ENOSYS));
  every_profile(sealstamp::kNoNewPrivileges, "no ruleset made");
  ASSERT_TRUE(refuse(444, 0, 0, true, ENOSYS));
  every_profile(sealstamp::kNoNewPrivileges, "no Landlock");
  ASSERT_TRUE(refuse(__NR_prctl, 0, PR_SET_NO_NEW_PRIVS, true, EINVAL));
  every_profile(0U, "no seccomp");
  close(directory);
}

}  // namespace
