// Failing one system call of a program at a time, with strace's fault
// injection: no code in the program under test is needed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// Sanitizer runtimes make system calls of their own after start-up, and
// LeakSanitizer cannot run under ptrace: fault injection runs in the plain
// builds only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The n-th call (from 1) of a system call, counted over the whole run.
struct SyscallPoint {
  std::string name;
  int occurrence = 0;
  std::string line;  // as strace showed it, for messages
};

std::string strace_path();

// The names of the system calls of one run of path, in order, and the
// lines strace showed for them.
std::vector<SyscallPoint> trace_calls(const std::string& path, const std::vector<std::string>& args,
                                      const RunOptions& options);

// The calls of a run with args that come after the program's start-up: after
// the point where the run parts from one with early_options that exits at
// once (both runs load the same libraries in the same way up to there).
std::vector<SyscallPoint> calls_after_startup(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const RunOptions& options,
                                              const std::vector<std::string>& early_args,
                                              const RunOptions& early_options);

// Runs path with the given call failing with EIO.
RunResult run_failing(const SyscallPoint& point, const std::string& path,
                      const std::vector<std::string>& args, const RunOptions& options);

// Runs path under strace with the given filter and injection arguments, for
// example {"-P", file, "-e", "inject=read:error=EINTR:when=1"}: -P limits
// tracing, and so injection, to the calls on that file.
RunResult run_with_faults(const std::vector<std::string>& strace_args, const std::string& path,
                          const std::vector<std::string>& args, const RunOptions& options);

// run_with_faults that also returns strace's log of the traced calls.
RunResult run_traced(const std::vector<std::string>& strace_args, const std::string& path,
                     const std::vector<std::string>& args, const RunOptions& options,
                     std::string& log);

// The occurrence (from 1) of the first call named name whose line holds
// text, in a trace of path with args; 0 when there is none.
int occurrence_of(const std::string& name, const std::string& text, const std::string& path,
                  const std::vector<std::string>& args, const RunOptions& options);

// Runs path under strace with strace_args, one of which must stop the
// program with SIGSTOP (for example "inject=openat:signal=SIGSTOP:when=2"):
// while it is stopped, while_stopped runs with its process ID; then the
// program is continued.
// strace delivers an injected signal as the call returns, so the program
// stops after the call. Throws when the program does not stop.
RunResult run_stopped(const std::vector<std::string>& strace_args, const std::string& path,
                      const std::vector<std::string>& args, const RunOptions& options,
                      const std::function<void(pid_t)>& while_stopped);

// Runs path with standard input, output and error closed, under strace,
// and returns the lines of every call that gave the program one of the
// numbers 0, 1 or 2 after those that filled them at its start (opens of
// /dev/null or /): none, when no descriptor it opens can be taken for a
// standard one. filled receives how many fillers there were. faults are
// further strace arguments, such as an injection.
std::vector<std::string> opens_onto_standard_descriptors(const std::string& path,
                                                         const std::vector<std::string>& args,
                                                         RunOptions options, int& filled,
                                                         const std::vector<std::string>& faults = {});

}  // namespace testsupport
