// Replacing a file atomically. See replace.h.

#include "replace.h"

#include "confine.h"
#include "placement.h"
#include "signals.h"
#include "streams.h"

#include <fcntl.h>
#include <stdio.h>  // renameat, renameat2: no stream is used
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace sealstamp {
namespace {

// The target's directory, as a path: a target path of PATH_MAX bytes or
// more, which the kernel would refuse to examine, is refused before it is
// split (look_at_target), so its directory fits.
constexpr std::size_t kDirectorySize = PATH_MAX;

// The directory that holds path, whose last slash (if any) is at
// path[slash - 1] (slash 0: none): "." for a bare name, "/" for a name
// directly under the root.
void parent_dir(char (&dir)[kDirectorySize], const char* path, std::size_t slash) {
  if (slash == 0) {
    std::memcpy(dir, ".", 2);
    return;
  }
  const std::size_t length = slash - 1;
  if (length == 0) {
    std::memcpy(dir, "/", 2);
    return;
  }
  std::memcpy(dir, path, length);
  dir[length] = '\0';
}

// What is at the target now, examined through its directory's descriptor.
// Only a regular file is replaced, and a symbolic link is never followed: a
// writer run as root that followed links could be made to overwrite any
// file by whoever may write the directory.
struct Target {
  bool exists = false;
  struct stat old {};
  // The examined file itself (O_PATH), whose attributes are copied: a name
  // that another program changes meanwhile cannot make them another file's.
  int examined = -1;
  // Where its extended attributes are read: its name in /proc, or where
  // /proc is not mounted, a descriptor open for reading on the same file.
  char proc_path[40] = {};
  int readable = -1;
};

// A failure: the step that failed, and its errno value where a call failed.
struct Failure {
  Replaced::Step step = Replaced::kDone;
  int error = 0;
  const char* attribute = nullptr;  // kAttribute: the attribute's name
  bool failed() const { return step != Replaced::kDone; }
};

constexpr Failure kSucceeded{};

Failure failed(Replaced::Step step, int error) { return {step, error, nullptr}; }

// The failure of a call that set errno at step, or success.
Failure checked(bool ok, Replaced::Step step) { return ok ? kSucceeded : failed(step, errno); }

// ---------------------------------------------------------------------------
// The old file's attributes, copied in the order that works.

// Extended attributes are copied through static storage: a name list and
// two values of up to 64 KiB each do not belong on the stack.
char attribute_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];
char attribute_has[XATTR_SIZE_MAX];

// The extended attribute that holds a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";

ssize_t list_attributes(const Target& target) {
  return target.readable >= 0 ? flistxattr(target.readable, attribute_names, sizeof attribute_names)
                              : listxattr(target.proc_path, attribute_names, sizeof attribute_names);
}

ssize_t get_attribute(const Target& target, const char* name) {
  return target.readable >= 0 ? fgetxattr(target.readable, name, attribute_value, sizeof attribute_value)
                              : getxattr(target.proc_path, name, attribute_value, sizeof attribute_value);
}

// Gives the new file fd the old file's extended attributes, which hold
// POSIX ACLs and security labels too, and no access ACL that the old file
// lacked: a directory's default ACL gives a new file entries that a later
// chmod g+rw would open to others.
Failure copy_extended_attributes(int fd, const Target& target) {
  const ssize_t listed = list_attributes(target);
  if (listed < 0) {
    return errno == ENOTSUP ? kSucceeded : failed(Replaced::kReadAttributes, errno);
  }
  bool has_acl = false;
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(attribute_names + at)) + 1) {
    const char* name = attribute_names + at;
    has_acl = has_acl || std::strcmp(name, kAccessAcl) == 0;
    const ssize_t size = get_attribute(target, name);
    if (size < 0) {
      return failed(Replaced::kReadAttributes, errno);
    }
    // A value that the new file already has, such as a security label
    // given at its creation, is left alone: a user who may not set it may
    // still replace the file. One that it inherited with another value
    // (from a default ACL) is replaced.
    const ssize_t has_size = fgetxattr(fd, name, attribute_has, sizeof attribute_has);
    if (has_size < 0 && errno != ENODATA) {
      return failed(Replaced::kReadAttributes, errno);
    }
    if (has_size == size && std::memcmp(attribute_has, attribute_value, static_cast<std::size_t>(size)) == 0) {
      continue;
    }
    if (fsetxattr(fd, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) {
      return {Replaced::kAttribute, errno, name};
    }
  }
  if (!has_acl && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return {Replaced::kAttribute, errno, kAccessAcl};
  }
  return kSucceeded;
}

