// stampwrite run as a process.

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

RunResult stampview(const std::optional<std::string>& dir, Stdout to = Stdout::kCapture,
                    const std::vector<std::string>& args = {}) {
  RunOptions options;
  options.halvorindir = dir;
  options.stdout_to = to;
  return run(STAMPVIEW_PATH, args, options);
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

const std::string& kUsage = kStampwriteUsage;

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

void expect_one_line_naming(const std::string& err, const std::string& path, const std::string& what) {
  EXPECT_EQ(err.find('\n'), err.size() - 1) << what << ": " << err;
  EXPECT_NE(err.find(path), std::string::npos) << what << ": " << err;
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

TEST(StampwriteCommand, KeepsTheOldFilesModeOwnerAndGroup) {
  Installation install("old");
  const std::filesystem::path file = install.properties();
  // The set-group-ID bit too: changing the owner clears it, so the mode
  // must be set after the owner.
  ASSERT_EQ(chmod(file.c_str(), 02640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(stampwrite({"new", file.string()}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02640U);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321U);
    EXPECT_EQ(st.st_gid, 8765U);
  }
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
}

// New files and directories get what the umask leaves of 0666 and 0777, so
// that every user can read the version.
TEST(StampwriteCommand, NewFilesAndDirectoriesFollowTheUmask) {
  const std::tuple<mode_t, mode_t, mode_t> cases[] = {{022, 0644, 0755}, {027, 0640, 0750}};
  for (const auto& [mask, file_mode, dir_mode] : cases) {
    TempDir root;
    const mode_t saved = umask(mask);
    const RunResult r = stampwrite({"text"}, root.path().string());
    umask(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto mode_of = [](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(root.path() / "bin"), dir_mode);
    EXPECT_EQ(mode_of(root.path() / "bin" / "configuration"), dir_mode);
    EXPECT_EQ(mode_of(root.path() / "bin" / "configuration" / ".orvek.properties"), file_mode);
  }
}

// The calls that make the replacement durable, in their order: the file's
// data reaches the disk before the file gets a name, it takes the target's
// name by a rename, and the directory that holds both is synced last.
TEST(StampwriteCommand, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  if (testsupport::kSanitized) GTEST_SKIP() << "tracing runs in the plain builds";
  Installation install("old");
  std::string dir_fd;
  std::vector<std::string> order;
  for (const SyscallPoint& call :
       trace_calls(STAMPWRITE_PATH, {"new", install.properties().string()}, RunOptions{})) {
    const auto has = [&call](const char* text) { return call.line.find(text) != std::string::npos; };
    if (call.name == "openat" && has("O_DIRECTORY")) {
      dir_fd = call.line.substr(call.line.rfind("= ") + 2);
    } else if (call.name == "fsync") {
      order.push_back(call.line.rfind("fsync(" + dir_fd + ")", 0) == 0 ? "fsync directory" : "fsync file");
    } else if (call.name == "write" || call.name == "linkat" || call.name == "renameat") {
      if (order.empty() || order.back() != call.name) order.push_back(call.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"write", "fsync file", "linkat", "renameat", "fsync directory"}));
}

TEST(StampwriteCommand, SyncsTheRootForATargetDirectlyUnderIt) {
  if (testsupport::kSanitized) GTEST_SKIP() << "tracing runs in the plain builds";
  const std::string target = "/stamptest." + std::to_string(getpid());
  if (access("/", W_OK) != 0) GTEST_SKIP() << "needs to write /";
  const auto calls = trace_calls(STAMPWRITE_PATH, {"text", target}, RunOptions{});
  std::filesystem::remove(target);
  bool opened_root = false;
  bool synced = false;
  for (const SyscallPoint& call : calls) {
    if (call.name == "openat" && call.line.find("(AT_FDCWD, \"/\", ") != std::string::npos &&
        call.line.find("O_DIRECTORY") != std::string::npos) {
      opened_root = true;
    }
    synced = synced || (opened_root && call.name == "fsync");
  }
  EXPECT_TRUE(opened_root && synced);
}

// Each system call after start-up fails once, in turn. Afterwards the target
// is the old file or the new one, byte for byte, no temporary file is left,
// and the status says which.
TEST(StampwriteCommand, EveryFailingSystemCallLeavesTheOldFileOrTheNew) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const Bytes new_file = stamp_file(text_block("new"));
  struct Scenario {
    const char* name;
    bool replaces;  // an old file is there, or the directories must be made
  };
  for (const Scenario scenario : {Scenario{"replace", true}, Scenario{"create", false}}) {
    const auto prepare = [&](TempDir& root) {
      if (!scenario.replaces) return;
      Installation::populate(root.path(), "old");
      // An attribute to copy, so that copying it can fail too.
      (void)setxattr(Installation::properties_of(root.path()).c_str(), "user.stamptest", "v", 1, 0);
      if (geteuid() == 0) {
        (void)chown(Installation::properties_of(root.path()).c_str(), 4321, 8765);
      }
    };
    // Replacing names the file; creating finds it through HALVORINDIR.
    const auto args = [&](const TempDir& root) {
      return scenario.replaces
                 ? std::vector<std::string>{"new", Installation::properties_of(root.path()).string()}
                 : std::vector<std::string>{"new"};
    };
    TempDir traced;
    prepare(traced);
    RunOptions options;
    options.halvorindir = traced.path().string();
    const auto calls = calls_after_startup(STAMPWRITE_PATH, args(traced), options, {}, RunOptions{});
    ASSERT_GE(calls.size(), 8U) << scenario.name;
    int failed_runs = 0;
    for (const SyscallPoint& call : calls) {
      TempDir root;
      prepare(root);
      const std::filesystem::path file = Installation::properties_of(root.path());
      const Bytes old = scenario.replaces ? read_file(file) : Bytes{};
      RunOptions here;
      here.halvorindir = root.path().string();
      const RunResult r = run_failing(call, STAMPWRITE_PATH, args(root), here);
      const std::string what = std::string(scenario.name) + ": " + call.line;
      const Bytes now = std::filesystem::exists(file) ? read_file(file) : Bytes{};
      // Every failure is reported, but that of getrandom, after which the
      // temporary name's bytes come from /dev/urandom, and that of the
      // question whether the directory is append-only, which the rename
      // answers as well.
      if (call.name != "getrandom" && call.line.find("FS_IOC_GETFLAGS") == std::string::npos) {
        EXPECT_EQ(r.status, 2) << what;
      }
      if (r.status == 0) {
        EXPECT_EQ(now, new_file) << what;
        EXPECT_EQ(r.err, "") << what;
      } else {
        ++failed_runs;
        EXPECT_EQ(r.status, 2) << what;
        // The message names the path that failed: the file, or a directory
        // that had to be made; only a failure to sync the directory comes
        // after the rename.
        const std::string eio = std::strerror(EIO);
        const std::string synced = "stampwrite: wrote " + file.string() + ", but cannot sync its directory: " +
                                   eio + "; a crash now may bring back the old file\n";
        const std::string closed = "stampwrite: wrote " + file.string() + ", but cannot close it: " + eio + "\n";
        const std::vector<std::string> messages = {
            "stampwrite: cannot write " + file.string() + ": " + eio + "\n",
            "stampwrite: cannot create a file in " + file.parent_path().string() + ": " + eio + "\n",
            "stampwrite: cannot write " + root.path().string() + ": " + eio + "\n",
            "stampwrite: cannot write " + (root.path() / "bin").string() + ": " + eio + "\n",
            "stampwrite: cannot write " + (root.path() / "bin" / "configuration").string() + "/: " + eio + "\n",
            synced, closed};
        EXPECT_NE(std::find(messages.begin(), messages.end(), r.err), messages.end()) << what << ": " << r.err;
        EXPECT_EQ(now, r.err == synced || r.err == closed ? new_file : old) << what << r.err;
      }
      if (std::filesystem::exists(file.parent_path())) {
        for (const std::string& name : entries(file.parent_path())) {
          EXPECT_EQ(name, ".orvek.properties") << what;
        }
      }
    }
    EXPECT_GE(failed_runs, 6) << scenario.name << ": the injected failures did not take effect";
  }
}

}  // namespace

namespace {

// A POSIX ACL in the kernel's extended-attribute form: the file's owner may
// read and write, user 4321 and the group may read, others nothing.
Bytes acl_for_user_4321() {
  Bytes acl = {2, 0, 0, 0};  // version 2, little-endian
  const auto entry = [&acl](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<std::uint8_t>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  };
  const std::uint32_t undefined = 0xffffffff;
  entry(0x01, 6, undefined);  // the owner
  entry(0x02, 4, 4321);       // a named user
  entry(0x04, 4, undefined);  // the owning group
  entry(0x10, 4, undefined);  // the mask
  entry(0x20, 0, undefined);  // others
  return acl;
}

// Gives dir the default ACL of acl_for_user_4321, which every file made in
// it inherits; false where the file system takes no default ACL.
bool give_default_acl(const std::filesystem::path& dir) {
  const Bytes acl = acl_for_user_4321();
  return setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
}

Bytes xattr_of(const std::filesystem::path& file, const char* name) {
  Bytes value(4096);
  const ssize_t size = getxattr(file.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

}  // namespace

// The new file carries every extended attribute of the old one, the ACL
// and, as root, the trusted ones among them: a reader that the ACL let in
// still gets in.
TEST(StampwriteCommand, KeepsTheOldFilesExtendedAttributesAndAcl) {
  Installation install("old");
  const std::filesystem::path file = install.properties();
  const Bytes acl = acl_for_user_4321();
  std::vector<std::pair<const char*, Bytes>> attributes = {
      {"user.stamptest", {'k', 'e', 'p', 't'}}, {"system.posix_acl_access", acl}};
  if (geteuid() == 0) attributes.push_back({"trusted.stamptest", {'r', 'o', 'o', 't'}});
  for (const auto& [name, value] : attributes) {
    if (setxattr(file.c_str(), name, value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << "this file system takes no " << name << ": " << std::strerror(errno);
    }
  }
  ASSERT_EQ(stampwrite({"new", file.string()}).status, 0);
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  for (const auto& [name, value] : attributes) {
    EXPECT_EQ(xattr_of(file, name), value) << name;
  }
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

namespace {

// Which of stampwrite's openat calls opens the unnamed file, found in a
// trace of a run on an installation of its own.
int unnamed_open() {
  const Installation scratch("old");
  const int occurrence = occurrence_of("openat", "O_TMPFILE", STAMPWRITE_PATH,
                                       {"new", scratch.properties().string()}, {});
  EXPECT_GT(occurrence, 0) << "stampwrite opens no unnamed file";
  return occurrence;
}

// How a run of stampwrite ends that replaces the installation's file and
// gets signal_number as its first fsync, the temporary file's, returns;
// with refuse_unnamed, its open of an unnamed file fails first, as on a
// file system without them. strace delivers the signal, so that this
// holds for a static program too. temp_name receives the name that the
// temporary file had then, if any.
int signalled_at_fsync(const Installation& install, int signal_number, bool refuse_unnamed,
                       std::string& temp_name) {
  const std::vector<std::string> args = {"new", install.properties().string()};
  std::vector<std::string> faults = {"-e", "trace=openat,linkat,fsync", "-e",
                                     "inject=fsync:signal=" + std::to_string(signal_number) + ":when=1"};
  if (refuse_unnamed) {
    faults.insert(faults.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed_open())});
  }
  std::string log;
  const RunResult r = run_traced(faults, STAMPWRITE_PATH, args, {}, log);
  // The calls before the signal: where the file was, while it was written.
  const std::string before = log.substr(0, log.find("--- SIG"));
  const std::size_t at = before.find(".stampwrite.");
  temp_name = at == std::string::npos ? "" : before.substr(at, before.find('"', at) - at);
  return r.status;
}

}  // namespace

// A signal that ends stampwrite while it writes leaves no temporary file:
// the file has no name while it is written, so not even SIGKILL can leave
// one behind.
TEST(StampwriteCommand, LeavesNoTemporaryFileWhenEndedWhileItWrites) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    Installation install("old");
    const Bytes old = read_file(install.properties());
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, false, temp), 128 + number) << strsignal(number);
    EXPECT_EQ(temp, "") << "a name while it writes";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), old) << strsignal(number);
  }
}

