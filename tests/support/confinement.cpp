/*
 * Finds which confinement layers a process gets here by letting a forked child confine itself and
 * hand the result back as its exit status, and reads single fields from /proc. The probe runs at
 * the first request and its answer is kept for the rest of the test process.
 */
#include "confinement.h"

#include "confine.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace testsupport {

unsigned program_layers() { return kConfinedBuild ? kernel_layers() : 0U; }

unsigned kernel_layers() {
  static const unsigned layers = [] {
    const pid_t child = fork();
    if (child == 0) {
      // The exit call itself: a sanitizer's _exit would look for leaks
      // through calls that the confinement refuses.
      syscall(SYS_exit_group, sealstamp::confine_now(sealstamp::Profile::kStampview, "probe"));
    }
    // A failed fork or a child ended by a signal counts as no layers.
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 0U;
    return static_cast<unsigned>(WEXITSTATUS(status));
  }();
  return layers;
}

std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps "Seccomp" from matching the line "Seccomp_filters:".
    if (line.rfind(field + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

}  // namespace testsupport
