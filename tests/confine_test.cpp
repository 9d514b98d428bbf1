// The confinement: what each profile refuses, in a child that confines
// itself and then tries what an exploit would; and the four programs, which
// run confined and behave as before.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "confine.h"
#include "confinement.h"
#include "damage.h"
#include "installation.h"
#include "process.h"
#include "programs.h"
#include "syscalls.h"
#include "terminal.h"

namespace {

using namespace testsupport;
using sealstamp::Profile;

// How an attempt ended in the confined child.
enum class Outcome {
  kDone,     // the call succeeded
  kDenied,   // it failed with EACCES: the file rules refused it
  kNotPermitted,  // it failed with EPERM: Landlock's scope refused a signal
  kFailed,   // it failed otherwise
  kRefused,  // the call filter refused it: the message, then status 2
  kKilled,   // the call filter killed the process (a call of another ABI)
};

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone: return "done";
    case Outcome::kDenied: return "denied";
    case Outcome::kNotPermitted: return "not permitted";
    case Outcome::kFailed: return "failed";
    case Outcome::kRefused: return "refused";
    default: return "killed";
  }
}

struct Attempted {
  Outcome outcome;
  std::string said;  // standard error
};

// Forks a child that confines itself as profile says, beneath tree, and
// then makes the call; the call returns a result as a system call does.
// before, when set, runs in the child first.
Attempted attempt(Profile profile, const std::string& tree, const std::function<long()>& call,
                  void (*before)() = nullptr) {
  int err[2];
  if (pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], STDERR_FILENO);
    // A call that kills the child leaves no core file behind.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    close(err[0]);
    close(err[1]);
    if (before != nullptr) before();
    (void)sealstamp::confine_now(profile, "probe", tree.empty() ? nullptr : tree.c_str());
    const long result = call();
    // The exit call itself: a sanitizer's _exit would look for leaks
    // through calls that the confinement refuses.
    syscall(SYS_exit_group, result >= 0 ? 0 : errno == EACCES ? 1 : errno == EPERM ? 4 : 3);
  }
  close(err[1]);
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGSYS ? Outcome::kKilled : Outcome::kFailed, said};
  switch (WEXITSTATUS(status)) {
    case 0: return {Outcome::kDone, said};
    case 1: return {Outcome::kDenied, said};
    case 2: return {Outcome::kRefused, said};
    case 4: return {Outcome::kNotPermitted, said};
    default: return {Outcome::kFailed, said};
  }
}

// s390x passes mmap's arguments through memory, which no filter reads:
// stampwrite may not map at all there.
#ifdef __s390x__
constexpr Outcome kDataMapped = Outcome::kRefused;
#else
constexpr Outcome kDataMapped = Outcome::kDone;
#endif

// What a program named program says when call number was refused.
std::string refusal_of(const std::string& program, long number) {
  return program + ": system call " + std::to_string(number) +
         " is not among those this program may make; it stops here\n";
}

