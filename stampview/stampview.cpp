// stampview: prints the version text of the installation in $HALVORINDIR.

#include "confine.h"
#include "stamp_file.h"
#include "signals.h"
#include "streams.h"
#include "verencrypt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace sealstamp {
namespace {

// The reading of the installation: big, so in static storage.
constinit StampReading reading{};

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
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);

  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    say({"Unable to read $HALVORINDIR (/usr/halvorin).\n"});
    return 1;
  }
  // The installation's paths are looked at and the properties file opened
  // first; then the program confines itself and reads only what it opened.
  // The file is read once: what is printed is what passed the checks.
  aim_at_installation(reading, dir);
  const bool opened = open_installation(reading) == kNoFailure;
  (void)confine(Profile::kStampview, "stampview");
  if (!opened || read_installation(reading) != kNoFailure) {
    return cannot_get_version_info();
  }
  const unsigned char* body = stamp_body(reading);
  // The text runs to its first NUL, or fills the block.
  char text[STAMP_BODY_SIZE + 1];
  const std::size_t length = decode_stamp_text(body, text);
  text[length] = '\n';
  if (!out(text, length + 1) || !out_flush()) {
    return cannot_get_version_info();
  }
  return 0;
}
