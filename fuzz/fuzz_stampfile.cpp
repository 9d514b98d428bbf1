// Arbitrary version properties files, under installation directories of
// arbitrary length, through checkstampview (the checks that stampview and
// stampcheck make) and through read_stamp_file, the reader of the file
// alone, then decode. The verdict is checked against an independent
// reading of the format.

#include "stamp_file.h"
#include "verencrypt.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One installation for the whole run: the marker and the directories stay,
// the properties file is rewritten for each input. Removed at exit.
class Installation {
 public:
  Installation() : root_("/tmp/fuzz_stampfile.XXXXXX") {
    if (mkdtemp(root_.data()) == nullptr) std::abort();
    mkdir((root_ + "/bin").c_str(), 0700);
    mkdir((root_ + STAMP_CONFIGURATION_SUFFIX).c_str(), 0700);
    std::FILE* marker = std::fopen((root_ + STAMP_MARKER_SUFFIX).c_str(), "w");
    if (marker == nullptr) std::abort();
    std::fclose(marker);
  }
  ~Installation() {
    unlink((root_ + STAMP_PROPERTIES_SUFFIX).c_str());
    unlink((root_ + STAMP_MARKER_SUFFIX).c_str());
    rmdir((root_ + STAMP_CONFIGURATION_SUFFIX).c_str());
    rmdir((root_ + "/bin").c_str());
    rmdir(root_.c_str());
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

bool well_formed(const std::uint8_t* file, std::size_t size) {
  static const std::uint8_t signature[8] = {0xdb, 0xdb, 0x92, 0x92, 0x92, 0x92, 0xdb, 0xdb};
  if (size != STAMP_FILE_SIZE || std::memcmp(file, signature, 8) != 0) return false;
  unsigned char sum[3];
  getchecksum(file + 11, sum);
  return std::memcmp(sum, file + 8, 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes of slashes to add: the same directory, up to well past the
  // 10240-byte path buffers.
  const std::size_t padding = (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8U) % 12000;
  const std::uint8_t* content = data + 2;
  const std::size_t content_size = size - 2;

  static const Installation installation;
  const std::string& root = installation.root();
  const std::string file_path = root + STAMP_PROPERTIES_SUFFIX;
  std::FILE* file = std::fopen(file_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (std::fwrite(content, 1, content_size, file) != content_size) std::abort();
  std::fclose(file);

  const std::string dir = root + std::string(padding, '/');
  setenv(STAMP_DIR_VARIABLE, dir.c_str(), 1);
  const int checked = checkstampview();
  if (checked != 0 && checked != 1) std::abort();

  const std::size_t path_length = dir.size() + std::strlen(STAMP_PROPERTIES_SUFFIX);
  if (path_length < PATH_MAX && (checked == 0) != well_formed(content, content_size)) std::abort();
  if (path_length >= PATH_MAX && checked == 0) std::abort();

  char path[STAMP_PATH_SIZE];
  if (!sealstamp::join_stamp_path(path, dir.c_str(), STAMP_PROPERTIES_SUFFIX)) {
    if (checked == 0 || path_length < STAMP_PATH_SIZE) std::abort();
    return 0;
  }
  unsigned char body[STAMP_BODY_SIZE + 1];
  if (!sealstamp::read_stamp_file(path, body)) {
    if (checked == 0) std::abort();
    return 0;
  }
  if (checked != 0 || std::memcmp(body, content + 11, STAMP_BODY_SIZE) != 0) std::abort();
  unsigned char text[STAMP_BODY_SIZE];
  decode(body, text);
  return 0;
}
