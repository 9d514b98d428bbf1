// Runs a program as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

enum class Stdout {
  kCapture,     // collected into RunResult::out
  kDevFull,     // every write fails with ENOSPC
  kClosedPipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
  // HALVORINDIR for the child: unset when empty, otherwise this value.
  std::optional<std::string> halvorindir;
  Stdout stdout_to = Stdout::kCapture;
  // Standard input: these bytes, or the file stdin_path names, or /dev/null
  // when neither is set.
  std::optional<std::string> input;
  std::optional<std::string> stdin_path;
  // The child's working directory, when set.
  std::optional<std::string> cwd;
  // Further variables, replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Signals that the child starts with ignored, as under nohup.
  std::vector<int> ignored_signals;
  // Standard descriptors that the child starts with closed (0, 1 or 2).
  std::vector<int> closed;
  // Standard error is a pipe whose reading end is already closed (nothing
  // is then collected into RunResult::err).
  bool stderr_to_closed_pipe = false;
};

// Runs path with the given arguments (argv[0] is path), the parent's
// environment less HALVORINDIR, and options.halvorindir and options.env.
RunResult run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& options = {});

// The set of signals that /proc says process pid has in field ("SigCgt":
// caught, "SigIgn": ignored), signal n as bit n - 1.
std::uint64_t signal_mask(pid_t pid, const std::string& field);

}  // namespace testsupport
