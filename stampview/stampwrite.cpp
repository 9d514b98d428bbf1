// stampwrite: writes the version properties file for a version text,
// replacing any old file atomically.

#include "options.h"
#include "signals.h"
#include "stamp_file.h"
#include "streams.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

using sealstamp::say;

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
  (void)sealstamp::out(first);
  (void)sealstamp::out(second);
  return sealstamp::out_finish("stampwrite", what, 2);
}

int cannot_write(const char* path, int error) {
  say({"stampwrite: cannot write ", path, ": ", std::strerror(error), "\n"});
  return 2;
}

int cannot_create_in(const char* dir, int error) {
  say({"stampwrite: cannot create a file in ", dir, ": ", std::strerror(error), "\n"});
  return 2;
}

// Syncs the directory path, so that an entry made in it lasts through a
// crash; a file system that cannot sync a directory says EINVAL, and there
// is nothing more to do on it. Returns 0 or an errno value.
// A directory that may be written but not read (mode 0300) cannot be
// opened for the sync; the entry is then as durable as the file system
// makes it by itself, as for touch.
int sync_directory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno == EACCES ? 0 : errno;
  }
  int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  if (close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  return error;
}

// mkdir -p for the two levels under the installation directory. Each
// directory made is synced in its parent before anything is written in it,
// so that a first installation is durable as a whole.
int make_configuration_dir(const char* dir) {
  constexpr const char* suffixes[] = {"/bin", STAMP_CONFIGURATION_SUFFIX};
  static char parent[STAMP_PATH_SIZE];
  static char path[STAMP_PATH_SIZE];
  // Both fit: the properties path under dir, longer than either, did.
  (void)sealstamp::join_stamp_path(parent, *dir == '\0' ? "/" : dir, "");
  for (const char* suffix : suffixes) {
    (void)sealstamp::join_stamp_path(path, dir, suffix);
    if (mkdir(path, 0777) == 0) {
      if (const int error = sync_directory(parent); error != 0) {
        return cannot_write(parent, error);
      }
    } else if (errno != EEXIST) {
      return cannot_write(path, errno);
    }
    std::memcpy(parent, path, std::strlen(path) + 1);
  }
  return 0;
}

// The directory that holds path: "." for a bare name, "/" for a name
// directly under the root.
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
    say({"stampwrite: cannot write ", path, ": it is a symbolic link; give the file it points to instead\n"});
    return 2;
  }
  if (!S_ISREG(target.old.st_mode)) {
    say({"stampwrite: cannot write ", path, ": it is not a regular file\n"});
    return 2;
  }
  target.exists = true;
  return 0;
}

// Extended attributes are copied through static storage: a name list and
// two values of up to 64 KiB each do not belong on the stack.
char attribute_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];
char attribute_has[XATTR_SIZE_MAX];

// The extended attribute that holds a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// Gives the new file fd the old file's extended attributes, which hold
// POSIX ACLs and security labels too, and no access ACL that the old file
// lacked: a directory's default ACL gives a new file entries that a later
// chmod g+rw would open to others. Returns 0 or an errno value.
int copy_extended_attributes(int fd, const char* path) {
  const ssize_t listed = llistxattr(path, attribute_names, sizeof attribute_names);
  if (listed < 0) {
    return errno == ENOTSUP ? 0 : errno;
  }
  bool has_acl = false;
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(attribute_names + at)) + 1) {
    const char* name = attribute_names + at;
    has_acl = has_acl || std::strcmp(name, kAccessAcl) == 0;
    const ssize_t size = lgetxattr(path, name, attribute_value, sizeof attribute_value);
    if (size < 0) {
      return errno;
    }
    // A value that the new file already has, such as a security label
    // given at its creation, is left alone: a user who may not set it may
    // still replace the file.
    const ssize_t has_size = fgetxattr(fd, name, attribute_has, sizeof attribute_has);
    if (has_size < 0 && errno != ENODATA) {
      return errno;
    }
    if (has_size == size && std::memcmp(attribute_has, attribute_value, static_cast<std::size_t>(size)) == 0) {
      continue;
    }
    if (fsetxattr(fd, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) {
      return errno;
    }
  }
  if (!has_acl && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return errno;
  }
  return 0;
}

