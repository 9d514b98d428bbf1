// Least privilege for a program of ours. See confine.h, and
// confine_policy.h for the tables.
//
// The seccomp filter is written by hand, as classic BPF, from the tables
// below, which the compiler turns into one program for each profile: no
// library stands between the programs and the C runtime, and the static
// builds for every architecture need nothing more than the kernel's
// headers.
//
// The calls made only here (prctl, getpid, the Landlock calls) go through
// syscall(2), one imported function for all of them: each imported
// function costs about a thousand instructions at start, where every call
// is bound.

#include "confine.h"
#include "placement.h"

#include "confine_policy.h"
#include "streams.h"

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

#include <algorithm>
#include <array>
#include <cerrno>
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

using policy::Check;
using policy::Kind;
using policy::kMissing;
using policy::Rule;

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
// The calls that not every architecture has: the old ones that take a path
// or stand for a newer call, which the generic table (arm64's) lacks, and
// those of x86 alone. A missing one is kMissing, and left out of its
// filter.

#define SEALSTAMP_OPTIONAL(name) SEALSTAMP_NR_##name
#ifdef __NR_open
#define SEALSTAMP_NR_open __NR_open
#define SEALSTAMP_NR_creat __NR_creat
#define SEALSTAMP_NR_poll __NR_poll
#define SEALSTAMP_NR_select __NR_select
#define SEALSTAMP_NR_stat __NR_stat
#define SEALSTAMP_NR_lstat __NR_lstat
#define SEALSTAMP_NR_access __NR_access
#define SEALSTAMP_NR_readlink __NR_readlink
#define SEALSTAMP_NR_rename __NR_rename
#define SEALSTAMP_NR_unlink __NR_unlink
#define SEALSTAMP_NR_link __NR_link
#define SEALSTAMP_NR_symlink __NR_symlink
#define SEALSTAMP_NR_mkdir __NR_mkdir
#define SEALSTAMP_NR_rmdir __NR_rmdir
#define SEALSTAMP_NR_chmod __NR_chmod
#define SEALSTAMP_NR_chown __NR_chown
#define SEALSTAMP_NR_lchown __NR_lchown
#define SEALSTAMP_NR_mknod __NR_mknod
#define SEALSTAMP_NR_pipe __NR_pipe
#define SEALSTAMP_NR_dup2 __NR_dup2
#define SEALSTAMP_NR_alarm __NR_alarm
#define SEALSTAMP_NR_fork __NR_fork
#define SEALSTAMP_NR_vfork __NR_vfork
#define SEALSTAMP_NR_getpgrp __NR_getpgrp
#define SEALSTAMP_NR_epoll_wait __NR_epoll_wait
#else
#define SEALSTAMP_NR_open kMissing
#define SEALSTAMP_NR_creat kMissing
#define SEALSTAMP_NR_poll kMissing
#define SEALSTAMP_NR_select kMissing
#define SEALSTAMP_NR_stat kMissing
#define SEALSTAMP_NR_lstat kMissing
#define SEALSTAMP_NR_access kMissing
#define SEALSTAMP_NR_readlink kMissing
#define SEALSTAMP_NR_rename kMissing
#define SEALSTAMP_NR_unlink kMissing
#define SEALSTAMP_NR_link kMissing
#define SEALSTAMP_NR_symlink kMissing
#define SEALSTAMP_NR_mkdir kMissing
#define SEALSTAMP_NR_rmdir kMissing
#define SEALSTAMP_NR_chmod kMissing
#define SEALSTAMP_NR_chown kMissing
#define SEALSTAMP_NR_lchown kMissing
#define SEALSTAMP_NR_mknod kMissing
#define SEALSTAMP_NR_pipe kMissing
#define SEALSTAMP_NR_dup2 kMissing
#define SEALSTAMP_NR_alarm kMissing
#define SEALSTAMP_NR_fork kMissing
#define SEALSTAMP_NR_vfork kMissing
#define SEALSTAMP_NR_getpgrp kMissing
#define SEALSTAMP_NR_epoll_wait kMissing
#endif
#ifdef __NR_time
#define SEALSTAMP_NR_time __NR_time
#else
#define SEALSTAMP_NR_time kMissing
#endif
#ifdef __NR_arch_prctl
#define SEALSTAMP_NR_arch_prctl __NR_arch_prctl
#define SEALSTAMP_NR_iopl __NR_iopl
#define SEALSTAMP_NR_ioperm __NR_ioperm
#define SEALSTAMP_NR_modify_ldt __NR_modify_ldt
#else
#define SEALSTAMP_NR_arch_prctl kMissing
#define SEALSTAMP_NR_iopl kMissing
#define SEALSTAMP_NR_ioperm kMissing
#define SEALSTAMP_NR_modify_ldt kMissing
#endif
#ifdef __NR_pkey_mprotect
#define SEALSTAMP_NR_pkey_mprotect __NR_pkey_mprotect
#else
#define SEALSTAMP_NR_pkey_mprotect kMissing
#endif
// s390x's multiplexers, beside the direct calls it has had since 4.3 (the
// sockets) and 5.1 (System V IPC), which its C library falls back to.
#ifdef __NR_socketcall
#define SEALSTAMP_NR_socketcall __NR_socketcall
#else
#define SEALSTAMP_NR_socketcall kMissing
#endif
#ifdef __NR_ipc
#define SEALSTAMP_NR_ipc __NR_ipc
#else
#define SEALSTAMP_NR_ipc kMissing
#endif
// s390x has neither: semtimedop and accept4 stand for them.
#ifdef __NR_semop
#define SEALSTAMP_NR_semop __NR_semop
#define SEALSTAMP_NR_accept __NR_accept
#else
#define SEALSTAMP_NR_semop kMissing
#define SEALSTAMP_NR_accept kMissing
#endif
#ifdef __NR_renameat
#define SEALSTAMP_NR_renameat __NR_renameat
#else
#define SEALSTAMP_NR_renameat kMissing
#endif
#ifdef __NR_getrlimit
#define SEALSTAMP_NR_getrlimit __NR_getrlimit
#else
#define SEALSTAMP_NR_getrlimit kMissing
#endif