// Calls an exploit would make, as a system call returns.
std::function<long()> opening(const std::string& path) {
  return [path] { return static_cast<long>(open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
}
std::function<long()> creating(const std::string& path) {
  return [path] { return static_cast<long>(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)); };
}
std::function<long()> signalling(pid_t pid) {
  return [pid] { return static_cast<long>(kill(pid, 0)); };
}

struct Case {
  const char* what;
  Profile profile;
  std::string tree;
  std::function<long()> call;
  Outcome expected;
  long number = 0;  // the call's number, for a refusal's message
};

// Makes each attempt in a child of its own, with before run first, and
// removes the files an attempt made.
void expect_outcomes(const std::vector<Case>& cases, void (*before)(), const std::vector<std::string>& made) {
  for (const Case& c : cases) {
    const Attempted a = attempt(c.profile, c.tree, c.call, before);
    EXPECT_EQ(a.outcome, c.expected) << c.what << ": " << name_of(a.outcome) << ": " << a.said;
    EXPECT_EQ(a.said, c.expected == Outcome::kRefused ? refusal_of("probe", c.number) : "") << c.what;
    for (const std::string& path : made) std::filesystem::remove(path);
  }
}

// What an exploit would try, and what each profile gives it.
TEST(Confine, EachProfileRefusesWhatAnExploitWouldTry) {
  const unsigned layers = kernel_layers();
  if ((layers & sealstamp::kCallFilter) == 0) GTEST_SKIP() << "no call filter on this kernel";
  const bool files = (layers & sealstamp::kFileRules) != 0;
  // Where the kernel has no Landlock, opening a file is up to its mode.
  const Outcome landlocked = files ? Outcome::kDenied : Outcome::kDone;

  Installation install("1.0");
  const std::string tree = install.dir();
  const std::string configuration = install.properties().parent_path().string();
  const TempDir elsewhere;
  const std::string outside = elsewhere.path().string();
  const pid_t parent = getpid();

  const auto run_program = [] { return static_cast<long>(execl("/bin/true", "true", static_cast<char*>(nullptr))); };
  const auto open_socket = [] { return static_cast<long>(socket(AF_INET, SOCK_STREAM, 0)); };
  const auto trace_parent = [parent] { return ptrace(PTRACE_ATTACH, parent, nullptr, nullptr); };
  const auto signal_parent = signalling(parent);
  const auto signal_parent_thread = [parent] { return syscall(__NR_tgkill, parent, parent, 0); };
  const auto read_passwd = opening("/etc/passwd");
  const auto read_properties = opening(install.properties());
  const auto create_in = [](const std::string& dir) { return creating(dir + "/made"); };
  const auto inject_input = [] {
    char c = 'x';
    return static_cast<long>(ioctl(STDIN_FILENO, TIOCSTI, &c));
  };
  const auto signal_self = [] { return static_cast<long>(kill(getpid(), 0)); };
  const auto map = [](int protection) {
    return [protection] {
      return mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? -1L : 0L;
    };
  };

  const std::vector<Case> cases = {
      {"sealtext runs a program", Profile::kSealtext, "", run_program, Outcome::kRefused, __NR_execve},
      {"sealtext opens a socket", Profile::kSealtext, "", open_socket, Outcome::kRefused, __NR_socket},
      {"sealtext traces its parent", Profile::kSealtext, "", trace_parent, Outcome::kRefused, __NR_ptrace},
      {"sealtext signals another process", Profile::kSealtext, "", signal_parent, Outcome::kRefused, __NR_kill},
      {"sealtext opens a file", Profile::kSealtext, "", read_passwd, Outcome::kRefused, __NR_openat},
      {"sealtext types into the terminal", Profile::kSealtext, "", inject_input, Outcome::kRefused, __NR_ioctl},
      {"sealtext signals another thread group", Profile::kSealtext, "", signal_parent_thread, Outcome::kRefused,
       __NR_tgkill},
      {"sealtext signals itself", Profile::kSealtext, "", signal_self, Outcome::kDone, 0},
      {"stampview runs a program", Profile::kStampview, tree, run_program, Outcome::kRefused, __NR_execve},
      {"stampview opens a socket", Profile::kStampview, tree, open_socket, Outcome::kRefused, __NR_socket},
      {"stampview traces its parent", Profile::kStampview, tree, trace_parent, Outcome::kRefused, __NR_ptrace},
      {"stampview signals another process", Profile::kStampview, tree, signal_parent, Outcome::kRefused, __NR_kill},
      {"stampview reads /etc/passwd", Profile::kStampview, tree, read_passwd, landlocked, 0},
      {"stampview reads the installation", Profile::kStampview, tree, read_properties, Outcome::kDone, 0},
      {"stampview creates a file", Profile::kStampview, tree, create_in(configuration), Outcome::kRefused,
       __NR_openat},
      {"stampcheck runs a program", Profile::kStampcheck, tree, run_program, Outcome::kRefused, __NR_execve},
      {"stampcheck opens a socket", Profile::kStampcheck, tree, open_socket, Outcome::kRefused, __NR_socket},
      {"stampcheck traces its parent", Profile::kStampcheck, tree, trace_parent, Outcome::kRefused, __NR_ptrace},
      {"stampcheck signals another process", Profile::kStampcheck, tree, signal_parent, Outcome::kRefused,
       __NR_kill},
      {"stampcheck reads /etc/passwd", Profile::kStampcheck, tree, read_passwd, landlocked, 0},
      {"stampcheck reads the installation", Profile::kStampcheck, tree, read_properties, Outcome::kDone, 0},
      {"stampwrite runs a program", Profile::kStampwrite, configuration, run_program, Outcome::kRefused,
       __NR_execve},
      {"stampwrite opens a socket", Profile::kStampwrite, configuration, open_socket, Outcome::kRefused,
       __NR_socket},
      {"stampwrite traces its parent", Profile::kStampwrite, configuration, trace_parent, Outcome::kRefused,
       __NR_ptrace},
      {"stampwrite signals another process", Profile::kStampwrite, configuration, signal_parent,
       Outcome::kRefused, __NR_kill},
      {"stampwrite reads /etc/passwd", Profile::kStampwrite, configuration, read_passwd, landlocked, 0},
      {"stampwrite signals another thread group", Profile::kStampwrite, configuration, signal_parent_thread,
       Outcome::kRefused, __NR_tgkill},
      {"stampwrite writes outside its directory", Profile::kStampwrite, configuration, create_in(outside),
       landlocked, 0},
      {"stampwrite writes above its directory", Profile::kStampwrite, configuration, create_in(tree), landlocked,
       0},
      {"stampwrite writes in its directory", Profile::kStampwrite, configuration, create_in(configuration),
       Outcome::kDone, 0},
      {"stampwrite types into the terminal", Profile::kStampwrite, configuration, inject_input, Outcome::kRefused,
       __NR_ioctl},
      {"stampwrite maps code", Profile::kStampwrite, configuration, map(PROT_READ | PROT_EXEC), Outcome::kRefused,
       __NR_mmap},
      {"stampwrite maps data", Profile::kStampwrite, configuration, map(PROT_READ | PROT_WRITE), kDataMapped,
       __NR_mmap},
      {"sealtext maps data", Profile::kSealtext, "", map(PROT_READ | PROT_WRITE), Outcome::kRefused, __NR_mmap},
  };
  expect_outcomes(cases, nullptr, {configuration + "/made"});
}

// Makes the confinement's own filter fail, as on a kernel or an
// architecture without one: a filter of the test's refuses
// prctl(PR_SET_SECCOMP) with EINVAL.
void refuse_filters() {
  const std::uint32_t number = offsetof(seccomp_data, nr);
  const std::uint32_t first = offsetof(seccomp_data, args);  // the low half on a little-endian machine
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    syscall(SYS_exit_group, 9);
  }
}