// Gives the new file what the old one had: its owner and group where this
// process may set them (all of it as root; otherwise the group, when the
// user belongs to it), its extended attributes, then its mode. The owner
// goes first, since changing it clears the set-user-ID and set-group-ID
// bits; the mode goes last, since an owner may not set a user attribute on
// a file that is read-only by then; all of it comes after the data, since
// a write may clear them too. Returns 0 or an errno value; EINVAL from
// fchown is an owner or group that this user namespace has no ID for.
int copy_attributes(int fd, const char* path, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) != 0) {
    return errno;
  }
  if (geteuid() == 0) {
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0) {
      return errno;
    }
  } else if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
             errno != EPERM) {
    return errno;
  }
  if (const int error = copy_extended_attributes(fd, path); error != 0) {
    return error;
  }
  return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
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

// The ending signals caught (all of the one list but those ignored at the
// start), blocked while a temporary name is made or given up.
sigset_t caught;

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

// Links the unnamed file fd to name in temp_dir; 0 or -1 with errno.
// AT_EMPTY_PATH needs a privilege; the descriptor's name in /proc does not.
int link_unnamed(int fd, const char* name) {
  if (linkat(fd, "", temp_dir, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return -1;
  }
  char self[40];
  return linkat(AT_FDCWD, sealstamp::descriptor_path(fd, self), temp_dir, name, AT_SYMLINK_FOLLOW);
}

// Gives a name to the temporary file fd, or makes a named one when fd is -1,
// with the ending signals blocked, so that a signal finds either no name or
// one that temp_named tells the handler about. Returns the descriptor of
// the file, or -1 with errno.
int name_temp_file(int fd) {
  sigset_t before;
  (void)sealstamp::change_signal_mask(SIG_BLOCK, &caught, &before);
  int named = -1;
  for (int attempt = 0; named < 0 && attempt < 100; ++attempt) {
    make_temp_name();
    if (fd < 0) {
      named = openat(temp_dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } else if (link_unnamed(fd, temp_name) == 0) {
      named = fd;
    }
    if (named < 0 && errno != EEXIST) {
      break;
    }
  }
  const int error = errno;
  temp_named = named >= 0 ? 1 : 0;
  (void)sealstamp::change_signal_mask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return named;
}

// Renames the temporary file to the target, with the ending signals
// blocked: once it is done, there is no temporary name to remove. Returns 0
// or an errno value; on failure the name is left for remove_temp_file.
// A new target is never written over: a file that another program has
// made there in the meantime stays, as with a link (EEXIST), where the
// kernel and the file system can tell (Linux 3.15 and newer).
int rename_temp_file(const char* name, bool replace) {
  sigset_t before;
  (void)sealstamp::change_signal_mask(SIG_BLOCK, &caught, &before);
  int error = replace || renameat2(temp_dir, temp_name, temp_dir, name, RENAME_NOREPLACE) != 0 ? -1 : 0;
  if (error != 0 && !replace && errno != EINVAL && errno != ENOSYS) {
    error = errno;
  } else if (error != 0) {
    error = renameat(temp_dir, temp_name, temp_dir, name) == 0 ? 0 : errno;
  }
  if (error == 0) {
    temp_named = 0;
  }
  (void)sealstamp::change_signal_mask(SIG_SETMASK, &before, nullptr);
  return error;
}

// Removes a named temporary file after a failure.
void remove_temp_file() {
  sigset_t before;
  (void)sealstamp::change_signal_mask(SIG_BLOCK, &caught, &before);
  if (temp_named != 0) {
    (void)unlinkat(temp_dir, temp_name, 0);
    temp_named = 0;
  }
  (void)sealstamp::change_signal_mask(SIG_SETMASK, &before, nullptr);
}

// ---------------------------------------------------------------------------
// Writing.

// What keeps the directory from taking a new name or a rename: its
// append-only or immutable flag; null when neither is set or the file
// system keeps no such flags. dir is open for reading where that is
// allowed; where it is only a path, the flags come from statx (Linux 4.11
// and newer).
const char* directory_lock(int dir) {
  int flags = 0;
  if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
    struct statx st {};
    if (statx(dir, "", AT_EMPTY_PATH, 0, &st) != 0) {
      return nullptr;
    }
    flags = ((st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0 ? FS_IMMUTABLE_FL : 0) |
            ((st.stx_attributes & STATX_ATTR_APPEND) != 0 ? FS_APPEND_FL : 0);
  }
  if ((flags & FS_IMMUTABLE_FL) != 0) {
    return "immutable";
  }
  return (flags & FS_APPEND_FL) != 0 ? "append-only" : nullptr;
}

// A failure while the new file is written: the step that failed, and its
// errno value. kLocked: the directory takes a new name only by a link,
// which cannot be made there. kClosed: the new file has its name, but
// closing it failed. kUnnamable: an unnamed file cannot be linked here.
// kOwner: the old file's owner or group has no ID in this user namespace,
// so the new file cannot be given them.
struct Failure {
  enum Step { kNone, kCreate, kWrite, kLocked, kClosed, kUnnamable, kOwner } step = kNone;
  int error = 0;
};

Failure failed(Failure::Step step, int error) { return {step, error}; }

// The outcome of a last step that gives 0 or an errno value.
Failure written(int error) { return error == 0 ? Failure{} : failed(Failure::kWrite, error); }

// Writes the data to fd, and gives it the old file's attributes when there
// is one; flushed to disk.
Failure fill(int fd, const char* path, const Target& target, const unsigned char* data, std::size_t size) {
  if (!sealstamp::write_all(fd, data, size)) {
    return failed(Failure::kWrite, errno);
  }
  if (target.exists) {
    if (const int error = copy_attributes(fd, path, target.old); error != 0) {
      return failed(error == EINVAL ? Failure::kOwner : Failure::kWrite, error);
    }
  }
  if (fsync(fd) != 0) {
    return failed(Failure::kWrite, errno);
  }
  return {};
}

// Closes the written file before it takes the target's name, so that a
// failed close leaves the old file; 0 or an errno value.
int close_file(int& fd) {
  const int error = close(fd) == 0 ? 0 : errno;
  fd = -1;
  return error;
}

// Gives the written file fd its name and closes it: a new target's own name
// straight away when fd is unnamed, otherwise a temporary name that is then
// renamed over the target. kUnnamable: an unnamed fd cannot be given a name
// here (ENOENT: no /proc, and no privilege to link a descriptor itself).
Failure give_name(int& fd, bool unnamed, const char* name, const Target& target) {
  if (unnamed && !target.exists) {
    if (link_unnamed(fd, name) != 0) {
      return failed(errno == ENOENT ? Failure::kUnnamable : Failure::kWrite, errno);
    }
    const int error = close_file(fd);
    return error == 0 ? Failure{} : failed(Failure::kClosed, error);
  }
  if (unnamed && name_temp_file(fd) < 0) {
    return failed(errno == ENOENT ? Failure::kUnnamable : Failure::kWrite, errno);
  }
  if (const int error = close_file(fd); error != 0) {
    return failed(Failure::kWrite, error);
  }
  return written(rename_temp_file(name, target.exists));
}

// Writes the new file beside the target, into temp_dir. The file is made
// with mode 0666, so that the umask or the directory's default ACL decides
// a new file's permissions, as for touch; a replacement then takes the old
// file's. It is unnamed while it is written (O_TMPFILE), so that not even
// SIGKILL leaves it behind; a new target is then linked straight to its
// name, and a replacement to a temporary name that is renamed over the old
// file. On a file system without unnamed files, or where an unnamed file
// cannot be given a name (no /proc, and a kernel before 6.10, which lets
// only a privileged process link a descriptor itself), a named temporary
// file is written instead, which a caught signal removes. fd receives the
// file while it is open.
Failure write_file(int& fd, const char* path, const char* name, const Target& target, bool append_only,
                   const unsigned char* data, std::size_t size) {
  fd = openat(temp_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  bool unnamed = fd >= 0;
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR) {
    return failed(Failure::kCreate, errno);
  }
  for (;;) {
    if (!unnamed && append_only) {
      return failed(Failure::kLocked, 0);
    }
    if (!unnamed && (fd = name_temp_file(-1)) < 0) {
      return failed(Failure::kCreate, errno);
    }
    if (const Failure failure = fill(fd, path, target, data, size); failure.step != Failure::kNone) {
      return failure;
    }
    if (const Failure failure = give_name(fd, unnamed, name, target); failure.step != Failure::kUnnamable) {
      return failure;
    }
    // No name can be given to it here: written again, named.
    (void)close_file(fd);
    unnamed = false;
  }
}

// Closes the directory, and its reading descriptor when there is one.
void close_directory(int reader) {
  if (reader >= 0) {
    (void)close(reader);
  }
  (void)close(temp_dir);
}

// Writes the file at path, so that a reader sees the old file or the new
// one, never a part of either; on any failure the old file stays as it was
// and no temporary file is left. A directory that is append-only or
// immutable, which would keep a temporary name for good, is refused before
// any name is made: it takes no replacement, and an immutable one no new
// file either. Then the directory is synced, so that the new name itself
// is durable.
int write_atomically(const char* path, const unsigned char* data, std::size_t size) {
  Target target;
  if (const int status = look_at_target(path, target); status != 0) {
    return status;
  }
  static char dir[STAMP_PATH_SIZE];
  parent_dir(dir, path);
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  // The directory is opened as a path: it needs to be searched and
  // written, as for touch, not read. Read access, where it is given, is
  // for its flags and its sync.
  temp_dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (temp_dir < 0) {
    return cannot_write(path, errno);
  }
  const int reader = openat(temp_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reader < 0 && errno != EACCES) {
    const int error = errno;
    (void)close(temp_dir);
    return cannot_write(path, error);
  }
  const char* lock = directory_lock(reader >= 0 ? reader : temp_dir);
  if (lock != nullptr && (target.exists || std::strcmp(lock, "immutable") == 0)) {
    close_directory(reader);
    say({"stampwrite: cannot ", target.exists ? "replace " : "create ", path, ": its directory ", dir, " is ",
         lock, "\n"});
    return 2;
  }
  // Signals that would end the program remove a named temporary file
  // first; those that were ignored at the start stay ignored. The two that
  // the C library keeps wait until the program exits.
  sealstamp::block_reserved_signals();
  sealstamp::catch_signals(false, on_ending_signal, static_cast<int>(SA_RESETHAND | SA_NODEFER), false,
                           nullptr, caught);

  int fd = -1;
  const Failure failure = write_file(fd, path, name, target, lock != nullptr, data, size);
  if (failure.step != Failure::kNone) {
    if (fd >= 0) {
      (void)close(fd);
    }
    remove_temp_file();
    close_directory(reader);
    switch (failure.step) {
      case Failure::kCreate:
        return cannot_create_in(dir, failure.error);
      case Failure::kLocked:
        say({"stampwrite: cannot create ", path, ": its directory ", dir,
             " is append-only, and here a file cannot be written before it has its name\n"});
        return 2;
      case Failure::kOwner:
        say({"stampwrite: cannot replace ", path,
             " keeping its owner and group: this user namespace has no ID for one of them\n"});
        return 2;
      case Failure::kClosed:
        say({"stampwrite: wrote ", path, ", but cannot close it: ", std::strerror(failure.error), "\n"});
        return 2;
      default:
        return cannot_write(path, failure.error);
    }
  }
  // Without read access there is no sync of the directory to make.
  int sync_error = reader >= 0 && fsync(reader) != 0 && errno != EINVAL ? errno : 0;
  if (reader >= 0 && close(reader) != 0 && sync_error == 0 && errno != EINTR) {
    sync_error = errno;
  }
  if (close(temp_dir) != 0 && sync_error == 0 && errno != EINTR) {
    sync_error = errno;
  }
  if (sync_error != 0) {
    say({"stampwrite: wrote ", path, ", but cannot sync its directory: ", std::strerror(sync_error),
         "; a crash now may bring back the old file\n"});
    return 2;
  }
  return 0;
}

// The file to write: FILE, or the one under HALVORINDIR, whose directories
// are made. Returns 0, or the status to end with.
int find_target(char path[STAMP_PATH_SIZE], const char* file) {
  if (file != nullptr) {
    if (*file == '\0') {
      return misused("FILE is empty");
    }
    return !sealstamp::join_stamp_path(path, file, "") ? cannot_write(file, ENAMETOOLONG) : 0;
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
  if (!sealstamp::join_stamp_path(path, dir, STAMP_PROPERTIES_SUFFIX)) {
    return cannot_write(dir, ENAMETOOLONG);
  }
  return make_configuration_dir(dir);
}

constexpr const char* kWords[] = {"--help", "--version"};
constexpr unsigned kHelp = 1U;
constexpr unsigned kVersion = 2U;

}  // namespace

int main(int argc, char* argv[]) {
  (void)sealstamp::guard_standard_descriptors();
  // A file-size limit, or a reader of a message or of the help that has
  // gone away, makes a write fail, reported as any other, rather than kill
  // the program.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);

  sealstamp::Arguments arguments;
  const bool sorted = sealstamp::sort_arguments(argc, argv, {kWords, std::size(kWords)}, arguments);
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
    say({"stampwrite: TEXT is ", sealstamp::decimal(std::strlen(text), digits), " bytes; at most 1024\n"});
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
  sealstamp::make_stamp_file(block, file);
  return write_atomically(path, file, sizeof file);
}