// ---------------------------------------------------------------------------
// The arguments that the rules test.

// Flags of an open that write, truncate or create: O_TMPFILE less the
// O_DIRECTORY that it includes.
constexpr std::uint32_t kWriting[] = {
    static_cast<std::uint32_t>(O_WRONLY | O_RDWR | O_TRUNC | O_CREAT | (O_TMPFILE & ~O_DIRECTORY))};
// A mapping or a protection that may run code.
constexpr std::uint32_t kExecutable[] = {PROT_EXEC};
// fstatat and statx with an empty path examine the descriptor itself.
constexpr std::uint32_t kEmptyPath[] = {AT_EMPTY_PATH};

// The terminal requests that read: isatty and tcgetattr, the window's size
// and the foreground group. Newer C libraries read and set the settings
// through the termios2 requests, whose numbers hold the size of the
// kernel's struct termios2 (its header and the C library's <termios.h>
// cannot both be included).
struct Termios2 {
  std::uint32_t flags[4];
  std::uint8_t line;
  std::uint8_t characters[19];
  std::uint32_t speeds[2];
};
static_assert(sizeof(Termios2) == 44);
constexpr std::uint32_t kTerminalReads[] = {TCGETS, _IOR('T', 0x2A, Termios2), TIOCGWINSZ, TIOCGPGRP};
#if defined(__x86_64__)
static_assert(kTerminalReads[1] == 0x802C542AU);
#endif
// What the prompt sets: tcsetattr at once, after output, or flushing input.
constexpr std::uint32_t kTerminalSets[] = {TCSETS,
                                           TCSETSW,
                                           TCSETSF,
                                           _IOW('T', 0x2B, Termios2),
                                           _IOW('T', 0x2C, Termios2),
                                           _IOW('T', 0x2D, Termios2)};
// Typing into a terminal, and the console's own requests, which do so too.
constexpr std::uint32_t kTerminalInjection[] = {TIOCSTI, TIOCLINUX};

// What fcntl may do to a descriptor: its flags, duplicates and locks. Not
// F_SETOWN or F_SETSIG, which aim signals at another process, nor leases
// and notices.
constexpr std::uint32_t kDescriptorCommands[] = {F_DUPFD,     F_GETFD,     F_SETFD,      F_GETFL,
                                                 F_SETFL,     F_GETLK,     F_SETLK,      F_SETLKW,
                                                 F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW, F_DUPFD_CLOEXEC};

// What puts a descriptor at a number of the caller's choice or the lowest
// free one: stampwrite's checks on its new file go by number.
constexpr std::uint32_t kDuplicating[] = {F_DUPFD, F_DUPFD_CLOEXEC};

// prctl's questions, and the name of an anonymous mapping, which newer C
// libraries give their heaps.
constexpr std::uint32_t kPrctlReads[] = {PR_GET_DUMPABLE, PR_GET_NAME,         PR_GET_SECCOMP, PR_CAPBSET_READ,
                                         PR_GET_KEEPCAPS, PR_GET_NO_NEW_PRIVS, PR_SET_VMA};

// prlimit on this process: 0 names it.
constexpr std::uint32_t kThisProcess[] = {0};

// ---------------------------------------------------------------------------
// The tables. A rule reads: call, kind, and when a check is given, the
// argument it tests. The first rule for a call whose check holds decides;
// one that does not hold hands over to the next. Every program's table
// ends with the same three groups; a profile's own rules come first.

