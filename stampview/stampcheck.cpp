// stampcheck: says why stampview would or would not print a version text.
// It makes stampview's checks, in stampview's order, through the same
// reader, and stops at the first that fails. The findings are gathered into
// a report first, then printed: one line for each check that was made, with
// what would mend a failure, or with --json one JSON object for programs.
// It changes nothing on disk.

#include "verencrypt.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The checks, in the order in which they are made and printed: the name
// each line starts with, what is examined, what mends a failure of the
// check itself (for the three paths: that nothing is there), and for the
// paths, what mends a symbolic link to nothing. A path that is there but
// does not open for another cause is mended by its cause.
enum Check { kDirectory, kMarker, kProperties, kFileType, kFileSize, kSignature, kChecksum };

struct CheckRow {
  Check check;
  const char* name;
  const char* examines;
  const char* mend;
  const char* dangling;
};

constexpr CheckRow kChecks[] = {
    {kDirectory, "installation directory", "HALVORINDIR, or DIR, names a directory",
     "set HALVORINDIR, or give DIR, to the directory the product is installed in",
     "point the link at the installation directory, or name the directory itself"},
    {kMarker, "marker", "bin/stampview opens for reading",
     "the installation's stampview program is not in bin/: install it there (stampwrite does "
     "not create it)",
     "point the link at the installed stampview program, or put the program itself there"},
    {kProperties, "properties file", "bin/configuration/.orvek.properties opens for reading",
     "write it with stampwrite TEXT, HALVORINDIR set to the installation directory",
     "remove the link and write the file itself with stampwrite, which does not follow links"},
    {kFileType, "file type", "the properties file is a regular file",
     "remove what stands there and write the file with stampwrite", nullptr},
    {kFileSize, "file size", "reading it gives exactly 1035 bytes",
     "the file was cut short, added to or is no version properties file: write it again with "
     "stampwrite", nullptr},
    {kSignature, "signature", "its first 8 bytes are DB DB 92 92 92 92 DB DB",
     "this is no version properties file: write it again with stampwrite", nullptr},
    {kChecksum, "checksum", "the next 3 bytes are the checksum of the 1024-byte body",
     "the body was damaged or changed after it was written: write the file again with "
     "stampwrite", nullptr},
};

