// stampcheck: says why stampview would or would not print a version text.
// It makes stampview's checks, in stampview's order, through the same
// reader, prints one line for each check that was made, and stops at the
// first that fails with what would mend it. It changes nothing on disk.

#include "verencrypt.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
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
    "stampcheck [--] [DIR]\n"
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
      "  --help     print this help\n"
      "  --version  print the version\n"
      "  --         end the options, for a DIR that starts with \"-\"");
  return finish_output("the help");
}

void print_bytes(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    (void)std::printf(i == 0 ? "%02X" : " %02X", bytes[i]);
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

void passed(Check check, const char* detail) {
  (void)std::printf("%s: ok: %s\n", kChecks[check].name, detail);
}

// The check failed: what was found, and what would mend it; status 2.
int failed(Check check, const char* found, const char* mend) {
  (void)std::printf("%s: FAILED: %s\n  to mend: %s\n", kChecks[check].name, found, mend);
  return 2;
}

// A path that did not open (or, for the directory, stat) with error: says
// what stands there, by what lstat and stat see, and mends that. shown is
// the path as the user knows it.
int path_failed(Check check, const char* path, const char* shown, int error) {
  char found[STAMP_PATH_SIZE + 128];
  struct stat st {};
  if (error == ENOENT && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    (void)std::snprintf(found, sizeof found, "%s: a symbolic link to nothing", shown);
    return failed(check, found, kChecks[check].dangling);
  }
  if (error != ENOENT && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Something that does not open, such as a socket, is named by its type.
    (void)std::snprintf(found, sizeof found, "%s: %s (%s)", shown, type_name(st.st_mode & S_IFMT),
                        std::strerror(error));
    return failed(check, found, kSomethingElse);
  }
  (void)std::snprintf(found, sizeof found, "%s: %s", shown, std::strerror(error));
  return failed(check, found, error == ENOENT ? kChecks[check].mend : mend_by_cause(error));
}

// The installation directory, examined only when the marker does not open,
// to tell a missing installation from a missing marker.
int directory_failed(const char* dir) {
  const char* shown = *dir == '\0' ? "\"\" (the root)" : dir;
  const char* path = *dir == '\0' ? "/" : dir;
  struct stat st {};
  if (stat(path, &st) != 0) {
    return path_failed(kDirectory, path, shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    char found[STAMP_PATH_SIZE + 128];
    (void)std::snprintf(found, sizeof found, "%s: %s, not a directory", shown,
                        type_name(st.st_mode & S_IFMT));
    return failed(kDirectory, found, kChecks[kDirectory].mend);
  }
  passed(kDirectory, shown);
  return 0;
}

int report(const char* dir, const stampfindings& found, const unsigned char body[STAMP_BODY_SIZE]) {
  char marker[STAMP_PATH_SIZE];
  char properties[STAMP_PATH_SIZE];
  char detail[STAMP_PATH_SIZE + 128];
  if (found.failed == STAMP_CHECK_PATH) {
    (void)std::snprintf(detail, sizeof detail, "%zu characters, more than fit a path of %d bytes",
                        std::strlen(dir), STAMP_PATH_SIZE);
    return failed(kDirectory, detail,
                  "install under a shorter directory, or name it without extra slashes");
  }
  (void)joinstamppath(marker, dir, STAMP_MARKER_SUFFIX);
  (void)joinstamppath(properties, dir, STAMP_PROPERTIES_SUFFIX);

  if (found.failed == STAMP_CHECK_MARKER) {
    if (directory_failed(dir) != 0) {
      return 2;
    }
    return path_failed(kMarker, marker, marker, found.error);
  }
  passed(kDirectory, *dir == '\0' ? "\"\" (the root)" : dir);
  passed(kMarker, marker);

  if (found.failed == STAMP_CHECK_OPEN) {
    return path_failed(kProperties, properties, properties, found.error);
  }
  passed(kProperties, properties);

  if (found.failed == STAMP_CHECK_TYPE) {
    if (found.error != 0) {
      (void)std::snprintf(detail, sizeof detail, "cannot examine it: %s", std::strerror(found.error));
      return failed(kFileType, detail, kInputOutput);
    }
    return failed(kFileType, type_name(found.file_type), kChecks[kFileType].mend);
  }
  passed(kFileType, "regular file");

  if (found.failed == STAMP_CHECK_READ) {
    (void)std::snprintf(detail, sizeof detail, "cannot read it: %s", std::strerror(found.error));
    return failed(kFileSize, detail, kInputOutput);
  }
  if (found.failed == STAMP_CHECK_SIZE) {
    (void)std::snprintf(detail, sizeof detail, "%lld bytes, expected %d", found.size, STAMP_FILE_SIZE);
    return failed(kFileSize, detail, kChecks[kFileSize].mend);
  }
  (void)std::snprintf(detail, sizeof detail, "%d bytes", STAMP_FILE_SIZE);
  passed(kFileSize, detail);

  if (found.failed == STAMP_CHECK_SIGNATURE) {
    (void)std::printf("%s: FAILED: found ", kChecks[kSignature].name);
    print_bytes(found.signature, sizeof found.signature);
    (void)std::printf(", expected ");
    print_bytes(stamp_signature, sizeof stamp_signature);
    (void)std::printf("\n  to mend: %s\n", kChecks[kSignature].mend);
    return 2;
  }
  (void)std::printf("%s: ok: ", kChecks[kSignature].name);
  print_bytes(stamp_signature, sizeof stamp_signature);
  (void)std::putchar('\n');

  const bool sum_ok = found.failed != STAMP_CHECK_CHECKSUM;
  (void)std::printf("%s: %s: expected ", kChecks[kChecksum].name, sum_ok ? "ok" : "FAILED");
  print_bytes(found.body_sum, sizeof found.body_sum);
  (void)std::printf(", found ");
  print_bytes(found.stored_sum, sizeof found.stored_sum);
  (void)std::putchar('\n');
  if (!sum_ok) {
    (void)std::printf("  to mend: %s\n", kChecks[kChecksum].mend);
    return 2;
  }

  unsigned char text[STAMP_BODY_SIZE + 1];
  decode(body, text);
  text[STAMP_BODY_SIZE] = '\0';
  (void)std::printf("version text: %s\n", reinterpret_cast<const char*>(text));
  return 0;
}

}  // namespace

// cppcheck-suppress constParameter
int main(int argc, char* argv[]) {
  // A reader that has gone away, or a file-size limit, is a failed write,
  // reported with status 2 rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  // Options come before "--"; every other argument is an operand.
  const char* dir = nullptr;
  int count = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_ended && arg[0] == '-') {
      if (std::strcmp(arg, "--") == 0) {
        options_ended = true;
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
  if (dir == nullptr) {
    dir = std::getenv(STAMP_DIR_VARIABLE);
  }
  if (dir == nullptr) {
    (void)std::fputs("stampcheck: HALVORINDIR is not set and no DIR was given\n", stderr);
    return usage();
  }
  stampfindings found{};
  unsigned char body[STAMP_BODY_SIZE];
  (void)inspectstampinstall(dir, body, &found);
  const int status = report(dir, found, body);
  const int output = finish_output("the report");
  return output != 0 ? output : status;
}
