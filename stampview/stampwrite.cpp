// stampwrite: writes the version properties file for a version text,
// replacing any old file atomically.

#include "confine.h"
#include "options.h"
#include "placement.h"
#include "replace.h"
#include "stamp_file.h"
#include "signals.h"
#include "streams.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sealstamp {
namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "stampwrite [--] TEXT [FILE]\n"
    "\n"
    "Writes the version properties file for TEXT, at most 1024 bytes, to FILE,\n"
    "or to $HALVORINDIR/bin/configuration/.orvek.properties when no FILE is given.\n";

constexpr char kOptions[] =
    "\n"
    "Options:\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "  --         end the options, for a TEXT that starts with \"-\"\n";

int usage() {
  say({kUsage});
  return 1;
}

// A mistake in the command line: what is wrong, then the usage; status 1.
int misused(const char* what) {
  say({"stampwrite: ", what, "\n"});
  return usage();
}

// Prints to standard output; a write that fails is status 2, as for the file.
int print(const char* first, const char* second, const char* what) {
  (void)out(first);
  (void)out(second);
  return out_finish("stampwrite", what, 2);
}

int cannot_write(const char* path, int error) {
  say({"stampwrite: cannot write ", path, ": ", std::strerror(error), "\n"});
  return 2;
}

int cannot_create_in(const char* dir, int error) {
  say({"stampwrite: cannot create a file in ", dir, ": ", std::strerror(error), "\n"});
  return 2;
}

// The installation directory, opened as a path, and the directories that
// stampwrite made in it for the target, which it removes again when the
// replacement fails: bin and bin/configuration, in that order.
constexpr const char* kMadeNames[] = {"bin", "bin/configuration"};
int installation = -1;
SEALSTAMP_SMALL_STATE bool made[std::size(kMadeNames)] = {};

// Syncs the directory at name under installation, so that an entry made in
// it lasts through a crash; returns 0 or an errno value.
int sync_made(const char* name) {
  const int fd = openat(installation, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 && errno == EACCES ? 0 : sync_directory(fd);
}

// mkdir -p for the two levels under the installation directory, through
// one descriptor of it. Each directory made is synced in its parent before
// anything is written in it, so that a first installation is durable as a
// whole.
int make_configuration_dir(const char* dir) {
  constexpr const char* kSuffixes[] = {"/bin", STAMP_CONFIGURATION_SUFFIX};
  constexpr const char* kParents[] = {".", "bin"};
  static char path[STAMP_PATH_SIZE];
  installation = open(installation_directory(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < std::size(kMadeNames); ++level) {
    // It fits: the properties path under dir, longer than it, did.
    (void)join_stamp_path(path, dir, kSuffixes[level]);
    if (installation < 0 || mkdirat(installation, kMadeNames[level], 0777) != 0) {
      if (installation < 0 || errno != EEXIST) {
        return cannot_write(path, errno);
      }
      continue;
    }
    made[level] = true;
    if (const int error = sync_made(kParents[level]); error != 0) {
      (void)(level == 0 ? join_stamp_path(path, installation_directory(dir), "")
                        : join_stamp_path(path, dir, kSuffixes[0]));
      return cannot_write(path, error);
    }
  }
  return 0;
}

// Done with the installation directory: when the replacement failed, the
// directories made for it are removed, the deepest first (one that another
// program has put something in meanwhile stays); then its descriptor is
// closed.
void finish_made(bool failed) {
  for (std::size_t level = std::size(kMadeNames); failed && level-- > 0;) {
    if (made[level]) {
      (void)unlinkat(installation, kMadeNames[level], AT_REMOVEDIR);
    }
  }
  if (installation >= 0) {
    (void)close(installation);
    installation = -1;
  }
}

// The status that a replacement ends the run with, saying why when it
// failed: each step names its own cause.
int status_of(const char* path, const Replaced& r) {
  const char* reason = std::strerror(r.error);
  switch (r.step) {
    case Replaced::kDone:
      return 0;
    case Replaced::kExamine:
    case Replaced::kOpenDirectory:
    case Replaced::kWrite:
    case Replaced::kExists:  // stampwrite replaces, and never asks for a new file only
      return cannot_write(path, r.error);
    case Replaced::kSymbolicLink:
      say({"stampwrite: cannot write ", path, ": it is a symbolic link; give the file it points to instead\n"});
      return 2;
    case Replaced::kNotRegular:
      say({"stampwrite: cannot write ", path, ": it is not a regular file\n"});
      return 2;
    case Replaced::kDirectoryLocked:
      say({"stampwrite: cannot ", r.existed ? "replace " : "create ", path, ": its directory ", r.directory,
           " is ", r.lock, "\n"});
      return 2;
    case Replaced::kCreate:
      return cannot_create_in(r.directory, r.error);
    case Replaced::kAppendOnly:
      say({"stampwrite: cannot create ", path, ": its directory ", r.directory,
           " is append-only, and here a file cannot be written before it has its name\n"});
      return 2;
    case Replaced::kOwner:
      say({"stampwrite: cannot replace ", path, " keeping its owner and group: ",
           r.error == EINVAL ? "this user namespace has no ID for one of them" : reason, "\n"});
      return 2;
    case Replaced::kReadAttributes:
      say({"stampwrite: cannot replace ", path, ": cannot read its extended attributes: ", reason, "\n"});
      return 2;
    case Replaced::kAttribute:
      say({"stampwrite: cannot replace ", path, " keeping its extended attribute ", r.attribute, ": ", reason,
           "\n"});
      return 2;
    case Replaced::kMode:
      say({"stampwrite: cannot replace ", path, " keeping its mode: ", reason, "\n"});
      return 2;
    case Replaced::kClosed:
      say({"stampwrite: wrote ", path, ", but cannot close it: ", reason, "\n"});
      return 2;
    case Replaced::kSyncDirectory:
      say({"stampwrite: wrote ", path, ", but cannot sync its directory: ", reason,
           "; a crash now may bring back the old file\n"});
      return 2;
  }
  return 2;  // GCOVR_EXCL_LINE: each step has its case above
}

// The file to write: FILE, or the one under HALVORINDIR, whose directories
// are made. Returns 0, or the status to end with.
int find_target(char path[STAMP_PATH_SIZE], const char* file) {
  if (file != nullptr) {
    if (*file == '\0') {
      return misused("FILE is empty");
    }
    return !join_stamp_path(path, file, "") ? cannot_write(file, ENAMETOOLONG) : 0;
  }
  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    return misused("HALVORINDIR is not set");
  }
  // An empty value is what an unset variable gives in a script; it is not
  // taken to mean the root directory. "/" says that.
  if (*dir == '\0') {
    return misused("HALVORINDIR is empty; set it to the installation directory (\"/\" for the root), or give "
                   "FILE");
  }
  if (!join_stamp_path(path, dir, STAMP_PROPERTIES_SUFFIX)) {
    return cannot_write(dir, ENAMETOOLONG);
  }
  // Refused before any directory is made for it.
  if (strnlen(path, PATH_MAX) == PATH_MAX) {
    return cannot_write(path, ENAMETOOLONG);
  }
  const int status = make_configuration_dir(dir);
  if (status != 0) {
    finish_made(true);
  }
  return status;
}

constexpr const char* kWords[] = {"--help", "--version"};
constexpr unsigned kHelp = 1U;
constexpr unsigned kVersion = 2U;

}  // namespace
}  // namespace sealstamp

