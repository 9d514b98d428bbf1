// Reading the version properties file of an installation as it must be
// read, one named check after another, and writing a whole file. The
// checks record what they found, so that a diagnosis can say why one
// failed; they print nothing and give no advice.
#pragma once

#include "verencrypt.h"

#include <sys/stat.h>

#include <cstddef>

namespace sealstamp {

// The checks, in the order in which they are made.
enum StampCheck : int {
  kCheckDirectory,   // the installation directory is a directory
  kCheckMarker,      // bin/stampview opens for reading
  kCheckProperties,  // the properties file opens for reading
  kCheckFileType,    // it is a regular file
  kCheckFileSize,    // reading it gives exactly STAMP_FILE_SIZE bytes
  kCheckSignature,   // it starts with stamp_signature
  kCheckChecksum,    // it carries the checksum of its body
  kStampCheckCount
};

// No check failed.
inline constexpr int kNoFailure = -1;

// What the checks found, for a report that says why.
struct StampFindings {
  int failed;                   // the check that failed first, or kNoFailure
  int error;                    // errno of the call that failed, else 0
  unsigned int file_type;       // st_mode & S_IFMT of what was examined
  long long size;               // the bytes read, or STAMP_FILE_SIZE + 1 for more
  unsigned char signature[8];   // the first 8 bytes as read
  unsigned char stored_sum[3];  // the header checksum as read
  unsigned char body_sum[3];    // getchecksum of the body as read
};

// One reading of an installation, or of one properties file alone.
struct StampReading {
  // The installation directory and the paths under it; dir is null when
  // only a properties file is read, marker is null when the paths did not
  // fit STAMP_PATH_SIZE bytes.
  const char* dir = nullptr;
  const char* marker = nullptr;
  const char* properties = nullptr;
  int fd = -1;               // the properties file open for reading, once it is
  struct stat st {};         // what stands at the properties path
  int stat_error = 0;        // errno of a failed fstat of it
  unsigned char file[STAMP_FILE_SIZE];  // the file as read
  StampFindings found{kNoFailure, 0, 0, 0, {}, {}, {}};
};

// The directory that a value of HALVORINDIR names: an empty value is the
// root.
inline const char* installation_directory(const char* value) { return *value == '\0' ? "/" : value; }

// Aims reading at the installation in dir: the directory, and the marker
// and properties paths under it, built in storage of this module's, or
// left null when they do not fit STAMP_PATH_SIZE bytes (the directory
// check then fails with ENAMETOOLONG).
void aim_at_installation(StampReading& reading, const char* dir);

// The checks of an installation, in order: the directory, the marker, then
// those of check_properties_file. Stops at the first that fails and closes
// what was opened. Returns that check, or kNoFailure; the same is in
// reading.found.failed. reading is aimed by aim_at_installation.
int check_installation(StampReading& reading);

// The same checks in two halves, for a program that confines itself in
// between: open_installation makes those that look at paths (the
// directory, the marker, the properties file's open and type) and leaves
// the file open in reading.fd when they pass; read_installation then
// reads what was opened, and checks its size, signature and checksum.
// Each returns as check_installation does.
int open_installation(StampReading& reading);
int read_installation(StampReading& reading);

// The checks of the properties file alone, from its open on: type, size,
// signature, checksum.
int check_properties_file(StampReading& reading);

// The stored body of a file that passed the checks.
inline const unsigned char* stamp_body(const StampReading& reading) {
  return reading.file + STAMP_FILE_SIZE - STAMP_BODY_SIZE;
}

// Reads the version properties file at path. What stands at the path is
// looked at before it is opened for reading, and only a regular file is:
// a FIFO or a device never blocks the reader, while a regular file that
// another program holds a lease on is waited for, as cat would. Returns
// true and its stored body when the file is exactly 1035 bytes long,
// starts with the signature and carries the checksum of its body;
// otherwise returns false and leaves body untouched.
bool read_stamp_file(const char* path, unsigned char body[STAMP_BODY_SIZE]);

// The whole check of the installation in dir, as checkstampview makes it.
// Returns true and the stored body, or false leaving body untouched.
bool inspect_stamp_install(const char* dir, unsigned char body[STAMP_BODY_SIZE]);

// The whole well-formed file for a version-text block.
void make_stamp_file(const unsigned char text[STAMP_BODY_SIZE], unsigned char file[STAMP_FILE_SIZE]);

// Writes dir followed by suffix into path as a NUL-terminated string.
// Returns true, or false when the result does not fit STAMP_PATH_SIZE
// bytes; path is then left untouched.
bool join_stamp_path(char path[STAMP_PATH_SIZE], const char* dir, const char* suffix);

}  // namespace sealstamp