// Where an unnamed file can be made but not linked (no /proc in an empty
// root, and a kernel before 6.10, which lets only a privileged process link
// a descriptor itself), a named temporary file is written instead, for a
// new target and for a replacement alike.
TEST(StampwriteCommand, WritesANamedFileWhereAnUnnamedOneCannotBeLinked) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const bool replace : {false, true}) {
    Installation install("old");
    if (!replace) std::filesystem::remove(install.properties());
    std::string log;
    const RunResult r = run_traced({"-e", "trace=openat,linkat", "-e", "inject=linkat:error=ENOENT"},
                                   STAMPWRITE_PATH, {"new", install.properties().string()}, {}, log);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(log.find("O_TMPFILE"), std::string::npos) << "no unnamed file was tried";
    EXPECT_NE(log.find(".stampwrite."), std::string::npos) << "no named file was written";
    EXPECT_EQ(stampview(install.dir()).out, "new\n") << replace;
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  }
}

// Where no unnamed file can be made and the named one fails too, the
// directory is named as the place that takes no new file, and the old file
// stays as it was.
TEST(StampwriteCommand, ANamedTemporaryFileThatCannotBeMadeNamesTheDirectory) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const int unnamed = unnamed_open();
  Installation install("old");
  const Bytes old = read_file(install.properties());
  const RunResult r = run_with_faults(
      {"-e", "trace=openat", "-e",
       "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed) + ".." + std::to_string(unnamed + 1)},
      STAMPWRITE_PATH, {"new", install.properties().string()}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot create a file in " + install.properties().parent_path().string() + ": " +
                       std::strerror(EOPNOTSUPP) + "\n");
  EXPECT_EQ(read_file(install.properties()), old);
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
}