// Gives the new file what the old one had: its owner and group where this
// process may set them (all of it as root; otherwise the group, when the
// user belongs to it), its extended attributes, then its mode. The owner
// goes first, since changing it clears the set-user-ID and set-group-ID
// bits; the mode goes last, since an owner may not set a user attribute on
// a file that is read-only by then; all of it comes after the data, since
// a write may clear them too. Each step names its own failure.
Failure copy_attributes(int fd, const Target& target) {
  const struct stat& old = target.old;
  struct stat now {};
  if (fstat(fd, &now) != 0) {
    return failed(Replaced::kWrite, errno);
  }
  if (geteuid() == 0) {
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0) {
      return failed(Replaced::kOwner, errno);
    }
  } else if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
             errno != EPERM) {
    return failed(Replaced::kOwner, errno);
  }
  if (const Failure failure = copy_extended_attributes(fd, target); failure.failed()) {
    return failure;
  }
  return checked(fchmod(fd, old.st_mode & 07777) == 0, Replaced::kMode);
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
SEALSTAMP_SMALL_STATE char temp_name[kTempNameSize];
SEALSTAMP_SMALL_STATE volatile sig_atomic_t temp_named = 0;

// The ending signals caught (all of the one list but those ignored at the
// start), blocked while a temporary name is made or given up.
SEALSTAMP_SMALL_STATE sigset_t caught;

// Removes the temporary file, then dies of the signal as it would have:
// SA_RESETHAND has put the default action back, and SA_NODEFER lets the
// signal in again at once.
// GCOVR_EXCL_START: the signal tests reach it, but a program that dies of a signal writes no counts
void forget_temp_file() {
  if (temp_named != 0) {
    (void)unlinkat(temp_dir, temp_name, 0);
  }
}

void on_ending_signal(int number) {
  forget_temp_file();
  raise_signal(number);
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
  // Through syscall(2), which every program imports already: a function
  // imported for this fallback alone would be bound at the start of every
  // run, for some 600 instructions each.
  timespec now{};
  (void)syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  const auto process = static_cast<std::uint64_t>(syscall(SYS_getpid));
  std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
                        static_cast<std::uint64_t>(now.tv_nsec) + (process << 40U);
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
  return linkat(AT_FDCWD, descriptor_path(fd, self), temp_dir, name, AT_SYMLINK_FOLLOW);
}

