/*
 * Wraps the generic runner for each program under test, turning a few arguments into run options,
 * and gathers file checks that several tests share. The helpers for user 65534 prepare a directory
 * that this user can reach or owns, which takes root. Failed preparations and lookups are mostly
 * reported as test expectations, so a test goes on after them.
 */
#include "programs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "keyfilepwdenc.h"
#include "syscalls.h"

namespace testsupport {

std::string sealed_line(const std::string& plain) {
  char out[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(plain.c_str(), out);
  return std::string(out) + "\n";
}

RunResult run_with_input(const std::string& option, const std::string& input) {
  RunOptions options;
  options.input = input;
  return run(SEALTEXT_PATH, {option}, options);
}

RunResult shell(std::string line) {
  // Each search starts again at the front, so the loop ends only if SEALTEXT_PATH does not itself
  // contain SEALTEXT.
  for (std::size_t at; (at = line.find("SEALTEXT")) != std::string::npos;) {
    line.replace(at, 8, SEALTEXT_PATH);
  }
  return run("/bin/sh", {"-c", line});
}

RunResult stampview(const std::optional<std::string>& dir, Stdout to, const std::vector<std::string>& args) {
  RunOptions options;
  options.halvorindir = dir;
  options.stdout_to = to;
  return run(STAMPVIEW_PATH, args, options);
}

RunResult stampwrite(const std::vector<std::string>& args, const std::optional<std::string>& dir) {
  RunOptions options;
  options.halvorindir = dir;
  return run(STAMPWRITE_PATH, args, options);
}

RunResult as_nobody(const TempDir& root, const std::vector<std::string>& args, const RunOptions& options) {
  // mkdtemp makes the directory for its owner alone; without this, user 65534 could not reach the
  // program inside.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::filesystem::path program = root.path() / "stampwrite";
  // A second call with the same root reuses the copy, as copy_file would throw on an existing
  // target.
  if (!std::filesystem::exists(program)) std::filesystem::copy_file(STAMPWRITE_PATH, program);
  std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return run("/usr/bin/setpriv", words, options);
}

std::filesystem::path directory_of_nobody(const TempDir& root, const char* name, mode_t mode, gid_t group) {
  const std::filesystem::path dir = root.path() / name;
  std::filesystem::create_directory(dir);
  EXPECT_EQ(chown(dir.c_str(), 65534, group), 0);
  // chmod sets the mode exactly, whereas the mode from create_directory depends on the umask.
  EXPECT_EQ(chmod(dir.c_str(), mode), 0);
  return dir;
}

int unnamed_open() {
  const Installation scratch("old");
  // The count covers openat calls alone and starts at 1, so 0 means that no such call was found.
  const int occurrence = occurrence_of("openat", "O_TMPFILE", STAMPWRITE_PATH,
                                       {"new", scratch.properties().string()}, {});
  EXPECT_GT(occurrence, 0) << "stampwrite opens no unnamed file";
  return occurrence;
}

Bytes xattr_of(const std::filesystem::path& file, const char* name) {
  Bytes value(4096);
  const ssize_t size = getxattr(file.c_str(), name, value.data(), value.size());
  // A failed getxattr returns -1 and gives an empty value; that includes an attribute larger than
  // the 4096-byte buffer.
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

Made made(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  // The mask drops the file type but keeps the set-ID and sticky bits: 0100644 becomes 0644.
  return {st.st_mode & 07777, xattr_of(file, "system.posix_acl_access")};
}

}  // namespace testsupport