// What any C library or common preload (fakeroot, faketime, eatmydata, a
// debugging loader, another allocator) does to the process itself,
// whatever its version: memory that cannot run code, time, randomness,
// futexes, its IDs and limits, its own signals, its descriptors.
constexpr Rule kProcessItself[] = {
    {"read", __NR_read, Kind::kAllow},
    {"write", __NR_write, Kind::kAllow},
    {"readv", __NR_readv, Kind::kAllow},
    {"writev", __NR_writev, Kind::kAllow},
    {"pread64", __NR_pread64, Kind::kAllow},
    {"lseek", __NR_lseek, Kind::kAllow},
    {"close", __NR_close, Kind::kAllow},
    {"close_range", __NR_close_range, Kind::kAllow},
    {"dup", __NR_dup, Kind::kAllow},
    {"dup2", SEALSTAMP_OPTIONAL(dup2), Kind::kAllow},
    {"dup3", __NR_dup3, Kind::kAllow},
    {"fcntl", __NR_fcntl, Kind::kAllow, Check::kOneOf, 1, kDescriptorCommands},
    {"fsync", __NR_fsync, Kind::kAllow},
    {"fdatasync", __NR_fdatasync, Kind::kAllow},
    {"flock", __NR_flock, Kind::kAllow},
    {"fadvise64", __NR_fadvise64, Kind::kAllow},
    {"poll", SEALSTAMP_OPTIONAL(poll), Kind::kAllow},
    {"ppoll", __NR_ppoll, Kind::kAllow},
    {"select", SEALSTAMP_OPTIONAL(select), Kind::kAllow},
    {"pselect6", __NR_pselect6, Kind::kAllow},
    {"fstat", __NR_fstat, Kind::kAllow},
    {"newfstatat", __NR_newfstatat, Kind::kAllow, Check::kHasAny, 3, kEmptyPath},
    {"statx", __NR_statx, Kind::kAllow, Check::kHasAny, 2, kEmptyPath},
    {"fstatfs", __NR_fstatfs, Kind::kAllow},
    {"brk", __NR_brk, Kind::kAllow},
#ifdef __s390x__
    // s390x's mmap takes its arguments through memory, which a filter
    // cannot read: a mapping that runs code is stopped at mprotect alone.
    {"mmap", __NR_mmap, Kind::kAllow},
#else
    {"mmap", __NR_mmap, Kind::kAllow, Check::kHasNone, 2, kExecutable},
#endif
    {"mprotect", __NR_mprotect, Kind::kAllow, Check::kHasNone, 2, kExecutable},
    {"pkey_mprotect", SEALSTAMP_OPTIONAL(pkey_mprotect), Kind::kAllow, Check::kHasNone, 2, kExecutable},
    {"munmap", __NR_munmap, Kind::kAllow},
    {"mremap", __NR_mremap, Kind::kAllow},
    {"madvise", __NR_madvise, Kind::kAllow},
    {"mincore", __NR_mincore, Kind::kAllow},
    {"msync", __NR_msync, Kind::kAllow},
    {"membarrier", __NR_membarrier, Kind::kAllow},
    {"getrandom", __NR_getrandom, Kind::kAllow},
    {"futex", __NR_futex, Kind::kAllow},
    {"set_robust_list", __NR_set_robust_list, Kind::kAllow},
    {"set_tid_address", __NR_set_tid_address, Kind::kAllow},
    {"rseq", __NR_rseq, Kind::kAllow},
    {"arch_prctl", SEALSTAMP_OPTIONAL(arch_prctl), Kind::kAllow},
    {"prctl", __NR_prctl, Kind::kAllow, Check::kOneOf, 0, kPrctlReads},
    {"clock_gettime", __NR_clock_gettime, Kind::kAllow},
    {"clock_getres", __NR_clock_getres, Kind::kAllow},
    {"gettimeofday", __NR_gettimeofday, Kind::kAllow},
    {"time", SEALSTAMP_OPTIONAL(time), Kind::kAllow},
    {"nanosleep", __NR_nanosleep, Kind::kAllow},
    {"clock_nanosleep", __NR_clock_nanosleep, Kind::kAllow},
    {"sched_yield", __NR_sched_yield, Kind::kAllow},
    {"sched_getaffinity", __NR_sched_getaffinity, Kind::kAllow},
    {"getitimer", __NR_getitimer, Kind::kAllow},
    {"setitimer", __NR_setitimer, Kind::kAllow},
    {"alarm", SEALSTAMP_OPTIONAL(alarm), Kind::kAllow},
    {"times", __NR_times, Kind::kAllow},
    {"getpriority", __NR_getpriority, Kind::kAllow},
    {"sched_getparam", __NR_sched_getparam, Kind::kAllow},
    {"sched_getscheduler", __NR_sched_getscheduler, Kind::kAllow},
    {"wait4", __NR_wait4, Kind::kAllow},
    {"waitid", __NR_waitid, Kind::kAllow},
    {"getrusage", __NR_getrusage, Kind::kAllow},
    {"getpid", __NR_getpid, Kind::kAllow},
    {"gettid", __NR_gettid, Kind::kAllow},
    {"getppid", __NR_getppid, Kind::kAllow},
    {"getpgrp", SEALSTAMP_OPTIONAL(getpgrp), Kind::kAllow},
    {"getpgid", __NR_getpgid, Kind::kAllow},
    {"getsid", __NR_getsid, Kind::kAllow},
    {"getuid", __NR_getuid, Kind::kAllow},
    {"geteuid", __NR_geteuid, Kind::kAllow},
    {"getgid", __NR_getgid, Kind::kAllow},
    {"getegid", __NR_getegid, Kind::kAllow},
    {"getresuid", __NR_getresuid, Kind::kAllow},
    {"getresgid", __NR_getresgid, Kind::kAllow},
    {"getgroups", __NR_getgroups, Kind::kAllow},
    {"capget", __NR_capget, Kind::kAllow},
    {"uname", __NR_uname, Kind::kAllow},
    {"sysinfo", __NR_sysinfo, Kind::kAllow},
    {"getcwd", __NR_getcwd, Kind::kAllow},
    {"umask", __NR_umask, Kind::kAllow},
    {"getrlimit", SEALSTAMP_OPTIONAL(getrlimit), Kind::kAllow},
    {"prlimit64", __NR_prlimit64, Kind::kAllow, Check::kOneOf, 0, kThisProcess},
    {"rt_sigaction", __NR_rt_sigaction, Kind::kAllow},
    {"rt_sigprocmask", __NR_rt_sigprocmask, Kind::kAllow},
    {"rt_sigreturn", __NR_rt_sigreturn, Kind::kAllow},
    {"rt_sigpending", __NR_rt_sigpending, Kind::kAllow},
    {"rt_sigsuspend", __NR_rt_sigsuspend, Kind::kAllow},
    {"rt_sigtimedwait", __NR_rt_sigtimedwait, Kind::kAllow},
    {"sigaltstack", __NR_sigaltstack, Kind::kAllow},
    {"kill", __NR_kill, Kind::kAllow, Check::kIsProcess, 0},
    {"tgkill", __NR_tgkill, Kind::kAllow, Check::kIsProcess, 0},
    {"tkill", __NR_tkill, Kind::kAllow, Check::kIsProcess, 0},
    {"pipe", SEALSTAMP_OPTIONAL(pipe), Kind::kAllow},
    {"pipe2", __NR_pipe2, Kind::kAllow},
    {"eventfd2", __NR_eventfd2, Kind::kAllow},
    // System V semaphores and messages, which fakeroot's preload speaks to
    // its daemon through: they reach only the objects whose key and mode
    // the user has already.
    {"semget", __NR_semget, Kind::kAllow},
    {"semop", SEALSTAMP_OPTIONAL(semop), Kind::kAllow},
    {"semtimedop", __NR_semtimedop, Kind::kAllow},
    {"semctl", __NR_semctl, Kind::kAllow},
    {"msgget", __NR_msgget, Kind::kAllow},
    {"msgsnd", __NR_msgsnd, Kind::kAllow},
    {"msgrcv", __NR_msgrcv, Kind::kAllow},
    {"msgctl", __NR_msgctl, Kind::kAllow},
    {"ipc", SEALSTAMP_OPTIONAL(ipc), Kind::kAllow},
    {"exit", __NR_exit, Kind::kAllow},
    {"exit_group", __NR_exit_group, Kind::kAllow},
    {"restart_syscall", __NR_restart_syscall, Kind::kAllow},
};

