// stampwrite: writes the version properties file for a version text,
// replacing any old file atomically.

#include "verencrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTempSuffix[] = ".XXXXXX";

int usage() {
  (void)std::fputs(
      "Usage:\n"
      "stampwrite TEXT [FILE]\n"
      "\n"
      "Writes the version properties file for TEXT, at most 1024 bytes, to FILE,\n"
      "or to $HALVORINDIR/bin/configuration/.orvek.properties when no FILE is given.\n",
      stderr);
  return 1;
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
    if (joinstamppath(path, dir, suffix) != 0) {
      return cannot_write(dir, ENAMETOOLONG);
    }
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

// Makes the rename itself durable. A file system that cannot sync a
// directory says EINVAL; there is nothing more to do on it.
int sync_parent_dir(const char* path) {
  char dir[STAMP_PATH_SIZE];
  parent_dir(dir, path);
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  if (close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  return error;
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
// user belongs to it), then its mode. A new file gets the mode that a newly
// created file would get under the umask. The owner goes first, since
// changing it clears the set-user-ID and set-group-ID bits.
int copy_attributes(int fd, const Target& target) {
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
  return fchmod(fd, old.st_mode & 07777) != 0 ? errno : 0;
}

// Writes a temporary file beside path, flushes it to disk and renames it
// over path, so that a reader sees the old file or the new one, never a
// part of either. On any failure before the rename the temporary file is
// removed and the old file stays as it was.
int write_atomically(const char* path, const unsigned char* data, std::size_t size) {
  Target target;
  if (const int status = look_at_target(path, target); status != 0) {
    return status;
  }
  char temp[STAMP_PATH_SIZE];
  if (joinstamppath(temp, path, kTempSuffix) != 0) {
    return cannot_write(path, ENAMETOOLONG);
  }
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    return cannot_write(path, errno);
  }
  int error = copy_attributes(fd, target);
  if (error == 0 && (!write_all(fd, data, size) || fsync(fd) != 0)) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && rename(temp, path) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)unlink(temp);
    return cannot_write(path, error);
  }
  if (const int sync_error = sync_parent_dir(path); sync_error != 0) {
    (void)std::fprintf(stderr,
                       "stampwrite: wrote %s, but cannot sync its directory: %s; a crash now "
                       "may bring back the old file\n",
                       path, std::strerror(sync_error));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    return usage();
  }
  const char* text = argv[1];
  const std::size_t length = strnlen(text, STAMP_BODY_SIZE + 1);
  if (length > STAMP_BODY_SIZE) {
    return usage();
  }

  char path[STAMP_PATH_SIZE];
  if (argc == 3) {
    if (joinstamppath(path, argv[2], "") != 0) {
      return cannot_write(argv[2], ENAMETOOLONG);
    }
  } else {
    const char* dir = std::getenv(STAMP_DIR_VARIABLE);
    if (dir == nullptr) {
      return usage();
    }
    if (joinstamppath(path, dir, STAMP_PROPERTIES_SUFFIX) != 0) {
      return cannot_write(dir, ENAMETOOLONG);
    }
    if (const int status = make_configuration_dir(dir); status != 0) {
      return status;
    }
  }

  unsigned char block[STAMP_BODY_SIZE] = {};
  std::memcpy(block, text, length);
  unsigned char file[STAMP_FILE_SIZE];
  makestampfile(block, file);
  return write_atomically(path, file, sizeof file);
}