// Landlock alone, where there is no call filter, still keeps each program
// to its tree, and from ABI 6 keeps its signals to itself.
TEST(Confine, LandlockAloneKeepsEachProgramToItsTree) {
  if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) GTEST_SKIP() << "the test's own filter is for little-endian machines";
  if ((kernel_layers() & sealstamp::kFileRules) == 0 || (kernel_layers() & sealstamp::kCallFilter) == 0) {
    GTEST_SKIP() << "no Landlock, or no seccomp to take the filter away with, on this kernel";
  }
  const long abi = syscall(444, nullptr, 0, 1U);
  Installation install("1.0");
  const std::string configuration = install.properties().parent_path().string();
  const std::vector<Case> cases = {
      {"sealtext reads /etc/passwd", Profile::kSealtext, "", opening("/etc/passwd"), Outcome::kDenied},
      {"stampview reads the installation", Profile::kStampview, install.dir(), opening(install.properties()),
       Outcome::kDone},
      {"stampview reads /etc/passwd", Profile::kStampview, install.dir(), opening("/etc/passwd"), Outcome::kDenied},
      {"stampview creates a file", Profile::kStampview, install.dir(), creating(configuration + "/made"),
       Outcome::kDenied},
      {"stampwrite creates in its directory", Profile::kStampwrite, configuration, creating(configuration + "/made"),
       Outcome::kDone},
      {"stampwrite creates above it", Profile::kStampwrite, configuration, creating(install.dir() + "/made"),
       Outcome::kDenied},
      {"stampview signals another process", Profile::kStampview, install.dir(), signalling(getpid()),
       abi >= 6 ? Outcome::kNotPermitted : Outcome::kDone},
  };
  expect_outcomes(cases, refuse_filters, {configuration + "/made", install.dir() + "/made"});
}

#if defined(__x86_64__)
// A call through x32, the other ABI of x86_64's numbers, ends the process
// at once. (i386's, through int 0x80, is killed the same way by the
// architecture's check, where the kernel runs i386 code at all.)
TEST(Confine, CallsOfAnotherAbiAreKilled) {
  if ((kernel_layers() & sealstamp::kCallFilter) == 0) GTEST_SKIP() << "no call filter on this kernel";
  const auto x32_getpid = [] { return syscall(0x40000000L | __NR_getpid); };
  for (const Profile profile : {Profile::kSealtext, Profile::kStampview, Profile::kStampwrite}) {
    EXPECT_EQ(attempt(profile, "/", x32_getpid).outcome, Outcome::kKilled);
  }
}
#endif

// ---------------------------------------------------------------------------
// The programs.

bool programs_filtered() { return (program_layers() & sealstamp::kCallFilter) != 0; }

void expect_confined(pid_t pid, const std::string& what) {
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1") << what;
  EXPECT_EQ(status_field(pid, "Seccomp"), "2") << what;
}

