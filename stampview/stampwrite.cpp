// stampwrite: writes the version properties file for a version text,
// replacing any old file atomically.

#include "verencrypt.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  (void)std::fputs(kUsage, stderr);
  return 1;
}

// Prints to standard output; a write that fails is status 2, as for the file.
int print(const char* first, const char* second, const char* what) {
  if (std::fputs(first, stdout) == EOF || std::fputs(second, stdout) == EOF ||
      std::fflush(stdout) == EOF) {
    (void)std::fprintf(stderr, "stampwrite: cannot write %s: %s\n", what, std::strerror(errno));
    return 2;
  }
  return 0;
}

int cannot_write(const char* path, int error) {
  (void)std::fprintf(stderr, "stampwrite: cannot write %s: %s\n", path, std::strerror(error));
  return 2;
}

// mkdir -p for the two levels under the installation directory.
int make_configuration_dir(const char* dir) {
  constexpr const char* suffixes[] = {"/bin", STAMP_CONFIGURATION_SUFFIX};
  for (const char* suffix : suffixes) {
    char path[STAMP_PATH_SIZE];
    // Both fit: the properties path under dir, longer than either, did.
    (void)joinstamppath(path, dir, suffix);
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
      return cannot_write(path, errno);
    }
  }
  return 0;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The directory that holds path, for syncing the rename: "." for a bare
// name, "/" for a name directly under the root.
void parent_dir(char dir[STAMP_PATH_SIZE], const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(dir, ".", 2);
    return;
  }
  const auto length = static_cast<std::size_t>(slash - path);
  if (length == 0) {
    std::memcpy(dir, "/", 2);
    return;
  }
  std::memcpy(dir, path, length);
  dir[length] = '\0';
}

// What is at the target now. Only a regular file is replaced, and a
// symbolic link is never followed: a writer run as root that followed links
// could be made to overwrite any file by whoever may write the directory.
struct Target {
  bool exists = false;
  struct stat old {};
};

int look_at_target(const char* path, Target& target) {
  if (lstat(path, &target.old) != 0) {
    if (errno == ENOENT) {
      return 0;
    }
    return cannot_write(path, errno);
  }
  if (S_ISLNK(target.old.st_mode)) {
    (void)std::fprintf(stderr,
                       "stampwrite: cannot write %s: it is a symbolic link; give the file it "
                       "points to instead\n",
                       path);
    return 2;
  }
  if (!S_ISREG(target.old.st_mode)) {
    (void)std::fprintf(stderr, "stampwrite: cannot write %s: it is not a regular file\n", path);
    return 2;
  }
  target.exists = true;
  return 0;
}

// Gives the new file what the old one had: its owner and group where this
// process may set them (all of it as root; otherwise the group, when the
// user belongs to it), its mode, then its extended attributes, which hold
// POSIX ACLs and security labels too. A new file gets the mode that a newly
// created file would get under the umask. The owner goes first, since
// changing it clears the set-user-ID and set-group-ID bits; all of it comes
// after the data, since a write may clear them too.
int copy_attributes(int fd, const char* path, const Target& target) {
  if (!target.exists) {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return fchmod(fd, 0666 & ~mask) != 0 ? errno : 0;
  }
  const struct stat& old = target.old;
  if (geteuid() == 0) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      return errno;
    }
  } else if (old.st_gid != getegid() && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
             errno != EPERM) {
    return errno;
  }
  if (fchmod(fd, old.st_mode & 07777) != 0) {
    return errno;
  }
  char names[XATTR_LIST_MAX];
  const ssize_t listed = llistxattr(path, names, sizeof names);
  if (listed < 0) {
    return errno == ENOTSUP ? 0 : errno;
  }
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    char value[XATTR_SIZE_MAX];
    const ssize_t size = lgetxattr(path, name, value, sizeof value);
    if (size < 0) {
      return errno;
    }
    // A value that the new file already has, such as a security label
    // given at its creation, is left alone: a user who may not set it may
    // still replace the file.
    char has[XATTR_SIZE_MAX];
    const ssize_t has_size = fgetxattr(fd, name, has, sizeof has);
    if (has_size < 0 && errno != ENODATA) {
      return errno;
    }
    if (has_size == size && std::memcmp(has, value, static_cast<std::size_t>(size)) == 0) {
      continue;
    }
    if (fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The temporary file, and the signals that must not leave it behind.

// A temporary file has a name of its own, not one made from the target's,
// so that a target name as long as the file system allows still leaves
// room for it.
constexpr char kTempPrefix[] = ".stampwrite.";
constexpr std::size_t kTempRandom = 10;
constexpr std::size_t kTempNameSize = sizeof kTempPrefix + kTempRandom;

// What the handler needs to remove a named temporary file: the directory
// it is in, and its name there.
int temp_dir = -1;
char temp_name[kTempNameSize];
volatile sig_atomic_t temp_named = 0;

constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR};

