// stampview: prints the version text of the installation in $HALVORINDIR.

#include "verencrypt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int cannot_get_version_info() {
  (void)std::fputs("Cannot get version info!\n", stderr);
  return 2;
}

}  // namespace

int main() {
  // A reader that has gone away, or a file-size limit, is a failed write,
  // reported with status 2 rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    (void)std::fputs("Unable to read $HALVORINDIR (/usr/halvorin).\n", stderr);
    return 1;
  }
  char properties_path[STAMP_PATH_SIZE];
  if (joinstamppath(properties_path, dir, STAMP_PROPERTIES_SUFFIX) != 0) {
    return cannot_get_version_info();
  }
  if (checkstampview() != 0) {
    return cannot_get_version_info();
  }
  // Read and check the file again: what is printed must be what passed the
  // checks, even if the file was replaced since checkstampview looked.
  unsigned char body[STAMP_BODY_SIZE + 1];
  if (readstampfile(properties_path, body) != 0) {
    return cannot_get_version_info();
  }
  unsigned char text[STAMP_BODY_SIZE];
  decode(body, text);
  std::memcpy(body, text, sizeof text);
  body[STAMP_BODY_SIZE] = '\0';

  if (std::puts(reinterpret_cast<const char*>(body)) == EOF || std::fflush(stdout) == EOF) {
    return cannot_get_version_info();
  }
  return 0;
}