// Looks at paths, refused softly as a denied path is: the files a program
// needs were opened before it confined itself. An open that would write,
// truncate or create is no look: it is trapped first.
constexpr Rule kPathLooks[] = {
    {"openat", __NR_openat, Kind::kTrap, Check::kHasAny, 2, kWriting},
    {"openat", __NR_openat, Kind::kDenied},
    {"open", SEALSTAMP_OPTIONAL(open), Kind::kTrap, Check::kHasAny, 1, kWriting},
    {"open", SEALSTAMP_OPTIONAL(open), Kind::kDenied},
    // Its flags are in memory, which a filter cannot read; it is refused
    // whatever they say.
    {"openat2", __NR_openat2, Kind::kDenied},
    {"newfstatat", __NR_newfstatat, Kind::kDenied},
    {"statx", __NR_statx, Kind::kDenied},
    {"stat", SEALSTAMP_OPTIONAL(stat), Kind::kDenied},
    {"lstat", SEALSTAMP_OPTIONAL(lstat), Kind::kDenied},
    {"access", SEALSTAMP_OPTIONAL(access), Kind::kDenied},
    {"faccessat", __NR_faccessat, Kind::kDenied},
    {"faccessat2", __NR_faccessat2, Kind::kDenied},
    {"readlink", SEALSTAMP_OPTIONAL(readlink), Kind::kDenied},
    {"readlinkat", __NR_readlinkat, Kind::kDenied},
    {"statfs", __NR_statfs, Kind::kDenied},
    {"getxattr", __NR_getxattr, Kind::kDenied},
    {"lgetxattr", __NR_lgetxattr, Kind::kDenied},
    {"listxattr", __NR_listxattr, Kind::kDenied},
    {"llistxattr", __NR_llistxattr, Kind::kDenied},
    {"chdir", __NR_chdir, Kind::kDenied},
    {"inotify_add_watch", __NR_inotify_add_watch, Kind::kDenied},
};

// What could reach beyond the process: other programs and processes, the
// network, other processes' memory, the kernel's larger interfaces, the
// files the program did not open for writing, the terminal's input, and
// the process's own protections. These are trapped by name, so that the
// listing says so; any other call the tables know of but do not allow is
// trapped too, and a newer one refused with ENOSYS.
constexpr Rule kReachingOut[] = {
    {"execve", __NR_execve, Kind::kTrap},
    {"execveat", __NR_execveat, Kind::kTrap},
    {"fork", SEALSTAMP_OPTIONAL(fork), Kind::kTrap},
    {"vfork", SEALSTAMP_OPTIONAL(vfork), Kind::kTrap},
    {"clone", __NR_clone, Kind::kTrap},
    {"clone3", __NR_clone3, Kind::kTrap},
    {"socket", __NR_socket, Kind::kTrap},
    {"socketpair", __NR_socketpair, Kind::kTrap},
    {"socketcall", SEALSTAMP_OPTIONAL(socketcall), Kind::kTrap},
    {"connect", __NR_connect, Kind::kTrap},
    {"bind", __NR_bind, Kind::kTrap},
    {"listen", __NR_listen, Kind::kTrap},
    {"accept", SEALSTAMP_OPTIONAL(accept), Kind::kTrap},
    {"accept4", __NR_accept4, Kind::kTrap},
    {"sendto", __NR_sendto, Kind::kTrap},
    {"sendmsg", __NR_sendmsg, Kind::kTrap},
    {"sendmmsg", __NR_sendmmsg, Kind::kTrap},
    {"recvfrom", __NR_recvfrom, Kind::kTrap},
    {"recvmsg", __NR_recvmsg, Kind::kTrap},
    {"ptrace", __NR_ptrace, Kind::kTrap},
    {"process_vm_readv", __NR_process_vm_readv, Kind::kTrap},
    {"process_vm_writev", __NR_process_vm_writev, Kind::kTrap},
    {"pidfd_open", __NR_pidfd_open, Kind::kTrap},
    {"pidfd_getfd", __NR_pidfd_getfd, Kind::kTrap},
    {"pidfd_send_signal", __NR_pidfd_send_signal, Kind::kTrap},
    {"rt_sigqueueinfo", __NR_rt_sigqueueinfo, Kind::kTrap},
    {"rt_tgsigqueueinfo", __NR_rt_tgsigqueueinfo, Kind::kTrap},
    {"io_uring_setup", __NR_io_uring_setup, Kind::kTrap},
    {"io_uring_enter", __NR_io_uring_enter, Kind::kTrap},
    {"io_uring_register", __NR_io_uring_register, Kind::kTrap},
    {"bpf", __NR_bpf, Kind::kTrap},
    {"perf_event_open", __NR_perf_event_open, Kind::kTrap},
    {"userfaultfd", __NR_userfaultfd, Kind::kTrap},
    {"memfd_create", __NR_memfd_create, Kind::kTrap},
    {"add_key", __NR_add_key, Kind::kTrap},
    {"request_key", __NR_request_key, Kind::kTrap},
    {"keyctl", __NR_keyctl, Kind::kTrap},
    {"mount", __NR_mount, Kind::kTrap},
    {"umount2", __NR_umount2, Kind::kTrap},
    {"open_tree", __NR_open_tree, Kind::kTrap},
    {"move_mount", __NR_move_mount, Kind::kTrap},
    {"fsopen", __NR_fsopen, Kind::kTrap},
    {"unshare", __NR_unshare, Kind::kTrap},
    {"setns", __NR_setns, Kind::kTrap},
    {"personality", __NR_personality, Kind::kTrap},
    {"prctl", __NR_prctl, Kind::kTrap},
    {"seccomp", __NR_seccomp, Kind::kTrap},
    {"ioctl", __NR_ioctl, Kind::kTrap, Check::kOneOf, 1, kTerminalInjection},
    {"ioctl", __NR_ioctl, Kind::kTrap},
    {"fcntl", __NR_fcntl, Kind::kTrap},
    {"ftruncate", __NR_ftruncate, Kind::kTrap},
    {"truncate", __NR_truncate, Kind::kTrap},
    {"creat", SEALSTAMP_OPTIONAL(creat), Kind::kTrap},
    {"unlinkat", __NR_unlinkat, Kind::kTrap},
    {"unlink", SEALSTAMP_OPTIONAL(unlink), Kind::kTrap},
    {"renameat2", __NR_renameat2, Kind::kTrap},
    {"renameat", SEALSTAMP_OPTIONAL(renameat), Kind::kTrap},
    {"rename", SEALSTAMP_OPTIONAL(rename), Kind::kTrap},
    {"linkat", __NR_linkat, Kind::kTrap},
    {"link", SEALSTAMP_OPTIONAL(link), Kind::kTrap},
    {"symlinkat", __NR_symlinkat, Kind::kTrap},
    {"symlink", SEALSTAMP_OPTIONAL(symlink), Kind::kTrap},
    {"mkdirat", __NR_mkdirat, Kind::kTrap},
    {"mkdir", SEALSTAMP_OPTIONAL(mkdir), Kind::kTrap},
    {"rmdir", SEALSTAMP_OPTIONAL(rmdir), Kind::kTrap},
    {"mknodat", __NR_mknodat, Kind::kTrap},
    {"mknod", SEALSTAMP_OPTIONAL(mknod), Kind::kTrap},
    {"fchmod", __NR_fchmod, Kind::kTrap},
    {"fchmodat", __NR_fchmodat, Kind::kTrap},
    {"chmod", SEALSTAMP_OPTIONAL(chmod), Kind::kTrap},
    {"fchown", __NR_fchown, Kind::kTrap},
    {"fchownat", __NR_fchownat, Kind::kTrap},
    {"chown", SEALSTAMP_OPTIONAL(chown), Kind::kTrap},
    {"lchown", SEALSTAMP_OPTIONAL(lchown), Kind::kTrap},
    {"fsetxattr", __NR_fsetxattr, Kind::kTrap},
    {"setxattr", __NR_setxattr, Kind::kTrap},
    {"lsetxattr", __NR_lsetxattr, Kind::kTrap},
    {"fremovexattr", __NR_fremovexattr, Kind::kTrap},
    {"removexattr", __NR_removexattr, Kind::kTrap},
    {"lremovexattr", __NR_lremovexattr, Kind::kTrap},
    {"utimensat", __NR_utimensat, Kind::kTrap},
    {"fallocate", __NR_fallocate, Kind::kTrap},
    {"pwrite64", __NR_pwrite64, Kind::kTrap},
    {"sendfile", __NR_sendfile, Kind::kTrap},
    {"splice", __NR_splice, Kind::kTrap},
    {"copy_file_range", __NR_copy_file_range, Kind::kTrap},
    {"open_by_handle_at", __NR_open_by_handle_at, Kind::kTrap},
    {"mmap", __NR_mmap, Kind::kTrap},
    {"mprotect", __NR_mprotect, Kind::kTrap},
    {"pkey_mprotect", SEALSTAMP_OPTIONAL(pkey_mprotect), Kind::kTrap},
    {"kill", __NR_kill, Kind::kTrap},
    {"tgkill", __NR_tgkill, Kind::kTrap},
    {"tkill", __NR_tkill, Kind::kTrap},
    {"prlimit64", __NR_prlimit64, Kind::kTrap},
    {"setuid", __NR_setuid, Kind::kTrap},
    {"setgid", __NR_setgid, Kind::kTrap},
    {"setresuid", __NR_setresuid, Kind::kTrap},
    {"setresgid", __NR_setresgid, Kind::kTrap},
    {"setgroups", __NR_setgroups, Kind::kTrap},
    {"capset", __NR_capset, Kind::kTrap},
    {"chroot", __NR_chroot, Kind::kTrap},
    {"pivot_root", __NR_pivot_root, Kind::kTrap},
    {"iopl", SEALSTAMP_OPTIONAL(iopl), Kind::kTrap},
    {"ioperm", SEALSTAMP_OPTIONAL(ioperm), Kind::kTrap},
    {"modify_ldt", SEALSTAMP_OPTIONAL(modify_ldt), Kind::kTrap},
    {"init_module", __NR_init_module, Kind::kTrap},
    {"finit_module", __NR_finit_module, Kind::kTrap},
    {"kexec_load", __NR_kexec_load, Kind::kTrap},
    {"reboot", __NR_reboot, Kind::kTrap},
    {"landlock_create_ruleset", __NR_landlock_create_ruleset, Kind::kTrap},
};

