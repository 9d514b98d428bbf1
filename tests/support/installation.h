// Temporary installations for the version tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The 1024-byte version-text block for text: the text, then zeros.
std::vector<std::uint8_t> text_block(const std::string& text);

// A well-formed version properties file for a version-text block.
std::vector<std::uint8_t> stamp_file(const std::vector<std::uint8_t>& block);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A directory under root whose path is exactly length bytes, made: for the
// tests of a path at the kernel's limit.
std::string directory_of_length(const std::filesystem::path& root, std::size_t length);

// A temporary installation: the marker bin/stampview (empty) and
// bin/configuration/.orvek.properties holding text.
class Installation {
 public:
  explicit Installation(const std::string& text = "Release 4.2.0 (build 1187)");
  std::string dir() const { return root_.path().string(); }
  std::filesystem::path marker() const { return root_.path() / "bin" / "stampview"; }
  std::filesystem::path properties() const { return properties_of(root_.path()); }

  static std::filesystem::path properties_of(const std::filesystem::path& root) {
    return root / "bin" / "configuration" / ".orvek.properties";
  }
  // Lays out an installation holding text under root.
  static void populate(const std::filesystem::path& root, const std::string& text);

 private:
  TempDir root_;
};

}  // namespace testsupport
