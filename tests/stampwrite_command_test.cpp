// stampwrite run as a process: its command line, its messages, and the paths it takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "damage.h"
#include "installation.h"
#include "process.h"
#include "programs.h"
#include "syscalls.h"
#include "usage.h"
#include "verencrypt.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace testsupport;
using namespace std::string_literals;

const std::string& kUsage = kStampwriteUsage;

void expect_one_line_naming(const std::string& err, const std::string& path, const std::string& what) {
  EXPECT_EQ(err.find('\n'), err.size() - 1) << what << ": " << err;
  EXPECT_NE(err.find(path), std::string::npos) << what << ": " << err;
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

// Wrong arguments write nothing, whether HALVORINDIR names an installation
// or not: status 1, what is wrong, and the usage on standard error. Every
// option is a whole word: a near miss, or an option with more after it, is
// no option.
TEST(StampwriteCommand, WrongArgumentsPrintUsageAndExitOne) {
  TempDir root;
  const std::string file = (root.path() / "out").string();
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{}, "stampwrite: TEXT is missing\n"},
      {{"a", file, "extra"}, "stampwrite: more than two operands: give TEXT and at most FILE\n"},
      {{std::string(1025, 'w'), file}, "stampwrite: TEXT is 1025 bytes; at most 1024\n"},
      {{std::string(4000, 'w'), file}, "stampwrite: TEXT is 4000 bytes; at most 1024\n"},
      {{"text", ""}, "stampwrite: FILE is empty\n"},
      {{"-x", file}, "stampwrite: unknown option -x\n"},
      {{"text", "-x"}, "stampwrite: unknown option -x\n"},
      {{"-", file}, "stampwrite: unknown option -\n"},
      {{"--help=x"}, "stampwrite: unknown option --help=x\n"},
      {{"--helpx"}, "stampwrite: unknown option --helpx\n"},
      {{"--hel"}, "stampwrite: unknown option --hel\n"},
      {{"--versio"}, "stampwrite: unknown option --versio\n"},
      {{"--versionx"}, "stampwrite: unknown option --versionx\n"},
      {{"--version", "-x"}, "stampwrite: unknown option -x\n"},
      {{"--"}, "stampwrite: TEXT is missing\n"},
  };
  Installation install("kept");
  const Bytes kept = read_file(install.properties());
  for (const auto& [args, first_line] : wrong) {
    for (const auto& dir : {std::optional<std::string>{}, std::optional(install.dir())}) {
      const RunResult r = stampwrite(args, dir);
      const std::string what = args.empty() ? "no arguments" : args[0];
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.err, first_line + kUsage) << what;
      EXPECT_EQ(r.out, "") << what;
    }
  }
  EXPECT_EQ(read_file(install.properties()), kept);
  const RunResult unset = stampwrite({"text"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err, "stampwrite: HALVORINDIR is not set\n" + kUsage);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// --help and --version answer whatever operands stand beside them, and
// write nothing.
TEST(StampwriteCommand, HelpVersionAndTheEndOfOptions) {
  Installation install("kept");
  const Bytes kept = read_file(install.properties());
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"text", "--help"}}) {
    const RunResult help = stampwrite(args, install.dir());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
    EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
  }
  const RunResult version = stampwrite({"--version", "extra"}, install.dir());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "stampwrite " SEALSTAMP_VERSION "\n");
  EXPECT_EQ(read_file(install.properties()), kept) << "an option was written as the text";

  // After "--", "-x" and "--help" are operands.
  ASSERT_EQ(stampwrite({"--", "--help"}, install.dir()).status, 0);
  EXPECT_EQ(stampview(install.dir()).out, "--help\n");
  ASSERT_EQ(stampwrite({"--", "-x", install.properties().string()}).status, 0);
  EXPECT_EQ(stampview(install.dir()).out, "-x\n");
}

// What stampwrite prints itself can fail to be written, and says so.
TEST(StampwriteCommand, FailedWriteOfHelpOrVersionIsStatusTwo) {
  for (const auto& [option, what] : {std::pair{"--help", "the help"}, std::pair{"--version", "the version"}}) {
    RunOptions options;
    options.stdout_to = Stdout::kDevFull;
    const RunResult r = run(STAMPWRITE_PATH, {option}, options);
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, "stampwrite: cannot write "s + what + ": " + std::strerror(ENOSPC) + "\n");
  }
}

