// stampview and stampwrite run as processes on temporary installations.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "installation.h"
#include "process.h"

namespace {

using testsupport::Bytes;
using testsupport::Installation;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::stamp_file;
using testsupport::Stdout;
using testsupport::TempDir;
using testsupport::text_block;
using testsupport::write_file;

const std::string kUnset = "Unable to read $HALVORINDIR (/usr/halvorin).\n";
const std::string kCannot = "Cannot get version info!\n";

RunResult stampview(const std::optional<std::string>& dir, Stdout to = Stdout::kCapture,
                    const std::vector<std::string>& args = {}) {
  RunOptions options;
  options.halvorindir = dir;
  options.stdout_to = to;
  return run(STAMPVIEW_PATH, args, options);
}

void expect_failure(const RunResult& r, int status, const std::string& message,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.err, message) << what;
  EXPECT_EQ(r.out, "") << what;
}

TEST(StampviewCommand, PrintsTheVersionText) {
  Installation install("Release 4.2.0 (build 1187)");
  const RunResult r = stampview(install.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Release 4.2.0 (build 1187)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stampview(install.dir(), Stdout::kCapture, {"-v", "x"}).out, r.out)
      << "arguments change nothing";
  EXPECT_EQ(stampview(install.dir() + "/").out, r.out) << "a trailing slash";
}

TEST(StampviewCommand, PrintsTheTextUpToItsFirstNul) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(1024, 'v'), std::string(1024, 'v') + "\n"},
      {Bytes(1024, 0), "\n"},
      {[] { Bytes b = text_block("shown"); b[6] = 'h'; b[1023] = 'h'; return b; }(), "shown\n"},
      {text_block("vers\xc3\xadon \xe2\x9c\x93"), "vers\xc3\xadon \xe2\x9c\x93\n"},
  };
  for (const auto& [block, printed] : cases) {
    Installation install;
    write_file(install.properties(), stamp_file(block));
    const RunResult r = stampview(install.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, printed);
  }
}

TEST(StampviewCommand, UnsetVariableIsStatusOne) {
  expect_failure(stampview(std::nullopt), 1, kUnset, "unset");
}

TEST(StampviewCommand, EveryOtherFailureIsStatusTwo) {
  using Damage = std::function<void(const Installation&)>;
  const auto change_file = [](std::function<void(Bytes&)> change) {
    return [change](const Installation& i) {
      Bytes f = read_file(i.properties());
      change(f);
      write_file(i.properties(), f);
    };
  };
  const std::pair<const char*, Damage> cases[] = {
      {"no marker", [](const Installation& i) { std::filesystem::remove(i.marker()); }},
      {"no properties file", [](const Installation& i) { std::filesystem::remove(i.properties()); }},
      {"properties file is a directory",
       [](const Installation& i) {
         std::filesystem::remove(i.properties());
         std::filesystem::create_directory(i.properties());
       }},
      {"signature byte zeroed", change_file([](Bytes& f) { f[0] = 0; })},
      {"signature byte changed", change_file([](Bytes& f) { f[5] ^= 0x80; })},
      {"third checksum byte", change_file([](Bytes& f) { f[10] ^= 1; })},
      {"body changed", change_file([](Bytes& f) { f[1034] ^= 1; })},
      {"1036 bytes", change_file([](Bytes& f) { f.push_back(0); })},
      {"1034 bytes", change_file([](Bytes& f) { f.pop_back(); })},
      {"short header", change_file([](Bytes& f) { f.resize(9); })},
      {"empty file", change_file([](Bytes& f) { f.clear(); })},
  };
  for (const auto& [name, damage] : cases) {
    Installation install;
    damage(install);
    expect_failure(stampview(install.dir()), 2, kCannot, name);
  }
}

TEST(StampviewCommand, DirectoryTooLongForThePathIsStatusTwo) {
  Installation install;
  // Padding with slashes names the same directory, so a cut path could
  // still find the installation; the whole value must be refused.
  const std::size_t limit = 10240 - 1 - std::strlen("/bin/configuration/.orvek.properties");
  for (const std::size_t length : {limit + 1, std::size_t{40000}}) {
    const std::string dir = install.dir() + std::string(length - install.dir().size(), '/');
    expect_failure(stampview(dir), 2, kCannot, std::to_string(length) + " characters");
  }
}