int main(int argc, char* argv[]) {
  using namespace sealstamp;
  (void)guard_standard_descriptors();
  // A file-size limit, or a reader of a message or of the help that has
  // gone away, makes a write fail, reported as any other, rather than kill
  // the program.
  ignore_signal(SIGXFSZ);
  ignore_signal(SIGPIPE);

  Arguments arguments;
  const bool sorted = sort_arguments(argc, argv, {kWords, std::size(kWords)}, arguments);
  if (arguments.unknown != nullptr) {
    say({"stampwrite: unknown option ", arguments.unknown, "\n"});
    return usage();
  }
  if ((arguments.given & kHelp) != 0) {
    return print(kUsage, kOptions, "the help");
  }
  if ((arguments.given & kVersion) != 0) {
    return print("stampwrite " SEALSTAMP_VERSION "\n", "", "the version");
  }
  if (arguments.operand_count == 0) {
    return misused("TEXT is missing");
  }
  if (!sorted) {
    return misused("more than two operands: give TEXT and at most FILE");
  }
  const char* text = arguments.operands[0];
  const std::size_t length = strnlen(text, STAMP_BODY_SIZE + 1);
  if (length > STAMP_BODY_SIZE) {
    char digits[24];
    say({"stampwrite: TEXT is ", decimal(std::strlen(text), digits), " bytes; at most 1024\n"});
    return usage();
  }
  static char path[STAMP_PATH_SIZE];
  if (const int status = find_target(path, arguments.operand_count == 2 ? arguments.operands[1] : nullptr);
      status != 0) {
    return status;
  }

  unsigned char block[STAMP_BODY_SIZE] = {};
  std::memcpy(block, text, length);
  unsigned char file[STAMP_FILE_SIZE];
  make_stamp_file(block, file);
  const auto confine_to = [](int directory, int new_file) {
    const bool any_made = std::find(std::begin(made), std::end(made), true) != std::end(made);
    (void)confine(Profile::kStampwrite, "stampwrite", {directory, new_file, any_made ? installation : -1});
  };
  const Replaced replaced = replace_file({path, file, sizeof file, confine_to});
  // The new file is in place once it had its name, closed or not, synced
  // or not: then what holds it stays.
  finish_made(replaced.step != Replaced::kDone && replaced.step != Replaced::kClosed &&
              replaced.step != Replaced::kSyncDirectory);
  return status_of(path, replaced);
}
