// stampcheck run as a process on temporary installations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bytes.h"
#include "confine.h"
#include "confinement.h"
#include "damage.h"
#include "installation.h"
#include "process.h"
#include "syscalls.h"
#include "verencrypt.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace testsupport;

using namespace std::string_literals;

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
    // What stands there is examined without being opened, and fails the
    // type check.
    const std::string check = "file type";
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
  std::snprintf(expected, sizeof expected, "checksum: FAILED: expected %02X %02X %02X, found 01 02 03\n",
                sum[0], sum[1], sum[2]);
  const std::string out = stampcheck({damaged.dir()}).out;
  EXPECT_NE(out.find(std::string(expected) +
                     "  to mend: the body was damaged or changed after it was written: write the file again "
                     "with stampwrite\n"),
            std::string::npos)
      << out;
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




// Replaces every "<D>" in text with dir.
std::string with_dir(std::string text, const std::string& dir) {
  for (std::size_t at = 0; (at = text.find("<D>", at)) != std::string::npos; at += dir.size()) {
    text.replace(at, 3, dir);
  }
  return text;
}

const std::string kGood =
    "installation directory: ok: <D>\n"
    "marker: ok: <D>/bin/stampview\n"
    "properties file: ok: <D>/bin/configuration/.orvek.properties\n"
    "file type: ok: regular file\n";
const std::string kOpened = "installation directory: ok: <D>\nmarker: ok: <D>/bin/stampview\n";
const std::string kProperties = "properties file: FAILED: <D>/bin/configuration/.orvek.properties: ";
const std::string kIoMend = "  to mend: the file cannot be read: check the disk and the file system\n";