// sealtext: asks at the terminal that it opened before; opens nothing.
constexpr Rule kSealtext[] = {
    {"ioctl", __NR_ioctl, Kind::kAllow, Check::kOneOf, 1, kTerminalReads},
    {"ioctl", __NR_ioctl, Kind::kAllow, Check::kOneOf, 1, kTerminalSets},
};

// stampview and stampcheck: read the files they opened before.
constexpr Rule kReader[] = {
    {"ioctl", __NR_ioctl, Kind::kAllow, Check::kOneOf, 1, kTerminalReads},
};

// stampwrite: writes the new file it made before, gives it the old file's
// owner, extended attributes and mode, and names it in the target's
// directory, where a file system without unnamed files has it make a
// named one instead; reads the old file's attributes.
constexpr Rule kStampwrite[] = {
    {"ioctl", __NR_ioctl, Kind::kAllow, Check::kOneOf, 1, kTerminalReads},
    // No other file may take the new file's number, where its owner, mode
    // and attributes could then be changed.
    {"dup", __NR_dup, Kind::kTrap},
    {"dup2", SEALSTAMP_OPTIONAL(dup2), Kind::kTrap},
    {"dup3", __NR_dup3, Kind::kTrap},
    {"fcntl", __NR_fcntl, Kind::kTrap, Check::kOneOf, 1, kDuplicating},
    {"openat", __NR_openat, Kind::kAllow, Check::kIsDirectory, 0},
    {"linkat", __NR_linkat, Kind::kAllow, Check::kIsDirectory, 2},
    {"renameat2", __NR_renameat2, Kind::kAllow, Check::kIsDirectory, 2},
    {"renameat", SEALSTAMP_OPTIONAL(renameat), Kind::kAllow, Check::kIsDirectory, 2},
    {"unlinkat", __NR_unlinkat, Kind::kAllow, Check::kIsDirectory, 0},
    // The directories it made for a replacement that then failed.
    {"unlinkat", __NR_unlinkat, Kind::kAllow, Check::kIsMade, 0},
    {"fchown", __NR_fchown, Kind::kAllow, Check::kIsFile, 0},
    {"fchmod", __NR_fchmod, Kind::kAllow, Check::kIsFile, 0},
    {"fsetxattr", __NR_fsetxattr, Kind::kAllow, Check::kIsFile, 0},
    {"fremovexattr", __NR_fremovexattr, Kind::kAllow, Check::kIsFile, 0},
    // The old file's attributes, read through its name in /proc or a
    // descriptor open on it.
    {"fgetxattr", __NR_fgetxattr, Kind::kAllow},
    {"flistxattr", __NR_flistxattr, Kind::kAllow},
    {"getxattr", __NR_getxattr, Kind::kAllow},
    {"listxattr", __NR_listxattr, Kind::kAllow},
    // What stands at a path, as fakeroot's preload looks before it reads
    // those attributes.
    {"newfstatat", __NR_newfstatat, Kind::kAllow},
    {"statx", __NR_statx, Kind::kAllow},
    {"lstat", SEALSTAMP_OPTIONAL(lstat), Kind::kAllow},
    {"stat", SEALSTAMP_OPTIONAL(stat), Kind::kAllow},
};