// Where the file system refuses an unnamed file, or the kernel is older
// than unnamed files (3.11: EISDIR) and getrandom (3.17: ENOSYS), a named
// temporary file is written instead, with a name from getrandom, else from
// /dev/urandom, else, where not even that can be read, from the clock.
TEST(StampwriteCommand, WritesANamedTemporaryFileWhereTheKernelHasNoUnnamedOnes) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::string unnamed = std::to_string(unnamed_open());
  // Writes with these faults injected; the trace must match source, where
  // the name's random bytes came from. Returns the trace.
  const auto write_with = [](const char* what, const std::vector<std::string>& faults, const std::string& source) {
    Installation written("old");
    std::vector<std::string> all = {"-e", "trace=openat,getrandom"};
    all.insert(all.end(), faults.begin(), faults.end());
    std::string log;
    const RunResult ok = run_traced(all, STAMPWRITE_PATH, {"new", written.properties().string()}, {}, log);
    EXPECT_EQ(ok.status, 0) << what << ": " << ok.err;
    EXPECT_NE(log.find(".stampwrite."), std::string::npos) << what << ": no named file";
    EXPECT_TRUE(std::regex_search(log, std::regex(source))) << what << ": " << log;
    EXPECT_EQ(stampview(written.dir()).out, "new\n") << what;
    EXPECT_EQ(entries(written.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
    return log;
  };
  write_with("a file system without unnamed files", {"-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed},
             "getrandom\\(.*, 10, GRND_NONBLOCK\\) = 10");
  const std::string log =
      write_with("an old kernel", {"-e", "inject=openat:error=EISDIR:when=" + unnamed, "-e", "inject=getrandom:error=ENOSYS"},
                 "\"/dev/urandom\", O_RDONLY\\|O_NOCTTY\\|O_CLOEXEC\\) = [0-9]");
  // Which openat opened /dev/urandom there: that one fails as well next.
  int opens = 0;
  int urandom = 0;
  for (std::size_t at = 0; (at = log.find("openat(", at)) != std::string::npos; ++at) {
    ++opens;
    if (log.compare(log.find('"', at), 14, "\"/dev/urandom\"") == 0) urandom = opens;
  }
  ASSERT_GT(urandom, std::stoi(unnamed));
  const std::string both = unnamed + ".." + std::to_string(urandom) + "+" + std::to_string(urandom - std::stoi(unnamed));
  write_with("a root without /dev/urandom",
             {"-e", "inject=openat:error=EISDIR:when=" + both, "-e", "inject=getrandom:error=ENOSYS"},
             "\"/dev/urandom\", O_RDONLY\\|O_NOCTTY\\|O_CLOEXEC\\) = -1 EISDIR");
}

// A signal that ends stampwrite while it writes a named temporary file
// removes that file first.
TEST(StampwriteCommand, RemovesANamedTemporaryFileWhenEndedBySignal) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    Installation install("old");
    const Bytes old = read_file(install.properties());
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, true, temp), 128 + number) << strsignal(number);
    // Its name is its own, whatever the target's: ".stampwrite." and ten
    // random characters.
    EXPECT_EQ(temp.rfind(".stampwrite.", 0), 0U) << "no named temporary file while it writes";
    EXPECT_EQ(temp.size(), 22U) << temp;
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), old) << strsignal(number);
  }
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