// What stampcheck prints, line for line, for each way an installation can
// be wrong: the advice follows the cause.
TEST(StampcheckCommand, PrintsEachCheckAndTheAdviceForTheCause) {
  const auto marker = [](const Installation& i) { return i.marker(); };
  const auto configuration = [](const Installation& i) { return i.properties().parent_path(); };
  struct Case {
    const char* name;
    std::function<std::string(const Installation&)> apply;  // the DIR to check
    std::string out;
  };
  const Case cases[] = {
      {"a regular file as the directory",
       [](const Installation& i) { return (std::filesystem::path(i.dir()) / "bin" / "stampview").string(); },
       "installation directory: FAILED: <D>: a regular file, not a directory\n"
       "  to mend: set HALVORINDIR, or give DIR, to the directory the product is installed in\n"},
      {"no such directory", [](const Installation& i) { return i.dir() + "/missing"; },
       "installation directory: FAILED: <D>: No such file or directory\n"
       "  to mend: set HALVORINDIR, or give DIR, to the directory the product is installed in\n"},
      {"a link to nothing as the directory",
       [](const Installation& i) {
         std::filesystem::create_symlink(i.dir() + "/missing", i.dir() + "/link");
         return i.dir() + "/link";
       },
       "installation directory: FAILED: <D>: a symbolic link to <D0>/missing, which is not there\n"
       "  to mend: point the link at the installation directory, or name the directory itself\n"},
      {"a name too long", [](const Installation& i) { return i.dir() + "/" + std::string(300, 'n'); },
       "installation directory: FAILED: <D>: File name too long\n"
       "  to mend: a name on the path is longer than the file system allows: install under a shorter "
       "directory\n"},
      {"no marker",
       [&](const Installation& i) { std::filesystem::remove(marker(i)); return i.dir(); },
       "installation directory: ok: <D>\n"
       "marker: FAILED: <D>/bin/stampview: No such file or directory\n"
       "  to mend: the installation's stampview program is not in bin/: install it there (stampwrite "
       "does not create it)\n"},
      {"a socket as the marker",
       [&](const Installation& i) {
         EXPECT_TRUE(make_special(marker(i), Special::kSocket));
         return i.dir();
       },
       "installation directory: ok: <D>\n"
       "marker: FAILED: <D>/bin/stampview: a socket ("s + std::strerror(ENXIO) + ")\n"
       "  to mend: remove what stands there and install the stampview program there\n"},
      {"a marker that links to itself",
       [&](const Installation& i) {
         std::filesystem::remove(marker(i));
         std::filesystem::create_symlink("stampview", marker(i));
         return i.dir();
       },
       "installation directory: ok: <D>\n"
       "marker: FAILED: <D>/bin/stampview: Too many levels of symbolic links\n"
       "  to mend: symbolic links on the path lead round in a loop: remove them and put the file itself "
       "there\n"},
      {"a marker that links to nothing",
       [&](const Installation& i) {
         std::filesystem::remove(marker(i));
         std::filesystem::create_symlink("gone", marker(i));
         return i.dir();
       },
       "installation directory: ok: <D>\n"
       "marker: FAILED: <D>/bin/stampview: a symbolic link to gone, which is not there\n"
       "  to mend: point the link at the installed stampview program, or put the program itself there\n"},
      {"bin/configuration is a file",
       [&](const Installation& i) {
         std::filesystem::remove_all(configuration(i));
         write_file(configuration(i), {});
         return i.dir();
       },
       kOpened + kProperties + "Not a directory\n" +
           "  to mend: a part of the path that must be a directory is not one: make bin/ and "
           "bin/configuration/ directories\n"},
      {"bin/configuration is a link to nothing",
       [&](const Installation& i) {
         std::filesystem::remove_all(configuration(i));
         std::filesystem::create_symlink("/nonexistent-configuration", configuration(i));
         return i.dir();
       },
       kOpened + "properties file: FAILED: <D>/bin/configuration: a symbolic link to /nonexistent-configuration, "
                 "which is not there\n"
                 "  to mend: the link on the path leads to nothing: point it at a directory that is there, or "
                 "put the directory itself there\n"},
      {"no properties file",
       [](const Installation& i) { std::filesystem::remove(i.properties()); return i.dir(); },
       kOpened + kProperties + "No such file or directory\n" +
           "  to mend: write it with stampwrite TEXT, HALVORINDIR set to the installation directory\n"},
      {"a properties file that links to nothing",
       [](const Installation& i) {
         std::filesystem::remove(i.properties());
         std::filesystem::create_symlink("gone", i.properties());
         return i.dir();
       },
       kOpened + kProperties + "a symbolic link to gone, which is not there\n" +
           "  to mend: remove the link and write the file itself with stampwrite, which does not follow "
           "links\n"},
      {"a directory as the properties file",
       [](const Installation& i) {
         std::filesystem::remove(i.properties());
         std::filesystem::create_directory(i.properties());
         return i.dir();
       },
       kOpened + "properties file: ok: <D>/bin/configuration/.orvek.properties\n" +
           "file type: FAILED: a directory\n"
           "  to mend: remove what stands there and write the file with stampwrite\n"},
      {"one byte more",
       [](const Installation& i) {
         Bytes f = read_file(i.properties());
         f.push_back(0);
         write_file(i.properties(), f);
         return i.dir();
       },
       kGood + "file size: FAILED: more than 1035 bytes, expected 1035\n"
               "  to mend: the file was cut short, added to or is no version properties file: write it "
               "again with stampwrite\n"},
      {"the signature changed",
       [](const Installation& i) {
         Bytes f = read_file(i.properties());
         f[7] = 0;
         write_file(i.properties(), f);
         return i.dir();
       },
       kGood + "file size: ok: 1035 bytes\n"
               "signature: FAILED: found DB DB 92 92 92 92 DB 00, expected DB DB 92 92 92 92 DB DB\n"
               "  to mend: this is no version properties file: write it again with stampwrite\n"},
  };
  for (const Case& c : cases) {
    Installation install;
    const std::string dir = c.apply(install);
    const RunResult r = stampcheck({dir});
    EXPECT_EQ(r.status, 2) << c.name;
    std::string out = c.out;
    for (std::size_t at = 0; (at = out.find("<D0>", at)) != std::string::npos;) out.replace(at, 4, install.dir());
    EXPECT_EQ(r.out, with_dir(out, dir)) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Only a permission error gets advice about permissions.
TEST(StampcheckCommand, AdvisesOnPermissionsOnlyWhenTheyAreAtFault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  Installation install;
  std::filesystem::permissions(install.dir(), std::filesystem::perms(0755));
  std::filesystem::permissions(install.properties().parent_path().parent_path(), std::filesystem::perms(0755));
  std::filesystem::permissions(install.properties().parent_path(), std::filesystem::perms(0700));
  // The program runs from a directory that the user may search, wherever
  // the build tree is.
  TempDir bin;
  std::filesystem::permissions(bin.path(), std::filesystem::perms(0755));
  const std::filesystem::path program = bin.path() / "stampcheck";
  std::filesystem::copy_file(STAMPCHECK_PATH, program);
  const RunResult r = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               program.string(), install.dir()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, with_dir(kOpened + kProperties + "Permission denied\n" +
                                "  to mend: let the user who runs stampview read the file and search its "
                                "directories\n",
                            install.dir()));
  // A directory as the marker that the user may not read is a matter of
  // permissions too, not of what stands there.
  std::filesystem::remove(install.marker());
  std::filesystem::create_directory(install.marker());
  std::filesystem::permissions(install.marker(), std::filesystem::perms(0700));
  const RunResult marker = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                    program.string(), install.dir()});
  EXPECT_EQ(marker.status, 2) << marker.err;
  EXPECT_EQ(marker.out, with_dir("installation directory: ok: <D>\nmarker: FAILED: <D>/bin/stampview: "
                                 "Permission denied\n"
                                 "  to mend: let the user who runs stampview read the file and search its "
                                 "directories\n",
                                 install.dir()));
}