// ---------------------------------------------------------------------------
// The filter: one program for each profile, made by the compiler.
//
//   load the instruction pointer, so that the kernel builds no cache (below)
//   load the architecture; another one is killed
//   load the call's number; -1 is let through (see below); on x86_64, an
//     x32 number is killed
//   for each rule: equal to its number? with no check, return its kind;
//     else load its argument, return its kind if the check holds, and load
//     the number again for the next rule
//   above the newest call named: ENOSYS; else trap
//   the returns of the kinds, and kill
//
// Number -1 is no call: a tracer that cancels a call (strace, when it
// injects a fault) sets it, and the kernel then runs nothing.

constexpr std::uint32_t kInstructionPointerOffset = offsetof(seccomp_data, instruction_pointer);
constexpr std::uint32_t kArchitectureOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t argument_offset(std::uint8_t argument) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * argument) +
         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0U : 4U);
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }

constexpr std::size_t kHeaderSize = kHasX32 ? 6 : 5;
// The test for a newer call, then a return for each kind and the kill.
constexpr std::size_t kEndingSize = 1 + 4 + 1;

template <std::size_t Groups>
using Table = std::array<std::span<const Rule>, Groups>;

// Whether the filter holds a rule: not for a call this architecture lacks,
// nor after a rule for the same call that checks nothing, nor for a trap of
// a whole call that no later rule names, which the filter's end gives
// anyway. The listing keeps them all.
template <std::size_t Groups>
constexpr bool emitted(const Table<Groups>& groups, std::size_t group, std::size_t index) {
  const Rule& rule = groups[group][index];
  if (rule.number == kMissing) {
    return false;
  }
  for (std::size_t g = 0; g <= group; ++g) {
    for (std::size_t i = 0; i < (g == group ? index : groups[g].size()); ++i) {
      if (groups[g][i].number == rule.number && groups[g][i].check == Check::kAny) {
        return false;
      }
    }
  }
  if (rule.kind != Kind::kTrap || rule.check != Check::kAny) {
    return true;
  }
  for (std::size_t g = group; g < Groups; ++g) {
    for (std::size_t i = g == group ? index + 1 : 0; i < groups[g].size(); ++i) {
      if (groups[g][i].number == rule.number) {
        return true;
      }
    }
  }
  return false;
}

// The instructions that one rule takes.
constexpr std::size_t rule_size(const Rule& rule) {
  switch (rule.check) {
    case Check::kAny:
      return 1;
    case Check::kOneOf:
      return 1 + 1 + rule.values.size() + 1;
    case Check::kHasNone:
    case Check::kHasAny:
    case Check::kIsProcess:
    case Check::kIsDirectory:
    case Check::kIsFile:
    case Check::kIsMade:
      return 1 + 1 + 1 + 1;
  }
  return 0;
}

// What is filled in when a filter is installed.
enum class Slot : std::uint8_t { kProcess, kDirectory, kFile, kMade };

struct Patch {
  std::size_t at;
  Slot slot;
};

template <std::size_t N>
struct Filter {
  std::array<sock_filter, N> code{};
  std::array<Patch, 16> patches{};
  std::size_t patch_count = 0;
};

template <std::size_t Groups>
constexpr std::size_t filter_size(const Table<Groups>& groups) {
  std::size_t size = kHeaderSize + kEndingSize;
  for (std::size_t g = 0; g < Groups; ++g) {
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      size += emitted(groups, g, i) ? rule_size(groups[g][i]) : 0;
    }
  }
  return size;
}

