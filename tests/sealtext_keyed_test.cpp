// sealtext's keyed form as a process: --new-key, the key file's checks and
// their messages, and --key with an argument, --stdin (pipe and terminal)
// and --check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installation.h"
#include "key_file.h"
#include "keyfilepwdenc.h"
#include "process.h"
#include "programs.h"
#include "syscalls.h"
#include "terminal.h"
#include "usage.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const std::string kKeyText = "sealstamp-key-1 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";

std::string text_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The key in a key file, and its id.
std::vector<unsigned char> key_in(const fs::path& path) {
  std::vector<unsigned char> key(sealstamp::kKeySize);
  const std::string text = text_of(path);
  EXPECT_TRUE(sealstamp::parse_key_text(text.data(), text.size(), key.data())) << text;
  return key;
}

std::string id_in(const fs::path& path) {
  char id[sealstamp::kKeyIdSize];
  sealstamp::key_id(key_in(path).data(), id);
  return id;
}

// Opens a keyed cipher text line with the key in a key file.
std::string opened(const std::string& line, const fs::path& key_file) {
  char out[KEYFILEPWD_OUT_SIZE];
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(deckeyfilepwd_key(text.c_str(), key_in(key_file).data(), out), 0) << line;
  return out;
}

TEST(SealtextNewKey, WritesAKeyOnlyItsOwnerReadsWhateverTheUmask) {
  TempDir dir;
  for (const char* mask : {"000", "022", "077", "777"}) {
    const fs::path key = dir.path() / (std::string("key-") + mask);
    const RunResult r = shell(std::string("umask ") + mask + "; SEALTEXT --new-key " + key.string());
    ASSERT_EQ(r.status, 0) << mask << ": " << r.err;
    EXPECT_EQ(r.out, "key " + id_in(key) + " written to " + key.string() + "\n");
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << mask;
    EXPECT_EQ(text_of(key).size(), sealstamp::kKeyFileSize);
  }
  // Each key is new, and nothing else is left in the directory.
  EXPECT_NE(text_of(dir.path() / "key-000"), text_of(dir.path() / "key-022"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(SealtextNewKey, NeverWritesOverWhatStandsThere) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  put(file, "keep me\n", 0644);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(dir.path() / "nowhere", link);
  const fs::path directory = dir.path() / "directory";
  fs::create_directory(directory);
  for (const fs::path& there : {file, link, directory}) {
    const RunResult r = run(SEALTEXT_PATH, {"--new-key", there.string()});
    EXPECT_EQ(r.status, 1) << there;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sealtext: " + there.string() + " exists: a new key is never written over a file\n");
  }
  EXPECT_EQ(text_of(file), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  // A directory that cannot be reached is a failure that says why.
  const RunResult r = run(SEALTEXT_PATH, {"--new-key", (dir.path() / "no" / "key").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sealtext: cannot write the key to " + (dir.path() / "no" / "key").string() +
                       ": No such file or directory\n");
}

// A file that another program makes in the key's place while the key is
// written under a temporary name (a file system without unnamed files)
// stays too: the rename refuses to replace it (EEXIST). Where the kernel
// (before 3.15: ENOSYS) or the file system (EINVAL) cannot rename without
// replacing, the key is not written either: a plain rename could write
// over such a file. The C library reports both as EINVAL.
TEST(SealtextNewKey, NeverWritesOverAFileMadeMeanwhile) {
  if (kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  if (std::getenv("QEMU_LD_PREFIX") != nullptr) GTEST_SKIP() << "strace sees qemu's calls, not the program's";
  TempDir dir;
  const fs::path raced = dir.path() / "raced";
  const int unnamed = occurrence_of("openat", "O_TMPFILE", SEALTEXT_PATH, {"--new-key", raced.string()}, {});
  ASSERT_GT(unnamed, 0);
  fs::remove(raced);
  const std::string not_renamed = "sealtext: cannot write the key to " + raced.string() + ": " + std::strerror(EINVAL) + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EEXIST", "sealtext: " + raced.string() + " exists: a new key is never written over a file\n"},
      {"ENOSYS", not_renamed},
      {"EINVAL", not_renamed}};
  for (const auto& [error, message] : cases) {
    const RunResult lost = run_with_faults({"-e", "trace=openat,renameat2", "-e",
                                            "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed), "-e",
                                            "inject=renameat2:error=" + error},
                                           SEALTEXT_PATH, {"--new-key", raced.string()}, {});
    EXPECT_EQ(lost.status, 1) << error;
    EXPECT_EQ(lost.err, message) << error;
    EXPECT_TRUE(fs::is_empty(dir.path())) << error << ": a temporary file stayed";
  }
}

// Every key file that may not be used: its message says what to change,
// the status is 1 and nothing is sealed.
TEST(SealtextKeyFile, EachRefusalSaysWhatToChange) {
  TempDir dir;
  const fs::path good = dir.path() / "good";
  put(good, kKeyText);
  const auto with_mode = [&](const char* name, mode_t mode) {
    const fs::path path = dir.path() / name;
    put(path, kKeyText, mode);
    return path.string();
  };
  const std::string group_writable = with_mode("group-writable", 0660);
  const std::string other_writable = with_mode("other-writable", 0602);
  const std::string other_readable = with_mode("other-readable", 0644);
  const std::string bad_link = (dir.path() / "bad-link").string();
  fs::create_symlink(other_readable, bad_link);
  const std::string dangling = (dir.path() / "dangling").string();
  fs::create_symlink(dir.path() / "nowhere", dangling);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = (dir.path() / "empty").string();
  put(empty, "");
  const std::string other_form = (dir.path() / "other-form").string();
  put(other_form, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIHx1\n-----END PRIVATE KEY-----\n");
  const std::string longer = (dir.path() / "longer").string();
  put(longer, kKeyText + kKeyText);
  const std::string not_hex = (dir.path() / "not-hex").string();
  put(not_hex, kKeyText.substr(0, 40) + "g" + kKeyText.substr(41));
  const std::string missing = (dir.path() / "missing").string();

  const std::string malformed =
      " is not a key file: one holds a single line, \"sealstamp-key-1\" and 64 hexadecimal digits, as sealtext "
      "--new-key writes it\n";
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {group_writable, "the key file " + group_writable +
                           " may be written by its group or others; only its owner may: chmod go-w " +
                           group_writable + "\n"},
      {other_writable, "the key file " + other_writable +
                           " may be written by its group or others; only its owner may: chmod go-w " +
                           other_writable + "\n"},
      {other_readable, "the key file " + other_readable +
                           " may be read by others; only its owner and group may: chmod o-rwx " + other_readable +
                           "\n"},
      // A link is followed, and the file it reaches is checked.
      {bad_link, "the key file " + bad_link + " may be read by others; only its owner and group may: chmod o-rwx " +
                     bad_link + "\n"},
      {dangling, "cannot open the key file " + dangling + ": No such file or directory\n"},
      {missing, "cannot open the key file " + missing + ": No such file or directory\n"},
      {dir.path().string(), "the key file " + dir.path().string() + " is not a regular file\n"},
      {fifo, "the key file " + fifo + " is not a regular file\n"},
      {"/dev/null", "the key file /dev/null is not a regular file\n"},
      {empty, empty + malformed},
      {other_form, other_form + malformed},
      {longer, longer + malformed},
      {not_hex, not_hex + malformed},
  };
  if (geteuid() == 0) {
    const std::string foreign = with_mode("foreign", 0600);
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    cases.push_back({foreign, "the key file " + foreign +
                                  " belongs to user 4242; it must belong to you or to root: chown it, or copy it\n"});
  }
  // A regular file whose reading fails: /proc/self/mem of sealtext itself,
  // which is its own and unreadable at offset 0.
  cases.push_back({"/proc/self/mem", "cannot read the key file /proc/self/mem: Input/output error\n"});
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--key", c.path, "secret"}, {"--key", c.path, "--stdin"},
          {"--key", c.path, "--check"}}) {
      RunOptions options;
      options.input = "secret\n";
      const RunResult r = run(SEALTEXT_PATH, args, options);
      EXPECT_EQ(r.status, 1) << c.path << " " << args[2];
      EXPECT_EQ(r.out, "") << c.path << " " << args[2];
      EXPECT_EQ(r.err, "sealtext: " + c.message) << args[2];
    }
  }
  // What may be used: the owner's alone, the group's to read, a link to it.
  const std::string group_readable = with_mode("group-readable", 0640);
  const std::string read_only = with_mode("read-only", 0400);
  const std::string good_link = (dir.path() / "good-link").string();
  fs::create_symlink(good, good_link);
  for (const std::string& path : {good.string(), group_readable, read_only, good_link}) {
    const RunResult r = run(SEALTEXT_PATH, {"--key", path, "secret"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_EQ(opened(r.out, good), "secret") << path;
  }
}

// A key file that its owner may not read: sealtext run as that owner (the
// test runs as root, whom no mode stops).
TEST(SealtextKeyFile, AnUnreadableOneSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run sealtext as another user";
  if (std::getenv("QEMU_LD_PREFIX") != nullptr) {
    GTEST_SKIP() << "qemu-user opens the program itself, as that user, who may not reach a private build tree";
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path key = dir.path() / "unreadable";
  put(key, kKeyText, 0200);
  ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
  const RunResult r =
      run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", SEALTEXT_PATH, "--key", key.string(), "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sealtext: cannot open the key file " + key.string() + ": Permission denied\n");
}

TEST(SealtextKeyed, SealsByEveryWayInAndChecksWhatItSealed) {
  TempDir dir;
  const fs::path key = dir.path() / "seal.key";
  put(key, kKeyText);
  // The argument, and its limit.
  const RunResult one = run(SEALTEXT_PATH, {"--key", key.string(), "an argument"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out.rfind("$k1$" + id_in(key) + "$", 0), 0U) << one.out;
  EXPECT_EQ(opened(one.out, key), "an argument");
  const RunResult longest = run(SEALTEXT_PATH, {"--key", key.string(), std::string(KEYFILEPWD_MAX_PLAIN, 'x')});
  EXPECT_EQ(opened(longest.out, key), std::string(KEYFILEPWD_MAX_PLAIN, 'x'));
  const RunResult too_long = run(SEALTEXT_PATH, {"--key", key.string(), std::string(KEYFILEPWD_MAX_PLAIN + 1, 'x')});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.out, kSealtextUsage);

  // Lines from a pipe, one cipher text a line, in order.
  RunOptions options;
  options.input = "first\n\nthird";
  const RunResult sealed = run(SEALTEXT_PATH, {"--key", key.string(), "--stdin"}, options);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = sealed.out.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(sealed.out.substr(at, end - at));
  }
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(opened(out[0], key), "first");
  EXPECT_EQ(opened(out[1], key), "");
  EXPECT_EQ(opened(out[2], key), "third");
  // The same line limit as the unkeyed twin's.
  options.input = "ok\n" + std::string(KEYFILEPWD_MAX_PLAIN + 1, 'x') + "\n";
  const RunResult stopped = run(SEALTEXT_PATH, {"--key", key.string(), "--stdin"}, options);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err, "sealtext: line 2 is longer than 128 bytes\n");

  // --check passes what it sealed, line ends of either kind.
  options.input = out[0] + "\n" + out[1] + "\r\n" + out[2];
  const RunResult checked = run(SEALTEXT_PATH, {"--key", key.string(), "--check"}, options);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  // Through the library with the key looked up, as a component opens it.
  char plain[KEYFILEPWD_OUT_SIZE];
  setenv("SEALSTAMP_KEY_FILE", key.c_str(), 1);
  EXPECT_EQ(deckeyfilepwd(out[2].c_str(), plain), 0);
  unsetenv("SEALSTAMP_KEY_FILE");
  EXPECT_STREQ(plain, "third");
}

// --check names the line that fails, and for a text under another key both
// keys' ids; without --key, the key a keyed text needs.
TEST(SealtextKeyed, CheckTellsAnotherKeyFromDamage) {
  TempDir dir;
  const fs::path key = dir.path() / "seal.key";
  const fs::path other = dir.path() / "other.key";
  ASSERT_EQ(run(SEALTEXT_PATH, {"--new-key", key.string()}).status, 0);
  ASSERT_EQ(run(SEALTEXT_PATH, {"--new-key", other.string()}).status, 0);
  const std::string mine = run(SEALTEXT_PATH, {"--key", key.string(), "pw"}).out;
  const std::string theirs = run(SEALTEXT_PATH, {"--key", other.string(), "pw"}).out;
  std::string damaged = mine;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  const std::string old = sealed_line("pw");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {{"--key", key.string(), "--check"}, mine + theirs,
       "line 2 is sealed under key " + id_in(other) + ", not under the key given, " + id_in(key) + "\n"},
      {{"--key", key.string(), "--check"}, damaged,
       "line 1 is not a keyed cipher text that the key given opens\n"},
      {{"--key", key.string(), "--check"}, mine + old, "line 2 is not a keyed cipher text that the key given opens\n"},
      {{"--check"}, old + mine, "line 2 is sealed under key " + id_in(key) + ": give its key file with --key\n"},
      {{"--check"}, "$k1$0123456789az$" + mine.substr(17),
       "line 1 is not a cipher text sealed under this build's key\n"},
      {{"--key", key.string(), "--check"}, "", "no cipher text on standard input\n"},
      {{"--key", key.string(), "--check"}, std::string(300, 'A') + "\n",
       "line 1 is not a keyed cipher text that the key given opens\n"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.input = c.input;
    const RunResult r = run(SEALTEXT_PATH, c.args, options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sealtext: " + c.message);
  }
}

TEST(SealtextKeyed, AtATerminalAsksTwiceAndSealsUnderTheKey) {
  TempDir dir;
  const fs::path key = dir.path() / "seal.key";
  put(key, kKeyText);
  TerminalOptions options;
  options.before_stdin = {"--key", key.string()};
  TerminalSession session(options);
  EXPECT_EQ(session.wait_for("Password: "), "Password: ");
  EXPECT_FALSE(session.echo_on());
  session.answer_twice("typed secret");
  const auto end = session.finish();
  EXPECT_EQ(end.status, 0) << end.printed;
  EXPECT_EQ(opened(end.printed, key), "typed secret");
  EXPECT_TRUE(session.restored());
}

}  // namespace