// An empty HALVORINDIR is what an unset variable gives in a script; it
// does not stand for the root. "/" does.
TEST(StampwriteCommand, RefusesAnEmptyInstallationDirectory) {
  const bool had = std::filesystem::exists("/bin/configuration");
  const RunResult r = stampwrite({"text"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "stampwrite: HALVORINDIR is empty; set it to the installation directory (\"/\" for the root), "
            "or give FILE\n" + kUsage);
  EXPECT_EQ(std::filesystem::exists("/bin/configuration"), had);
  if (!had) std::filesystem::remove_all("/bin/configuration");  // what a faulty writer made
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

TEST(StampwriteCommand, ReplacesOnlyARegularFile) {
  for (const Special kind : kSpecials) {
    TempDir root;
    const std::filesystem::path target = root.path() / "target";
    if (!make_special(target, kind)) continue;
    const auto type = std::filesystem::symlink_status(target).type();
    const RunResult r = stampwrite({"text", target.string()});
    EXPECT_EQ(r.status, 2) << name_of(kind);
    expect_one_line_naming(r.err, target.string(), name_of(kind));
    EXPECT_EQ(std::filesystem::symlink_status(target).type(), type) << name_of(kind);
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"target"}) << name_of(kind);
  }
}

// The link is refused, not followed and not replaced: the file it points to
// and the link itself stay as they were.
TEST(StampwriteCommand, RefusesASymbolicLinkAndSaysToGiveItsTarget) {
  Installation install("old");
  const Bytes old = read_file(install.properties());
  const std::filesystem::path link = install.properties().parent_path() / "link";
  std::filesystem::create_symlink(install.properties(), link);
  const RunResult r = stampwrite({"new", link.string()});
  EXPECT_EQ(r.status, 2);
  expect_one_line_naming(r.err, link.string(), "link");
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(install.properties()), old);
}

// The refusals say exactly what stands at the path, and what to give
// instead of a link.
TEST(StampwriteCommand, RefusalsSayWhatStandsThere) {
  TempDir root;
  const std::filesystem::path fifo = root.path() / "fifo";
  ASSERT_TRUE(make_special(fifo, Special::kFifo));
  const std::filesystem::path link = root.path() / "link";
  std::filesystem::create_symlink(fifo, link);
  EXPECT_EQ(stampwrite({"text", fifo.string()}).err,
            "stampwrite: cannot write " + fifo.string() + ": it is not a regular file\n");
  EXPECT_EQ(stampwrite({"text", link.string()}).err,
            "stampwrite: cannot write " + link.string() +
                ": it is a symbolic link; give the file it points to instead\n");
  // A path that ends in a slash names a directory, not a file in it.
  const std::string slashed = root.path().string() + "/";
  const RunResult r = stampwrite({"text", slashed});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + slashed + ": it is not a regular file\n");
}

// The temporary file's name is its own, so the target's may be as long as
// the file system allows.
TEST(StampwriteCommand, WritesATargetWhoseNameIsAsLongAsAllowed) {
  TempDir root;
  for (const std::size_t length : {std::size_t{249}, std::size_t{255}}) {
    const std::filesystem::path target = root.path() / std::string(length, 'n');
    const RunResult r = stampwrite({"long", target.string()});
    EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    EXPECT_EQ(read_file(target), stamp_file(text_block("long"))) << length;
  }
}

// A file-size limit makes the write fail and leaves the old file; it does
// not kill stampwrite half-way.
TEST(StampwriteCommand, FileSizeLimitIsAFailedWriteThatLeavesTheOldFile) {
  Installation install("old");
  const Bytes old = read_file(install.properties());
  const std::string file = install.properties().string();
  const RunResult r = run("/bin/sh", {"-c", "ulimit -f 0; exec " STAMPWRITE_PATH " new " + file});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + file + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(read_file(install.properties()), old);
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
}

