// Every input of every program at every size that matters: empty, one
// byte, each limit that the pages document and one past it, 4 KiB, 64 KiB
// and the largest the kernel passes (128 KiB for one argument or one
// environment string). Each run must end with the documented status and
// no sanitizer report; stampcheck's JSON must read back whole.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "installation.h"
#include "process.h"

namespace {

using namespace testsupport;

// The kernel's limit of one argument or environment string, its NUL
// included (MAX_ARG_STRLEN).
constexpr std::size_t kString = 128 * 1024;
constexpr std::size_t kArgument = kString - 1;
constexpr std::size_t kVariable = kString - 1 - sizeof "HALVORINDIR=" + 1;
// The longest directory whose properties path fits PATH_MAX.
constexpr std::size_t kDirectoryForPath = 4095 - (sizeof "/bin/configuration/.orvek.properties" - 1);

struct Input {
  std::string name;
  // Runs the program with this input made size bytes long, in the scratch
  // directory (its working directory).
  std::function<RunResult(std::size_t size, const std::filesystem::path& scratch)> run;
  std::vector<std::pair<std::size_t, int>> statuses;  // size, status
};

RunResult in(const std::filesystem::path& scratch, const std::string& path, const std::vector<std::string>& args,
             RunOptions options = {}) {
  options.cwd = scratch.string();
  return run(path, args, options);
}

RunOptions with_dir(const std::string& dir) {
  RunOptions options;
  options.halvorindir = dir;
  return options;
}

RunOptions with_input(const std::string& input) {
  RunOptions options;
  options.input = input;
  return options;
}

// An installation at a directory named exactly size bytes: the scratch
// directory's path, then slashes.
std::string installation_of_length(const std::filesystem::path& scratch, std::size_t size) {
  Installation::populate(scratch, "sized");
  std::string dir = scratch.string();
  dir.resize(size, '/');
  return dir;
}

// An installation in a directory whose last name is size bytes long.
std::string installation_named(const std::filesystem::path& scratch, std::size_t size) {
  const std::filesystem::path dir = scratch / std::string(size, 'n');
  std::error_code ignored;
  if (std::filesystem::create_directory(dir, ignored)) {
    Installation::populate(dir, "named");
  }
  return dir.string();
}

// Python's json module reads the report back and gives the directory as
// it was named.
constexpr char kDirectoryOf[] = R"(
import json, sys
d = json.loads(sys.stdin.buffer.read().decode("utf-8"))
sys.stdout.buffer.write(d["directory"].encode("utf-8", "surrogateescape"))
)";

std::string directory_in_json(const std::string& report) {
  const RunResult r = run("/usr/bin/python3", {"-c", kDirectoryOf}, with_input(report));
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  return r.out;
}