// A failed fstat or read of the properties file is reported at the check
// that needed it, with no "ok" before it for a check that was not made.
TEST(StampcheckCommand, ReportsAFailedExaminationOrReadAtItsCheck) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  Installation install;
  const std::string eio = std::strerror(EIO);
  // glibc's fstat is the newfstatat call on some architectures.
  const std::pair<std::string, std::string> cases[] = {
      {"fstat,newfstatat", "properties file: ok: <D>/bin/configuration/.orvek.properties\n"
                "file type: FAILED: cannot examine it: " + eio + "\n" + kIoMend},
      {"read", kGood.substr(kOpened.size()) + "file size: FAILED: cannot read it: " + eio + "\n" + kIoMend},
  };
  for (const auto& [call, tail] : cases) {
    const RunResult r = run_with_faults({"-P", install.properties().string(), "-e", "trace=" + call, "-e",
                                         "inject=" + call + ":error=EIO:when=1"},
                                        STAMPCHECK_PATH, {install.dir()}, RunOptions{});
    EXPECT_EQ(r.status, 2) << call;
    EXPECT_EQ(r.out, with_dir(kOpened + tail, install.dir())) << call;
  }
}

TEST(StampcheckCommand, HelpVersionAndTheEndOfOptions) {
  Installation install;
  const RunResult help = stampcheck({"--help"}, install.dir());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage:\nstampcheck [--json] [--] [DIR]\n", 0), 0U) << help.out;
  // The checks are listed in the order in which they are made.
  std::size_t at = 0;
  for (const char* check : {"installation directory", "marker", "properties file", "file type",
                            "file size", "signature", "checksum"}) {
    at = help.out.find(std::string("\n  ") + check + " ", at);
    EXPECT_NE(at, std::string::npos) << check;
  }
  const RunResult version = stampcheck({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "stampcheck " SEALSTAMP_VERSION "\n");
  for (const auto& args : {std::vector<std::string>{"-x"}, std::vector<std::string>{install.dir(), "--bad"}}) {
    const RunResult r = stampcheck(args, install.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("stampcheck: unknown option " + args.back() + "\nUsage:\n", 0), 0U) << r.err;
  }
  // After "--", "--help" is the directory to check.
  const RunResult dashes = stampcheck({"--", "--help"});
  EXPECT_EQ(dashes.status, 2);
  EXPECT_EQ(dashes.out.rfind("installation directory: FAILED: --help: ", 0), 0U) << dashes.out;
}

// The raw bytes of a report: no control byte but the line feeds that end
// its lines, no DEL, and no C1 control character (U+0080 to U+009F).
void expect_no_raw_control_byte(const std::string& out, const std::string& what) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << what << ": byte " << int{b} << " at " << i;
    if (b == 0xc2 && i + 1 < out.size()) {
      EXPECT_GE(static_cast<unsigned char>(out[i + 1]), 0xa0) << what << ": a C1 control at " << i;
    }
  }
}

