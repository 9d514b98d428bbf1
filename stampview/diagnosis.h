// The diagnosis of an installation: for each check that stamp_file.h
// makes, its name, what it examines, what a report says of its outcome,
// and what would mend a failure, by the cause.
#pragma once

#include "stamp_file.h"
#include "text.h"

#include <cstddef>

namespace sealstamp {

struct StampCheckDescription {
  const char* name;      // as reports name it
  const char* examines;  // what it examines, for the help
};

// What mends an installation directory that is missing or not named.
inline constexpr char kMendDirectory[] = "set HALVORINDIR, or give DIR, to the directory the product is installed in";

// Indexed by StampCheck.
extern const StampCheckDescription kStampCheckDescriptions[kStampCheckCount];

// The room a detail needs: the longest holds two paths, each shorter than
// STAMP_PATH_SIZE (a symbolic link and where it points), and some 40 bytes
// of words; a path's detail holds one path, an error's text (glibc's
// longest is under 50 bytes) and its length. A detail that would still be
// longer is cut at this size, never written past it.
inline constexpr std::size_t kStampDetailSize = 2 * STAMP_PATH_SIZE + 128;
static_assert(kStampDetailSize >= std::size_t{2} * (STAMP_PATH_SIZE - 1) + sizeof ": a symbolic link to , which is not there");
static_assert(kStampDetailSize >= STAMP_PATH_SIZE + sizeof ": (the path is 10240 bytes)" + 64);

// Writes into detail what check found in reading, and returns the advice
// that would mend a failure, or null when it passed. For a path that
// failed, it looks at what stands there.
const char* report_check(int check, const StampReading& reading, bool passed, Text& detail);

}  // namespace sealstamp