// A name without a directory is written in the working directory.
TEST(StampwriteCommand, WritesABareNameInTheWorkingDirectory) {
  Installation install("old");
  RunOptions options;
  options.cwd = install.properties().parent_path().string();
  const RunResult r = run(STAMPWRITE_PATH, {"bare", ".orvek.properties"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stampview(install.dir()).out, "bare\n");
}

// Paths that do not fit are refused with the path named, and nothing is made.
TEST(StampwriteCommand, RefusesPathsTooLongToBuild) {
  const std::string long_file = "/tmp/" + std::string(10240, 'f');
  const RunResult file = stampwrite({"text", long_file});
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(file.err, "stampwrite: cannot write " + long_file + ": " + std::strerror(ENAMETOOLONG) + "\n");
  const std::string long_dir = "/tmp" + std::string(10220, '/');
  const RunResult dir = stampwrite({"text"}, long_dir);
  EXPECT_EQ(dir.status, 2);
  EXPECT_EQ(dir.err, "stampwrite: cannot write " + long_dir + ": " + std::strerror(ENAMETOOLONG) + "\n");
}

// At the kernel's limit: a path of 4095 bytes is written, and one of 4096
// is refused before anything is made for it, with FILE and with the
// installation's directories alike.
TEST(StampwriteCommand, PathsAtTheKernelsLimit) {
  const std::string properties = "/bin/configuration/.orvek.properties";
  for (const std::size_t length : {std::size_t{4095}, std::size_t{4096}}) {
    const std::string at = std::to_string(length) + " bytes";
    TempDir root;
    const std::string dir = directory_of_length(root.path(), length - properties.size());
    const RunResult installed = stampwrite({"edge"}, dir);
    const std::string file = directory_of_length(root.path() / "file", length - 2) + "/f";
    const RunResult named = stampwrite({"edge", file});
    if (length == 4095) {
      EXPECT_EQ(installed.status, 0) << at << ": " << installed.err;
      EXPECT_EQ(read_file(dir + properties), stamp_file(text_block("edge"))) << at;
      EXPECT_EQ(named.status, 0) << at << ": " << named.err;
      EXPECT_EQ(read_file(file), stamp_file(text_block("edge"))) << at;
    } else {
      const std::string too_long = std::string(": ") + std::strerror(ENAMETOOLONG) + "\n";
      EXPECT_EQ(installed.status, 2) << at;
      EXPECT_EQ(installed.err, "stampwrite: cannot write " + dir + properties + too_long) << at;
      EXPECT_FALSE(std::filesystem::exists(dir + "/bin")) << at << ": a directory was made";
      EXPECT_EQ(named.status, 2) << at;
      EXPECT_EQ(named.err, "stampwrite: cannot write " + file + too_long) << at;
      EXPECT_TRUE(entries(std::filesystem::path(file).parent_path()).empty()) << at;
    }
  }
}

// Nothing big is on the stack: a replacement that copies extended
// attributes works with a stack of 160 KiB.
TEST(StampwriteCommand, WorksWithASmallStack) {
  Installation install("old");
  if (setxattr(install.properties().c_str(), "user.stamptest", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user attributes";
  }
  const RunResult r = run("/bin/sh", {"-c", "ulimit -s 160; exec " STAMPWRITE_PATH " new " +
                                                install.properties().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  EXPECT_EQ(xattr_of(install.properties(), "user.stamptest"), (Bytes{'k', 'e', 'p', 't'}));
}

// A directory that the file cannot be made in is named as such, with the
// reason, rather than the file.
TEST(StampwriteCommand, NamesADirectoryItCannotCreateAFileIn) {
  Installation install("old");
  const std::filesystem::path dir = install.properties().parent_path();
  const std::string other = (dir / "other").string();
  if (geteuid() == 0) {
    TempDir bin;
    std::filesystem::permissions(bin.path(), std::filesystem::perms(0755));
    const std::filesystem::path program = bin.path() / "stampwrite";
    std::filesystem::copy_file(STAMPWRITE_PATH, program);
    std::filesystem::permissions(install.dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    const RunResult r = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 program.string(), "new", other});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "stampwrite: cannot create a file in " + dir.string() + ": " + std::strerror(EACCES) + "\n");
  }
  if (kSanitized) return;
  const RunResult r = run_with_faults(
      {"-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=" + std::to_string(unnamed_open())},
      STAMPWRITE_PATH, {"new", other}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot create a file in " + dir.string() + ": " + std::strerror(EACCES) + "\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{".orvek.properties"});
}

}  // namespace
