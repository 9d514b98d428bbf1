#include "syscalls.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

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
  // The program's confinement, from no new privileges to the call filter,
  // is left out: each of its layers is skipped where the kernel refuses it,
  // by design, and its failures are tested on their own.
  bool confining = false;
  for (std::size_t i = common; i < full.size(); ++i) {
    const std::string& line = full[i].line;
    if (line.rfind("prctl(PR_SET_NO_NEW_PRIVS", 0) == 0) {
      confining = true;
    }
    if (confining) {
      confining = line.rfind("prctl(PR_SET_SECCOMP", 0) != 0;
      continue;
    }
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

namespace {

// strace's command line for path with args, its log in a new file whose
// name is made from log_name.
std::vector<std::string> traced_command(const std::vector<std::string>& strace_args, const std::string& path,
                                        const std::vector<std::string>& args, char* log_name) {
  const int fd = mkstemp(log_name);
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  close(fd);
  std::vector<std::string> all = {"-qq", "-o", log_name};
  all.insert(all.end(), strace_args.begin(), strace_args.end());
  all.emplace_back("--");
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

RunResult run_traced(const std::vector<std::string>& strace_args, const std::string& path,
                     const std::vector<std::string>& args, const RunOptions& options,
                     std::string& log) {
  char log_name[] = "/tmp/stamptrace.XXXXXX";
  const std::vector<std::string> all = traced_command(strace_args, path, args, log_name);
  const RunResult result = run(strace_path(), all, options);
  std::ifstream in(log_name);
  log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(log_name);
  return result;
}

int occurrence_of(const std::string& name, const std::string& text, const std::string& path,
                  const std::vector<std::string>& args, const RunOptions& options) {
  for (const SyscallPoint& call : trace_calls(path, args, options)) {
    if (call.name == name && call.line.find(text) != std::string::npos) {
      return call.occurrence;
    }
  }
  return 0;
}

namespace {

// The processes whose parent is parent, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "PID (COMM) STATE PPID ...": COMM may hold anything but ends at the
    // last parenthesis.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || line.size() < close_paren + 5) {
      continue;  // gone meanwhile
    }
    if (std::stoi(line.substr(close_paren + 4)) == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

}  // namespace

RunResult run_stopped(const std::vector<std::string>& strace_args, const std::string& path,
                      const std::vector<std::string>& args, const RunOptions& options,
                      const std::function<void(pid_t)>& while_stopped) {
  char log_name[] = "/tmp/stamptrace.XXXXXX";
  const std::vector<std::string> all = traced_command(strace_args, path, args, log_name);
  // strace is run from a thread of its own, and the stop is watched here,
  // in strace's log: once it shows the stop, strace's only child is the
  // program, stopped.
  RunResult result;
  std::thread runner([&] { result = run(strace_path(), all, options); });
  bool stopped = false;
  for (int waited = 0; waited < 2000 && !stopped; ++waited) {
    std::ifstream log(log_name);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    stopped = text.find("--- stopped by SIGSTOP ---") != std::string::npos;
    if (!stopped) {
      usleep(5000);
    }
  }
  if (!stopped) {
    runner.join();  // the child's alarm ends it
    unlink(log_name);
    throw std::runtime_error("the program was not stopped: " + result.err);
  }
  // The program is the child of strace, which is a child of this process.
  std::vector<pid_t> programs;
  for (const pid_t tracer : children_of(getpid())) {
    for (const pid_t program : children_of(tracer)) {
      programs.push_back(program);
    }
  }
  while_stopped(programs.empty() ? 0 : programs.front());
  for (const pid_t program : programs) {
    kill(program, SIGCONT);
  }
  runner.join();
  unlink(log_name);
  return result;
}

std::vector<std::string> opens_onto_standard_descriptors(const std::string& path,
                                                         const std::vector<std::string>& args,
                                                         RunOptions options, int& filled,
                                                         const std::vector<std::string>& faults) {
  options.closed = {0, 1, 2};
  std::string log;
  std::vector<std::string> strace_args = {"-e", "trace=%desc"};
  strace_args.insert(strace_args.end(), faults.begin(), faults.end());
  (void)run_traced(strace_args, path, args, options, log);
  std::vector<std::string> onto;
  filled = 0;
  // Calls that give a descriptor and gave 0, 1 or 2. strace pads a short
  // call with spaces before its result.
  const std::regex descriptor(R"(^(open|openat|dup|dup2|dup3|fcntl\(.*F_DUPFD.*|pipe2|socket|memfd_create)\(.*\) += [012]$)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, descriptor)) continue;
    // The dynamic loader's own opens, before the program runs, which it
    // closes again.
    if (std::regex_search(line, std::regex(R"re("(/etc/ld\.so\.cache|[^"]*\.so(\.[0-9]+)*)")re"))) continue;
    const bool filler = line.rfind("openat(", 0) == 0 && (line.find("\"/dev/null\"") != std::string::npos ||
                                                         line.find("\"/\", O_RDONLY|O_PATH") != std::string::npos);
    if (filler && onto.empty() && filled < 3) {
      ++filled;
    } else {
      onto.push_back(line);
    }
  }
  return onto;
}

}  // namespace testsupport
