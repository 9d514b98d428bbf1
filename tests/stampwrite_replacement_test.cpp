// stampwrite replaces the file atomically and durably: the temporary file,
// unnamed or named, the rename, the syncs, and every way they can fail.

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

TEST(StampwriteReplacement, ReplacesTheOldFileAndLeavesNoTemporaryFile) {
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

// The calls that make the replacement durable, in their order: the file's
// data reaches the disk before the file gets a name, it takes the target's
// name by a rename, and the directory that holds both is synced last.
TEST(StampwriteReplacement, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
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

TEST(StampwriteReplacement, SyncsTheRootForATargetDirectlyUnderIt) {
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
TEST(StampwriteReplacement, EveryFailingSystemCallLeavesTheOldFileOrTheNew) {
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
    // The descriptors that the old file is examined through and that the
    // installation's directories are made through, which write nothing:
    // their close may fail unnoticed.
    std::string examined = "-";
    std::string installation = "-";
    for (const SyscallPoint& call : calls) {
      const std::size_t equals = call.line.rfind("= ");
      if (call.name != "openat" || call.line.find("O_PATH") == std::string::npos || equals == std::string::npos) {
        continue;
      }
      if (call.line.find("O_NOFOLLOW") != std::string::npos) {
        examined = call.line.substr(equals + 2);
      } else if (call.line.find("\"" + traced.path().string() + "\"") != std::string::npos) {
        installation = call.line.substr(equals + 2);
      }
    }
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
      // temporary name's bytes come from /dev/urandom; that of the question
      // whether the directory is append-only, which the rename answers as
      // well; that of the look at the old file's name in /proc, after which
      // its attributes are read through a descriptor; and the close of a
      // descriptor that writes nothing.
      const bool recovered = call.name == "getrandom" || call.line.find("FS_IOC_GETFLAGS") != std::string::npos ||
                             call.line.find("(AT_FDCWD, \"/proc/self/fd/") != std::string::npos ||
                             call.line.rfind("close(" + examined + ")", 0) == 0 ||
                             call.line.rfind("close(" + installation + ")", 0) == 0;
      if (!recovered) {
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
        const std::string keeping = "stampwrite: cannot replace " + file.string() + " keeping its ";
        const std::vector<std::string> messages = {
            keeping + "owner and group: " + eio + "\n",
            keeping + "extended attribute user.stamptest: " + eio + "\n",
            keeping + "extended attribute system.posix_acl_access: " + eio + "\n",
            keeping + "mode: " + eio + "\n",
            "stampwrite: cannot replace " + file.string() + ": cannot read its extended attributes: " + eio + "\n",
            "stampwrite: cannot write " + file.string() + ": " + eio + "\n",
            "stampwrite: cannot create a file in " + file.parent_path().string() + ": " + eio + "\n",
            "stampwrite: cannot write " + root.path().string() + ": " + eio + "\n",
            "stampwrite: cannot write " + (root.path() / "bin").string() + ": " + eio + "\n",
            "stampwrite: cannot write " + (root.path() / "bin" / "configuration").string() + "/: " + eio + "\n",
            synced, closed};
        EXPECT_NE(std::find(messages.begin(), messages.end(), r.err), messages.end()) << what << ": " << r.err;
        EXPECT_EQ(now, r.err == synced || r.err == closed ? new_file : old) << what << r.err;
        // The directories that it made for a new file are gone again.
        if (!scenario.replaces && r.err != synced && r.err != closed) {
          EXPECT_FALSE(std::filesystem::exists(root.path() / "bin")) << what << ": a directory it made is left";
        }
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

// Where an unnamed file can be made but not linked (no /proc in an empty
// root, and a kernel before 6.10, which lets only a privileged process link
// a descriptor itself), a named temporary file is written instead, for a
// new target and for a replacement alike.
TEST(StampwriteReplacement, WritesANamedFileWhereAnUnnamedOneCannotBeLinked) {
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
TEST(StampwriteReplacement, ANamedTemporaryFileThatCannotBeMadeNamesTheDirectory) {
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
TEST(StampwriteReplacement, WritesANamedTemporaryFileWhereTheKernelHasNoUnnamedOnes) {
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

// Calls that fail in ways that change nothing for the result: each run
// still writes the new file, with status 0.
TEST(StampwriteReplacement, CarriesOnThroughHarmlessFailures) {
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

// In an append-only directory a new file is linked straight to its name,
// and a replacement, which would need a rename, is refused before any name
// is made; an immutable directory takes neither. No temporary name is ever
// left behind.
TEST(StampwriteReplacement, AppendOnlyAndImmutableDirectoriesKeepNoTemporaryName) {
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

// A first installation is durable: each directory that stampwrite makes is
// synced in its parent before the file is written and synced in it.
TEST(StampwriteReplacement, SyncsEachDirectoryItMakesInItsParent) {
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
    const std::size_t quote = line.find('"');
    if (line.rfind("mkdirat(", 0) == 0 && open != std::string::npos) {
      // mkdirat(N</the/directory>, "name", mode)
      calls.push_back("mkdir " + line.substr(open + 1, line.find('>') - open - 1) + "/" +
                      line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
    } else if (line.rfind("fsync", 0) == 0 && open != std::string::npos) {
      calls.push_back("fsync " + line.substr(open + 1, line.find('>') - open - 1));
    }
  }
  const std::string top = std::filesystem::canonical(root.path()).string();
  const std::vector<std::string> expected = {
      "mkdir " + top + "/bin", "fsync " + top, "mkdir " + top + "/bin/configuration", "fsync " + top + "/bin",
      // the file (unnamed, so strace shows its directory), then its directory
      "fsync " + top + "/bin/configuration", "fsync " + top + "/bin/configuration"};
  ASSERT_EQ(calls.size(), expected.size()) << log;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i], expected[i]) << log;
}

// Like touch, stampwrite needs only to search and write a directory, not to
// read it: in a 0300 directory it creates and replaces a file.
TEST(StampwriteReplacement, WritesInADirectoryThatCannotBeListed) {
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
TEST(StampwriteReplacement, ALockedDirectoryThatCannotBeListedIsRefused) {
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
TEST(StampwriteReplacement, WritesWhereTheDirectoryCannotBeOpenedForReading) {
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

// The named fallback never writes over a file that another program made at
// a new target's name while stampwrite wrote.
TEST(StampwriteReplacement, ANewTargetMadeMeanwhileIsNotWrittenOver) {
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

// Where the kernel (before 3.15: ENOSYS) or the file system (EINVAL) cannot
// rename without replacing, the named file takes a new target's name with
// a plain rename.
TEST(StampwriteReplacement, ANewTargetTakesAPlainRenameWhereNoOtherIsOffered) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::string unnamed = std::to_string(unnamed_open());
  for (const char* error : {"ENOSYS", "EINVAL"}) {
    Installation install("old");
    std::filesystem::remove(install.properties());
    std::string log;
    const RunResult r = run_traced({"-e", "trace=openat,renameat2,renameat", "-e",
                                    "inject=openat:error=EOPNOTSUPP:when=" + unnamed, "-e",
                                    std::string("inject=renameat2:error=") + error},
                                   STAMPWRITE_PATH, {"new", install.properties().string()}, {}, log);
    EXPECT_EQ(r.status, 0) << error << ": " << r.err;
    EXPECT_NE(log.find("renameat("), std::string::npos) << error << ": " << log;
    EXPECT_EQ(stampview(install.dir()).out, "new\n") << error;
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"}) << error;
  }
}

// The target's directory is swapped for a link to another one right after
// the target is examined, by whoever may rename entries in the directory
// above it. The replacement goes on in the directory that was examined: the
// other directory's file of the same name keeps its contents, owner and
// mode.
TEST(StampwriteReplacement, ADirectorySwappedAfterTheExaminationIsNotWrittenIn) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  TempDir root;
  const std::filesystem::path examined = root.path() / "dir";
  const std::filesystem::path moved = root.path() / "dir.moved";
  const std::filesystem::path other = root.path() / "other";
  std::filesystem::create_directories(examined);
  std::filesystem::create_directories(other);
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  write_file(examined / "file", stamp_file(text_block("old")));
  write_file(other / "file", theirs);
  ASSERT_EQ(chmod((examined / "file").c_str(), 0644), 0);
  ASSERT_EQ(chmod((other / "file").c_str(), 0600), 0);
  const std::string target = (examined / "file").string();
  // The first call that concerns the target is its examination.
  const RunResult r = run_stopped({"-P", target, "-e", "inject=%stat,%lstat,%fstat,statx:signal=SIGSTOP:when=1"},
                                  STAMPWRITE_PATH,
                                  {"new", target}, {}, [&](pid_t) {
                                    std::filesystem::rename(examined, moved);
                                    std::filesystem::create_directory_symlink(other, examined);
                                  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(moved / "file"), stamp_file(text_block("new")));
  EXPECT_EQ(read_file(other / "file"), theirs);
  struct stat st {};
  ASSERT_EQ(stat((other / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(entries(other), std::vector<std::string>{"file"});
  EXPECT_EQ(entries(moved), std::vector<std::string>{"file"});
}

// Only the target's name takes the new file: another hard link to the old
// file keeps the old contents.
TEST(StampwriteReplacement, AnotherHardLinkKeepsTheOldContents) {
  Installation install("old");
  const std::filesystem::path other = install.properties().parent_path() / "other-link";
  std::filesystem::create_hard_link(install.properties(), other);
  const Bytes old = read_file(install.properties());
  const RunResult r = stampwrite({"new", install.properties().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
  EXPECT_EQ(read_file(other), old);
}

}  // namespace
