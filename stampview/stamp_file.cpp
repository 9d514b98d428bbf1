// Reading the version properties file. See stamp_file.h.

#include "stamp_file.h"

#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sealstamp {
namespace {

constexpr std::size_t kHeaderSize = STAMP_FILE_SIZE - STAMP_BODY_SIZE;
static_assert(kHeaderSize == sizeof stamp_signature + 3);

// The paths of the installation being read, the marker's and then the
// properties file's right after it, so that a run writes one page of them
// rather than one for each. They are big: static storage, which the
// single-threaded programs that read installations can afford.
char installation_paths[2 * STAMP_PATH_SIZE];

bool fail(StampReading& reading, int error) {
  reading.found.error = error;
  return false;
}

// Opens a regular file for reading through the descriptor at_path (opened
// with O_PATH) that names it, so that the file opened is the one that was
// examined. The open waits while another program holds a lease on the
// file, as cat's would. Where /proc is missing (an empty root), path is
// opened again without waiting, and what was opened is examined again into
// st and stat_error, so that nothing but a regular file is read.
int reopen_for_reading(int at_path, const char* path, struct stat& st, int& stat_error) {
  char self[40];
  const int fd = open(descriptor_path(at_path, self), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  // O_NONBLOCK stays: a regular file's reads never wait, and whatever else
  // may stand there by now is refused by its type before it is read.
  const int again = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (again >= 0) {
    stat_error = fstat(again, &st) == 0 ? 0 : errno;
  }
  return again;
}

// Opens path for reading without ever blocking on what it turns out to be:
// it is examined first (O_PATH opens nothing), and a regular file is opened
// through that examination. Something else is opened without waiting when
// open_other is set (a FIFO then opens at once), and not at all otherwise.
// Returns the descriptor, -2 for something else not opened, or -1 with
// errno; st receives what stands there, and stat_error the errno of a
// failed examination, which leaves st empty and the file unopened.
int open_for_reading(const char* path, bool open_other, struct stat& st, int& stat_error) {
  const int at_path = open(path, O_PATH | O_CLOEXEC);
  if (at_path < 0) {
    return -1;
  }
  int fd = -2;
  stat_error = fstat(at_path, &st) == 0 ? 0 : errno;
  if (stat_error == 0 && S_ISREG(st.st_mode)) {
    fd = reopen_for_reading(at_path, path, st, stat_error);
  } else if (stat_error == 0 && open_other) {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  const int error = errno;
  (void)close(at_path);
  errno = error;
  return fd;
}

// Reads all of fd, at most size bytes; a file that still has more to give
// reports size + 1. Returns the count, or -1 with errno when a read fails.
long long read_up_to(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  for (;;) {
    unsigned char extra = 0;
    // The last read asks for one byte past the buffer's end, into extra, so
    // that a longer file is told apart from one that fills it exactly.
    unsigned char* into = got < size ? data + got : &extra;
    const std::size_t want = got < size ? size - got : 1;
    const ssize_t n = read(fd, into, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      return static_cast<long long>(got);
    }
    got += static_cast<std::size_t>(n);
    if (got > size) {
      return static_cast<long long>(got);
    }
  }
}

bool check_directory(StampReading& r) {
  if (r.marker == nullptr) {
    return fail(r, ENAMETOOLONG);
  }
  struct stat st {};
  if (stat(installation_directory(r.dir), &st) != 0) {
    return fail(r, errno);
  }
  r.found.file_type = st.st_mode & S_IFMT;
  return S_ISDIR(st.st_mode);
}

bool check_marker(StampReading& r) {
  struct stat st {};
  int stat_error = 0;
  const int fd = open_for_reading(r.marker, true, st, stat_error);
  if (fd < 0) {
    return fail(r, errno);
  }
  (void)close(fd);
  return true;
}

// The properties file opens: it is there, and a regular file opens for
// reading. What stands there is examined for the next check.
bool open_properties(StampReading& r) {
  r.fd = open_for_reading(r.properties, false, r.st, r.stat_error);
  return r.fd != -1 || fail(r, errno);
}

bool check_file_type(StampReading& r) {
  if (r.stat_error != 0) {
    return fail(r, r.stat_error);
  }
  r.found.file_type = r.st.st_mode & S_IFMT;
  return S_ISREG(r.st.st_mode);
}

// The size is decided by what is read, not by what fstat said: the file
// may change in between. A longer file shows in one byte more.
bool check_file_size(StampReading& r) {
  const long long got = read_up_to(r.fd, r.file, sizeof r.file);
  if (got < 0) {
    return fail(r, errno);
  }
  r.found.size = got;
  return got == STAMP_FILE_SIZE;
}

bool check_signature(StampReading& r) {
  std::memcpy(r.found.signature, r.file, sizeof r.found.signature);
  return std::memcmp(r.file, stamp_signature, sizeof stamp_signature) == 0;
}

bool check_checksum(StampReading& r) {
  std::memcpy(r.found.stored_sum, r.file + sizeof stamp_signature, sizeof r.found.stored_sum);
  (void)getchecksum(stamp_body(r), r.found.body_sum);
  return std::memcmp(r.found.body_sum, r.found.stored_sum, sizeof r.found.body_sum) == 0;
}

// Records the check that failed, closes what was opened, and returns it.
int finish(StampReading& reading, int failed) {
  reading.found.failed = failed;
  if (reading.fd >= 0) {
    (void)close(reading.fd);  // read only: nothing is lost if closing fails
    reading.fd = -1;
  }
  return failed;
}

// The properties file's open and type; it stays open when they pass.
int open_properties_file(StampReading& r) {
  if (!open_properties(r)) {
    return finish(r, kCheckProperties);
  }
  if (!check_file_type(r)) {
    return finish(r, kCheckFileType);
  }
  r.found.failed = kNoFailure;
  return kNoFailure;
}

// What the open file holds: its size, signature and checksum.
int read_properties_file(StampReading& r) {
  if (!check_file_size(r)) {
    return finish(r, kCheckFileSize);
  }
  if (!check_signature(r)) {
    return finish(r, kCheckSignature);
  }
  if (!check_checksum(r)) {
    return finish(r, kCheckChecksum);
  }
  return finish(r, kNoFailure);
}

}  // namespace

int check_properties_file(StampReading& r) {
  const int failed = open_properties_file(r);
  return failed != kNoFailure ? failed : read_properties_file(r);
}

int open_installation(StampReading& r) {
  if (!check_directory(r)) {
    return finish(r, kCheckDirectory);
  }
  if (!check_marker(r)) {
    return finish(r, kCheckMarker);
  }
  return open_properties_file(r);
}

int read_installation(StampReading& r) { return read_properties_file(r); }

int check_installation(StampReading& r) {
  const int failed = open_installation(r);
  return failed != kNoFailure ? failed : read_installation(r);
}

bool join_stamp_path(char path[STAMP_PATH_SIZE], const char* dir, const char* suffix) {
  const std::size_t dir_length = strnlen(dir, STAMP_PATH_SIZE);
  const std::size_t suffix_length = std::strlen(suffix);
  if (dir_length + suffix_length >= STAMP_PATH_SIZE) {
    return false;
  }
  std::memcpy(path, dir, dir_length);
  std::memcpy(path + dir_length, suffix, suffix_length + 1);
  return true;
}

bool read_stamp_file(const char* path, unsigned char body[STAMP_BODY_SIZE]) {
  StampReading reading;
  reading.properties = path;
  if (check_properties_file(reading) != kNoFailure) {
    return false;
  }
  std::memcpy(body, stamp_body(reading), STAMP_BODY_SIZE);
  return true;
}

void aim_at_installation(StampReading& reading, const char* dir) {
  reading.dir = dir;
  char* const marker = installation_paths;
  if (!join_stamp_path(marker, dir, STAMP_MARKER_SUFFIX)) {
    return;
  }
  // The marker's path took at most STAMP_PATH_SIZE bytes with its NUL, so
  // the room after it holds STAMP_PATH_SIZE more.
  char* const properties = marker + std::strlen(marker) + 1;
  if (join_stamp_path(properties, dir, STAMP_PROPERTIES_SUFFIX)) {
    reading.marker = marker;
    reading.properties = properties;
  }
}

bool inspect_stamp_install(const char* dir, unsigned char body[STAMP_BODY_SIZE]) {
  StampReading reading;
  aim_at_installation(reading, dir);
  if (check_installation(reading) != kNoFailure) {
    return false;
  }
  std::memcpy(body, stamp_body(reading), STAMP_BODY_SIZE);
  return true;
}

void make_stamp_file(const unsigned char text[STAMP_BODY_SIZE], unsigned char file[STAMP_FILE_SIZE]) {
  std::memcpy(file, stamp_signature, sizeof stamp_signature);
  encode(text, file + kHeaderSize);
  (void)getchecksum(file + kHeaderSize, file + sizeof stamp_signature);
}

}  // namespace sealstamp

// The C interface's whole check: the reader answers it, above the codec.
extern "C" int checkstampview(void) {
  const char* dir = std::getenv(STAMP_DIR_VARIABLE);
  if (dir == nullptr) {
    return 1;
  }
  unsigned char body[STAMP_BODY_SIZE];
  return sealstamp::inspect_stamp_install(dir, body) ? 0 : 1;
}