template <std::size_t N, std::size_t Groups>
constexpr Filter<N> compile(const Table<Groups>& groups) {
  static_assert(N <= policy::kMaxFilterSize, "a jump of classic BPF reaches 255 instructions");
  Filter<N> filter;
  auto& code = filter.code;
  constexpr std::size_t kTrapAt = N - 5;
  constexpr std::size_t kAllowAt = N - 4;
  constexpr std::size_t kNoSuchCallAt = N - 3;
  constexpr std::size_t kDeniedAt = N - 2;
  constexpr std::size_t kKillAt = N - 1;
  const auto target = [&](Kind kind) {
    switch (kind) {
      case Kind::kAllow:
        return kAllowAt;
      case Kind::kNoSuchCall:
        return kNoSuchCallAt;
      case Kind::kDenied:
        return kDeniedAt;
      case Kind::kTrap:
        return kTrapAt;
    }
    return kTrapAt;
  };
  std::size_t at = 0;
  // A conditional jump from instruction at to the targets given.
  const auto jump = [&](std::uint16_t test, std::uint32_t k, std::size_t if_true, std::size_t if_false) {
    const auto distance = [&](std::size_t to) { return static_cast<std::uint8_t>(to - at - 1); };
    code[at] = {static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), distance(if_true), distance(if_false), k};
    ++at;
  };
  const auto load = [&](std::uint32_t offset) { code[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offset); };
  const auto patch = [&](Slot slot) { filter.patches[filter.patch_count++] = {at, slot}; };

  // A load of what differs from call to call, whose value is not used:
  // where the kernel has a cache of the calls that a filter always allows
  // (Linux 5.11 and newer), it fills it when the filter is installed by
  // running the filter for every call number of every architecture, three
  // on x86_64, and stops at the first load that is not the number or the
  // architecture. For a program that makes a few dozen calls once confined,
  // that run costs far more than the cache saves: some 15% of a whole run
  // for a filter of 200 instructions, on a virtual machine.
  load(kInstructionPointerOffset);
  load(kArchitectureOffset);
  jump(BPF_JEQ, kArchitecture, at + 1, kKillAt);
  load(kNumberOffset);
  jump(BPF_JEQ, 0xFFFFFFFFU, kAllowAt, at + 1);
  if (kHasX32) {
    jump(BPF_JGE, kX32Bit, kKillAt, at + 1);
  }
  for (std::size_t g = 0; g < Groups; ++g) {
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      if (!emitted(groups, g, i)) {
        continue;
      }
      const Rule& rule = groups[g][i];
      const auto number = static_cast<std::uint32_t>(rule.number);
      const std::size_t kind = target(rule.kind);
      if (rule.check == Check::kAny) {
        jump(BPF_JEQ, number, kind, at + 1);
        continue;
      }
      const std::size_t next = at + rule_size(rule);
      const std::size_t reload = next - 1;
      jump(BPF_JEQ, number, at + 1, next);
      load(argument_offset(rule.argument));
      switch (rule.check) {
        case Check::kOneOf:
          for (const std::uint32_t value : rule.values) {
            jump(BPF_JEQ, value, kind, at + 1);
          }
          break;
        case Check::kHasNone:
          jump(BPF_JSET, rule.values[0], reload, kind);
          break;
        case Check::kHasAny:
          jump(BPF_JSET, rule.values[0], kind, reload);
          break;
        case Check::kIsProcess:
          patch(Slot::kProcess);
          jump(BPF_JEQ, 0, kind, reload);
          break;
        case Check::kIsDirectory:
          patch(Slot::kDirectory);
          jump(BPF_JEQ, 0, kind, reload);
          break;
        case Check::kIsFile:
          patch(Slot::kFile);
          jump(BPF_JEQ, 0, kind, reload);
          break;
        case Check::kIsMade:
          patch(Slot::kMade);
          jump(BPF_JEQ, 0, kind, reload);
          break;
        case Check::kAny:
          break;
      }
      load(kNumberOffset);
    }
  }
  jump(BPF_JGT, static_cast<std::uint32_t>(policy::kNewestNamedCall), kNoSuchCallAt, kTrapAt);
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));
  code[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  return filter;
}

// Each profile's table: its own rules, then the groups that every program
// shares.
constexpr Table<4> kSealtextTable = {kSealtext, kProcessItself, kPathLooks, kReachingOut};
constexpr Table<4> kReaderTable = {kReader, kProcessItself, kPathLooks, kReachingOut};
constexpr Table<4> kStampwriteTable = {kStampwrite, kProcessItself, kPathLooks, kReachingOut};

constexpr auto kSealtextFilter = compile<filter_size(kSealtextTable)>(kSealtextTable);
constexpr auto kReaderFilter = compile<filter_size(kReaderTable)>(kReaderTable);
constexpr auto kStampwriteFilter = compile<filter_size(kStampwriteTable)>(kStampwriteTable);

// Every call the tables trap by name is one that the filter knows, below
// the newest: none of them falls to ENOSYS instead.
constexpr bool names_known_calls(std::span<const Rule> group) {
  return std::all_of(group.begin(), group.end(),
                     [](const Rule& rule) { return rule.number <= policy::kNewestNamedCall; });
}
static_assert(names_known_calls(kProcessItself) && names_known_calls(kPathLooks) &&
              names_known_calls(kReachingOut) && names_known_calls(kStampwrite));

// The rules of each profile, flat, for the listing.
template <std::size_t Groups>
constexpr std::size_t rule_count(const Table<Groups>& groups) {
  std::size_t count = 0;
  for (const auto group : groups) {
    count += group.size();
  }
  return count;
}

template <std::size_t N, std::size_t Groups>
constexpr std::array<Rule, N> flatten(const Table<Groups>& groups) {
  std::array<Rule, N> all{};
  std::size_t at = 0;
  for (const auto group : groups) {
    for (const Rule& rule : group) {
      all[at++] = rule;
    }
  }
  return all;
}

constexpr auto kSealtextRules = flatten<rule_count(kSealtextTable)>(kSealtextTable);
constexpr auto kReaderRules = flatten<rule_count(kReaderTable)>(kReaderTable);
constexpr auto kStampwriteRules = flatten<rule_count(kStampwriteTable)>(kStampwriteTable);

template <std::size_t N>
std::size_t fill(const Filter<N>& compiled, std::uint32_t process, Reach reach,
                 sock_filter (&code)[policy::kMaxFilterSize]) {
  std::copy(compiled.code.begin(), compiled.code.end(), code);
  for (std::size_t i = 0; i < compiled.patch_count; ++i) {
    const Patch& patch = compiled.patches[i];
    switch (patch.slot) {
      case Slot::kProcess:
        code[patch.at].k = process;
        break;
      // A reach of -1 matches no descriptor: the argument is compared
      // whole, and -1 is no descriptor's number.
      case Slot::kDirectory:
        code[patch.at].k = static_cast<std::uint32_t>(reach.directory);
        break;
      case Slot::kFile:
        code[patch.at].k = static_cast<std::uint32_t>(reach.file);
        break;
      case Slot::kMade:
        code[patch.at].k = static_cast<std::uint32_t>(reach.made);
        break;
    }
  }
  return N;
}

// ---------------------------------------------------------------------------
// A refused call: the message, with the call's number, then status 2.

const char* program_name = "";
SEALSTAMP_SMALL_STATE void (*refusal_cleanup)() = nullptr;

// The trap is taken on a refused call, and no call that the messages make
// is refused, so the main flow is never inside say when the handler uses
// it.
// GCOVR_EXCL_START: the tests reach it, but a confined process may open no file to write its counts in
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
// GCOVR_EXCL_STOP