// --json, read back by Python's json module, which refuses text that is not
// UTF-8 and raw control characters in strings. The script checks the shape
// of the object, then prints its directory and version as JSON (ASCII, so
// that every replaced byte shows) and its checks in the plain report's form.
constexpr char kReadJson[] = R"(
import json, sys
d = json.loads(sys.stdin.buffer.read().decode("utf-8"))
assert list(d) == ["directory", "ok", "checks", "version"], list(d)
assert d["directory"] is None or type(d["directory"]) is str
assert type(d["checks"]) is list and d["checks"]
lines = [json.dumps(d["directory"]), json.dumps(d["version"])]
for i, c in enumerate(d["checks"]):
    assert list(c) == ["name", "ok", "detail", "mend"], list(c)
    assert type(c["ok"]) is bool and type(c["detail"]) is str
    assert (c["mend"] is None) == c["ok"] and (c["ok"] or i == len(d["checks"]) - 1)
    lines.append("%s: %s: %s" % (c["name"], "ok" if c["ok"] else "FAILED", c["detail"]))
    if not c["ok"]:
        lines.append("  to mend: " + c["mend"])
assert d["ok"] is all(c["ok"] for c in d["checks"]) is (d["version"] is not None)
if d["version"] is not None:
    lines.append("version text: " + d["version"])
sys.stdout.buffer.write("".join(l + "\n" for l in lines).encode("utf-8"))
)";

// The JSON report as the script renders it; fails the test when it is not
// valid JSON of the documented shape.
std::string read_json(const std::string& json) {
  RunOptions options;
  options.input = json;
  const RunResult r = run("/usr/bin/python3", {"-c", kReadJson}, options);
  EXPECT_EQ(r.status, 0) << r.err << json;
  return r.out;
}

