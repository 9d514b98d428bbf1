// stampwrite keeps what the old file had (owner, group, mode, extended
// attributes, ACL) and gives a new file what touch would.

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

gid_t group_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return st.st_gid;
}

TEST(StampwriteAttributes, KeepsTheOldFilesModeOwnerAndGroup) {
  // As root: the owner and group both another's, the owner alone, the group
  // alone; otherwise the user's own.
  const bool root = geteuid() == 0;
  const std::pair<uid_t, gid_t> owners[] = {{4321, 8765}, {4321, getegid()}, {geteuid(), 8765}};
  for (const auto& [uid, gid] : owners) {
    Installation install("old");
    const std::filesystem::path file = install.properties();
    // The set-group-ID bit too: changing the owner clears it, so the mode
    // must be set after the owner.
    ASSERT_EQ(chmod(file.c_str(), 02640), 0);
    if (root) {
      ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
    }
    ASSERT_EQ(stampwrite({"new", file.string()}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02640U) << uid << ":" << gid;
    if (root) {
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_EQ(st.st_gid, gid);
    }
    EXPECT_EQ(stampview(install.dir()).out, "new\n");
    if (!root) break;
  }
}

// New files and directories get what the umask leaves of 0666 and 0777, so
// that every user can read the version.
TEST(StampwriteAttributes, NewFilesAndDirectoriesFollowTheUmask) {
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

// The new file carries every extended attribute of the old one, the ACL
// and, as root, the trusted ones among them: a reader that the ACL let in
// still gets in.
TEST(StampwriteAttributes, KeepsTheOldFilesExtendedAttributesAndAcl) {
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

// A file made in a directory with a default ACL has that ACL from the
// start; the copy leaves alone what is already the same.
TEST(StampwriteAttributes, KeepsAnAclThatTheDirectoryGives) {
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
  // not give is still copied: user 4321 may write as well as read. The new
  // file inherited the directory's value; it is replaced, not refused.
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
TEST(StampwriteAttributes, AsAnotherUserKeepsWhatThatUserMay) {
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
  EXPECT_EQ(r.err, "stampwrite: cannot replace " + file.string() + " keeping its owner and group: " +
                       std::strerror(EIO) + "\n");
  EXPECT_EQ(read_file(file), old);
}

// The branch that a user who is not root takes, run by whoever runs the
// tests, with geteuid made to answer 1000: its counts are kept even where
// another user could not write them, and a failure to set the group
// other than EPERM is one.
TEST(StampwriteAttributes, TakesTheUnprivilegedPathWhenNotRoot) {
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
  EXPECT_EQ(r.err, "stampwrite: cannot replace " + file + " keeping its owner and group: " + std::strerror(EIO) +
                       "\n");
  EXPECT_EQ(stampview(install.dir()).out, "new\n");
}

// A new file gets exactly what touch would give it in the same directory
// under the same umask: the umask's mode, or the directory's default ACL
// with its mask and other entries, which may forbid what the umask allows;
// written unnamed, or named where the file system has no unnamed files.
TEST(StampwriteAttributes, ANewFileGetsWhatTouchWouldGive) {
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

// In a set-group-ID directory a new file takes the directory's group; a
// member of the old file's group who replaces it gives the new file the old
// group back.
TEST(StampwriteAttributes, KeepsTheOldGroupInASetGroupIdDirectory) {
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
TEST(StampwriteAttributes, ReplacesAReadOnlyFileWithAnAttribute) {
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
TEST(StampwriteAttributes, EndsWithExactlyTheOldFilesAcl) {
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

// In a user namespace that has no ID for the old file's owner, the owner
// cannot be kept: stampwrite says so, and the old file stays.
TEST(StampwriteAttributes, SaysWhenTheNamespaceCannotKeepTheOwner) {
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

// Each step that gives the new file the old one's attributes names its own
// failure; only fchown's EINVAL is the user namespace's. The old file stays,
// and nothing is left beside it.
TEST(StampwriteAttributes, EachAttributeStepNamesItsOwnFailure) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the old file another owner";
  struct Case {
    const char* inject;
    std::string says;  // after "cannot replace FILE"
  };
  const std::string keeping = " keeping its ";
  const std::vector<Case> cases = {
      {"fchown:error=EINVAL", keeping + "owner and group: this user namespace has no ID for one of them"},
      {"fchown:error=EPERM", keeping + "owner and group: " + std::strerror(EPERM)},
      {"fsetxattr:error=EINVAL", keeping + "extended attribute user.stamptest: " + std::strerror(EINVAL)},
      {"fsetxattr:error=EPERM", keeping + "extended attribute user.stamptest: " + std::strerror(EPERM)},
      {"fchmod:error=EPERM", keeping + "mode: " + std::strerror(EPERM)},
  };
  for (const Case& c : cases) {
    Installation install("old");
    const std::string file = install.properties().string();
    if (setxattr(file.c_str(), "user.stamptest", "v", 1, 0) != 0) {
      GTEST_SKIP() << "this file system takes no user attribute: " << std::strerror(errno);
    }
    ASSERT_EQ(chown(file.c_str(), 4321, 8765), 0);
    const Bytes old = read_file(install.properties());
    const RunResult r = run_with_faults({"-e", "trace=fchown,fsetxattr,fchmod", "-e", "inject="s + c.inject},
                                        STAMPWRITE_PATH, {"new", file}, {});
    EXPECT_EQ(r.status, 2) << c.inject;
    EXPECT_EQ(r.err, "stampwrite: cannot replace " + file + c.says + "\n") << c.inject;
    EXPECT_EQ(read_file(install.properties()), old) << c.inject;
    EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
  }
}

// Where /proc is not mounted, the old file's attributes are read through a
// descriptor opened on it by name, which is checked to be the file that was
// examined; when none can be opened, the message names that step.
TEST(StampwriteAttributes, ReadsTheOldAttributesWithoutProc) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install("old");
  const std::string file = install.properties().string();
  if (setxattr(file.c_str(), "user.stamptest", "v", 1, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user attribute: " << std::strerror(errno);
  }
  const auto calls = calls_after_startup(STAMPWRITE_PATH, {"new", file}, {}, {}, RunOptions{});
  int proc_look = 0;
  int openats = 0;
  for (const SyscallPoint& call : calls) {
    if (proc_look == 0 && call.name == "openat") openats = call.occurrence;
    if (proc_look == 0 && call.line.find("(AT_FDCWD, \"/proc/self/fd/") != std::string::npos) {
      proc_look = call.occurrence;
    }
  }
  ASSERT_GT(proc_look, 0);
  const std::vector<std::string> no_proc = {"-e", "trace=newfstatat,stat,openat", "-e",
                                            "inject=newfstatat,stat:error=ENOENT:when=" + std::to_string(proc_look)};
  const RunResult ok = run_with_faults(no_proc, STAMPWRITE_PATH, {"newer", file}, {});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(xattr_of(install.properties(), "user.stamptest"), Bytes{'v'});
  EXPECT_EQ(stampview(install.dir()).out, "newer\n");

  std::vector<std::string> unreadable = no_proc;
  unreadable.insert(unreadable.end(), {"-e", "inject=openat:error=EACCES:when=" + std::to_string(openats + 1)});
  const RunResult r = run_with_faults(unreadable, STAMPWRITE_PATH, {"newest", file}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stampwrite: cannot replace " + file + ": cannot read its extended attributes: " +
                       std::strerror(EACCES) + "\n");
  EXPECT_EQ(stampview(install.dir()).out, "newer\n");
  EXPECT_EQ(entries(install.properties().parent_path()), std::vector<std::string>{".orvek.properties"});
}

}  // namespace