// Calls that fail in ways that change nothing for the result: each run
// still writes the new file, with status 0.
TEST(StampwriteCommand, CarriesOnThroughHarmlessFailures) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::vector<std::string> cases[] = {
      // a write that a signal interrupts is made again
      {"-e", "trace=write", "-e", "inject=write:error=EINTR:when=1"},
      // a file system without extended attributes has none to copy
      {"-e", "trace=llistxattr", "-e", "inject=llistxattr:error=EOPNOTSUPP"},
      // without the privilege to link a descriptor, it links its /proc name
      {"-e", "trace=linkat", "-e", "inject=linkat:error=ENOENT:when=1"},
      // a temporary name that is taken is drawn again
      {"-e", "trace=linkat", "-e", "inject=linkat:error=EEXIST:when=1"},
      // a directory that cannot be synced, and a close that a signal
      // interrupts after the sync
      {"-P", "DIR", "-e", "trace=fsync", "-e", "inject=fsync:error=EINVAL"},
      {"-P", "DIR", "-e", "trace=close", "-e", "inject=close:error=EINTR"},
  };
  for (std::vector<std::string> fault : cases) {
    Installation install("old");
    for (std::string& arg : fault) {
      if (arg == "DIR") arg = install.properties().parent_path().string();
    }
    const RunResult r = run_with_faults(fault, STAMPWRITE_PATH, {"new", install.properties().string()}, {});
    EXPECT_EQ(r.status, 0) << fault.back() << ": " << r.err;
    EXPECT_EQ(r.err, "") << fault.back();
    EXPECT_EQ(stampview(install.dir()).out, "new\n") << fault.back();
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << fault.back();
  }
  // Taken every time, the names run out: status 2, and the old file stays.
  Installation install("old");
  const RunResult r = run_with_faults({"-e", "trace=linkat", "-e", "inject=linkat:error=EEXIST"},
                                      STAMPWRITE_PATH, {"new", install.properties().string()}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + install.properties().string() + ": " + std::strerror(EEXIST) + "\n");
  EXPECT_EQ(stampview(install.dir()).out, "old\n");
}

// A file made in a directory with a default ACL has that ACL from the
// start; the copy leaves alone what is already the same.
TEST(StampwriteCommand, KeepsAnAclThatTheDirectoryGives) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  if (!give_default_acl(install.properties().parent_path())) {
    GTEST_SKIP() << "this file system takes no default ACL: " << std::strerror(errno);
  }
  std::filesystem::remove(install.properties());
  ASSERT_EQ(stampwrite({"first", install.properties().string()}).status, 0);
  const Bytes inherited = xattr_of(install.properties(), "system.posix_acl_access");
  ASSERT_FALSE(inherited.empty()) << "the ACL was not inherited";
  // Setting it again would fail here.
  const RunResult r = run_with_faults({"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EPERM"},
                                      STAMPWRITE_PATH, {"second", install.properties().string()}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(xattr_of(install.properties(), "system.posix_acl_access"), inherited);
  EXPECT_EQ(stampview(install.dir()).out, "second\n");

  // An ACL of the same size that the old file has and the directory does
  // not give is still copied: user 4321 may write as well as read.
  Bytes widened = inherited;
  ASSERT_GE(widened.size(), 16U);
  widened[14] = 6;  // the permissions of the second entry, user 4321
  ASSERT_EQ(setxattr(install.properties().c_str(), "system.posix_acl_access", widened.data(), widened.size(), 0), 0);
  ASSERT_EQ(stampwrite({"third", install.properties().string()}).status, 0);
  EXPECT_EQ(xattr_of(install.properties(), "system.posix_acl_access"), widened);
}