// The JSON report says what the plain one says, with the same status, for
// every outcome.
TEST(StampcheckCommand, JsonReportsWhatThePlainReportSays) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> apply;
  };
  std::vector<Case> cases = {{"well formed", [](Installation&) {}}};
  for (const Damage& damage : damages()) cases.push_back({damage.name, damage.apply});
  for (const Case& c : cases) {
    Installation install;
    c.apply(install);
    const RunResult plain = stampcheck({install.dir()});
    for (const auto& json : {stampcheck({"--json", install.dir()}), stampcheck({"--json"}, install.dir()),
                             stampcheck({install.dir(), "--json"})}) {
      EXPECT_EQ(json.status, plain.status) << c.name;
      EXPECT_EQ(json.err, "") << c.name;
      const std::string version = plain.status == 0 ? "\"Release 4.2.0 (build 1187)\"" : "null";
      EXPECT_EQ(read_json(json.out), "\"" + install.dir() + "\"\n" + version + "\n" + plain.out) << c.name;
    }
  }
  // No directory at all: status 1 and the usage as in the plain mode, and
  // still an object for the program that asked for one.
  const RunResult none = stampcheck({"--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, stampcheck({}).err);
  EXPECT_EQ(read_json(none.out),
            "null\nnull\n"
            "installation directory: FAILED: HALVORINDIR is not set and no DIR was given\n"
            "  to mend: set HALVORINDIR, or give DIR, to the directory the product is installed in\n");
  // After "--", "--json" is the directory.
  EXPECT_EQ(stampcheck({"--", "--json"}).out.rfind("installation directory: FAILED: --json: ", 0), 0U);
}

// Any bytes in the directory or the version text give valid JSON: the quote,
// the backslash and control characters escaped, well-formed UTF-8 kept, and
// every other byte U+FFFD.
TEST(StampcheckCommand, JsonEscapesAndReplacesWhatIsNotPlainText) {
  const std::pair<std::string, std::string> texts[] = {
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\x01\b\t\n\f\r\x1b\x1f\x7f|", R"("\u0001\b\t\n\f\r\u001b\u001f\u007f|")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", R"("caf\u00e9 \u20ac \ud83d\ude00 \udbff\udfff")"},
      {"\x80|\xbf|\xc0\xaf|\xc1\xbf|\xf5\x80\x80\x80|\xfe\xff", R"("\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
      {"\xe0\x9f\xbf|\xed\xa0\x80|\xf0\x8f\xbf\xbf|\xf4\x90\x80\x80",  // overlong, surrogate, above U+10FFFF
       R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82|\xf0\x9f\x98|\xf0\x9f|\xc3", R"("\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd")"},  // cut short
  };
  for (const auto& [text, json] : texts) {
    Installation install(text);
    const RunResult r = stampcheck({"--json", install.dir()});
    EXPECT_EQ(r.status, 0) << json;
    expect_no_raw_control_byte(r.out, json);
    const std::string read = read_json(r.out);
    EXPECT_EQ(read.substr(read.find('\n') + 1, json.size() + 1), json + "\n") << read;

    // The same bytes in the name of a directory, which does not exist.
    if (text.find('/') != std::string::npos) continue;
    const RunResult missing = stampcheck({"--json", install.dir() + "/" + text});
    EXPECT_EQ(missing.status, 2) << json;
    expect_no_raw_control_byte(missing.out, json);
    const std::string named = read_json(missing.out);
    EXPECT_EQ(named.substr(0, named.find('\n')), "\"" + install.dir() + "/" + json.substr(1));
  }
}

// Every output failure is status 2 and names what was not written.
TEST(StampcheckCommand, FailedWriteIsStatusTwo) {
  Installation install;
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{install.dir()}, "the report"},
      {{"--json", install.dir()}, "the report"},
      {{"--help"}, "the help"},
      {{"--version"}, "the version"}};
  for (const auto& [args, what] : cases) {
    for (const auto& [target, error] : {std::pair{Stdout::kDevFull, ENOSPC}, std::pair{Stdout::kClosedPipe, EPIPE}}) {
      RunOptions options;
      options.stdout_to = target;
      const RunResult r = run(STAMPCHECK_PATH, args, options);
      EXPECT_EQ(r.status, 2) << args[0];
      EXPECT_EQ(r.err, "stampcheck: cannot write "s + what + ": " + std::strerror(error) + "\n") << args[0];
    }
  }
  const RunResult limited = run("/bin/sh", {"-c", "ulimit -f 0; exec " STAMPCHECK_PATH " " + install.dir() +
                                                     " > " + install.dir() + "/report"});
  EXPECT_EQ(limited.status, 2);
  EXPECT_EQ(limited.err, "stampcheck: cannot write the report: "s + std::strerror(EFBIG) + "\n");
}

// A piece of the report longer than the output buffer (a version text of
// 1024 control bytes, 6144 bytes in JSON's escapes) is written whole, in
// its place, or the failed write is reported.
TEST(StampcheckCommand, ALongEscapedTextIsWrittenWhole) {
  Installation install(std::string(1024, '\x01'));
  std::string escaped;
  for (int i = 0; i < 1024; ++i) escaped += "\\u0001";
  const RunResult r = stampcheck({"--json", install.dir()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  \"version\": \"" + escaped + "\"\n}\n"), std::string::npos) << r.out;
  RunOptions full;
  full.stdout_to = Stdout::kDevFull;
  const RunResult failed = run(STAMPCHECK_PATH, {"--json", install.dir()}, full);
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err, "stampcheck: cannot write the report: "s + std::strerror(ENOSPC) + "\n");
  // Room for what comes before the text, which goes out first, but not for
  // the text.
  const RunResult limited = run("/bin/sh", {"-c", "ulimit -f 4; exec " STAMPCHECK_PATH " --json " + install.dir() +
                                                     " > " + install.dir() + "/report"});
  EXPECT_EQ(limited.status, 2);
  EXPECT_EQ(limited.err, "stampcheck: cannot write the report: "s + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(std::filesystem::file_size(install.dir() + "/report"), 2048U);
  // A piece one byte longer than the buffer: 614 control bytes (6 bytes
  // each), 3 quotes (2 each) and 407 letters.
  Installation edge(std::string(614, '\x01') + "\"\"\"" + std::string(407, 'a'));
  const std::string edge_escaped = [] {
    std::string e;
    for (int i = 0; i < 614; ++i) e += "\\u0001";
    return e + "\\\"\\\"\\\"" + std::string(407, 'a');
  }();
  ASSERT_EQ(edge_escaped.size(), 4097U);
  const RunResult at_edge = stampcheck({"--json", edge.dir()});
  EXPECT_EQ(at_edge.status, 0);
  EXPECT_NE(at_edge.out.find("\n  \"version\": \"" + edge_escaped + "\"\n}\n"), std::string::npos) << at_edge.out;
}

// The advice for a properties file that does not open follows the cause;
// strace gives the open each error in turn.
TEST(StampcheckCommand, AdvisesByTheCauseOfAFailedOpen) {
  if (testsupport::kSanitized) GTEST_SKIP() << "fault injection runs in the plain builds";
  const std::string permission = "let the user who runs stampview read the file and search its directories";
  const std::string io = "the file cannot be read: check the disk and the file system";
  const std::string files =
      "too many files are open: close some, or raise the limit of open files (ulimit -n; for the whole system, "
      "fs.file-max), then run it again";
  const std::tuple<const char*, int, std::string> causes[] = {
      {"EACCES", EACCES, permission},
      {"EPERM", EPERM, permission},
      {"ENAMETOOLONG", ENAMETOOLONG,
       "a name on the path is longer than the file system allows: install under a shorter directory"},
      {"ELOOP", ELOOP,
       "symbolic links on the path lead round in a loop: remove them and put the file itself there"},
      {"ENOTDIR", ENOTDIR,
       "a part of the path that must be a directory is not one: make bin/ and bin/configuration/ "
       "directories"},
      {"EIO", EIO, io},
      {"EMFILE", EMFILE, files},
      {"ENFILE", ENFILE, files},
      {"ENOMEM", ENOMEM, "the system is short of memory: free some, then run it again"},
      {"EAGAIN", EAGAIN, "another program holds a lease or a lock on the file: run it again once that program lets go"},
      // No advice of its own: a neutral line that names the error, not the
      // disk.
      {"ESTALE", ESTALE, "the system gave ESTALE: mend what the reason above says, then run it again"},
      {"EOVERFLOW", EOVERFLOW, "the system gave EOVERFLOW: mend what the reason above says, then run it again"},
      {"ENODEV", ENODEV, "the system gave ENODEV: mend what the reason above says, then run it again"},
  };
  Installation install;
  const std::string file = install.properties().string();
  for (const auto& [name, error, mend] : causes) {
    const RunResult r = run_with_faults(
        {"-P", file, "-e", "trace=openat", "-e", std::string("inject=openat:error=") + name}, STAMPCHECK_PATH,
        {install.dir()}, RunOptions{});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, with_dir(kOpened, install.dir()) + "properties file: FAILED: " + file + ": " +
                         std::strerror(error) + "\n  to mend: " + mend + "\n")
        << name;
  }
}

