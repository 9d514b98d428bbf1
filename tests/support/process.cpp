/*
 * Runs a program to its end and returns its status and output. The environment, arguments, pipes
 * and standard input are all prepared before the fork, so the child has little left to do but
 * attach descriptors, apply the options and call execve. The parent then closes its copies of the
 * child's ends, reads both pipes until they close, and only after that waits for the child. A
 * separate helper reads signal masks from /proc.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testsupport {
namespace {

// Both pipes are watched together: reading one to its end first could leave the child blocked on
// the other once that is full. A descriptor of -1 is not counted, and poll ignores it.
void drain(int out_fd, int err_fd, RunResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 0;
  for (const pollfd& p : fds) {
    open_count += p.fd >= 0 ? 1 : 0;
  }
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed writing end may show as POLLHUP
      // alone, and the read then returns 0 and retires that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// A coverage build's runtime says on standard error when it cannot write
// its counts, as under a file-size limit; those lines are not the program's.
void drop_coverage_complaints(std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    // A last line without a newline makes find return npos, and min then picks the last byte. In
    // "ab\ncd" the second round starts at 3 and ends at 4, giving "cd".
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1);
    const std::string_view line(err.data() + at, end - at + 1);
    if (line.rfind("libgcov profiling error:", 0) != 0 && line.rfind("profiling:", 0) != 0) {
      kept += line;
    }
    at = end + 1;
  }
  err = kept;
}

}  // namespace

RunResult run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& options) {
  std::vector<std::pair<std::string, std::string>> set = options.env;
  if (options.halvorindir) {
    set.emplace_back("HALVORINDIR", *options.halvorindir);
  }
  const auto replaced = [&set](const char* entry) {
    const std::string_view e(entry);
    for (const auto& [name, value] : set) {
      // The '=' must follow the name directly, so replacing PATH leaves PATHEXT alone.
      if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=') {
        return true;
      }
    }
    // The parent's HALVORINDIR is dropped even when no new value is given, so the caller's
    // environment cannot affect a test.
    return e.substr(0, 12) == "HALVORINDIR=";
  };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) {
      env_strings.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : set) {
    env_strings.push_back(name + "=" + value);
  }
  // The pointers refer into env_strings, which must not grow from here on, as that could move the
  // strings.
  std::vector<char*> envp;
  for (std::string& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.stderr_to_closed_pipe) {
    // Closed before the fork, so no process holds the reading end when the child writes. The -1
    // tells drain to skip it.
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  int child_stdout = out_pipe[1];
  if (options.stdout_to == Stdout::kDevFull) {
    child_stdout = open("/dev/full", O_WRONLY);
  } else if (options.stdout_to == Stdout::kClosedPipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // Standard input comes from a memory file, so that input of any size is
  // there at once and the child never waits on the test.
  int child_stdin = -1;
  if (options.input) {
    // The child shares this descriptor's offset, so after the write it has to be set back to 0, or
    // the child would see end of file at once.
    child_stdin = memfd_create("stdin", MFD_CLOEXEC);
    const std::string& data = *options.input;
    if (child_stdin < 0 ||
        write(child_stdin, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        lseek(child_stdin, 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot prepare standard input");
    }
  } else {
    child_stdin = open(options.stdin_path.value_or("/dev/null").c_str(), O_RDONLY | O_CLOEXEC);
  }

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The test runner may ignore SIGPIPE; the child starts with the default.
    signal(SIGPIPE, SIG_DFL);
    // A program that blocks is a failure, not a hung test run: the alarm
    // outlives execve and ends the child with SIGALRM (status 142).
    alarm(10);
    dup2(child_stdin, STDIN_FILENO);
    dup2(child_stdout, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) {
      _exit(126);
    }
    // Ignored signals stay ignored across execve. This follows the SIGPIPE reset, so a test may
    // list SIGPIPE too.
    for (const int number : options.ignored_signals) {
      signal(number, SIG_IGN);
    }
    // Closing comes after the dup2 calls, which would otherwise open these descriptors again.
    for (const int fd : options.closed) {
      close(fd);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // Reached when execve fails; _exit leaves the parent's copied stdio buffers unflushed.
    _exit(127);
  }
  close(child_stdin);
  if (child_stdout != out_pipe[1]) {
    close(child_stdout);
  }
  // While the parent held a writing end, drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  // Output is drained before waitpid, since a child blocked on a full pipe would not exit.
  drain(out_pipe[0], err_pipe[0], result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  drop_coverage_complaints(result.err);
  return result;
}

std::uint64_t signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is hexadecimal: 1000 sets bit 12, which is signal 13, SIGPIPE. A missing process
    // or field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

}  // namespace testsupport
