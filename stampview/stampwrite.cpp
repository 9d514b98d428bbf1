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

// Makes the rename itself durable. Best effort: the file is complete either
// way, and some file systems refuse fsync on a directory.
void sync_parent_dir(const char* path) {
  char dir[STAMP_PATH_SIZE];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(dir, ".", 2);
  } else {
    const auto length = static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, length);
    dir[length == 0 ? 1 : length] = '\0';  // "/name" lives in "/"
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// Writes a temporary file beside path, flushes it to disk and renames it
// over path, so that a reader sees the old file or the new one, never a
// part of either.
int write_atomically(const char* path, const unsigned char* data, std::size_t size) {
  char temp[STAMP_PATH_SIZE];
  if (joinstamppath(temp, path, kTempSuffix) != 0) {
    return cannot_write(path, ENAMETOOLONG);
  }
  const int fd = mkstemp(temp);
  if (fd < 0) {
    return cannot_write(path, errno);
  }
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  int error = 0;
  if (fchmod(fd, 0666 & ~mask) != 0 || !write_all(fd, data, size) || fsync(fd) != 0) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && rename(temp, path) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temp);
    return cannot_write(path, error);
  }
  sync_parent_dir(path);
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
