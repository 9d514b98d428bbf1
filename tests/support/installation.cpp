/*
 * Builds throwaway installations on disk: a temporary directory is made first, then the marker and
 * a properties file are laid out in it, and everything goes when the owning object does. The text
 * becomes a zero-padded block, which the stamp library turns into the file's bytes. Tests can also
 * use the file helpers and the layout step on their own.
 */
#include "installation.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "stamp_file.h"

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stamptest.XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> text_block(const std::string& text) {
  std::vector<std::uint8_t> block(STAMP_BODY_SIZE, 0);
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

std::vector<std::uint8_t> stamp_file(const std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> file(STAMP_FILE_SIZE);
  sealstamp::make_stamp_file(block.data(), file.data());
  return file;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Installation::populate(const std::filesystem::path& root, const std::string& text) {
  // This also makes bin, which the marker needs: write_file creates no directories.
  std::filesystem::create_directories(properties_of(root).parent_path());
  write_file(root / "bin" / "stampview", {});
  write_file(properties_of(root), stamp_file(text_block(text)));
}

Installation::Installation(const std::string& text) { populate(root_.path(), text); }

std::string directory_of_length(const std::filesystem::path& root, std::size_t length) {
  std::string path = root.string();
  while (path.size() < length) {
    std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    // From a root of 6 bytes to a length of 208, a part of 200 would leave one byte, enough for a
    // slash but no name. With 199 the path reaches 206, and "/d" completes it.
    if (length - path.size() - 1 - part == 1) --part;  // no component of nothing after it
    path += "/" + std::string(part, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace testsupport
