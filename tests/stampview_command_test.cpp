// stampview and stampwrite run as processes on temporary installations.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "syscalls.h"
#include "verencrypt.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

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
using testsupport::calls_after_startup;
using testsupport::run_failing;
using testsupport::SyscallPoint;
using testsupport::trace_calls;

// Things that can stand at a path instead of a regular file.
enum class Special { kFifo, kSocket, kDirectory, kDeviceLink, kDevice };

const char* name_of(Special kind) {
  switch (kind) {
    case Special::kFifo: return "FIFO";
    case Special::kSocket: return "socket";
    case Special::kDirectory: return "directory";
    case Special::kDeviceLink: return "link to /dev/zero";
    case Special::kDevice: return "character device";
  }
  return "?";
}

// Makes one at path; false when this process may not (a device needs root).
bool make_special(const std::filesystem::path& path, Special kind) {
  std::filesystem::remove(path);
  switch (kind) {
    case Special::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case Special::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.string().size() >= sizeof address.sun_path) return false;
      std::strcpy(address.sun_path, path.c_str());
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      const bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      return made;
    }
    case Special::kDirectory:
      return std::filesystem::create_directory(path);
    case Special::kDeviceLink:
      std::filesystem::create_symlink("/dev/zero", path);
      return true;
    case Special::kDevice:
      return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  }
  return false;
}

constexpr Special kSpecials[] = {Special::kFifo, Special::kSocket, Special::kDirectory,
                                 Special::kDeviceLink, Special::kDevice};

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

// Ways to spoil an installation, with the check that then fails first.
struct Damage {
  const char* name;
  std::function<void(const Installation&)> apply;
  const char* check;  // as stampcheck names it
};

std::vector<Damage> damages() {
  const auto change_file = [](std::function<void(Bytes&)> change) {
    return [change](const Installation& i) {
      Bytes f = read_file(i.properties());
      change(f);
      write_file(i.properties(), f);
    };
  };
  return {
      {"no marker", [](const Installation& i) { std::filesystem::remove(i.marker()); }, "marker"},
      {"no properties file", [](const Installation& i) { std::filesystem::remove(i.properties()); },
       "properties file"},
      {"properties file is a directory",
       [](const Installation& i) {
         std::filesystem::remove(i.properties());
         std::filesystem::create_directory(i.properties());
       },
       "file type"},
      {"signature byte zeroed", change_file([](Bytes& f) { f[0] = 0; }), "signature"},
      {"signature byte changed", change_file([](Bytes& f) { f[5] ^= 0x80; }), "signature"},
      {"third checksum byte", change_file([](Bytes& f) { f[10] ^= 1; }), "checksum"},
      {"body changed", change_file([](Bytes& f) { f[1034] ^= 1; }), "checksum"},
      {"1036 bytes", change_file([](Bytes& f) { f.push_back(0); }), "file size"},
      {"1034 bytes", change_file([](Bytes& f) { f.pop_back(); }), "file size"},
      {"short header", change_file([](Bytes& f) { f.resize(9); }), "file size"},
      {"empty file", change_file([](Bytes& f) { f.clear(); }), "file size"},
  };
}

