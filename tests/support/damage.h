// Things that can spoil an installation, shared by the tests of the
// programs that read one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installation.h"

namespace testsupport {

// Things that can stand at a path instead of a regular file.
enum class Special { kFifo, kSocket, kDirectory, kDeviceLink, kDevice };

inline constexpr Special kSpecials[] = {Special::kFifo, Special::kSocket, Special::kDirectory,
                                        Special::kDeviceLink, Special::kDevice};

const char* name_of(Special kind);

// Makes one at path; false when this process may not (a device needs root).
bool make_special(const std::filesystem::path& path, Special kind);

// Ways to spoil an installation, with the check that then fails first, as
// stampcheck names it.
struct Damage {
  const char* name;
  std::function<void(const Installation&)> apply;
  const char* check;
};

std::vector<Damage> damages();

// The names in a directory, sorted, to see that nothing was left behind.
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace testsupport