constexpr bool checks_in_order() {
  for (std::size_t i = 0; i < sizeof kChecks / sizeof kChecks[0]; ++i) {
    if (kChecks[i].check != static_cast<Check>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(checks_in_order(), "kChecks is indexed by Check");

// Why a path that is there does not open, and what mends that.
constexpr const char* kLinkLoop =
    "symbolic links on the path lead round in a loop: remove them and put the file itself there";
constexpr const char* kNotDirectory =
    "a part of the path that must be a directory is not one: make bin/ and bin/configuration/ "
    "directories";
constexpr const char* kPermission =
    "let the user who runs stampview read the file and search its directories";
constexpr const char* kNameTooLong =
    "a name on the path is longer than the file system allows: install under a shorter directory";
constexpr const char* kInputOutput = "the file cannot be read: check the disk and the file system";
constexpr const char* kSomethingElse = "remove what stands there and write the file with stampwrite";

const char* mend_by_cause(int error) {
  switch (error) {
    case ELOOP: return kLinkLoop;
    case ENOTDIR: return kNotDirectory;
    case EACCES:
    case EPERM: return kPermission;
    case ENAMETOOLONG: return kNameTooLong;
    default: return kInputOutput;
  }
}

constexpr char kUsage[] =
    "Usage:\n"
    "stampcheck [--json] [--] [DIR]\n"
    "\n"
    "Checks the installation in DIR, or in $HALVORINDIR when no DIR is given,\n"
    "as stampview does, and says which check fails and how to mend it.\n";

int usage() {
  (void)std::fputs(kUsage, stderr);
  return 1;
}

// Standard output could not be written: status 2, as for any failed check.
int finish_output(const char* what) {
  if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
    (void)std::fprintf(stderr, "stampcheck: cannot write %s: %s\n", what, std::strerror(errno));
    return 2;
  }
  return 0;
}

int help() {
  (void)std::fputs(kUsage, stdout);
  (void)std::puts("\nThe checks, in order:");
  for (const CheckRow& row : kChecks) {
    (void)std::printf("  %-23s %s\n", row.name, row.examines);
  }
  (void)std::puts(
      "\nOptions:\n"
      "  --json     print the report as one JSON object\n"
      "  --help     print this help\n"
      "  --version  print the version\n"
      "  --         end the options, for a DIR that starts with \"-\"");
  return finish_output("the help");
}

// The report: the checks that were made, in order, each with what it found
// and, when it failed, what would mend it; then the version text when every
// check passed.
constexpr std::size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];
constexpr std::size_t kDetailSize = STAMP_PATH_SIZE + 128;

struct Finding {
  Check check;
  bool ok;
  const char* mend;  // null when the check passed
  char detail[kDetailSize];
};

struct Report {
  const char* directory;  // as given; null when none was
  std::size_t count;
  Finding findings[kCheckCount];
  bool has_text;
  unsigned char text[STAMP_BODY_SIZE + 1];
};

// Adds the outcome of check, a failure when mend is not null, and returns
// its detail for the caller to write, kDetailSize bytes. Each check is
// added once, in order, so the array cannot overflow.
char* add(Report& report, Check check, const char* mend) {
  Finding& finding = report.findings[report.count++];
  finding.check = check;
  finding.ok = mend == nullptr;
  finding.mend = mend;
  return finding.detail;
}

int passed(Report& report, Check check, const char* detail) {
  (void)std::snprintf(add(report, check, nullptr), kDetailSize, "%s", detail);
  return 0;
}

int failed(Report& report, Check check, const char* found, const char* mend) {
  (void)std::snprintf(add(report, check, mend), kDetailSize, "%s", found);
  return 2;
}

// "DB DB 92 ..." for count bytes, count > 0; out has room for 3 characters
// a byte.
void hex_bytes(char* out, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    (void)std::snprintf(out + (i == 0 ? 0 : 3 * i - 1), 4, i == 0 ? "%02X" : " %02X", bytes[i]);
  }
}

const char* type_name(unsigned int type) {
  switch (type) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown type";  // GCOVR_EXCL_LINE: no other type; stat follows links
  }
}

// A path that did not open (or, for the directory, stat) with error: says
// what stands there, by what lstat and stat see, and mends that. shown is
// the path as the user knows it.
int path_failed(Report& report, Check check, const char* path, const char* shown, int error) {
  struct stat st {};
  if (error == ENOENT && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    (void)std::snprintf(add(report, check, kChecks[check].dangling), kDetailSize,
                        "%s: a symbolic link to nothing", shown);
    return 2;
  }
  if (error != ENOENT && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Something that does not open, such as a socket, is named by its type.
    (void)std::snprintf(add(report, check, kSomethingElse), kDetailSize, "%s: %s (%s)", shown,
                        type_name(st.st_mode & S_IFMT), std::strerror(error));
    return 2;
  }
  const char* mend = error == ENOENT ? kChecks[check].mend : mend_by_cause(error);
  (void)std::snprintf(add(report, check, mend), kDetailSize, "%s: %s", shown, std::strerror(error));
  return 2;
}