// Removes the temporary file, then dies of the signal as it would have:
// SA_RESETHAND has put the default action back, and SA_NODEFER lets the
// signal in again at once.
// GCOVR_EXCL_START: the signal tests reach it, but a program that dies of a signal writes no counts
void on_ending_signal(int number) {
  if (temp_named != 0) {
    (void)unlinkat(temp_dir, temp_name, 0);
  }
  (void)raise(number);
}
// GCOVR_EXCL_STOP

// Catches the signals that would end the program, but those that were
// ignored when it started (nohup), and gives the set of them, which is
// blocked while a temporary name is made or given up.
void catch_ending_signals(sigset_t& caught) {
  (void)sigemptyset(&caught);
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  (void)sigemptyset(&action.sa_mask);
  for (const int number : kEndingSignals) {
    struct sigaction old {};
    (void)sigaction(number, nullptr, &old);  // cannot fail for a signal that exists
    if (old.sa_handler != SIG_IGN) {
      (void)sigaction(number, &action, nullptr);
      (void)sigaddset(&caught, number);
    }
  }
}

// Fills random with bytes that another process cannot guess: from
// getrandom, or where the kernel has none (before 3.17) or its pool is not
// ready, from /dev/urandom, or where that cannot be read either (an empty
// root), from the clock and the process ID. The name only needs to be hard
// to guess: creating it is exclusive, so a clash is tried again, never
// written through.
void fill_random(unsigned char* random, std::size_t size) {
  if (getrandom(random, size, GRND_NONBLOCK) == static_cast<ssize_t>(size)) {
    return;
  }
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    const bool whole = read(fd, random, size) == static_cast<ssize_t>(size);
    (void)close(fd);
    if (whole) {
      return;
    }
  }
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
                        static_cast<std::uint64_t>(now.tv_nsec) + (static_cast<std::uint64_t>(getpid()) << 40U);
  for (std::size_t i = 0; i < size; ++i) {
    // splitmix64: every call of this fallback gives other bytes.
    state += 0x9e3779b97f4a7c15U;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    random[i] = static_cast<unsigned char>(z ^ (z >> 31U));
  }
}

// A fresh random name for a temporary file.
void make_temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTempRandom];
  fill_random(random, sizeof random);
  std::memcpy(temp_name, kTempPrefix, sizeof kTempPrefix - 1);
  for (std::size_t i = 0; i < kTempRandom; ++i) {
    temp_name[sizeof kTempPrefix - 1 + i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
  }
  temp_name[kTempNameSize - 1] = '\0';
}