// As a user who is not root: the owner cannot be given away, the group only
// when the user belongs to it, and the mode, set-group-ID bit included, is
// kept either way; the unnamed file is linked through /proc.
TEST(StampwriteCommand, AsAnotherUserKeepsWhatThatUserMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::filesystem::path program = root.path() / "stampwrite";
  std::filesystem::copy_file(STAMPWRITE_PATH, program);
  const std::filesystem::path dir = root.path() / "dir";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  // gid 65534 is the user's own; gid 0 is one the user is not in.
  for (const gid_t group : {gid_t{65534}, gid_t{0}}) {
    const std::filesystem::path file = dir / ("file" + std::to_string(group));
    write_file(file, stamp_file(text_block("old")));
    ASSERT_EQ(chown(file.c_str(), 65534, group), 0);
    ASSERT_EQ(chmod(file.c_str(), 02640), 0);
    const RunResult r = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 program.string(), "new", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U) << "group " << group;
    // The new file's group is the user's, so its set-group-ID bit stays.
    EXPECT_EQ(st.st_mode & 07777, 02640U) << "group " << group;
    EXPECT_EQ(read_file(file), stamp_file(text_block("new")));
  }
  // Any failure to set the group but EPERM is one: the old file stays.
  if (kSanitized) return;
  const std::filesystem::path file = dir / "file0";
  const Bytes old = read_file(file);
  ASSERT_EQ(chown(file.c_str(), 65534, 0), 0);
  const RunResult r = run("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", strace_path(), "-qq", "-o",
                           "/dev/null", "-e", "trace=fchown", "-e", "inject=fchown:error=EIO", "--",
                           program.string(), "newer", file.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + file.string() + ": " + std::strerror(EIO) + "\n");
  EXPECT_EQ(read_file(file), old);
}


// The branch that a user who is not root takes, run by whoever runs the
// tests, with geteuid made to answer 1000: its counts are kept even where
// another user could not write them, and a failure to set the group
// other than EPERM is one.
TEST(StampwriteCommand, TakesTheUnprivilegedPathWhenNotRoot) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  const std::string file = install.properties().string();
  const std::vector<std::string> not_root = {"-e", "trace=geteuid,fchown", "-e", "inject=geteuid:retval=1000"};
  const RunResult ok = run_with_faults(not_root, STAMPWRITE_PATH, {"new", file}, {});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  if (geteuid() != 0 || getegid() == 8765) return;  // giving the file another group needs root
  ASSERT_EQ(chown(file.c_str(), geteuid(), 8765), 0);
  std::vector<std::string> failing = not_root;
  failing.insert(failing.end(), {"-e", "inject=fchown:error=EIO"});
  const RunResult r = run_with_faults(failing, STAMPWRITE_PATH, {"newer", file}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + file + ": " + std::strerror(EIO) + "\n");
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
}

namespace {

struct Made {
  mode_t mode;
  Bytes acl;
};

Made made(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  return {st.st_mode & 07777, xattr_of(file, "system.posix_acl_access")};
}

}  // namespace

// A new file gets exactly what touch would give it in the same directory
// under the same umask: the umask's mode, or the directory's default ACL
// with its mask and other entries, which may forbid what the umask allows;
// written unnamed, or named where the file system has no unnamed files.
TEST(StampwriteCommand, ANewFileGetsWhatTouchWouldGive) {
  const std::string unnamed = kSanitized ? "" : std::to_string(unnamed_open());
  for (const bool named : {false, true}) {
  // Fault injection runs in the plain builds, and counts the program's own
  // calls, which an emulator's come in between.
  if (named && (kSanitized || std::getenv("QEMU_LD_PREFIX") != nullptr)) break;
  for (const bool acl : {false, true}) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
      TempDir dir;
      // Others get nothing from the default ACL.
      if (acl && !give_default_acl(dir.path())) {
        GTEST_SKIP() << "this file system takes no default ACL: " << std::strerror(errno);
      }
      const mode_t saved = umask(mask);
      const int touched = open((dir.path() / "touched").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      const std::vector<std::string> args = {"new", (dir.path() / "written").string()};
      const RunResult r =
          named ? run_with_faults({"-e", "trace=openat", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed},
                                  STAMPWRITE_PATH, args, {})
                : stampwrite(args);
      umask(saved);
      ASSERT_GE(touched, 0);
      close(touched);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string what =
          "umask " + std::to_string(mask) + (acl ? " with a default ACL" : "") + (named ? ", named" : "");
      const Made expected = made(dir.path() / "touched");
      const Made got = made(dir.path() / "written");
      EXPECT_EQ(got.mode, expected.mode) << what;
      EXPECT_EQ(got.acl, expected.acl) << what;
      if (acl) {
        EXPECT_EQ(got.mode & 07, 0U) << "others may read where the default ACL forbids it";
      }
      EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"touched", "written"})) << what;
    }
  }
  }
}

namespace {

// Sets or clears an inode flag (FS_APPEND_FL, FS_IMMUTABLE_FL) of a
// directory; false where the file system or the user may not.
bool set_flag(const std::filesystem::path& dir, int flag, bool on) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  const bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags = on ? flags | flag : flags & ~flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) close(fd);
  return done;
}

}  // namespace