// The installation directory, examined only when the marker does not open,
// to tell a missing installation from a missing marker.
int directory_failed(Report& report, const char* dir, const char* shown) {
  const char* path = *dir == '\0' ? "/" : dir;
  struct stat st {};
  if (stat(path, &st) != 0) {
    return path_failed(report, kDirectory, path, shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    (void)std::snprintf(add(report, kDirectory, kChecks[kDirectory].mend), kDetailSize,
                        "%s: %s, not a directory", shown, type_name(st.st_mode & S_IFMT));
    return 2;
  }
  return passed(report, kDirectory, shown);
}

// Makes the checks on what inspectstampinstall found, into report; returns
// the status: 0 when every check passed, else 2.
int check(Report& report, const char* dir, const stampfindings& found,
          const unsigned char body[STAMP_BODY_SIZE]) {
  if (found.failed == STAMP_CHECK_PATH) {
    (void)std::snprintf(
        add(report, kDirectory, "install under a shorter directory, or name it without extra slashes"),
        kDetailSize, "%zu characters, more than fit a path of %d bytes", std::strlen(dir), STAMP_PATH_SIZE);
    return 2;
  }
  const char* shown = *dir == '\0' ? "\"\" (the root)" : dir;
  char marker[STAMP_PATH_SIZE];
  char properties[STAMP_PATH_SIZE];
  (void)joinstamppath(marker, dir, STAMP_MARKER_SUFFIX);
  (void)joinstamppath(properties, dir, STAMP_PROPERTIES_SUFFIX);

  if (found.failed == STAMP_CHECK_MARKER) {
    if (directory_failed(report, dir, shown) != 0) {
      return 2;
    }
    return path_failed(report, kMarker, marker, marker, found.error);
  }
  (void)passed(report, kDirectory, shown);
  (void)passed(report, kMarker, marker);

  if (found.failed == STAMP_CHECK_OPEN) {
    return path_failed(report, kProperties, properties, properties, found.error);
  }
  (void)passed(report, kProperties, properties);

  if (found.failed == STAMP_CHECK_TYPE) {
    if (found.error != 0) {
      (void)std::snprintf(add(report, kFileType, kInputOutput), kDetailSize, "cannot examine it: %s",
                          std::strerror(found.error));
      return 2;
    }
    return failed(report, kFileType, type_name(found.file_type), kChecks[kFileType].mend);
  }
  (void)passed(report, kFileType, "regular file");

  if (found.failed == STAMP_CHECK_READ) {
    (void)std::snprintf(add(report, kFileSize, kInputOutput), kDetailSize, "cannot read it: %s",
                        std::strerror(found.error));
    return 2;
  }
  if (found.failed == STAMP_CHECK_SIZE) {
    (void)std::snprintf(add(report, kFileSize, kChecks[kFileSize].mend), kDetailSize,
                        "%lld bytes, expected %d", found.size, STAMP_FILE_SIZE);
    return 2;
  }
  (void)std::snprintf(add(report, kFileSize, nullptr), kDetailSize, "%d bytes", STAMP_FILE_SIZE);

  char expected[3 * sizeof stamp_signature];
  char seen[3 * sizeof stamp_signature];
  hex_bytes(expected, stamp_signature, sizeof stamp_signature);
  if (found.failed == STAMP_CHECK_SIGNATURE) {
    hex_bytes(seen, found.signature, sizeof found.signature);
    (void)std::snprintf(add(report, kSignature, kChecks[kSignature].mend), kDetailSize,
                        "found %s, expected %s", seen, expected);
    return 2;
  }
  (void)passed(report, kSignature, expected);

  hex_bytes(expected, found.body_sum, sizeof found.body_sum);
  hex_bytes(seen, found.stored_sum, sizeof found.stored_sum);
  const bool sum_ok = found.failed != STAMP_CHECK_CHECKSUM;
  (void)std::snprintf(add(report, kChecksum, sum_ok ? nullptr : kChecks[kChecksum].mend), kDetailSize,
                      "expected %s, found %s", expected, seen);
  if (!sum_ok) {
    return 2;
  }

  decode(body, report.text);
  report.text[STAMP_BODY_SIZE] = '\0';
  report.has_text = true;
  return 0;
}

void print_plain(const Report& report) {
  for (std::size_t i = 0; i < report.count; ++i) {
    const Finding& finding = report.findings[i];
    (void)std::printf("%s: %s: %s\n", kChecks[finding.check].name, finding.ok ? "ok" : "FAILED",
                      finding.detail);
    if (!finding.ok) {
      (void)std::printf("  to mend: %s\n", finding.mend);
    }
  }
  if (report.has_text) {
    (void)std::printf("version text: %s\n", reinterpret_cast<const char*>(report.text));
  }
}

// The length of the well-formed UTF-8 sequence at s (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence(const unsigned char* s) {
  const unsigned char b = s[0];
  const auto tail = [s](std::size_t i) { return (s[i] & 0xC0U) == 0x80U; };
  if (b >= 0xC2 && b <= 0xDF) {
    return tail(1) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    return s[1] >= low && s[1] <= high && tail(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= low && s[1] <= high && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// Prints text as a JSON string: the quote, the backslash and every control
// character escaped, well-formed UTF-8 as it is, and each other byte as
// U+FFFD. A NUL ends the text, so a tail byte test never reads past it.
void print_json_string(const char* text) {
  (void)std::putchar('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != '\0') {
    const unsigned char b = *s;
    if (b == '"' || b == '\\') {
      (void)std::printf("\\%c", b);
    } else if (b == '\n') {
      (void)std::fputs("\\n", stdout);
    } else if (b == '\t') {
      (void)std::fputs("\\t", stdout);
    } else if (b < 0x20 || b == 0x7F) {
      (void)std::printf("\\u%04x", b);
    } else if (b < 0x80) {
      (void)std::putchar(b);
    } else if (const std::size_t n = utf8_sequence(s); n != 0) {
      (void)std::fwrite(s, 1, n, stdout);
      s += n - 1;
    } else {
      (void)std::fputs("\\ufffd", stdout);
    }
    ++s;
  }
  (void)std::putchar('"');
}

void print_json_or_null(const char* text) {
  if (text == nullptr) {
    (void)std::fputs("null", stdout);
  } else {
    print_json_string(text);
  }
}

void print_json(const Report& report, int status) {
  (void)std::fputs("{\n  \"directory\": ", stdout);
  print_json_or_null(report.directory);
  (void)std::printf(",\n  \"ok\": %s,\n  \"checks\": [", status == 0 ? "true" : "false");
  for (std::size_t i = 0; i < report.count; ++i) {
    const Finding& finding = report.findings[i];
    (void)std::fputs(i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ", stdout);
    print_json_string(kChecks[finding.check].name);
    (void)std::printf(", \"ok\": %s, \"detail\": ", finding.ok ? "true" : "false");
    print_json_string(finding.detail);
    (void)std::fputs(", \"mend\": ", stdout);
    print_json_or_null(finding.mend);
    (void)std::putchar('}');
  }
  (void)std::fputs("\n  ],\n  \"version\": ", stdout);
  print_json_or_null(report.has_text ? reinterpret_cast<const char*>(report.text) : nullptr);
  (void)std::fputs("\n}\n", stdout);
}

// Options come before "--"; every other argument is an operand, of which
// there may be one. Returns -1 when the run goes on, else its status.
int read_options(int argc, const char* const argv[], const char*& dir, bool& json) {
  int count = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_ended && arg[0] == '-') {
      if (std::strcmp(arg, "--") == 0) {
        options_ended = true;
        continue;
      }
      if (std::strcmp(arg, "--json") == 0) {
        json = true;
        continue;
      }
      if (std::strcmp(arg, "--help") == 0) {
        return help();
      }
      if (std::strcmp(arg, "--version") == 0) {
        (void)std::puts("stampcheck " SEALSTAMP_VERSION);
        return finish_output("the version");
      }
      (void)std::fprintf(stderr, "stampcheck: unknown option %s\n", arg);
      return usage();
    }
    if (++count > 1) {
      return usage();
    }
    dir = arg;
  }
  return -1;
}

}  // namespace

// cppcheck-suppress constParameter
int main(int argc, char* argv[]) {
  // A reader that has gone away, or a file-size limit, is a failed write,
  // reported with status 2 rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const char* dir = nullptr;
  bool json = false;
  if (const int status = read_options(argc, argv, dir, json); status >= 0) {
    return status;
  }
  if (dir == nullptr) {
    dir = std::getenv(STAMP_DIR_VARIABLE);
  }

  // Large enough for every check's detail, so kept off the stack.
  static Report report;
  report.directory = dir;
  int status = 0;
  if (dir == nullptr) {
    (void)std::fputs("stampcheck: HALVORINDIR is not set and no DIR was given\n", stderr);
    status = usage();
    if (!json) {
      return status;
    }
    // A program that asked for JSON still gets an object to read.
    (void)failed(report, kDirectory, "HALVORINDIR is not set and no DIR was given",
                 kChecks[kDirectory].mend);
  } else {
    stampfindings found{};
    unsigned char body[STAMP_BODY_SIZE];
    (void)inspectstampinstall(dir, body, &found);
    status = check(report, dir, found, body);
  }
  if (json) {
    print_json(report, status);
  } else {
    print_plain(report);
  }
  const int output = finish_output("the report");
  return output != 0 ? output : status;
}
