// The checks of an installation, in one table: the order in which they are
// made, what each examines, how it is made, and what a report says of its
// outcome and what would mend a failure. stampview makes them through
// checkstampview and readstampfile; stampcheck reports them.
#pragma once

#include "text.h"
#include "verencrypt.h"

#include <sys/stat.h>

#include <cstddef>

// The number of checks.
inline constexpr int kStampCheckCount = 7;

// What the checks found, for a report that says why.
struct StampFindings {
  int failed;                   // the index of the check that failed first, or -1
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
  StampFindings found{-1, 0, 0, 0, {}, {}, {}};
};

struct StampCheck {
  const char* name;      // as reports name it
  const char* examines;  // what it examines, for the help
  // Makes the check on what the earlier ones found. Returns false when it
  // fails, with found.error set when a call failed.
  bool (*run)(StampReading& reading);
  // Writes the report's detail of the check's outcome into detail and
  // returns the advice that would mend a failure, or null when it passed.
  // For a path that failed, it looks at what stands there.
  const char* (*report)(const StampReading& reading, bool passed, sealstamp::Text& detail);
};

extern const StampCheck kStampChecks[kStampCheckCount];

// The room a detail needs: the longest holds two paths, each shorter than
// STAMP_PATH_SIZE (a symbolic link and where it points), and some 40 bytes
// of words; a path's detail holds one path, an error's text (glibc's
// longest is under 50 bytes) and its length. A detail that would still be
// longer is cut at this size, never written past it.
inline constexpr std::size_t kStampDetailSize = 2 * STAMP_PATH_SIZE + 128;
static_assert(kStampDetailSize >= std::size_t{2} * (STAMP_PATH_SIZE - 1) + sizeof ": a symbolic link to , which is not there");
static_assert(kStampDetailSize >= STAMP_PATH_SIZE + sizeof ": (the path is 10240 bytes)" + 64);

// The first check that a properties file alone is put to.
inline constexpr int kFirstFileCheck = 2;

// Makes the checks from first on, in order, up to the first that fails,
// and closes what they opened. Returns that check's index, or -1 when all
// passed; the same is in reading.found.failed.
int run_stamp_checks(StampReading& reading, int first);