TEST(StampviewCommand, EveryOtherFailureIsStatusTwo) {
  for (const Damage& damage : damages()) {
    Installation install;
    damage.apply(install);
    expect_failure(stampview(install.dir()), 2, kCannot, damage.name);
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

// Nothing it opens can make it wait: what opens is checked before it is read.
TEST(StampviewCommand, AnswersAtOnceWhateverStandsAtItsPaths) {
  for (const Special kind : kSpecials) {
    Installation install;
    if (!make_special(install.properties(), kind)) continue;
    expect_failure(stampview(install.dir()), 2, kCannot, name_of(kind));
  }
  // The marker only has to open for reading, and a FIFO does at once.
  Installation install("fifo marker");
  ASSERT_TRUE(make_special(install.marker(), Special::kFifo));
  const RunResult r = stampview(install.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fifo marker\n");
}

// Each system call after start-up fails once, in turn: the run prints the
// whole text, or fails with status 2 and prints nothing.
TEST(StampviewCommand, EveryFailingSystemCallEndsInTheTextOrStatusTwo) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("Release 7.1");
  RunOptions options;
  options.halvorindir = install.dir();
  const std::vector<SyscallPoint> calls =
      calls_after_startup(STAMPVIEW_PATH, {}, options, {}, RunOptions{});
  ASSERT_GE(calls.size(), 8U) << "the trace shows too few calls to be the program's";
  int failed_runs = 0;
  for (const SyscallPoint& call : calls) {
    const RunResult r = run_failing(call, STAMPVIEW_PATH, {}, options);
    if (r.status == 0) {
      EXPECT_EQ(r.out, "Release 7.1\n") << call.line;
      EXPECT_EQ(r.err, "") << call.line;
    } else {
      expect_failure(r, 2, kCannot, call.line);
      ++failed_runs;
    }
  }
  EXPECT_GE(failed_runs, 5) << "the injected failures did not take effect";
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
  Installation install("kept");
  const Bytes kept = read_file(install.properties());
  for (const auto& args : wrong) {
    // With HALVORINDIR set too: wrong arguments must not fall back to it.
    for (const auto& dir : {std::optional<std::string>{}, std::optional(install.dir())}) {
      const RunResult r = stampwrite(args, dir);
      EXPECT_EQ(r.status, 1) << args.size() << " arguments";
      EXPECT_NE(r.err.find("Usage:"), std::string::npos);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(read_file(install.properties()), kept);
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

// Entries of a directory, to see that nothing was left behind.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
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
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(stampwrite({"new", file.string()}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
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
// data reaches the disk before the rename, and the rename before the end.
TEST(StampwriteCommand, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  if (testsupport::kSanitized) GTEST_SKIP() << "tracing runs in the plain builds";
  Installation install("old");
  std::vector<std::string> order;
  for (const SyscallPoint& call :
       trace_calls(STAMPWRITE_PATH, {"new", install.properties().string()}, RunOptions{})) {
    if (call.name == "fsync" || call.name == "rename" || call.name == "write" ||
        (call.name == "openat" && call.line.find("O_DIRECTORY") != std::string::npos)) {
      if (order.empty() || order.back() != call.name) order.push_back(call.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"write", "fsync", "rename", "openat", "fsync"}));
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
      // Every failure is reported, but that of getrandom, for which the C
      // library has another source of temporary names.
      if (call.name != "getrandom") {
        EXPECT_EQ(r.status, 2) << what;
      }
      if (r.status == 0) {
        EXPECT_EQ(now, new_file) << what;
        EXPECT_EQ(r.err, "") << what;
      } else {
        ++failed_runs;
        EXPECT_EQ(r.status, 2) << what;
        expect_one_line_naming(r.err, "stampwrite: ", what);
        // Only a failure to sync the directory comes after the rename.
        const bool after_rename = r.err.find("cannot sync its directory") != std::string::npos;
        EXPECT_EQ(now, after_rename ? new_file : old) << what << r.err;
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

RunResult stampcheck(const std::vector<std::string>& args,
                     const std::optional<std::string>& dir = std::nullopt) {
  RunOptions options;
  options.halvorindir = dir;
  return run(STAMPCHECK_PATH, args, options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST(StampcheckCommand, PassesEveryCheckAndPrintsTheText) {
  Installation install("Release 4.2.0 (build 1187)");
  for (const auto& r : {stampcheck({install.dir()}), stampcheck({}, install.dir())}) {
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    std::vector<std::string> checks;
    for (const std::string& line : lines) checks.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(checks, (std::vector<std::string>{"installation directory", "marker", "properties file",
                                                 "file type", "file size", "signature", "checksum",
                                                 "version text"}));
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(lines[4], "file size: ok: 1035 bytes");
    EXPECT_EQ(lines[7], "version text: Release 4.2.0 (build 1187)");
  }
}

// stampcheck fails where stampview fails, at the check that explains it,
// and says what would mend it; the file stays as it was.
TEST(StampcheckCommand, NamesTheFirstCheckThatFails) {
  for (const Damage& damage : damages()) {
    Installation install;
    damage.apply(install);
    const Bytes before =
        std::filesystem::is_regular_file(install.properties()) ? read_file(install.properties()) : Bytes{};
    const RunResult r = stampcheck({install.dir()});
    EXPECT_EQ(r.status, 2) << damage.name;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2U) << damage.name;
    const std::string& verdict = lines[lines.size() - 2];
    EXPECT_EQ(verdict.rfind(std::string(damage.check) + ": FAILED", 0), 0U) << damage.name << ": " << r.out;
    EXPECT_EQ(lines.back().rfind("  to mend: ", 0), 0U) << damage.name << ": " << r.out;
    if (!before.empty()) {
      EXPECT_EQ(read_file(install.properties()), before) << damage.name;
    }
  }
}

TEST(StampcheckCommand, NamesWhatStandsInsteadOfTheFile) {
  for (const Special kind : kSpecials) {
    Installation install;
    if (!make_special(install.properties(), kind)) continue;
    const RunResult r = stampcheck({install.dir()});
    EXPECT_EQ(r.status, 2) << name_of(kind);
    const bool device = kind == Special::kDevice || kind == Special::kDeviceLink;
    const std::string type = device ? "a character device" : std::string("a ") + name_of(kind);
    // A socket does not even open; the others open and fail the type check.
    const std::string check = kind == Special::kSocket ? "properties file" : "file type";
    EXPECT_NE(r.out.find(check + ": FAILED"), std::string::npos) << name_of(kind) << ": " << r.out;
    EXPECT_NE(r.out.find(type), std::string::npos) << name_of(kind) << ": " << r.out;
  }
}

TEST(StampcheckCommand, ExplainsAMissingMarkerAndAChecksumMismatch) {
  Installation install;
  std::filesystem::remove(install.marker());
  const RunResult missing = stampcheck({install.dir()});
  EXPECT_NE(missing.out.find("stampview program is not in bin/"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("stampwrite does not create it"), std::string::npos) << missing.out;

  Installation damaged;
  Bytes file = read_file(damaged.properties());
  file[8] = 0x01;
  file[9] = 0x02;
  file[10] = 0x03;
  write_file(damaged.properties(), file);
  unsigned char sum[3];
  getchecksum(file.data() + 11, sum);
  char expected[64];
  std::snprintf(expected, sizeof expected, "checksum: FAILED: expected %02X %02X %02X, found 01 02 03",
                sum[0], sum[1], sum[2]);
  EXPECT_NE(stampcheck({damaged.dir()}).out.find(expected), std::string::npos);
}

TEST(StampcheckCommand, NeedsADirectory) {
  const RunResult r = stampcheck({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("HALVORINDIR"), std::string::npos);
  // Two arguments are wrong even when HALVORINDIR names a good installation.
  Installation install;
  EXPECT_EQ(stampcheck({install.dir(), install.dir()}, install.dir()).status, 1);
}

}  // namespace