// In an append-only directory a new file is linked straight to its name,
// and a replacement, which would need a rename, is refused before any name
// is made; an immutable directory takes neither. No temporary name is ever
// left behind.
TEST(StampwriteCommand, AppendOnlyAndImmutableDirectoriesKeepNoTemporaryName) {
  Installation install("old");
  const std::filesystem::path dir = install.properties().parent_path();
  const std::string file = install.properties().string();
  const std::string other = (dir / "other").string();
  if (!set_flag(dir, FS_APPEND_FL, true)) GTEST_SKIP() << "needs root and a file system with inode flags";
  const RunResult created = stampwrite({"created", other});
  const RunResult replaced = stampwrite({"new", file});
  const Bytes kept = read_file(install.properties());
  const std::vector<std::string> append_only_entries = entries(dir);
  ASSERT_TRUE(set_flag(dir, FS_APPEND_FL, false));
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(read_file(other), stamp_file(text_block("created")));
  EXPECT_EQ(replaced.status, 2);
  EXPECT_EQ(replaced.err, "stampwrite: cannot replace " + file + ": its directory " + dir.string() +
                              " is append-only\n");
  EXPECT_EQ(kept, stamp_file(text_block("old")));
  EXPECT_EQ(append_only_entries, (std::vector<std::string>{".orvek.properties", "other"}));

  ASSERT_TRUE(set_flag(dir, FS_IMMUTABLE_FL, true));
  const RunResult refused = stampwrite({"new", (dir / "third").string()});
  const std::vector<std::string> immutable_entries = entries(dir);
  ASSERT_TRUE(set_flag(dir, FS_IMMUTABLE_FL, false));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "stampwrite: cannot create " + (dir / "third").string() + ": its directory " +
                             dir.string() + " is immutable\n");
  EXPECT_EQ(immutable_entries, (std::vector<std::string>{".orvek.properties", "other"}));

  // Append-only, on a file system without unnamed files: refused too.
  if (kSanitized) return;
  ASSERT_TRUE(set_flag(dir, FS_APPEND_FL, true));
  const RunResult named = run_with_faults(
      {"-e", "trace=openat", "-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed_open())},
      STAMPWRITE_PATH, {"new", (dir / "fourth").string()}, {});
  const std::vector<std::string> after = entries(dir);
  ASSERT_TRUE(set_flag(dir, FS_APPEND_FL, false));
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err, "stampwrite: cannot create " + (dir / "fourth").string() + ": its directory " +
                           dir.string() +
                           " is append-only, and here a file cannot be written before it has its name\n");
  EXPECT_EQ(after, (std::vector<std::string>{".orvek.properties", "other"}));
}

// Every signal that would end stampwrite while it writes a named temporary
// file removes that file first, and ends it as the signal would: each of
// the ending signals, SIGSTKFLT and the real-time ones among them. SIGPIPE
// stampwrite ignores, so that a reader gone away is a failed write.
TEST(StampwriteCommand, EveryEndingSignalRemovesTheNamedTemporaryFile) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  std::vector<int> numbers = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                              SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) numbers.push_back(number);
  for (const int number : numbers) {
    Installation install("old");
    std::string temp;
    EXPECT_EQ(signalled_at_fsync(install, number, true, temp), 128 + number) << strsignal(number);
    EXPECT_EQ(temp.rfind(".stampwrite.", 0), 0U) << strsignal(number) << ": no named temporary file";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"})
        << strsignal(number);
    EXPECT_EQ(read_file(install.properties()), stamp_file(text_block("old"))) << strsignal(number);
  }
}

// While a named temporary file is there, stampwrite catches every signal
// that would end it, and no stop signal: Ctrl-Z stops it, and once it is
// continued it finishes the write.
TEST(StampwriteCommand, CatchesTheEndingSignalsAndLeavesTheStopsAlone) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  const std::string unnamed = std::to_string(unnamed_open());
  std::uint64_t caught = 0;
  const RunResult r = run_stopped({"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed,
                                   "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                  STAMPWRITE_PATH, {"new", install.properties().string()}, {},
                                  [&](pid_t pid) { caught = signal_mask(pid, "SigCgt"); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  const auto bit = [](int number) { return std::uint64_t{1} << (number - 1); };
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    EXPECT_TRUE(caught & bit(number)) << strsignal(number);
  }
  for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGXFSZ, SIGPIPE}) {
    EXPECT_FALSE(caught & bit(number)) << strsignal(number);
  }
}

// A signal that was ignored when stampwrite started stays ignored, as under
// nohup: the write goes on to the end. SIGXFSZ stampwrite ignores itself,
// so that a file-size limit is a failed write.
TEST(StampwriteCommand, SignalsIgnoredAtTheStartStayIgnored) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  for (const int number : {SIGHUP, SIGTERM, SIGXFSZ}) {
    Installation install("old");
    RunOptions options;
    if (number != SIGXFSZ) options.ignored_signals = {number};
    const std::string unnamed = std::to_string(unnamed_open());
    const RunResult r = run_with_faults(
        {"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed, "-e",
         "inject=fsync:signal=" + std::to_string(number) + ":when=1"},
        STAMPWRITE_PATH, {"new", install.properties().string()}, options);
    EXPECT_EQ(r.status, 0) << strsignal(number) << ": " << r.err;
    EXPECT_EQ(stampview(install.dir()).out, "new\n") << strsignal(number);
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  }
}