// Catches SIGSYS, and lets it in: a parent that blocked it would otherwise
// have the kernel kill the program silently at the first refusal, with no
// message, no terminal put back and no temporary file removed.
bool catch_refusals(const char* name) {
  program_name = name;
  struct sigaction action {};
  action.sa_sigaction = on_refused;
  action.sa_flags = SA_SIGINFO;
  // Every signal is held while the handler runs (the kernel leaves out
  // those that cannot be blocked).
  std::memset(&action.sa_mask, 0xFF, sizeof action.sa_mask);
  // The system call itself: the C library's sigprocmask is one more import.
  std::uint64_t unblock = std::uint64_t{1} << (SIGSYS - 1);
  return sigaction(SIGSYS, &action, nullptr) == 0 &&
         syscall(__NR_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, sizeof unblock) == 0;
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
constexpr std::uint64_t kRemoveDirectory = 1U << 4;
constexpr std::uint64_t kRemoveFile = 1U << 5;
constexpr std::uint64_t kMakeRegular = 1U << 8;
constexpr std::uint64_t kFirstRights = (1U << 13) - 1;  // ABI 1: execute to make a symbolic link
constexpr std::uint64_t kRefer = 1U << 13;              // ABI 2
constexpr std::uint64_t kTruncate = 1U << 14;           // ABI 3
constexpr std::uint64_t kIoctlDevice = 1U << 15;        // ABI 5
constexpr std::uint64_t kTcp = 3U;                      // ABI 4: bind and connect
constexpr std::uint64_t kScopes = 3U;                   // ABI 6: abstract sockets and signals

// What a profile may do beneath its reach's directory: stampwrite makes,
// writes, renames and removes files there; the others reach no file.
std::uint64_t allowed_beneath(Profile profile) {
  switch (profile) {
    case Profile::kSealtext:
    case Profile::kStampview:
    case Profile::kStampcheck:
      return 0;
    case Profile::kStampwrite:
      return kWriteFile | kRemoveFile | kMakeRegular;
  }
  return 0;  // GCOVR_EXCL_LINE: each value has its case above
}

// Adds the rule that allows what allowed names beneath directory, where
// both are given.
bool allow_beneath(int ruleset, int directory, std::uint64_t allowed) {
  const PathBeneath beneath = {allowed, directory};
  return directory < 0 || allowed == 0 || syscall(kAddRule, ruleset, kRulePathBeneath, &beneath, 0U) == 0;
}

bool restrict_files(Profile profile, Reach reach) {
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
  // What stampwrite made for its target, it may remove again: an empty
  // directory, beneath the one it made it in.
  const std::uint64_t removable = profile == Profile::kStampwrite ? kRemoveDirectory : 0;
  bool done = allow_beneath(ruleset, reach.directory, allowed_beneath(profile) & attributes.handled_access_fs) &&
              allow_beneath(ruleset, reach.made, removable);
  done = done && syscall(kRestrictSelf, ruleset, 0U) == 0;
  (void)close(ruleset);
  return done;
}

// The filter is filled in on the stack, which the start-up has already
// written this deep, and the kernel keeps a copy of its own: in static
// storage its 2 KiB would cost one or two page faults of their own, some
// 15 us each on a virtual machine, about 1% of a run.
bool install_filter(Profile profile, Reach reach) {
  const auto process = static_cast<std::uint32_t>(syscall(__NR_getpid));
  sock_filter installed[policy::kMaxFilterSize];
  const std::size_t size = policy::filter(profile, process, reach, installed);
  const sock_fprog program = {static_cast<unsigned short>(size), installed};
  return size != 0 && syscall(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

namespace policy {

std::span<const Rule> rules(Profile profile) {
  switch (profile) {
    case Profile::kSealtext:
      return kSealtextRules;
    case Profile::kStampview:
    case Profile::kStampcheck:
      return kReaderRules;
    case Profile::kStampwrite:
      return kStampwriteRules;
  }
  return {};  // GCOVR_EXCL_LINE: each value has its case above
}

std::size_t filter(Profile profile, std::uint32_t process, Reach reach, sock_filter (&code)[kMaxFilterSize]) {
#ifdef SEALSTAMP_NO_CALL_FILTER
  (void)profile;
  (void)process;
  (void)reach;
  (void)code;
  return 0;
#else
  switch (profile) {
    case Profile::kSealtext:
      return fill(kSealtextFilter, process, reach, code);
    case Profile::kStampview:
    case Profile::kStampcheck:
      return fill(kReaderFilter, process, reach, code);
    case Profile::kStampwrite:
      return fill(kStampwriteFilter, process, reach, code);
  }
  return 0;  // GCOVR_EXCL_LINE: each value has its case above
#endif
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kAllow:
      return "allowed";
    case Kind::kNoSuchCall:
      return "refused (ENOSYS)";
    case Kind::kDenied:
      return "refused (EACCES)";
    case Kind::kTrap:
      return "trapped";
  }
  return "";  // GCOVR_EXCL_LINE: each value has its case above
}

const char* check_name(Check check) {
  switch (check) {
    case Check::kAny:
      return "";
    case Check::kOneOf:
      return "is one of";
    case Check::kHasNone:
      return "has none of";
    case Check::kHasAny:
      return "has any of";
    case Check::kIsProcess:
      return "is this process";
    case Check::kIsDirectory:
      return "is the directory";
    case Check::kIsFile:
      return "is the new file";
    case Check::kIsMade:
      return "is above what it made";
  }
  return "";  // GCOVR_EXCL_LINE: each value has its case above
}

}  // namespace policy

void on_refused_call(void (*cleanup)()) { refusal_cleanup = cleanup; }

unsigned confine_now(Profile profile, const char* name, Reach reach) {
  if (syscall(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return 0;
  }
  unsigned applied = kNoNewPrivileges;
  applied |= restrict_files(profile, reach) ? kFileRules : 0U;
  applied |= catch_refusals(name) && install_filter(profile, reach) ? kCallFilter : 0U;
  return applied;
}

unsigned confine(Profile profile, const char* name, Reach reach) {
  return kBuildConfines && !SEALSTAMP_UNDER_VALGRIND() ? confine_now(profile, name, reach) : 0U;
}

}  // namespace sealstamp