// Gives a name to the temporary file fd, or makes a named one when fd is -1,
// with the ending signals blocked, so that a signal finds either no name or
// one that temp_named tells the handler about. Returns the descriptor of
// the file, or -1 with errno.
int name_temp_file(int fd, const sigset_t& caught) {
  sigset_t before;
  (void)sigprocmask(SIG_BLOCK, &caught, &before);
  int named = -1;
  for (int attempt = 0; named < 0 && attempt < 100; ++attempt) {
    make_temp_name();
    if (fd < 0) {
      named = openat(temp_dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } else if (linkat(fd, "", temp_dir, temp_name, AT_EMPTY_PATH) == 0) {
      named = fd;
    } else if (errno == ENOENT) {
      // AT_EMPTY_PATH needs a privilege; the descriptor's name in /proc
      // does not.
      char self[64];
      (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      named = linkat(AT_FDCWD, self, temp_dir, temp_name, AT_SYMLINK_FOLLOW) == 0 ? fd : -1;
    }
    if (named < 0 && errno != EEXIST) {
      break;
    }
  }
  const int error = errno;
  temp_named = named >= 0 ? 1 : 0;
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return named;
}

// Renames the temporary file over the target, with the ending signals
// blocked: once it is done, there is no temporary name to remove. Returns 0
// or an errno value; on failure the name is left for remove_temp_file.
int rename_temp_file(const char* name, const sigset_t& caught) {
  sigset_t before;
  (void)sigprocmask(SIG_BLOCK, &caught, &before);
  const int error = renameat(temp_dir, temp_name, temp_dir, name) == 0 ? 0 : errno;
  if (error == 0) {
    temp_named = 0;
  }
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
  return error;
}

// Removes a named temporary file after a failure.
void remove_temp_file(const sigset_t& caught) {
  sigset_t before;
  (void)sigprocmask(SIG_BLOCK, &caught, &before);
  if (temp_named != 0) {
    (void)unlinkat(temp_dir, temp_name, 0);
    temp_named = 0;
  }
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Writes the whole file beside the target and gives it the old file's
// attributes; 0 or an errno value. The file is unnamed while it is
// written (O_TMPFILE), so that not even SIGKILL leaves it behind; on a file
// system that refuses that, it is a named file that a caught signal
// removes.
int write_temp_file(int& fd, const char* path, const Target& target, const unsigned char* data,
                    std::size_t size, const sigset_t& caught) {
  fd = openat(temp_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    fd = name_temp_file(-1, caught);
  }
  if (fd < 0) {
    return errno;
  }
  if (!write_all(fd, data, size)) {
    return errno;
  }
  if (const int error = copy_attributes(fd, path, target); error != 0) {
    return error;
  }
  if (fsync(fd) != 0) {
    return errno;
  }
  if (temp_named == 0 && name_temp_file(fd, caught) < 0) {
    return errno;
  }
  return 0;
}

// Writes a temporary file beside path, flushes it to disk and renames it
// over path, so that a reader sees the old file or the new one, never a
// part of either. On any failure before the rename the temporary file is
// removed and the old file stays as it was. Then the directory is synced,
// so that the rename itself is durable; a file system that cannot sync a
// directory says EINVAL, and there is nothing more to do on it.
int write_atomically(const char* path, const unsigned char* data, std::size_t size) {
  Target target;
  if (const int status = look_at_target(path, target); status != 0) {
    return status;
  }
  char dir[STAMP_PATH_SIZE];
  parent_dir(dir, path);
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  temp_dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_dir < 0) {
    return cannot_write(path, errno);
  }
  sigset_t caught;
  catch_ending_signals(caught);

  int fd = -1;
  int error = write_temp_file(fd, path, target, data, size, caught);
  if (fd >= 0 && close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0) {
    error = rename_temp_file(name, caught);
  }
  if (error != 0) {
    remove_temp_file(caught);
    (void)close(temp_dir);
    return cannot_write(path, error);
  }
  int sync_error = fsync(temp_dir) != 0 && errno != EINVAL ? errno : 0;
  if (close(temp_dir) != 0 && sync_error == 0 && errno != EINTR) {
    sync_error = errno;
  }
  if (sync_error != 0) {
    (void)std::fprintf(stderr,
                       "stampwrite: wrote %s, but cannot sync its directory: %s; a crash now "
                       "may bring back the old file\n",
                       path, std::strerror(sync_error));
    return 2;
  }
  return 0;
}

// Sorts the arguments into operands, at most two, and the options, which
// come before "--". Returns -1 to go on with count operands, or the status
// to end with: --help and --version are answered at once.
int read_arguments(int argc, const char* const* argv, const char* operands[2], int& count) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_ended || arg[0] != '-') {
      if (count == 2) {
        return usage();
      }
      operands[count++] = arg;
    } else if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      return print(kUsage, kOptions, "the help");
    } else if (std::strcmp(arg, "--version") == 0) {
      return print("stampwrite " SEALSTAMP_VERSION "\n", "", "the version");
    } else {
      (void)std::fprintf(stderr, "stampwrite: unknown option %s\n", arg);
      return usage();
    }
  }
  return count == 0 ? usage() : -1;
}

// The file to write: FILE, or the one under HALVORINDIR, whose directories
// are made. Returns 0, or the status to end with.
int find_target(char path[STAMP_PATH_SIZE], const char* file) {
  if (file != nullptr) {
    return joinstamppath(path, file, "") != 0 ? cannot_write(file, ENAMETOOLONG) : 0;
  }
  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    return usage();
  }
  // An empty value is what an unset variable gives in a script; it is not
  // taken to mean the root directory. "/" says that.
  if (*dir == '\0') {
    (void)std::fputs("stampwrite: HALVORINDIR is empty; set it to the installation directory ("
                     "\"/\" for the root), or give FILE\n",
                     stderr);
    return 1;
  }
  if (joinstamppath(path, dir, STAMP_PROPERTIES_SUFFIX) != 0) {
    return cannot_write(dir, ENAMETOOLONG);
  }
  return make_configuration_dir(dir);
}

}  // namespace

int main(int argc, char* argv[]) {
  // A file-size limit makes a write fail, reported as any other, rather
  // than kill the program.
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const char* operands[2] = {};
  int count = 0;
  if (const int status = read_arguments(argc, argv, operands, count); status >= 0) {
    return status;
  }
  const char* text = operands[0];
  const std::size_t length = strnlen(text, STAMP_BODY_SIZE + 1);
  if (length > STAMP_BODY_SIZE) {
    return usage();
  }
  char path[STAMP_PATH_SIZE];
  if (const int status = find_target(path, operands[1]); status != 0) {
    return status;
  }

  unsigned char block[STAMP_BODY_SIZE] = {};
  std::memcpy(block, text, length);
  unsigned char file[STAMP_FILE_SIZE];
  makestampfile(block, file);
  return write_atomically(path, file, sizeof file);
}