// A first installation is durable: each directory that stampwrite makes is
// synced in its parent before the file is written and synced in it.
TEST(StampwriteCommand, SyncsEachDirectoryItMakesInItsParent) {
  if (kSanitized) GTEST_SKIP() << "tracing runs in the plain builds";
  TempDir root;
  RunOptions options;
  options.halvorindir = root.path().string();
  std::string log;
  const RunResult r = run_traced({"-y", "-e", "trace=mkdir,mkdirat,fsync"}, STAMPWRITE_PATH, {"text"}, options, log);
  ASSERT_EQ(r.status, 0) << r.err;
  // The calls, each reduced to what it did and to which path.
  std::vector<std::string> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('<');
    if (line.rfind("mkdir", 0) == 0) {
      calls.push_back("mkdir " + line.substr(line.find('"') + 1, line.find('"', line.find('"') + 1) - line.find('"') - 1));
    } else if (line.rfind("fsync", 0) == 0 && open != std::string::npos) {
      calls.push_back("fsync " + line.substr(open + 1, line.find('>') - open - 1));
    }
  }
  const std::string top = std::filesystem::canonical(root.path()).string();
  const std::vector<std::string> expected = {
      "mkdir " + root.path().string() + "/bin", "fsync " + top,
      "mkdir " + root.path().string() + "/bin/configuration/", "fsync " + top + "/bin",
      // the file (unnamed, so strace shows its directory), then its directory
      "fsync " + top + "/bin/configuration", "fsync " + top + "/bin/configuration"};
  ASSERT_EQ(calls.size(), expected.size()) << log;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i], expected[i]) << log;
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

namespace {

// Runs a copy of stampwrite, placed in root where any user may reach it, as
// user and group 65534 with no other group.
RunResult as_nobody(const TempDir& root, const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::filesystem::path program = root.path() / "stampwrite";
  if (!std::filesystem::exists(program)) std::filesystem::copy_file(STAMPWRITE_PATH, program);
  std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return run("/usr/bin/setpriv", words, options);
}

// A directory of nobody's, with the given mode, in root.
std::filesystem::path directory_of_nobody(const TempDir& root, const char* name, mode_t mode, gid_t group = 65534) {
  const std::filesystem::path dir = root.path() / name;
  std::filesystem::create_directory(dir);
  EXPECT_EQ(chown(dir.c_str(), 65534, group), 0);
  EXPECT_EQ(chmod(dir.c_str(), mode), 0);
  return dir;
}

gid_t group_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return st.st_gid;
}

}  // namespace