// The size reported is what was read, not what the file system claims: a
// file of /proc says it has no bytes and gives a line of text.
TEST(StampcheckCommand, ReportsTheSizeThatWasRead) {
  Installation install;
  std::filesystem::remove(install.properties());
  std::filesystem::create_symlink("/proc/version", install.properties());
  const std::size_t read = read_file("/proc/version").size();
  ASSERT_GT(read, 0U);
  const RunResult r = stampcheck({install.dir()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lines_of(r.out).at(4), "file size: FAILED: " + std::to_string(read) + " bytes, expected 1035");
}

// A block device is named by its type.
TEST(StampcheckCommand, NamesABlockDevice) {
  Installation install;
  std::filesystem::remove(install.properties());
  if (geteuid() != 0 || mknod(install.properties().c_str(), S_IFBLK | 0644, makedev(7, 250)) != 0) {
    GTEST_SKIP() << "needs root to make a device";
  }
  const RunResult r = stampcheck({install.dir()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, with_dir(kOpened, install.dir()) + "properties file: ok: " + install.properties().string() +
                       "\nfile type: FAILED: a block device\n"
                       "  to mend: remove what stands there and write the file with stampwrite\n");
}

// An empty HALVORINDIR is the root directory, shown as such.
TEST(StampcheckCommand, AnEmptyDirectoryIsTheRoot) {
  if (std::filesystem::exists("/bin/stampview")) GTEST_SKIP() << "this machine has an installation at /";
  const RunResult r = stampcheck({}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("installation directory: ok: \"\" (the root)\nmarker: FAILED: /bin/stampview: ", 0), 0U)
      << r.out;
}

// A path longer than the system takes, though each of its names fits, is
// said to be too long as a whole: for the directory itself, and for the
// properties file under a directory that is not.
TEST(StampcheckCommand, APathTooLongAsAWholeIsNamedSo) {
  Installation install;
  std::string deep = install.dir();
  while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
  const RunResult r = stampcheck({deep});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "installation directory: FAILED: " + deep + ": " + std::strerror(ENAMETOOLONG) +
                       " (the path is " + std::to_string(deep.size()) + " bytes)\n"
                       "  to mend: the path is longer than the system allows (4096 bytes): install under a "
                       "shorter directory\n");
  // The directory and the marker fit; the properties path does not.
  const std::string padded = install.dir() + std::string(4070 - install.dir().size(), '/');
  const std::string properties = padded + "/bin/configuration/.orvek.properties";
  const RunResult file = stampcheck({padded});
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(lines_of(file.out).at(2), "properties file: FAILED: " + properties + ": " + std::strerror(ENAMETOOLONG) +
                                           " (the path is " + std::to_string(properties.size()) + " bytes)");
}

TEST(StampcheckCommand, ADirectoryTooLongForAPathFailsFirst) {
  const std::string dir = "/tmp" + std::string(10240, '/');
  const RunResult r = stampcheck({dir});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "installation directory: FAILED: a name of 10244 bytes: the path built from it, with "
                   "/bin/configuration/.orvek.properties, would be 10280 bytes, more than the 10239 that fit\n"
                   "  to mend: install under a shorter directory, or name it without extra slashes\n");
}