TEST(StampviewCommand, EmptyVariableLooksAtTheRoot) {
  if (std::filesystem::exists("/bin/configuration/.orvek.properties")) {
    GTEST_SKIP() << "this machine has an installation at /";
  }
  expect_failure(stampview(""), 2, kCannot, "empty");
}

TEST(StampviewCommand, FailedWriteIsStatusTwo) {
  Installation install;
  for (const Stdout to : {Stdout::kDevFull, Stdout::kClosedPipe}) {
    const RunResult r = stampview(install.dir(), to);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kCannot);
  }
}

// The second read of the properties file, main's own, finds another file
// than checkstampview did: the bytes that are printed must be bytes that
// passed the checks.
TEST(StampviewCommand, PrintsOnlyWhatPassedTheChecks) {
  Installation install("checked");
  TempDir other;
  const std::filesystem::path replaced = other.path() / "replaced";
  const std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  RunOptions options;
  options.halvorindir = install.dir();
  options.env = {{"LD_PRELOAD", REOPEN_SHIM_PATH},
                 {"STAMPTEST_SECOND_OPEN", replaced.string()},
                 {"ASAN_OPTIONS", asan_options + ":verify_asan_link_order=0"}};

  Bytes damaged = stamp_file(text_block("unchecked"));
  damaged[20] ^= 0x01;
  write_file(replaced, damaged);
  expect_failure(run(STAMPVIEW_PATH, {}, options), 2, kCannot, "damaged after the check");

  write_file(replaced, stamp_file(text_block("replaced and well-formed")));
  EXPECT_EQ(run(STAMPVIEW_PATH, {}, options).out, "replaced and well-formed\n")
      << "the shim did not take effect";
}

RunResult stampwrite(const std::vector<std::string>& args,
                     const std::optional<std::string>& dir = std::nullopt) {
  RunOptions options;
  options.halvorindir = dir;
  return run(STAMPWRITE_PATH, args, options);
}

TEST(StampwriteCommand, RoundTripsThroughStampview) {
  const std::string texts[] = {"", "7.2.1", "vers\xc3\xadon \xe2\x9c\x93", std::string(1024, 'w')};
  for (const std::string& text : texts) {
    Installation install("old text");
    const RunResult w = stampwrite({text, install.properties().string()});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(std::filesystem::file_size(install.properties()), 1035U);
    EXPECT_EQ(stampview(install.dir()).out, text + "\n");
  }
}

TEST(StampwriteCommand, CreatesTheConfigurationDirectoryUnderTheVariable) {
  TempDir root;
  const RunResult w = stampwrite({"Release 5"}, root.path().string());
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "bin" / "stampview"))
      << "the marker is the installed program, not the writer's";
  write_file(root.path() / "bin" / "stampview", {});
  EXPECT_EQ(stampview(root.path().string()).out, "Release 5\n");
}

TEST(StampwriteCommand, ReplacesTheOldFileAndLeavesNoTemporaryFile) {
  Installation install("first");
  ASSERT_EQ(stampwrite({"second"}, install.dir()).status, 0);
  EXPECT_EQ(stampview(install.dir()).out, "second\n");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(install.properties().parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
}

TEST(StampwriteCommand, WrongArgumentsPrintUsageAndExitOne) {
  TempDir root;
  const std::string file = (root.path() / "out").string();
  const std::vector<std::string> wrong[] = {{}, {"a", file, "extra"}, {std::string(1025, 'w'), file}};
  for (const auto& args : wrong) {
    const RunResult r = stampwrite(args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  const RunResult unset = stampwrite({"text"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(unset.err.find("Usage:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(StampwriteCommand, UnwritablePathIsStatusTwoNamingPathAndReason) {
  TempDir root;
  const std::string missing = (root.path() / "no" / "such" / "file").string();
  const RunResult r = stampwrite({"text", missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::strerror(ENOENT)), std::string::npos) << r.err;

  // The installation directory is a plain file: bin cannot be made in it.
  const std::filesystem::path plain = root.path() / "plain";
  write_file(plain, {});
  EXPECT_EQ(stampwrite({"text"}, plain.string()).status, 2);
}

}  // namespace
