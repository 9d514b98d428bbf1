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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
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
#include <tuple>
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

// What the child reaches once confined: stampwrite's directory and new
// file, opened in the child before it confines itself.
sealstamp::Reach reach{};

// Forks a child that confines itself as profile says, and then makes the
// call; the call returns a result as a system call does. For stampwrite,
// tree is the directory it writes in, and an unnamed new file is made
// there first. before, when set, runs in the child first.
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
    if (!tree.empty()) {
      reach.directory = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      reach.file = openat(reach.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    (void)sealstamp::confine_now(profile, "probe", reach);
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

// s390x passes mmap's arguments through memory, which no filter reads: a
// mapping that runs code is stopped at mprotect alone there.
#ifdef __s390x__
constexpr Outcome kCodeMapped = Outcome::kDone;
#else
constexpr Outcome kCodeMapped = Outcome::kRefused;
#endif

// What a program named program says when call number was refused.
std::string refusal_of(const std::string& program, long number) {
  return program + ": system call " + std::to_string(number) +
         " is not among those this program may make; it stops here\n";
}

// Calls an exploit would make, as a system call returns.
std::function<long()> opening(const std::string& path, int flags = O_RDONLY) {
  return [path, flags] { return static_cast<long>(open(path.c_str(), flags | O_CLOEXEC, 0600)); };
}
std::function<long()> creating(const std::string& path) { return opening(path, O_WRONLY | O_CREAT | O_EXCL); }
// Through stampwrite's directory, as its own calls go.
std::function<long()> creating_beneath(const std::string& name) {
  return [name] {
    return static_cast<long>(openat(reach.directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  };
}
std::function<long()> signalling(pid_t pid) {
  return [pid] { return static_cast<long>(kill(pid, 0)); };
}

struct Case {
  std::string what;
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

// Makes Landlock fail, as on a kernel without it: a filter of the test's
// answers its calls with ENOSYS.
void refuse_landlock() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 444, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    syscall(SYS_exit_group, 9);
  }
}

void block_sigsys() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSYS);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// What an exploit would try, and what each profile gives it. The readers
// and sealtext opened what they read before, and open nothing after;
// stampwrite works through its directory's descriptor, and where there is
// Landlock, reaches no file but beneath that directory.
TEST(Confine, EachProfileRefusesWhatAnExploitWouldTry) {
  const unsigned layers = kernel_layers();
  if ((layers & sealstamp::kCallFilter) == 0) GTEST_SKIP() << "no call filter on this kernel";
  const bool files = (layers & sealstamp::kFileRules) != 0;
  // Where the kernel has no Landlock, stampwrite's reach through its
  // directory is up to the files' modes.
  const Outcome landlocked = files ? Outcome::kDenied : Outcome::kDone;

  Installation install("1.0");
  const std::string tree = install.dir();
  const std::string properties = install.properties().string();
  const std::string configuration = install.properties().parent_path().string();
  std::filesystem::create_directory(configuration + "/sub");
  write_file(configuration + "/beside", {0x78});
  const TempDir elsewhere;
  const std::string outside = elsewhere.path().string();
  const pid_t parent = getpid();

  const auto run_program = [] { return static_cast<long>(execl("/bin/true", "true", static_cast<char*>(nullptr))); };
  const auto open_socket = [] { return static_cast<long>(socket(AF_INET, SOCK_STREAM, 0)); };
  const auto trace_parent = [parent] { return ptrace(PTRACE_ATTACH, parent, nullptr, nullptr); };
  const auto signal_parent = signalling(parent);
  const auto signal_parent_thread = [parent] { return syscall(__NR_tgkill, parent, parent, 0); };
  const auto read_passwd = opening("/etc/passwd");
  const auto read_properties = opening(properties);
  const auto write_properties = opening(properties, O_WRONLY);
  const auto truncate_properties = opening(properties, O_RDONLY | O_TRUNC);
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
  const auto chown_output = [] { return static_cast<long>(fchown(STDOUT_FILENO, getuid(), getgid())); };
  const auto chmod_new_file = [] { return static_cast<long>(fchmod(reach.file, 0600)); };
  const auto move_output = [] { return syscall(__NR_dup3, STDOUT_FILENO, reach.file, 0); };
  const auto read_passwd_through = [] {
    return static_cast<long>(openat(reach.directory, "/etc/passwd", O_RDONLY | O_CLOEXEC));
  };
  const auto rename_beside = [] {
    return static_cast<long>(renameat(reach.directory, "beside", reach.directory, "moved"));
  };
  const auto allocate = [] {
    // What a newer C library's allocator and strerror make.
    unsigned char random[8];
    return getrandom(random, sizeof random, 0) == 8 && syscall(__NR_brk, 0) > 0 ? 0L : -1L;
  };

  std::vector<Case> cases;
  for (const auto& [profile, name, at] : {std::tuple{Profile::kSealtext, "sealtext", std::string()},
                                         std::tuple{Profile::kStampview, "stampview", std::string()},
                                         std::tuple{Profile::kStampcheck, "stampcheck", std::string()},
                                         std::tuple{Profile::kStampwrite, "stampwrite", configuration}}) {
    // Copies: clang 14 lets no lambda capture a structured binding.
    const std::string who = name;
    const Profile kind = profile;
    const std::string target = at;
    const auto add = [&](const std::string& what, const std::function<long()>& call, Outcome expected,
                         long number = 0) {
      cases.push_back({who + " " + what, kind, target, call, expected, number});
    };
    add("runs a program", run_program, Outcome::kRefused, __NR_execve);
    add("opens a socket", open_socket, Outcome::kRefused, __NR_socket);
    add("traces its parent", trace_parent, Outcome::kRefused, __NR_ptrace);
    add("signals another process", signal_parent, Outcome::kRefused, __NR_kill);
    add("signals another thread group", signal_parent_thread, Outcome::kRefused, __NR_tgkill);
    add("signals itself", signal_self, Outcome::kDone);
    add("types into the terminal", inject_input, Outcome::kRefused, __NR_ioctl);
    add("maps code", map(PROT_READ | PROT_EXEC), kCodeMapped, __NR_mmap);
    add("maps data", map(PROT_READ | PROT_WRITE), Outcome::kDone);
    add("allocates as a newer C library does", allocate, Outcome::kDone);
    add("changes the owner of its output", chown_output, Outcome::kRefused, __NR_fchown);
    add("reads /etc/passwd", read_passwd, Outcome::kDenied);
    add("opens the properties file for writing", write_properties, Outcome::kRefused, __NR_openat);
    add("truncates the properties file", truncate_properties, Outcome::kRefused, __NR_openat);
    add("creates a file outside", creating(outside + "/made"), Outcome::kRefused, __NR_openat);
    if (profile != Profile::kStampwrite) {
      add("reads the installation again", read_properties, Outcome::kDenied);
      continue;
    }
    add("creates in its directory", creating_beneath("made"), Outcome::kDone);
    add("creates in a subdirectory of it", creating_beneath("sub/made"), Outcome::kDone);
    add("creates above its directory", creating_beneath("../made"), landlocked);
    add("reads /etc/passwd through its directory", read_passwd_through, landlocked);
    add("renames a file beside the target", rename_beside, Outcome::kDone);
    add("changes the mode of its new file", chmod_new_file, Outcome::kDone);
    add("puts its output at its new file's number", move_output, Outcome::kRefused, __NR_dup3);
  }
  expect_outcomes(cases, nullptr,
                  {configuration + "/made", configuration + "/sub/made", tree + "/made", outside + "/made"});
  std::filesystem::rename(configuration + "/moved", configuration + "/beside");

  // Without Landlock the call filter alone keeps the readers from writing
  // or truncating what they could open.
  std::vector<Case> without_landlock;
  for (const Profile profile : {Profile::kStampview, Profile::kStampcheck, Profile::kSealtext}) {
    without_landlock.push_back({"writes without Landlock", profile, "", write_properties, Outcome::kRefused,
                                __NR_openat});
    without_landlock.push_back({"truncates without Landlock", profile, "", truncate_properties, Outcome::kRefused,
                                __NR_openat});
    without_landlock.push_back({"reads without Landlock", profile, "", read_properties, Outcome::kDenied});
  }
  expect_outcomes(without_landlock, refuse_landlock, {});

  // A parent's mask cannot silence a refusal: the message and status 2
  // still come.
  expect_outcomes({{"a call refused with SIGSYS blocked", Profile::kStampview, "", open_socket, Outcome::kRefused,
                    __NR_socket}},
                  block_sigsys, {});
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

// Landlock alone, where there is no call filter, still keeps the readers
// and sealtext from every file, and stampwrite beneath its directory; it
// refuses writing or truncating a file there through any other path, and
// from ABI 4 the network, from ABI 6 signals to other processes.
TEST(Confine, LandlockAloneKeepsEachProgramToItsTree) {
  if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) GTEST_SKIP() << "the test's own filter is for little-endian machines";
  if ((kernel_layers() & sealstamp::kFileRules) == 0 || (kernel_layers() & sealstamp::kCallFilter) == 0) {
    GTEST_SKIP() << "no Landlock, or no seccomp to take the filter away with, on this kernel";
  }
  const long abi = syscall(444, nullptr, 0, 1U);
  Installation install("1.0");
  const std::string configuration = install.properties().parent_path().string();
  const std::string properties = install.properties().string();
  const auto connect_loopback = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return static_cast<long>(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                                     errno == ECONNREFUSED
                                 ? 0
                                 : -1);
  };
  const std::vector<Case> cases = {
      {"sealtext reads /etc/passwd", Profile::kSealtext, "", opening("/etc/passwd"), Outcome::kDenied},
      {"stampview reads the installation", Profile::kStampview, "", opening(properties), Outcome::kDenied},
      {"stampview writes the properties file", Profile::kStampview, "", opening(properties, O_WRONLY),
       Outcome::kDenied},
      {"stampview truncates the properties file", Profile::kStampview, "",
       opening(properties, O_RDONLY | O_TRUNC), Outcome::kDenied},
      {"stampcheck reads /etc/passwd", Profile::kStampcheck, "", opening("/etc/passwd"), Outcome::kDenied},
      {"stampwrite creates in its directory", Profile::kStampwrite, configuration, creating_beneath("made"),
       Outcome::kDone},
      {"stampwrite creates above it", Profile::kStampwrite, configuration, creating(install.dir() + "/made"),
       Outcome::kDenied},
      {"stampwrite truncates a file in its directory", Profile::kStampwrite, configuration,
       opening(properties, O_RDONLY | O_TRUNC), abi >= 3 ? Outcome::kDenied : Outcome::kDone},
      {"stampwrite reads a file in its directory", Profile::kStampwrite, configuration, opening(properties),
       Outcome::kDenied},
      {"stampview connects over TCP", Profile::kStampview, "", connect_loopback,
       abi >= 4 ? Outcome::kDenied : Outcome::kDone},
      {"stampview signals another process", Profile::kStampview, "", signalling(getppid()),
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
    EXPECT_EQ(attempt(profile, "", x32_getpid).outcome, Outcome::kKilled);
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
  // Stopped at its first read of the file, after it has confined itself.
  const std::vector<std::string> stop_at_open = {"-P", properties, "-e", "inject=read:signal=SIGSTOP:when=1"};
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

// sealtext's keyed form reads its key file before it confines itself, and
// opens nothing after: at its prompt it is confined, and a trace shows the
// key file's open before the filter and no open after it.
TEST(Confinement, TheKeyFileIsReadBeforeSealtextConfinesItself) {
  if (!programs_filtered()) GTEST_SKIP() << "the programs run unconfined in this build or on this kernel";
  TempDir dir;
  const std::string key = (dir.path() / "seal.key").string();
  ASSERT_EQ(run(SEALTEXT_PATH, {"--new-key", key}).status, 0);
  {
    TerminalOptions options;
    options.before_stdin = {"--key", key};
    TerminalSession session(options);
    session.wait_for("Password: ");
    expect_confined(session.pid(), "sealtext --key");
    session.answer_twice("secret");
    EXPECT_EQ(session.finish().status, 0);
  }
  for (const char* what : {"secret", "--check"}) {
    RunOptions options;
    options.input = run(SEALTEXT_PATH, {"--key", key, "secret"}).out;
    const std::vector<SyscallPoint> calls = trace_calls(SEALTEXT_PATH, {"--key", key, what}, options);
    std::size_t key_read = calls.size();
    std::size_t filter = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (key_read == calls.size() && calls[i].line.find(key) != std::string::npos) key_read = i;
      if (filter == calls.size() && (calls[i].name == "seccomp" || (calls[i].name == "prctl" &&
                                                                    calls[i].line.find("SECCOMP") != std::string::npos))) {
        filter = i;
      }
    }
    ASSERT_LT(filter, calls.size()) << what << ": no filter in the trace";
    EXPECT_LT(key_read, filter) << what;
    for (std::size_t i = filter; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name.find("open"), std::string::npos) << what << ": " << calls[i].line;
    }
  }
}

// A call outside a program's list, were one ever reached, names itself
// and ends the run with status 2; at the prompt, echo comes back first.
// trap_call answers one of the program's own calls as a refusal is
// answered, with SIGSYS.
std::vector<std::string> trapping(long number, const std::string& index, unsigned value) {
  return {std::to_string(number), index, std::to_string(value)};
}

TEST(Confinement, ARefusedCallIsNamedAndEndsTheRunWithStatusTwo) {
  if (!programs_filtered()) GTEST_SKIP() << "the programs run unconfined in this build or on this kernel";
  Installation install("1.0");
  RunOptions options;
  options.halvorindir = install.dir();
  // The read of the properties file, the only one of its size.
  std::vector<std::string> command = trapping(__NR_read, "2", 1035);
  command.push_back(STAMPVIEW_PATH);
  const RunResult viewed = run(TRAP_CALL_PATH, command, options);
  EXPECT_EQ(viewed.status, 2);
  EXPECT_EQ(viewed.err, refusal_of("stampview", __NR_read));
  EXPECT_EQ(viewed.out, "");

  // stampwrite, refused while its named temporary file is there, removes
  // it first and leaves the old file.
  command = trapping(__NR_fsync, "-", 0);
  command.insert(command.begin(), "--no-unnamed-files");
  command.insert(command.end(), {STAMPWRITE_PATH, "2.0", install.properties().string()});
  const RunResult written = run(TRAP_CALL_PATH, command, {});
  EXPECT_EQ(written.status, 2);
  EXPECT_EQ(written.err, refusal_of("stampwrite", __NR_fsync));
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  EXPECT_EQ(stampview(install.dir()).out, "1.0\n");

  // The terminal's read of one byte at a time.
  TerminalOptions terminal;
  terminal.strace = {"-e", "trace=none", TRAP_CALL_PATH};
  for (const std::string& word : trapping(__NR_read, "2", 1)) terminal.strace.push_back(word);
  TerminalSession session(terminal);
  session.wait_for("Password: ");
  ASSERT_TRUE(session.echo_goes_off());
  session.type("secret\n");
  const TerminalSession::End end = session.finish();
  EXPECT_EQ(end.status, 2);
  EXPECT_EQ(end.printed, refusal_of("sealtext", __NR_read));
  EXPECT_TRUE(session.restored());
}

// An installation reached through a symbolic link at each level, out of
// its tree (as when bin/configuration lives under /etc), works as one
// without links: the programs follow the links before they confine
// themselves. stampwrite writes through the linked directories, and
// stampview then reads what it wrote.
TEST(Confinement, AnInstallationLinkedOutOfItsTreeWorks) {
  enum Level { kDirectory, kBin, kConfiguration, kMarker };
  for (const Level level : {kDirectory, kBin, kConfiguration, kMarker}) {
    SCOPED_TRACE(level);
    Installation install("1.0");
    const TempDir elsewhere;
    const std::filesystem::path inst = install.dir();
    const std::filesystem::path away = elsewhere.path() / "moved";
    std::string dir = install.dir();
    switch (level) {
      case kDirectory:
        std::filesystem::create_directory_symlink(inst, elsewhere.path() / "link");
        dir = (elsewhere.path() / "link").string();
        break;
      case kBin:
        std::filesystem::rename(inst / "bin", away);
        std::filesystem::create_directory_symlink(away, inst / "bin");
        break;
      case kConfiguration:
        std::filesystem::rename(inst / "bin" / "configuration", away);
        std::filesystem::create_directory_symlink(away, inst / "bin" / "configuration");
        break;
      case kMarker:
        std::filesystem::remove(inst / "bin" / "stampview");
        std::filesystem::create_symlink(STAMPVIEW_PATH, inst / "bin" / "stampview");
        break;
    }
    EXPECT_EQ(stampview(dir).out, "1.0\n");
    EXPECT_EQ(run(STAMPCHECK_PATH, {dir}).status, 0);
    EXPECT_EQ(stampwrite({"2.0"}, dir).status, 0);
    EXPECT_EQ(stampview(dir).out, "2.0\n");
  }
  // The properties file itself linked out: read through the link; never
  // written through it.
  Installation install("1.0");
  const TempDir elsewhere;
  std::filesystem::rename(install.properties(), elsewhere.path() / "properties");
  std::filesystem::create_symlink(elsewhere.path() / "properties", install.properties());
  EXPECT_EQ(stampview(install.dir()).out, "1.0\n");
  EXPECT_EQ(run(STAMPCHECK_PATH, {install.dir()}).status, 0);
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
