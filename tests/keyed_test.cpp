// The keyed form through the library: what it seals opens under its key
// alone, nothing damaged opens, a text under another key is told apart, the
// key files are checked before their key is used, and deckeyfilepwd finds
// the key where a service keeps it. Debian's python3-nacl is the reference:
// it opens what the library seals, and seals what the library opens.

#include "keyfilepwdenc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "installation.h"
#include "key_file.h"
#include "process.h"

namespace {

using testsupport::TempDir;

// A fixed key, its key file's text, and the id that both this library and
// the reference derive from it.
const unsigned char kKey[KEYFILEPWD_KEY_SIZE] = {
    0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const unsigned char kOtherKey[KEYFILEPWD_KEY_SIZE] = {1, 2, 3};
const std::string kKeyText = "sealstamp-key-1 1f2e3d4c5b6a798897a6b5c4d3e2f1000f1e2d3c4b5a69788796a5b4c3d2e1f0\n";

std::string seal(const std::string& plain, const unsigned char* key = kKey) {
  char out[KEYFILEPWD_KEYED_OUT_SIZE + 16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(enckeyfilepwd_key(plain.c_str(), key, out), 0);
  const std::size_t length = strnlen(out, sizeof out);
  EXPECT_LT(length, std::size_t{KEYFILEPWD_KEYED_OUT_SIZE});
  EXPECT_EQ(out[length + 1], '#') << "sealing wrote past the terminator";
  return {out, length};
}

struct Opened {
  int result;
  std::string text;
};

Opened open_with(const std::string& cipher, const unsigned char* key = kKey) {
  char out[KEYFILEPWD_OUT_SIZE + 16];
  std::memset(out, '#', sizeof out);
  const int result = deckeyfilepwd_key(cipher.c_str(), key, out);
  if (result != 0) {
    EXPECT_EQ(out[0], '\0') << "a failed opening left out unterminated";
    EXPECT_EQ(out[1], '#') << "a failed opening wrote part of a password";
    return {result, {}};
  }
  return {result, out};
}

// deckeyfilepwd, which looks the key up.
Opened open_looked_up(const std::string& cipher) {
  char out[KEYFILEPWD_OUT_SIZE + 16];
  std::memset(out, '#', sizeof out);
  const int result = deckeyfilepwd(cipher.c_str(), out);
  if (result != 0) {
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#') << "a failed opening wrote part of a password";
    return {result, {}};
  }
  return {result, out};
}

std::string id_of(const unsigned char* key) {
  char id[sealstamp::kKeyIdSize];
  sealstamp::key_id(key, id);
  return id;
}

void write_key_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::remove(path);
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Sets or clears an environment variable for one test.
class Variable {
 public:
  Variable(const char* name, const std::string* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Variable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(KeyedForm, RoundTripsEveryLengthInTheNamedForm) {
  const std::string header = "$k1$" + id_of(kKey) + "$";
  for (std::size_t length = 0; length <= KEYFILEPWD_MAX_PLAIN; ++length) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>(1 + (i * 37 + length) % 255);
    const std::string sealed = seal(plain);
    EXPECT_EQ(sealed.substr(0, header.size()), header);
    // 24 bytes of nonce, the text and 16 of tag, in base64 with "=" fill.
    EXPECT_EQ(sealed.size(), header.size() + (24 + length + 16 + 2) / 3 * 4) << length;
    const Opened opened = open_with(sealed);
    EXPECT_EQ(opened.result, 0) << length;
    EXPECT_EQ(opened.text, plain) << length;
    // As read from a configuration file, with a line end.
    EXPECT_EQ(open_with(sealed + "\r\n").text, plain) << length;
  }
  // The longest text fits the library's limit with a line end.
  EXPECT_LE(seal(std::string(KEYFILEPWD_MAX_PLAIN, 'x')).size() + 2, std::size_t{KEYFILEPWD_MAX_CIPHER});
}

TEST(KeyedForm, TwoSealsOfOnePasswordDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(seal("same password"));
  EXPECT_EQ(seen.size(), 64U);
}

// Every single-bit flip, every truncation and every extension but a line
// end is refused, both with the key given and with the key looked up.
TEST(KeyedForm, NothingDamagedOpens) {
  TempDir dir;
  const auto key_file = dir.path() / "seal.key";
  write_key_file(key_file, kKeyText);
  const std::string file = key_file.string();
  Variable named("SEALSTAMP_KEY_FILE", &file);
  for (const std::string& plain : {std::string(), std::string("p"), std::string(KEYFILEPWD_MAX_PLAIN, 'q')}) {
    const std::string sealed = seal(plain);
    ASSERT_EQ(open_looked_up(sealed).text, plain);
    for (std::size_t at = 0; at < sealed.size(); ++at) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        std::string flipped = sealed;
        flipped[at] = static_cast<char>(static_cast<unsigned char>(flipped[at]) ^ (1U << bit));
        if (flipped[at] == '\0') continue;  // the text would end there: a truncation
        EXPECT_NE(open_with(flipped).result, 0) << "byte " << at << " bit " << bit;
        EXPECT_EQ(open_looked_up(flipped).result, 1) << "byte " << at << " bit " << bit;
      }
    }
    for (std::size_t length = 1; length < sealed.size(); ++length) {
      EXPECT_NE(open_with(sealed.substr(0, length)).result, 0) << length;
      EXPECT_EQ(open_looked_up(sealed.substr(0, length)).result, 1) << length;
    }
    for (const std::string tail : {"A", "=", "==", "$", " ", "\n\n", "\r", "AAAA", "\nA"}) {
      EXPECT_NE(open_with(sealed + tail).result, 0) << tail;
      EXPECT_EQ(open_looked_up(sealed + tail).result, 1) << tail;
    }
  }
}

// Texts that no seal gives: the empty one and line ends alone, and one
// that opens to a password holding a NUL byte, which no C string does.
TEST(KeyedForm, WhatNoSealGivesDoesNotOpen) {
  for (const char* text : {"", "\n", "\r\n", "$k1$", "$"}) {
    EXPECT_EQ(open_with(text).result, 1) << text;
  }
  const std::string header = "$k1$" + id_of(kKey) + "$";
  const unsigned char plain[] = {'a', 0, 'b'};
  unsigned char sealed[24 + sizeof plain + 16] = {7};
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + 24, nullptr, plain, sizeof plain,
                                                       reinterpret_cast<const unsigned char*>(header.data()),
                                                       header.size(), nullptr, sealed, kKey),
            0);
  char text[KEYFILEPWD_KEYED_OUT_SIZE];
  sodium_bin2base64(text, sizeof text, sealed, sizeof sealed, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(open_with(header + text).result, 1);
}

TEST(KeyedForm, AnotherKeysTextIsToldApartFromDamage) {
  const std::string sealed = seal("under the other key", kOtherKey);
  EXPECT_EQ(open_with(sealed).result, 2);
  EXPECT_EQ(open_with(sealed, kOtherKey).text, "under the other key");
  // Damage under the right key's name is not another key.
  std::string damaged = seal("x");
  damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
  EXPECT_EQ(open_with(damaged).result, 1);
  // Neither is a text of the built-in key's form.
  char old[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd("old form", old);
  EXPECT_EQ(open_with(old).result, 1);
}

TEST(KeyedForm, RefusedCallsLeaveOutUntouched) {
  char out[KEYFILEPWD_KEYED_OUT_SIZE];
  std::memset(out, '#', sizeof out);
  const std::string sealed = seal("x");
  EXPECT_EQ(enckeyfilepwd_key(nullptr, kKey, out), -1);
  EXPECT_EQ(enckeyfilepwd_key("x", nullptr, out), -1);
  EXPECT_EQ(enckeyfilepwd_key("x", kKey, nullptr), -1);
  EXPECT_EQ(enckeyfilepwd_key(std::string(KEYFILEPWD_MAX_PLAIN + 1, 'x').c_str(), kKey, out), -1);
  EXPECT_EQ(deckeyfilepwd_key(nullptr, kKey, out), -1);
  EXPECT_EQ(deckeyfilepwd_key(sealed.c_str(), kKey, nullptr), -1);
  EXPECT_EQ(deckeyfilepwd_key((sealed + std::string(KEYFILEPWD_MAX_CIPHER + 1 - sealed.size(), '=')).c_str(), kKey,
                              out),
            -1);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
}

// ---------------------------------------------------------------------------
// Key files.

TEST(KeyFiles, TheKeyFormIsReadExactly) {
  unsigned char key[sealstamp::kKeySize];
  const auto parses = [&](const std::string& text) { return sealstamp::parse_key_text(text.data(), text.size(), key); };
  ASSERT_TRUE(parses(kKeyText));
  EXPECT_EQ(std::memcmp(key, kKey, sizeof key), 0);
  std::string upper = kKeyText;
  for (std::size_t i = 16; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  EXPECT_TRUE(parses(upper));
  EXPECT_TRUE(parses(kKeyText.substr(0, kKeyText.size() - 1))) << "without its line feed";
  const std::string refused[] = {
      "",
      "\n",
      kKeyText + "\n",
      kKeyText.substr(0, kKeyText.size() - 1) + "\r\n",
      kKeyText.substr(0, kKeyText.size() - 2) + "\n",
      kKeyText.substr(0, kKeyText.size() - 1) + "x",
      "sealstamp-key-2" + kKeyText.substr(15),
      " " + kKeyText.substr(0, kKeyText.size() - 1),
      kKeyText.substr(0, 20) + "g" + kKeyText.substr(21),
      "sealstamp-key-1\t" + kKeyText.substr(16),
      std::string(kKeyText.size(), 'a'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(parses(text)) << text;
  // The written form is the form read.
  char written[sealstamp::kKeyFileSize];
  sealstamp::format_key_text(kKey, written);
  EXPECT_EQ(std::string(written, sizeof written), kKeyText);
}

// ---------------------------------------------------------------------------
// Where deckeyfilepwd finds the key.

TEST(KeyLookUp, TheFirstThatExistsOfTheVariableTheCredentialsAndTheDefault) {
  TempDir dir;
  const auto named = dir.path() / "named.key";
  const auto credentials = dir.path() / "credentials";
  std::filesystem::create_directory(credentials);
  const std::string sealed = seal("looked up");
  const std::string other = seal("other key", kOtherKey);
  char other_text[sealstamp::kKeyFileSize];
  sealstamp::format_key_text(kOtherKey, other_text);
  const std::string other_key(other_text, sizeof other_text);
  const std::string named_path = named.string();
  const std::string credentials_path = credentials.string();
  const std::string missing = (dir.path() / "missing.key").string();
  const bool has_default = access("/etc/sealstamp/seal.key", F_OK) == 0;

  {  // The variable first, over the credentials.
    write_key_file(named, kKeyText);
    write_key_file(credentials / "sealstamp.key", other_key);
    Variable file("SEALSTAMP_KEY_FILE", &named_path);
    Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
    EXPECT_EQ(open_looked_up(sealed).text, "looked up");
    EXPECT_EQ(open_looked_up(other).result, 1);
  }
  {  // A variable that names nothing gives way to the credentials.
    Variable file("SEALSTAMP_KEY_FILE", &missing);
    Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
    EXPECT_EQ(open_looked_up(other).text, "other key");
    EXPECT_EQ(open_looked_up(sealed).result, 1);
    // With no key given, deckeyfilepwd_key looks up the same key, and
    // tells a text under another key apart.
    EXPECT_EQ(open_with(other, nullptr).text, "other key");
    EXPECT_EQ(open_with(sealed, nullptr).result, 2);
  }
  {  // A key file that exists but may not be used stops the look-up there.
    write_key_file(named, kKeyText, 0666);
    Variable file("SEALSTAMP_KEY_FILE", &named_path);
    Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
    EXPECT_EQ(open_looked_up(sealed).result, 1);
    EXPECT_EQ(open_looked_up(other).result, 1);
  }
  {  // A link that leads round in a circle is there, but is no key file:
     // the look-up stops at it.
    const auto loop = dir.path() / "loop";
    std::filesystem::create_symlink(loop, loop);
    const std::string loop_path = loop.string();
    write_key_file(credentials / "sealstamp.key", other_key);
    Variable file("SEALSTAMP_KEY_FILE", &loop_path);
    Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
    EXPECT_EQ(open_looked_up(other).result, 1);
  }
  {  // An empty variable, one whose path runs through a file, and a
     // credentials directory too long for a path are no key files either.
    const std::string empty;
    const std::string through_a_file = named_path + "/seal.key";
    const std::string too_long = "/" + std::string(4090, 'd');
    write_key_file(credentials / "sealstamp.key", other_key);
    for (const std::string* value : {&empty, &through_a_file}) {
      Variable file("SEALSTAMP_KEY_FILE", value);
      Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
      EXPECT_EQ(open_looked_up(other).text, "other key") << *value;
    }
    Variable file("SEALSTAMP_KEY_FILE", nullptr);
    Variable creds("CREDENTIALS_DIRECTORY", &too_long);
    EXPECT_EQ(open_looked_up(other).result, 1);
  }
  {  // Without either, the build's default: absent on a test machine.
    if (has_default) GTEST_SKIP() << "this machine has a key at /etc/sealstamp/seal.key";
    std::filesystem::remove(credentials / "sealstamp.key");
    Variable file("SEALSTAMP_KEY_FILE", nullptr);
    Variable creds("CREDENTIALS_DIRECTORY", &credentials_path);
    EXPECT_EQ(open_looked_up(other).result, 1);
    Variable no_creds("CREDENTIALS_DIRECTORY", nullptr);
    EXPECT_EQ(open_looked_up(sealed).result, 1);
  }
}

// A program that runs with more privileges than its caller (set-user-ID)
// takes no key file from the environment: the same program, not
// set-user-ID, does.
TEST(KeyLookUp, ASetUserIdProgramReadsNeitherVariable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a set-user-ID program and run as another user";
  if (std::getenv("QEMU_LD_PREFIX") != nullptr) {
    GTEST_SKIP() << "a set-user-ID program started through qemu-user's binfmt entry gains no privilege";
  }
  TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  struct statvfs fs {};
  if (statvfs(root.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << root.path() << " is mounted nosuid";
  }
  // The key is root's, readable by nobody's group.
  const auto key = root.path() / "seal.key";
  write_key_file(key, kKeyText, 0640);
  ASSERT_EQ(chown(key.c_str(), 0, 65534), 0);
  const auto plain = root.path() / "open_keyed";
  const auto setuid = root.path() / "open_keyed_setuid";
  std::filesystem::copy_file(OPEN_KEYED_PATH, plain);
  std::filesystem::copy_file(OPEN_KEYED_PATH, setuid);
  ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
  const std::string sealed = seal("as nobody");
  for (const char* variable : {"SEALSTAMP_KEY_FILE", "CREDENTIALS_DIRECTORY"}) {
    testsupport::RunOptions options;
    options.env = {{variable, variable == std::string("SEALSTAMP_KEY_FILE") ? key.string() : root.path().string()}};
    if (variable == std::string("CREDENTIALS_DIRECTORY")) {
      std::filesystem::rename(key, root.path() / "sealstamp.key");
    }
    for (const auto& [program, expected] : {std::pair{plain, "0\n"}, std::pair{setuid, "1\n"}}) {
      const auto r = testsupport::run("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups", program.string(), sealed},
                                      options);
      EXPECT_EQ(r.out, expected) << variable << " " << program << ": " << r.err;
    }
  }
}

// Without the variables, the key is read from the path that the library
// was built with: a component run in a mount namespace of its own whose
// /etc holds that key file alone.
TEST(KeyLookUp, TheBuildsDefaultPathIsReadLast) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system of its own on /etc";
  if (std::getenv("QEMU_LD_PREFIX") != nullptr) GTEST_SKIP() << "runs where the component runs natively";
  if (std::string(SEALSTAMP_DEFAULT_KEY_FILE) != "/etc/sealstamp/seal.key") GTEST_SKIP() << "another default path";
  const std::string sealed = seal("from the default");
  const std::string script =
      "unset SEALSTAMP_KEY_FILE CREDENTIALS_DIRECTORY && mount -t tmpfs -o mode=0755 none /etc && "
      "mkdir /etc/sealstamp && "
      "(umask 077 && cat >/etc/sealstamp/seal.key) && exec \"$0\" \"$1\"";
  testsupport::RunOptions options;
  options.input = kKeyText;
  const auto r = testsupport::run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                                       script, OPEN_KEYED_PATH, sealed},
                                  options);
  if (r.status != 0 && r.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no mount namespace here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n") << r.err;
}

// The built-in key's form opens as it always did, whatever key files there
// are: it never looks for one.
TEST(KeyLookUp, TheOldFormNeedsNoKeyFile) {
  const std::string missing = "/nonexistent/seal.key";
  Variable file("SEALSTAMP_KEY_FILE", &missing);
  char sealed[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd("old form", sealed);
  EXPECT_EQ(open_looked_up(sealed).text, "old form");
}

// ---------------------------------------------------------------------------
// The reference: libsodium's bindings in Python, from Debian's python3-nacl.

constexpr char kReference[] = R"(
import base64, os, sys
import nacl.bindings as b
import nacl.encoding, nacl.hash
key = bytes.fromhex(sys.argv[2])
kid = nacl.hash.blake2b(b"sealstamp key id", digest_size=16, key=key, encoder=nacl.encoding.RawEncoder)[:6].hex()
out = []
for line in sys.stdin.read().split("\n")[:-1]:
    if sys.argv[1] == "open":
        header, body = line[:17], base64.b64decode(line[17:], validate=True)
        assert header == "$k1$" + kid + "$", header
        out.append(b.crypto_aead_xchacha20poly1305_ietf_decrypt(body[24:], header.encode(), body[:24], key).hex())
    else:
        header = "$k1$" + kid + "$"
        nonce = os.urandom(24)
        sealed = b.crypto_aead_xchacha20poly1305_ietf_encrypt(bytes.fromhex(line), header.encode(), nonce, key)
        out.append(header + base64.b64encode(nonce + sealed).decode())
print("\n".join(out))
)";

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    text += {kDigits[c >> 4U], kDigits[c & 15U]};
  }
  return text;
}

TEST(KeyedForm, PythonNaclOpensWhatItSealsAndSealsWhatItOpens) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      testsupport::run("/usr/bin/python3", {"-c", "import nacl.bindings"}).status != 0) {
    GTEST_SKIP() << "needs python3-nacl";
  }
  const std::string key_hex = hex(std::string(reinterpret_cast<const char*>(kKey), sizeof kKey));
  std::vector<std::string> plains;
  for (std::size_t length = 0; length <= KEYFILEPWD_MAX_PLAIN; length += 7) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>(1 + (i * 91 + length) % 255);
    plains.push_back(plain);
  }
  plains.push_back(std::string(KEYFILEPWD_MAX_PLAIN, '\xff'));

  std::string sealed;
  std::string expected;
  for (const std::string& plain : plains) {
    sealed += seal(plain) + "\n";
    expected += hex(plain) + "\n";
  }
  testsupport::RunOptions options;
  options.input = sealed;
  const auto opened = testsupport::run("/usr/bin/python3", {"-c", kReference, "open", key_hex}, options);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, expected);

  options.input = expected;
  const auto theirs = testsupport::run("/usr/bin/python3", {"-c", kReference, "seal", key_hex}, options);
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  std::size_t at = 0;
  for (const std::string& plain : plains) {
    const std::size_t end = theirs.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const Opened mine = open_with(theirs.out.substr(at, end - at));
    EXPECT_EQ(mine.result, 0) << plain.size();
    EXPECT_EQ(mine.text, plain);
    at = end + 1;
  }
}

}  // namespace
