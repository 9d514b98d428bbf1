// Running the programs as the tests do, and what several test files of one
// program look at alike.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "installation.h"
#include "process.h"

namespace testsupport {

// What the one-argument form of sealtext prints for plain.
std::string sealed_line(const std::string& plain);

// Runs sealtext with one argument and these bytes on standard input.
RunResult run_with_input(const std::string& option, const std::string& input);

// Runs a shell command line; SEALTEXT in it stands for the program.
RunResult shell(std::string line);

// Runs stampview with HALVORINDIR set to dir, or unset.
RunResult stampview(const std::optional<std::string>& dir, Stdout to = Stdout::kCapture,
                    const std::vector<std::string>& args = {});

// Runs stampwrite with HALVORINDIR set to dir, or unset.
RunResult stampwrite(const std::vector<std::string>& args, const std::optional<std::string>& dir = std::nullopt);

// Runs a copy of stampwrite, placed in root where any user may reach it, as
// user and group 65534 with no other group.
RunResult as_nobody(const TempDir& root, const std::vector<std::string>& args, const RunOptions& options = {});

// A directory of nobody's, with the given mode, in root.
std::filesystem::path directory_of_nobody(const TempDir& root, const char* name, mode_t mode, gid_t group = 65534);

// Which of stampwrite's openat calls opens the unnamed file, found in a
// trace of a run on an installation of its own.
int unnamed_open();

// The value of a file's extended attribute; empty when it has none.
Bytes xattr_of(const std::filesystem::path& file, const char* name);

// What a file was made with: its permission bits and its access ACL.
struct Made {
  mode_t mode;
  Bytes acl;
};
Made made(const std::filesystem::path& file);

}  // namespace testsupport
