#include "syscalls.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace testsupport {

std::string strace_path() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  throw std::runtime_error("strace is not installed (Debian package strace)");
}

std::vector<SyscallPoint> trace_calls(const std::string& path, const std::vector<std::string>& args,
                                      const RunOptions& options) {
  char log_name[] = "/tmp/stamptrace.XXXXXX";
  const int fd = mkstemp(log_name);
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  close(fd);
  std::vector<std::string> strace_args = {"-qq", "-o", log_name, "--", path};
  strace_args.insert(strace_args.end(), args.begin(), args.end());
  (void)run(strace_path(), strace_args, options);

  std::vector<SyscallPoint> calls;
  std::map<std::string, int> seen;
  std::ifstream log(log_name);
  for (std::string line; std::getline(log, line);) {
    // A coverage build writes its counts when the program ends, into .gcda
    // files; those calls are not the program's, and failing them would
    // only lose the counts.
    if (line.find(".gcda\"") != std::string::npos) {
      break;
    }
    const std::size_t paren = line.find('(');
    // Signals ("--- SIGPIPE ...") and the exit ("+++ exited ...") are no calls.
    if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 || paren == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(0, paren);
    calls.push_back({name, ++seen[name], line});
  }
  unlink(log_name);
  return calls;
}

std::vector<SyscallPoint> calls_after_startup(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const RunOptions& options,
                                              const std::vector<std::string>& early_args,
                                              const RunOptions& early_options) {
  const std::vector<SyscallPoint> full = trace_calls(path, args, options);
  const std::vector<SyscallPoint> early = trace_calls(path, early_args, early_options);
  std::size_t common = 0;
  while (common < full.size() && common < early.size() && full[common].name == early[common].name) {
    ++common;
  }
  std::vector<SyscallPoint> after;
  for (std::size_t i = common; i < full.size(); ++i) {
    // Calls that cannot fail with an error number: exit_group does not
    // return, brk reports failure by returning the old break, and the
    // others always succeed, or fail only when given arguments that no
    // program passes (a signal number or mask that does not exist). An error
    // injected there is no real failure.
    static const std::set<std::string> cannot_fail = {
        "exit_group", "brk",    "umask",  "geteuid",      "getegid",       "getuid",
        "getgid",     "getpid", "gettid", "rt_sigaction", "rt_sigprocmask", "tgkill"};
    if (cannot_fail.count(full[i].name) == 0) {
      after.push_back(full[i]);
    }
  }
  return after;
}

RunResult run_failing(const SyscallPoint& point, const std::string& path,
                      const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> strace_args = {
      "-qq", "-o", "/dev/null", "-e", "trace=" + point.name,
      "-e", "inject=" + point.name + ":error=EIO:when=" + std::to_string(point.occurrence),
      "--", path};
  strace_args.insert(strace_args.end(), args.begin(), args.end());
  return run(strace_path(), strace_args, options);
}

RunResult run_with_faults(const std::vector<std::string>& strace_args, const std::string& path,
                          const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> all = {"-qq", "-o", "/dev/null"};
  all.insert(all.end(), strace_args.begin(), strace_args.end());
  all.emplace_back("--");
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  return run(strace_path(), all, options);
}

}  // namespace testsupport