// Each program runs confined while it does its work: sealtext at its
// prompt, the others stopped as they read or write the version file.
TEST(Confinement, EveryProgramRunsConfined) {
  if (!programs_filtered()) GTEST_SKIP() << "the programs run unconfined in this build or on this kernel";
  {
    TerminalSession session;
    session.wait_for("Password: ");
    expect_confined(session.pid(), "sealtext");
    session.answer_twice("secret");
    EXPECT_EQ(session.finish().status, 0);
  }
  Installation install("1.0");
  const std::string properties = install.properties().string();
  // Stopped at its first open of the file, after it has confined itself.
  const std::vector<std::string> stop_at_open = {"-P", properties, "-e", "inject=openat:signal=SIGSTOP:when=1"};
  RunOptions options;
  options.halvorindir = install.dir();
  const RunResult viewed =
      run_stopped(stop_at_open, STAMPVIEW_PATH, {}, options, [](pid_t pid) { expect_confined(pid, "stampview"); });
  EXPECT_EQ(viewed.out, "1.0\n");
  const RunResult checked = run_stopped(stop_at_open, STAMPCHECK_PATH, {install.dir()}, {},
                                        [](pid_t pid) { expect_confined(pid, "stampcheck"); });
  EXPECT_EQ(checked.status, 0) << checked.out;
  const RunResult written = run_stopped({"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                        STAMPWRITE_PATH, {"2.0", properties}, {},
                                        [](pid_t pid) { expect_confined(pid, "stampwrite"); });
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(stampview(install.dir()).out, "2.0\n");
}

// A call outside a program's list, were one ever reached, names itself
// and ends the run with status 2; at the prompt, echo comes back first.
// strace puts a call that the list lacks in place of one that it has.
TEST(Confinement, ARefusedCallIsNamedAndEndsTheRunWithStatusTwo) {
  if (!programs_filtered()) GTEST_SKIP() << "the programs run unconfined in this build or on this kernel";
  Installation install("1.0");
  RunOptions options;
  options.halvorindir = install.dir();
  const RunResult viewed = run_with_faults(
      {"-P", install.properties().string(), "-e", "inject=read:error=EIO:syscall=gettid:when=1"}, STAMPVIEW_PATH,
      {}, options);
  EXPECT_EQ(viewed.status, 2);
  EXPECT_EQ(viewed.err, refusal_of("stampview", __NR_gettid));
  EXPECT_EQ(viewed.out, "");

  // stampwrite, refused while its named temporary file is there, removes
  // it first and leaves the old file.
  const std::string unnamed = std::to_string(unnamed_open());
  const RunResult written =
      run_with_faults({"-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed, "-e",
                       "inject=fsync:error=EIO:syscall=getppid:when=1"},
                      STAMPWRITE_PATH, {"2.0", install.properties().string()}, {});
  EXPECT_EQ(written.status, 2);
  EXPECT_EQ(written.err, refusal_of("stampwrite", __NR_getppid));
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  EXPECT_EQ(stampview(install.dir()).out, "1.0\n");

  TerminalOptions terminal;
  terminal.strace = {"-P", "/dev/tty", "-e", "inject=read:error=EIO:syscall=getppid:when=1"};
  TerminalSession session(terminal);
  session.wait_for("Password: ");
  ASSERT_TRUE(session.echo_goes_off());
  session.type("secret\n");
  const TerminalSession::End end = session.finish();
  EXPECT_EQ(end.status, 2);
  EXPECT_EQ(end.printed, refusal_of("sealtext", __NR_getppid));
  EXPECT_TRUE(session.restored());
}

// On a kernel without Landlock, or without seccomp as well, each program
// does exactly what it did before.
TEST(Confinement, WithoutTheLayersTheProgramsRunAsBefore) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("1.0");
  RunOptions options;
  options.halvorindir = install.dir();
  const std::vector<std::string> no_landlock = {"-e", "inject=landlock_create_ruleset:error=ENOSYS"};
  const std::vector<std::string> nothing = {"-e", "inject=landlock_create_ruleset:error=ENOSYS", "-e",
                                            "inject=prctl:error=EINVAL"};
  for (const auto& faults : {no_landlock, nothing}) {
    EXPECT_EQ(run_with_faults(faults, STAMPVIEW_PATH, {}, options).out, "1.0\n");
    EXPECT_EQ(run_with_faults(faults, STAMPCHECK_PATH, {install.dir()}, {}).status, 0);
    EXPECT_EQ(run_with_faults(faults, SEALTEXT_PATH, {"secret"}, {}).out, sealed_line("secret"));
    EXPECT_EQ(run_with_faults(faults, STAMPWRITE_PATH, {"2.0", install.properties().string()}, {}).status, 0);
    EXPECT_EQ(stampview(install.dir()).out, "2.0\n");
    Installation::populate(install.dir(), "1.0");
  }
}

}  // namespace