std::vector<Input> inputs() {
  const std::vector<std::pair<std::size_t, int>> missing_dir = {
      {1, 2}, {4096, 2}, {10239, 2}, {10240, 2}, {64 * 1024, 2}};
  const auto dir_sizes = [&](std::size_t largest) {
    auto sizes = missing_dir;
    sizes.emplace_back(largest, 2);
    return sizes;
  };
  return {
      {"sealtext PASSWORD",
       [](std::size_t n, const auto& s) { return in(s, SEALTEXT_PATH, {std::string(n, 'p')}); },
       {{0, 0}, {1, 0}, {128, 0}, {129, 1}, {4096, 1}, {64 * 1024, 1}, {kArgument, 1}}},
      {"sealtext --stdin, a line",
       [](std::size_t n, const auto& s) {
         return in(s, SEALTEXT_PATH, {"--stdin"}, with_input(std::string(n, 'p') + "\n"));
       },
       {{0, 0}, {1, 0}, {128, 0}, {129, 1}, {4096, 1}, {64 * 1024, 1}, {kArgument, 1}}},
      {"sealtext --check, a line",
       [](std::size_t n, const auto& s) {
         return in(s, SEALTEXT_PATH, {"--check"}, with_input(std::string(n, 'Q') + "\n"));
       },
       {{0, 1}, {1, 1}, {44, 1}, {4096, 1}, {64 * 1024, 1}, {kArgument, 1}}},
      {"stampview HALVORINDIR",
       [](std::size_t n, const auto& s) { return in(s, STAMPVIEW_PATH, {}, with_dir(std::string(n, 'd'))); },
       dir_sizes(kVariable)},
      {"stampview HALVORINDIR, an installation",
       [](std::size_t n, const auto& s) {
         return in(s, STAMPVIEW_PATH, {}, with_dir(installation_of_length(s, n)));
       },
       {{kDirectoryForPath, 0}, {kDirectoryForPath + 1, 2}}},
      {"stampview, a name on the path",
       [](std::size_t n, const auto& s) { return in(s, STAMPVIEW_PATH, {}, with_dir(installation_named(s, n))); },
       {{1, 0}, {255, 0}, {256, 2}}},
      {"stampcheck DIR",
       [](std::size_t n, const auto& s) { return in(s, STAMPCHECK_PATH, {std::string(n, '\x01')}); },
       dir_sizes(kArgument)},
      {"stampcheck --json DIR",
       [](std::size_t n, const auto& s) {
         const std::string dir(n, '\x01');
         RunResult r = in(s, STAMPCHECK_PATH, {"--json", dir});
         EXPECT_TRUE(directory_in_json(r.out) == dir) << "the directory read back differs at " << n;
         return r;
       },
       dir_sizes(kArgument)},
      {"stampcheck --json, HALVORINDIR",
       [](std::size_t n, const auto& s) {
         const std::string dir(n, 'h');
         RunResult r = in(s, STAMPCHECK_PATH, {"--json"}, with_dir(dir));
         EXPECT_TRUE(directory_in_json(r.out) == dir) << "the directory read back differs at " << n;
         return r;
       },
       dir_sizes(kVariable)},
      {"stampcheck DIR, an installation",
       [](std::size_t n, const auto& s) { return in(s, STAMPCHECK_PATH, {installation_of_length(s, n)}); },
       {{kDirectoryForPath, 0}, {kDirectoryForPath + 1, 2}}},
      {"stampcheck, a name on the path",
       [](std::size_t n, const auto& s) { return in(s, STAMPCHECK_PATH, {installation_named(s, n)}); },
       {{1, 0}, {255, 0}, {256, 2}}},
      {"stampwrite TEXT",
       [](std::size_t n, const auto& s) { return in(s, STAMPWRITE_PATH, {std::string(n, 't'), "file"}); },
       {{0, 0}, {1, 0}, {1024, 0}, {1025, 1}, {4096, 1}, {64 * 1024, 1}, {kArgument, 1}}},
      {"stampwrite FILE",
       [](std::size_t n, const auto& s) { return in(s, STAMPWRITE_PATH, {"text", std::string(n, 'f')}); },
       {{0, 1}, {1, 0}, {255, 0}, {256, 2}, {4096, 2}, {10239, 2}, {10240, 2}, {64 * 1024, 2}, {kArgument, 2}}},
      {"stampwrite HALVORINDIR",
       [](std::size_t n, const auto& s) {
         // The installation directory is there where its name can be.
         std::error_code ignored;
         std::filesystem::create_directory(s / std::string(n, 'h'), ignored);
         return in(s, STAMPWRITE_PATH, {"text"}, with_dir(std::string(n, 'h')));
       },
       {{0, 1}, {1, 0}, {255, 0}, {256, 2}, {4096, 2}, {10239, 2}, {10240, 2}, {64 * 1024, 2}, {kVariable, 2}}},
  };
}

TEST(InputSizes, EveryInputAtEverySizeEndsAsDocumented) {
  for (const Input& input : inputs()) {
    for (const auto& [size, status] : input.statuses) {
      TempDir scratch;
      const RunResult r = input.run(size, scratch.path());
      EXPECT_EQ(r.status, status) << input.name << " at " << size << " bytes: " << r.err.substr(0, 2000);
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << input.name << " at " << size;
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << input.name << " at " << size;
      // A failure says why; a success says nothing on standard error.
      if (status == 0) {
        EXPECT_EQ(r.err, "") << input.name << " at " << size;
      } else {
        EXPECT_FALSE(r.err.empty() && r.out.empty()) << input.name << " at " << size;
      }
    }
  }
}

}  // namespace