// The plain report shows the bytes of a version text or a directory's name
// that could drive a terminal escaped, byte for byte: control bytes, DEL
// and C1 control characters as \xNN, and the backslash doubled, so that
// what is shown says exactly what is there. Well-formed UTF-8 is shown as
// it is; a byte of no character is escaped.
TEST(StampcheckCommand, PlainReportShowsNoRawControlByte) {
  const std::pair<std::string, std::string> texts[] = {
      {"\x1b[31mred\x1b[0m \x07", "\\x1b[31mred\\x1b[0m \\x07"},
      {"line\nbreak\rreturn\ttab\x7f|", "line\\x0abreak\\x0dreturn\\x09tab\\x7f|"},
      {"back\\slash", "back\\\\slash"},
      {"csi \xc2\x9b" "31m \xc2\x85 nbsp \xc2\xa0 caf\xc3\xa9 \xe2\x82\xac", "csi \\xc2\\x9b31m \\xc2\\x85 nbsp \xc2\xa0 caf\xc3\xa9 \xe2\x82\xac"},
      {"raw \x9b and \xff\xc3", "raw \\x9b and \\xff\\xc3"},
      // Bidirectional controls and invisible characters could make a line
      // read as something else.
      {"ok \u202e1.0 \u2066x\u2069 \u200b \ufeff", "ok \\xe2\\x80\\xae1.0 \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xe2\\x80\\x8b \\xef\\xbb\\xbf"},
  };
  for (const auto& [text, shown] : texts) {
    Installation install(text);
    const RunResult r = stampcheck({install.dir()});
    EXPECT_EQ(r.status, 0) << shown;
    expect_no_raw_control_byte(r.out, shown);
    EXPECT_EQ(lines_of(r.out).back(), "version text: " + shown);

    if (text.find('/') != std::string::npos) continue;
    const RunResult missing = stampcheck({install.dir() + "/" + text});
    EXPECT_EQ(missing.status, 2) << shown;
    expect_no_raw_control_byte(missing.out, shown);
    EXPECT_EQ(missing.out.rfind("installation directory: FAILED: " + install.dir() + "/" + shown + ": ", 0), 0U)
        << missing.out;
  }
}