// In a set-group-ID directory a new file takes the directory's group; a
// member of the old file's group who replaces it gives the new file the old
// group back.
TEST(StampwriteCommand, KeepsTheOldGroupInASetGroupIdDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir root;
  const std::filesystem::path dir = directory_of_nobody(root, "shared", 02775, 4000);
  const std::filesystem::path file = dir / "file";
  write_file(file, stamp_file(text_block("old")));
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  const RunResult r = as_nobody(root, {"new", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(group_of(file), 65534U);
  EXPECT_EQ(read_file(file), stamp_file(text_block("new")));
}

// The owner of a read-only file that carries a user attribute may replace
// it: the attribute is set while the new file may still be written.
TEST(StampwriteCommand, ReplacesAReadOnlyFileWithAnAttribute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir root;
  const std::filesystem::path dir = directory_of_nobody(root, "dir", 0755);
  const std::filesystem::path file = dir / "file";
  write_file(file, stamp_file(text_block("old")));
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  if (setxattr(file.c_str(), "user.stamptest", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user attribute: " << std::strerror(errno);
  }
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  const RunResult r = as_nobody(root, {"new", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file), stamp_file(text_block("new")));
  EXPECT_EQ(xattr_of(file, "user.stamptest"), (Bytes{'k', 'e', 'p', 't'}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444U);
}

// A file whose ACL was removed comes back without one, though the
// directory's default ACL gives every new file its entries: a later
// chmod g+rw must not open the file to them.
TEST(StampwriteCommand, EndsWithExactlyTheOldFilesAcl) {
  Installation install("old");
  if (!give_default_acl(install.properties().parent_path())) {
    GTEST_SKIP() << "this file system takes no default ACL: " << std::strerror(errno);
  }
  std::filesystem::remove(install.properties());
  ASSERT_EQ(stampwrite({"first", install.properties().string()}).status, 0);
  ASSERT_FALSE(xattr_of(install.properties(), "system.posix_acl_access").empty());
  ASSERT_EQ(removexattr(install.properties().c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(chmod(install.properties().c_str(), 0640), 0);
  const RunResult r = stampwrite({"second", install.properties().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(xattr_of(install.properties(), "system.posix_acl_access").empty());
  struct stat st {};
  ASSERT_EQ(stat(install.properties().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(stampview(install.dir()).out, "second\n");
}

// Like touch, stampwrite needs only to search and write a directory, not to
// read it: in a 0300 directory it creates and replaces a file.
TEST(StampwriteCommand, WritesInADirectoryThatCannotBeListed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir root;
  const std::filesystem::path dir = directory_of_nobody(root, "drop", 0300);
  const std::filesystem::path file = dir / "file";
  for (const char* text : {"created", "replaced"}) {
    const RunResult r = as_nobody(root, {text, file.string()});
    EXPECT_EQ(r.status, 0) << text << ": " << r.err;
    EXPECT_EQ(read_file(file), stamp_file(text_block(text)));
  }
  // An installation directory of that kind: bin/ and bin/configuration/
  // are made in it, though it cannot be synced.
  const std::filesystem::path install = directory_of_nobody(root, "install", 0300);
  RunOptions options;
  options.halvorindir = install.string();
  const RunResult made = as_nobody(root, {"made"}, options);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(read_file(Installation::properties_of(install)), stamp_file(text_block("made")));
}

// An append-only or immutable directory that the user may write but not
// read is known for what it is all the same, and a replacement there is
// refused.
TEST(StampwriteCommand, ALockedDirectoryThatCannotBeListedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const auto& [flag, word] : {std::pair{FS_APPEND_FL, "append-only"}, std::pair{FS_IMMUTABLE_FL, "immutable"}}) {
    TempDir root;
    const std::filesystem::path dir = directory_of_nobody(root, "locked", 0300);
    const std::filesystem::path file = dir / "file";
    write_file(file, stamp_file(text_block("old")));
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    if (!set_flag(dir, flag, true)) GTEST_SKIP() << "needs a file system with inode flags";
    const RunResult r = as_nobody(root, {"new", file.string()});
    set_flag(dir, flag, false);
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, "stampwrite: cannot replace " + file.string() + ": its directory " + dir.string() + " is " +
                         word + "\n");
    EXPECT_EQ(read_file(file), stamp_file(text_block("old"))) << word;
  }
}

// The same where the reading open is refused by strace, so that a build
// that counts lines sees the path taken.
TEST(StampwriteCommand, WritesWhereTheDirectoryCannotBeOpenedForReading) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  // A new file and a replacement; then statx refused too (the C library
  // stands in for a kernel without it, but not for a refusal), where the
  // directory's flags are not known at all.
  for (const auto& [exists, statx_fails] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    Installation install("old");
    if (!exists) std::filesystem::remove(install.properties());
    std::vector<std::string> faults = {
        "-e", "trace=openat,statx", "-e",
        "inject=openat:error=EACCES:when=" +
            std::to_string(occurrence_of("openat", "\".\", O_RDONLY", STAMPWRITE_PATH,
                                         {"new", install.properties().string()}, {}))};
    if (statx_fails) faults.insert(faults.end(), {"-e", "inject=statx:error=EPERM"});
    const RunResult r = run_with_faults(faults, STAMPWRITE_PATH, {"new", install.properties().string()}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stampview(install.dir()).out, "new\n");
  }
}

// In a user namespace that has no ID for the old file's owner, the owner
// cannot be kept: stampwrite says so, and the old file stays.
TEST(StampwriteCommand, SaysWhenTheNamespaceCannotKeepTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  Installation install("old");
  ASSERT_EQ(chown(install.properties().c_str(), 12345, 12345), 0);
  const Bytes old = read_file(install.properties());
  const RunResult r = run("/usr/bin/unshare", {"-Ur", STAMPWRITE_PATH, "new", install.properties().string()});
  if (r.status != 2 && r.err.find("unshare") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot replace " + install.properties().string() +
                       " keeping its owner and group: this user namespace has no ID for one of them\n");
  EXPECT_EQ(read_file(install.properties()), old);
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
}

// The named fallback never writes over a file that another program made at
// a new target's name while stampwrite wrote.
TEST(StampwriteCommand, ANewTargetMadeMeanwhileIsNotWrittenOver) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  std::filesystem::remove(install.properties());
  const std::string unnamed = std::to_string(unnamed_open());
  const RunResult r = run_stopped({"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed,
                                   "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                  STAMPWRITE_PATH, {"new", install.properties().string()}, {},
                                  [&](pid_t) { write_file(install.properties(), {'t', 'h', 'e', 'i', 'r', 's'}); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot write " + install.properties().string() + ": " + std::strerror(EEXIST) + "\n");
  EXPECT_EQ(read_file(install.properties()), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
}

// The two signals that the C library keeps to itself (32 and 33) cannot be
// caught; sent while a named temporary file is there, they wait, so that
// the write ends whole and leaves no temporary file.
TEST(StampwriteCommand, TheReservedSignalsWaitUntilTheWriteIsDone) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::string unnamed = std::to_string(unnamed_open());
  for (const int number : {32, 33}) {
    Installation install("old");
    std::vector<std::string> named;
    const RunResult r = run_stopped({"-e", "trace=openat,fsync", "-e", "inject=openat:error=EOPNOTSUPP:when=" + unnamed,
                                     "-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                    STAMPWRITE_PATH, {"new", install.properties().string()}, {}, [&](pid_t pid) {
                                      named = entries(install.properties().parent_path());
                                      EXPECT_EQ(kill(pid, number), 0);
                                    });
    EXPECT_EQ(r.status, 0) << number << ": " << r.err;
    EXPECT_EQ(named.size(), 2U) << number << ": no named temporary file while it wrote";
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"}) << number;
    EXPECT_EQ(read_file(install.properties()), stamp_file(text_block("new"))) << number;
  }
}
