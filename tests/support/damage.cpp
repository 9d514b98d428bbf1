/*
 * Puts things other than a regular file at a path, and supplies a table of ways to spoil an
 * installation, each paired with the check expected to report it. Most edits of the properties
 * file go through one helper that reads the whole file, changes the bytes in memory and writes it
 * back, so they need an installation that is still intact.
 */
#include "damage.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace testsupport {

const char* name_of(Special kind) {
  switch (kind) {
    case Special::kFifo: return "FIFO";
    case Special::kSocket: return "socket";
    case Special::kDirectory: return "directory";
    case Special::kDeviceLink: return "link to /dev/zero";
    case Special::kDevice: return "character device";
  }
  return "?";
}

bool make_special(const std::filesystem::path& path, Special kind) {
  // Whatever stands at the path has to go first: mkfifo, bind and mknod refuse a name that exists.
  std::filesystem::remove(path);
  switch (kind) {
    case Special::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case Special::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The comparison keeps room for the terminating zero that strcpy adds: a path of exactly
      // sizeof sun_path bytes is already too long.
      if (path.string().size() >= sizeof address.sun_path) return false;
      std::strcpy(address.sun_path, path.c_str());
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      const bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      // Closing the descriptor leaves the socket's name in the file system, which is what the
      // tests need.
      close(fd);
      return made;
    }
    case Special::kDirectory:
      return std::filesystem::create_directory(path);
    case Special::kDeviceLink:
      std::filesystem::create_symlink("/dev/zero", path);
      return true;
    case Special::kDevice:
      return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  }
  return false;
}

std::vector<Damage> damages() {
  const auto change_file = [](std::function<void(Bytes&)> change) {
    // The edit is captured by value because the returned function outlives this call.
    return [change](const Installation& i) {
      Bytes f = read_file(i.properties());
      change(f);
      write_file(i.properties(), f);
    };
  };
  // An intact file has 1035 bytes, so one push_back makes 1036 and one pop_back 1034, and index
  // 1034 is the last byte of the body. The edits with ^= flip a bit, so the byte differs whatever
  // it held before.
  return {
      {"no marker", [](const Installation& i) { std::filesystem::remove(i.marker()); }, "marker"},
      {"no properties file", [](const Installation& i) { std::filesystem::remove(i.properties()); },
       "properties file"},
      {"properties file is a directory",
       [](const Installation& i) {
         std::filesystem::remove(i.properties());
         std::filesystem::create_directory(i.properties());
       },
       "file type"},
      {"signature byte zeroed", change_file([](Bytes& f) { f[0] = 0; }), "signature"},
      {"signature byte changed", change_file([](Bytes& f) { f[5] ^= 0x80; }), "signature"},
      {"third checksum byte", change_file([](Bytes& f) { f[10] ^= 1; }), "checksum"},
      {"body changed", change_file([](Bytes& f) { f[1034] ^= 1; }), "checksum"},
      {"1036 bytes", change_file([](Bytes& f) { f.push_back(0); }), "file size"},
      {"1034 bytes", change_file([](Bytes& f) { f.pop_back(); }), "file size"},
      {"short header", change_file([](Bytes& f) { f.resize(9); }), "file size"},
      {"empty file", change_file([](Bytes& f) { f.clear(); }), "file size"},
  };
}


std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so without the sort a comparison with a fixed list could
  // fail by chance.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