// Gives a name to the temporary file fd, or makes a named one when fd is -1,
// with the ending signals blocked, so that a signal finds either no name or
// one that temp_named tells the handler about. Returns the descriptor of
// the file, or -1 with errno.
int name_temp_file(int fd, mode_t mode) {
  sigset_t before;
  (void)change_signal_mask(SIG_BLOCK, &caught, &before);
  int named = -1;
  for (int attempt = 0; named < 0 && attempt < 100; ++attempt) {
    make_temp_name();
    if (fd < 0) {
      named = openat(temp_dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } else if (link_unnamed(fd, temp_name) == 0) {
      named = fd;
    }
    if (named < 0 && errno != EEXIST) {
      break;
    }
  }
  const int error = errno;
  temp_named = named >= 0 ? 1 : 0;
  (void)change_signal_mask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return named;
}

// Renames the temporary file to name, where no file may stand: a file
// that another program has made there in the meantime stays, as with a
// link (EEXIST), where the kernel and the file system can tell (Linux 3.15
// and newer); elsewhere the rename fails (EINVAL or ENOSYS). replace is
// false: create_file renames only this way. Returns 0 or an errno value.
int rename_to_new(const char* name, bool /*replace*/) {
  return renameat2(temp_dir, temp_name, temp_dir, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Renames the temporary file over the old file at name (replace), or to
// name as rename_to_new does where none stood, or with a plain rename
// where the kernel or the file system cannot tell. Returns 0 or an errno
// value.
int rename_over(const char* name, bool replace) {
  if (!replace) {
    const int error = rename_to_new(name, false);
    if (error != EINVAL && error != ENOSYS) {
      return error;
    }
  }
  return renameat(temp_dir, temp_name, temp_dir, name) == 0 ? 0 : errno;
}

// Renames the temporary file to the target with rename (rename_to_new or
// rename_over), with the ending signals blocked: once it is done, there is
// no temporary name to remove. On failure the name is left for
// remove_temp_file.
Failure rename_temp_file(const char* name, bool replace, int (*rename)(const char* name, bool replace)) {
  sigset_t before;
  (void)change_signal_mask(SIG_BLOCK, &caught, &before);
  const int error = rename(name, replace);
  if (error == 0) {
    temp_named = 0;
  }
  (void)change_signal_mask(SIG_SETMASK, &before, nullptr);
  return error == 0 ? kSucceeded : failed(Replaced::kWrite, error);
}

// Removes a named temporary file after a failure.
void remove_temp_file() {
  sigset_t before;
  (void)change_signal_mask(SIG_BLOCK, &caught, &before);
  if (temp_named != 0) {
    (void)unlinkat(temp_dir, temp_name, 0);
    temp_named = 0;
  }
  (void)change_signal_mask(SIG_SETMASK, &before, nullptr);
}

// ---------------------------------------------------------------------------
// Writing the new file and giving it its name.

// What keeps the directory from taking a new name or a rename: its
// append-only or immutable flag; null when neither is set or the file
// system keeps no such flags. dir is open for reading where that is
// allowed; where it is only a path, the flags come from statx (Linux 4.11
// and newer).
const char* directory_lock(int dir) {
  int flags = 0;
  if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
    // Through syscall(2), as fill_random reads the clock: statx is called
    // nowhere else, and its import would be bound at every start.
    struct statx st {};
    if (syscall(SYS_statx, dir, "", AT_EMPTY_PATH, 0, &st) != 0) {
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

// What a replacement does with the old file that stands at the target:
// finds where its attributes are read, gives them to the new file, and
// renames the new file over it. create_file has none, and a file at the
// target ends it; it names no such code, so that a program that only
// creates files links none of it (nor a plain rename).
struct KeepOld {
  Failure (*find)(Target& target, const char* name);
  Failure (*copy)(int fd, const Target& target);
  int (*rename)(const char* name, bool replace);
};

// One replacement under way: what is written, the target's name in its
// directory (temp_dir), what stood there, whether the directory is
// append-only, and what is kept of an old file (null: a new file only).
struct Job {
  const Replacement& replacement;
  const char* name;
  Target target;
  bool append_only;
  const KeepOld* keep;
  bool exclusive() const { return keep == nullptr; }
};

// Writes the data to fd, and gives it the old file's attributes when there
// is one; flushed to disk.
Failure fill(int fd, const Job& job) {
  if (job.replacement.mode >= 0 && fchmod(fd, static_cast<mode_t>(job.replacement.mode)) != 0) {
    return failed(Replaced::kMode, errno);  // GCOVR_EXCL_LINE: the mode of a file this program just made
  }
  if (!write_all(fd, job.replacement.data, job.replacement.size)) {
    return failed(Replaced::kWrite, errno);
  }
  if (job.target.exists) {
    if (const Failure failure = job.keep->copy(fd, job.target); failure.failed()) {
      return failure;
    }
  }
  return checked(fsync(fd) == 0, Replaced::kWrite);
}

// Closes the written file before it takes the target's name, so that a
// failed close leaves the old file.
Failure close_file(int& fd, Replaced::Step step) {
  const bool closed = close(fd) == 0;
  fd = -1;
  return checked(closed, step);
}

// Gives the written file fd its name and closes it: a new target's own name
// straight away when fd is unnamed, otherwise a temporary name that is then
// renamed over the target. unnamable is set when an unnamed fd cannot be
// given a name here (ENOENT: no /proc, and no privilege to link a
// descriptor itself), and it is to be written again, named.
Failure give_name(int& fd, bool unnamed, const Job& job, bool& unnamable) {
  if (unnamed && !job.target.exists) {
    if (link_unnamed(fd, job.name) != 0) {
      unnamable = errno == ENOENT;
      return failed(errno == EEXIST && job.exclusive() ? Replaced::kExists : Replaced::kWrite, errno);
    }
    return close_file(fd, Replaced::kClosed);
  }
  if (unnamed && name_temp_file(fd, 0) < 0) {
    unnamable = errno == ENOENT;
    return failed(Replaced::kWrite, errno);
  }
  if (const Failure failure = close_file(fd, Replaced::kWrite); failure.failed()) {
    return failure;
  }
  Failure renamed = rename_temp_file(job.name, job.target.exists, job.exclusive() ? rename_to_new : job.keep->rename);
  if (renamed.failed() && renamed.error == EEXIST && job.exclusive()) {
    renamed.step = Replaced::kExists;
  }
  return renamed;
}

// The mode a new file is made with: the one asked for, so that no other
// user can open it even while it is empty, or 0666.
mode_t creation_mode(const Job& job) {
  return job.replacement.mode >= 0 ? static_cast<mode_t>(job.replacement.mode) : 0666;
}

// Writes the new file beside the target, into temp_dir. The file is made
// with mode 0666, so that the umask or the directory's default ACL decides
// a new file's permissions, as for touch; a replacement then takes the old
// file's. A mode asked for is the one it is made with, and is given again
// before anything is written, whatever the umask took away. It is unnamed while it is written (O_TMPFILE), so that not even
// SIGKILL leaves it behind; a new target is then linked straight to its
// name, and a replacement to a temporary name that is renamed over the old
// file. On a file system without unnamed files, or where an unnamed file
// cannot be given a name (no /proc, and a kernel before 6.10, which lets
// only a privileged process link a descriptor itself), a named temporary
// file is written instead, which a caught signal removes. fd receives the
// file while it is open.
//
// Once the first file is made, before_writing is called with it; a named
// file made after it (the second try) takes its descriptor number, the
// lowest free one.
Failure write_file(int& fd, const Job& job) {
  fd = openat(temp_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode(job));
  bool unnamed = fd >= 0;
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR) {
    return failed(Replaced::kCreate, errno);
  }
  int first = -1;
  for (;;) {
    if (!unnamed && job.append_only) {
      return failed(Replaced::kAppendOnly, 0);
    }
    if (!unnamed && (fd = name_temp_file(-1, creation_mode(job))) < 0) {
      return failed(Replaced::kCreate, errno);
    }
    if (first < 0) {
      first = fd;
      if (job.replacement.before_writing != nullptr) {
        job.replacement.before_writing(temp_dir, fd);
      }
    } else if (fd != first) {
      // GCOVR_EXCL_START: every lower number is held by this program, so
      // the file takes the first one's, the only one it may change.
      (void)close(fd);
      fd = -1;
      return failed(Replaced::kCreate, EMFILE);
      // GCOVR_EXCL_STOP
    }
    if (const Failure failure = fill(fd, job); failure.failed()) {
      return failure;
    }
    bool unnamable = false;
    if (const Failure failure = give_name(fd, unnamed, job, unnamable); !unnamable) {
      return failure;
    }
    // No name can be given to it here: written again, named.
    (void)close_file(fd, Replaced::kWrite);
    unnamed = false;
  }
}

// ---------------------------------------------------------------------------
// The target and its directory.

// Splits path into its directory (dir) and the target's name there, which
// is empty when path ends in a slash. A path of PATH_MAX bytes or more,
// which the kernel would refuse, is refused before it is split, so its
// directory fits.
Failure split_path(const char* path, char (&dir)[kDirectorySize], const char*& name) {
  std::size_t slash = strnlen(path, kDirectorySize);
  if (slash == kDirectorySize) {
    return failed(Replaced::kExamine, ENAMETOOLONG);
  }
  while (slash > 0 && path[slash - 1] != '/') {
    --slash;
  }
  parent_dir(dir, path, slash);
  name = path + slash;
  return kSucceeded;
}

// Opens the directory as a path, following links in it: it needs to be
// searched and written, as for touch, not read. Every later call goes
// through this one descriptor, so that a rename of the directory or of one
// above it cannot steer the replacement elsewhere. Read access, where it is
// given, is for its flags and its sync: reader receives it, or -1.
Failure open_directory(const char* dir, int& reader) {
  temp_dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (temp_dir < 0) {
    return failed(Replaced::kOpenDirectory, errno);
  }
  reader = openat(temp_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reader < 0 && errno != EACCES) {
    const int error = errno;
    (void)close(temp_dir);
    return failed(Replaced::kOpenDirectory, error);
  }
  return kSucceeded;
}

// Where the examined file's extended attributes are read: through /proc
// when its name there is the file, else a descriptor opened for reading by
// its name that turns out to be the same file. Neither reads the file.
Failure find_attribute_source(Target& target, const char* name) {
  struct stat via {};
  (void)descriptor_path(target.examined, target.proc_path);
  if (stat(target.proc_path, &via) == 0 && via.st_dev == target.old.st_dev && via.st_ino == target.old.st_ino) {
    return kSucceeded;
  }
  target.readable = openat(temp_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (target.readable < 0) {
    return failed(Replaced::kReadAttributes, errno);
  }
  if (fstat(target.readable, &via) != 0 || via.st_dev != target.old.st_dev || via.st_ino != target.old.st_ino) {
    return failed(Replaced::kExamine, EAGAIN);  // GCOVR_EXCL_LINE: swapped in the moment between two calls
  }
  return kSucceeded;
}

// Looks at what stands at name in the directory: nothing, or a regular
// file, which target then describes and holds; anything else is refused.
// The name is opened as a path, without following a link, and the
// descriptor examined: what is examined is what is copied from.
Failure look_at_target(const char* name, Target& target, const KeepOld* keep) {
  if (*name == '\0') {
    return failed(Replaced::kNotRegular, 0);  // the path names the directory itself
  }
  target.examined = openat(temp_dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (target.examined < 0) {
    return errno == ENOENT ? kSucceeded : failed(Replaced::kExamine, errno);
  }
  if (keep == nullptr) {
    return failed(Replaced::kExists, EEXIST);
  }
  if (fstat(target.examined, &target.old) != 0) {
    return failed(Replaced::kExamine, errno);  // GCOVR_EXCL_LINE: fstat of an open descriptor
  }
  if (S_ISLNK(target.old.st_mode)) {
    return failed(Replaced::kSymbolicLink, 0);
  }
  if (!S_ISREG(target.old.st_mode)) {
    return failed(Replaced::kNotRegular, 0);
  }
  target.exists = true;
  return keep->find(target, name);
}

// Closes what was opened of the old file.
void forget_target(Target& target) {
  for (int* fd : {&target.examined, &target.readable}) {
    if (*fd >= 0) {
      (void)close(*fd);
      *fd = -1;
    }
  }
}

// Closes the directory, and its reading descriptor when there is one.
void close_directory(int reader) {
  if (reader >= 0) {
    (void)close(reader);
  }
  (void)close(temp_dir);
}

// Syncs the directory through reader, where it could be read, and closes
// it, so that the new name itself is durable.
Failure sync_and_close_directory(int reader) {
  int error = reader >= 0 ? sync_directory(reader) : 0;
  if (close(temp_dir) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  return error == 0 ? kSucceeded : failed(Replaced::kSyncDirectory, error);
}

// Opens the target's directory and examines the target through it, then
// writes the new file and names it. A directory that is append-only or
// immutable, which would keep a temporary name for good, is refused before
// any name is made: it takes no replacement, and an immutable one no new
// file either.
Failure replace_in(Job& job, const char* dir, Replaced& result) {
  int reader = -1;
  if (const Failure failure = open_directory(dir, reader); failure.failed()) {
    return failure;
  }
  Failure failure = look_at_target(job.name, job.target, job.keep);
  result.existed = job.target.exists;
  result.lock = failure.failed() ? nullptr : directory_lock(reader >= 0 ? reader : temp_dir);
  if (result.lock != nullptr && (job.target.exists || std::strcmp(result.lock, "immutable") == 0)) {
    failure = failed(Replaced::kDirectoryLocked, 0);
  }
  if (failure.failed()) {
    forget_target(job.target);
    close_directory(reader);
    return failure;
  }
  job.append_only = result.lock != nullptr;
  // Signals that would end the program remove a named temporary file
  // first; those that were ignored at the start stay ignored. The two that
  // the C library keeps wait until the program exits.
  block_reserved_signals();
  catch_signals(false, on_ending_signal, static_cast<int>(SA_RESETHAND | SA_NODEFER), false, nullptr, caught);
  // So does a call that the program's confinement refuses.
  on_refused_call(forget_temp_file);

  int fd = -1;
  failure = write_file(fd, job);
  forget_target(job.target);
  if (failure.failed()) {
    if (fd >= 0) {
      (void)close(fd);
    }
    remove_temp_file();
    close_directory(reader);
    return failure;
  }
  return sync_and_close_directory(reader);
}

// Writes the new file for job, set up but for its name.
Replaced write_target(Job& job) {
  static char dir[kDirectorySize];
  const Replacement& replacement = job.replacement;
  Replaced result;
  Failure failure = split_path(replacement.path, dir, job.name);
  if (!failure.failed()) {
    result.directory = dir;
    failure = replace_in(job, dir, result);
  }
  result.step = failure.step;
  result.error = failure.error;
  result.attribute = failure.attribute;
  return result;
}

}  // namespace

// A file system that cannot sync a directory says EINVAL, and there is
// nothing more to do on it.
int sync_directory(int fd) {
  if (fd < 0) {
    return errno;
  }
  int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  if (close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  return error;
}

Replaced replace_file(const Replacement& replacement) {
  static constexpr KeepOld kKeepOld{find_attribute_source, copy_attributes, rename_over};
  Job job{replacement, nullptr, {}, false, &kKeepOld};
  return write_target(job);
}

Replaced create_file(const Replacement& replacement) {
  Job job{replacement, nullptr, {}, false, nullptr};
  return write_target(job);
}

}  // namespace sealstamp