// Every option is a whole word: a near miss, or an option with more after
// it, is refused before anything is looked at; --help and --version answer
// whatever stands beside them.
TEST(StampcheckCommand, OptionsAreWholeWords) {
  Installation install;
  for (const char* near_miss : {"--jsonx", "--jso", "--helpx", "--hel", "--versio", "--versionx", "--json=1", "-j"}) {
    for (const auto& args : {std::vector<std::string>{near_miss}, std::vector<std::string>{install.dir(), near_miss},
                             std::vector<std::string>{"--json", near_miss}}) {
      const RunResult r = stampcheck(args, install.dir());
      EXPECT_EQ(r.status, 1) << near_miss;
      EXPECT_EQ(r.out, "") << near_miss;
      EXPECT_EQ(r.err.rfind("stampcheck: unknown option "s + near_miss + "\nUsage:\n", 0), 0U) << r.err;
    }
  }
  // An unknown option of any length up to the kernel's 128 KiB is named by
  // its first 12 KiB and its length, the message still ends, and the usage
  // follows.
  for (const std::size_t length : {std::size_t{12 * 1024}, std::size_t{12 * 1024 + 1}, std::size_t{128 * 1024 - 1}}) {
    const std::string huge = "--" + std::string(length - 2, 'x');
    const RunResult cut = stampcheck({huge});
    EXPECT_EQ(cut.status, 1);
    const std::string named = length <= 12 * 1024
                                  ? huge
                                  : huge.substr(0, 12 * 1024) + "[... " + std::to_string(length) + " bytes in all]";
    EXPECT_EQ(cut.err, "stampcheck: unknown option " + named + "\nUsage:\n" + cut.err.substr(cut.err.find("Usage:\n") + 7))
        << length;
  }
  // Of two unknown options, the first is named.
  EXPECT_EQ(stampcheck({"--jsonx", "--helpx"}).err.rfind("stampcheck: unknown option --jsonx\n", 0), 0U);
  EXPECT_EQ(stampcheck({"--version", install.dir()}).out, "stampcheck " SEALSTAMP_VERSION "\n");
  EXPECT_EQ(stampcheck({"--json", "--help"}).out.rfind("Usage:\n", 0), 0U);
  const RunResult two = stampcheck({"--json", install.dir(), install.dir()});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "");
}

}  // namespace
