// stampview: prints the version text of the installation in $HALVORINDIR.

#include "confine.h"
#include "stamp_file.h"
#include "streams.h"
#include "verencrypt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace sealstamp {
namespace {

int cannot_get_version_info() {
  say({"Cannot get version info!\n"});
  return 2;
}

}  // namespace
}  // namespace sealstamp

int main() {
  using namespace sealstamp;
  (void)guard_standard_descriptors();
  // A reader that has gone away, or a file-size limit, is a failed write,
  // reported with status 2 rather than a silent death by signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    say({"Unable to read $HALVORINDIR (/usr/halvorin).\n"});
    return 1;
  }
  static char properties_path[STAMP_PATH_SIZE];
  if (!join_stamp_path(properties_path, dir, STAMP_PROPERTIES_SUFFIX)) {
    return cannot_get_version_info();
  }
  // Nothing beneath the installation is read before this.
  (void)confine(Profile::kStampview, "stampview", dir);
  if (checkstampview() != 0) {
    return cannot_get_version_info();
  }
  // Read and check the file again: what is printed must be what passed the
  // checks, even if the file was replaced since checkstampview looked.
  unsigned char body[STAMP_BODY_SIZE];
  if (!read_stamp_file(properties_path, body)) {
    return cannot_get_version_info();
  }
  // The text runs to its first NUL, or fills the block.
  char text[STAMP_BODY_SIZE + 1];
  const std::size_t length = decode_stamp_text(body, text);
  text[length] = '\n';
  if (!out(text, length + 1) || !out_flush()) {
    return cannot_get_version_info();
  }
  return 0;
}
