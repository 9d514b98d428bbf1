// stampcheck: says why stampview would or would not print a version text.
// It makes stampview's checks, in stampview's order, through the same
// reader, prints one line for each check, and stops at the first that
// fails with what would mend it. It changes nothing on disk.

#include "verencrypt.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
  (void)std::fputs(
      "Usage:\n"
      "stampcheck [DIR]\n"
      "\n"
      "Checks the installation in DIR, or in $HALVORINDIR when no DIR is given,\n"
      "as stampview does, and says which check fails and how to mend it.\n",
      stderr);
  return 1;
}

void print_bytes(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    (void)std::printf(i == 0 ? "%02X" : " %02X", bytes[i]);
  }
}

const char* type_name(unsigned int type) {
  switch (type) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

bool is_directory(const char* dir) {
  struct stat st {};
  return stat(*dir == '\0' ? "/" : dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// What failed, and what would mend it.
int failed(const char* check, const char* what, const char* mend) {
  (void)std::printf("%s: FAILED: %s\n  to mend: %s\n", check, what, mend);
  return 2;
}

int report(const char* dir, const stampfindings& found, const unsigned char body[STAMP_BODY_SIZE]) {
  char marker[STAMP_PATH_SIZE];
  char properties[STAMP_PATH_SIZE];
  if (found.failed == STAMP_CHECK_PATH) {
    (void)std::printf("installation directory: FAILED: %zu characters, more than fit a path of %d bytes\n",
                      std::strlen(dir), STAMP_PATH_SIZE);
    (void)std::puts("  to mend: install under a shorter directory, or name it without extra slashes");
    return 2;
  }
  (void)joinstamppath(marker, dir, STAMP_MARKER_SUFFIX);
  (void)joinstamppath(properties, dir, STAMP_PROPERTIES_SUFFIX);
  const bool dir_exists = is_directory(dir);
  (void)std::printf("installation directory: %s: %s\n", *dir == '\0' ? "\"\" (the root)" : dir,
                    dir_exists ? "ok" : "not a directory");

  char what[STAMP_PATH_SIZE + 128];
  if (found.failed == STAMP_CHECK_MARKER) {
    (void)std::snprintf(what, sizeof what, "%s: %s", marker, std::strerror(found.error));
    return failed("marker", what,
                  !dir_exists ? "the installation directory does not exist: set HALVORINDIR, or give "
                                "DIR, to the directory the product is installed in"
                  : found.error == ENOENT
                      ? "the installation's stampview program is not in bin/: install it there "
                        "(stampwrite does not create it)"
                      : "let the user who runs stampview read the marker and its directories");
  }
  (void)std::printf("marker: ok: %s\n", marker);

  if (found.failed == STAMP_CHECK_OPEN) {
    // Something that does not open, such as a socket, is named by its type.
    struct stat st {};
    if (stat(properties, &st) == 0 && !S_ISREG(st.st_mode)) {
      (void)std::snprintf(what, sizeof what, "%s: %s (%s)", properties, type_name(st.st_mode & S_IFMT),
                          std::strerror(found.error));
      return failed("properties file", what, "remove what stands there and write the file with stampwrite");
    }
    (void)std::snprintf(what, sizeof what, "%s: %s", properties, std::strerror(found.error));
    return failed("properties file", what,
                  found.error == ENOENT
                      ? "write it with stampwrite TEXT, HALVORINDIR set to the installation directory"
                      : "let the user who runs stampview read the file and its directories");
  }
  (void)std::printf("properties file: ok: %s\n", properties);

  if (found.failed == STAMP_CHECK_TYPE) {
    return failed("file type", type_name(found.file_type),
                  "remove what stands there and write the file with stampwrite");
  }
  (void)std::puts("file type: ok: regular file");

  if (found.failed == STAMP_CHECK_SIZE) {
    (void)std::snprintf(what, sizeof what, "%lld bytes, expected %d", found.size, STAMP_FILE_SIZE);
    return failed("file size", what,
                  "the file was cut short, added to or is no version properties file: write it "
                  "again with stampwrite");
  }
  (void)std::printf("file size: ok: %d bytes\n", STAMP_FILE_SIZE);

  if (found.failed == STAMP_CHECK_READ) {
    return failed("read", std::strerror(found.error),
                  "the file cannot be read: check the disk and the file system");
  }
  if (found.failed == STAMP_CHECK_SIGNATURE) {
    (void)std::printf("signature: FAILED: found ");
    print_bytes(found.signature, sizeof found.signature);
    (void)std::printf(", expected ");
    print_bytes(stamp_signature, sizeof stamp_signature);
    (void)std::puts("\n  to mend: this is no version properties file: write it again with stampwrite");
    return 2;
  }
  (void)std::printf("signature: ok: ");
  print_bytes(stamp_signature, sizeof stamp_signature);
  (void)std::putchar('\n');

  const bool sum_ok = found.failed != STAMP_CHECK_CHECKSUM;
  (void)std::printf("checksum: %s: expected ", sum_ok ? "ok" : "FAILED");
  print_bytes(found.body_sum, sizeof found.body_sum);
  (void)std::printf(", found ");
  print_bytes(found.stored_sum, sizeof found.stored_sum);
  (void)std::putchar('\n');
  if (!sum_ok) {
    (void)std::puts("  to mend: the body was damaged or changed after it was written: write the file "
                    "again with stampwrite");
    return 2;
  }

  unsigned char text[STAMP_BODY_SIZE + 1];
  decode(body, text);
  text[STAMP_BODY_SIZE] = '\0';
  (void)std::printf("version text: %s\n", reinterpret_cast<const char*>(text));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (argc > 2) {
    return usage();
  }
  const char* dir = argc == 2 ? argv[1] : std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    (void)std::fputs("stampcheck: HALVORINDIR is not set and no DIR was given\n", stderr);
    return usage();
  }
  stampfindings found{};
  unsigned char body[STAMP_BODY_SIZE];
  (void)inspectstampinstall(dir, body, &found);
  const int status = report(dir, found, body);
  if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
    (void)std::fprintf(stderr, "stampcheck: cannot write the report: %s\n", std::strerror(errno));
    return 2;
  }
  return status;
}
