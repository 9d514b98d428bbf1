// What a failed check of an installation means, and what mends it. See
// diagnosis.h.

#include "diagnosis.h"

#include <unistd.h>

#include <linux/limits.h>

#include <cerrno>
#include <cstring>

namespace sealstamp {
namespace {

constexpr const char* kCannotRead = "the file cannot be read: check the disk and the file system";

// What mends a path that is there but does not open, by the cause. An
// error that has no advice of its own gets a neutral line with its name.
const char* mend_by_cause(int error) {
  switch (error) {
    case ELOOP:
      return "symbolic links on the path lead round in a loop: remove them and put the file itself there";
    case ENOTDIR:
      return "a part of the path that must be a directory is not one: make bin/ and bin/configuration/ "
             "directories";
    case EACCES:
    case EPERM:
      return "let the user who runs stampview read the file and search its directories";
    case ENAMETOOLONG:
      return "a name on the path is longer than the file system allows: install under a shorter directory";
    case EMFILE:
    case ENFILE:
      return "too many files are open: close some, or raise the limit of open files (ulimit -n; for the "
             "whole system, fs.file-max), then run it again";
    case ENOMEM:
      return "the system is short of memory: free some, then run it again";
    case EAGAIN:
      return "another program holds a lease or a lock on the file: run it again once that program lets go";
    case EIO:
      return kCannotRead;
    default: {
      // Room for the words and the longest errno name (about 16 bytes).
      static char neutral[128];
      const char* name = strerrorname_np(error);
      return Text(neutral)
          .add("the system gave ")
          .add(name != nullptr ? name : "an unknown error")
          .add(": mend what the reason above says, then run it again")
          .c_str();
    }
  }
}

constexpr const char* kSomethingElse = "remove what stands there and write the file with stampwrite";

const char* type_name(unsigned int type) {
  switch (type) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown type";  // GCOVR_EXCL_LINE: no other type; stat follows links
  }
}

// The first symbolic link on path, from its start, that leads to nothing:
// written to link with where it points in target; false when there is none.
// path is shorter than STAMP_PATH_SIZE, so each prefix of it fits link.
bool dangling_link(const char* path, char (&link)[STAMP_PATH_SIZE], char (&target)[STAMP_PATH_SIZE]) {
  const std::size_t length = strnlen(path, sizeof link - 1);
  for (std::size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != '/') {
      continue;
    }
    std::memcpy(link, path, end);
    link[end] = '\0';
    struct stat st {};
    if (lstat(link, &st) == 0 && S_ISLNK(st.st_mode) && stat(link, &st) != 0 && errno == ENOENT) {
      const ssize_t size = readlink(link, target, sizeof target - 1);
      target[size < 0 ? 0 : size] = '\0';
      return true;
    }
  }
  return false;
}

// What mends a path by what is wrong with it: nothing there, a symbolic
// link there that leads to nothing, something there that does not open.
struct PathMends {
  const char* missing;
  const char* dangling;
  const char* other;
};

// A path that did not open, or for the directory could not be examined:
// says what stands there, and what mends that.
const char* path_report(const char* path, const char* shown, int error, const PathMends& mends, Text& detail) {
  if (error == ENOENT) {
    static char link[STAMP_PATH_SIZE];
    static char target[STAMP_PATH_SIZE];
    if (dangling_link(path, link, target)) {
      detail.add(link).add(": a symbolic link to ").add(target).add(", which is not there");
      return std::strcmp(link, path) == 0
                 ? mends.dangling
                 : "the link on the path leads to nothing: point it at a directory that is there, or put "
                   "the directory itself there";
    }
    detail.add(shown).add(": ").add(std::strerror(error));
    return mends.missing;
  }
  detail.add(shown).add(": ");
  if (error == ENAMETOOLONG && std::strlen(path) >= PATH_MAX) {
    // Every name may fit while the whole path does not.
    detail.add(std::strerror(error)).add(" (the path is ").number(std::strlen(path)).add(" bytes)");
    return "the path is longer than the system allows (4096 bytes): install under a shorter directory";
  }
  struct stat st {};
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Something that does not open, such as a socket, is named by its type.
    detail.add(type_name(st.st_mode & S_IFMT)).add(" (").add(std::strerror(error)).add(")");
    return mends.other;
  }
  detail.add(std::strerror(error));
  return mend_by_cause(error);
}

const char* report_directory(const StampReading& r, bool passed, Text& detail) {
  const char* shown = *r.dir == '\0' ? "\"\" (the root)" : r.dir;
  if (r.marker == nullptr) {
    // The name itself is not copied: it may be as long as an argument.
    const std::size_t length = std::strlen(r.dir);
    detail.add("a name of ")
        .number(length)
        .add(" bytes: the path built from it, with " STAMP_PROPERTIES_SUFFIX ", would be ")
        .number(length + sizeof STAMP_PROPERTIES_SUFFIX - 1)
        .add(" bytes, more than the ")
        .number(STAMP_PATH_SIZE - 1)
        .add(" that fit");
    return "install under a shorter directory, or name it without extra slashes";
  }
  if (passed) {
    detail.add(shown);
    return nullptr;
  }
  if (r.found.error == 0) {
    detail.add(shown).add(": ").add(type_name(r.found.file_type)).add(", not a directory");
    return kMendDirectory;
  }
  return path_report(installation_directory(r.dir), shown, r.found.error,
                     {kMendDirectory, "point the link at the installation directory, or name the directory itself",
                      kMendDirectory},
                     detail);
}

const char* report_marker(const StampReading& r, bool passed, Text& detail) {
  if (passed) {
    detail.add(r.marker);
    return nullptr;
  }
  return path_report(r.marker, r.marker, r.found.error,
                     {"the installation's stampview program is not in bin/: install it there (stampwrite "
                      "does not create it)",
                      "point the link at the installed stampview program, or put the program itself there",
                      "remove what stands there and install the stampview program there"},
                     detail);
}

const char* report_properties(const StampReading& r, bool passed, Text& detail) {
  if (passed) {
    detail.add(r.properties);
    return nullptr;
  }
  return path_report(r.properties, r.properties, r.found.error,
                     {"write it with stampwrite TEXT, HALVORINDIR set to the installation directory",
                      "remove the link and write the file itself with stampwrite, which does not follow links",
                      kSomethingElse},
                     detail);
}

const char* report_file_type(const StampReading& r, bool passed, Text& detail) {
  if (passed) {
    detail.add("regular file");
    return nullptr;
  }
  if (r.found.error != 0) {
    detail.add("cannot examine it: ").add(std::strerror(r.found.error));
    return mend_by_cause(r.found.error);
  }
  detail.add(type_name(r.found.file_type));
  return kSomethingElse;
}

// The size is what was read: fewer bytes, or one more than a well-formed
// file has, which says only that there are more.
const char* report_file_size(const StampReading& r, bool passed, Text& detail) {
  if (passed) {
    detail.number(STAMP_FILE_SIZE).add(" bytes");
    return nullptr;
  }
  if (r.found.error != 0) {
    detail.add("cannot read it: ").add(std::strerror(r.found.error));
    return mend_by_cause(r.found.error);
  }
  if (r.found.size > STAMP_FILE_SIZE) {
    detail.add("more than ");
  }
  detail.number(static_cast<unsigned long long>(r.found.size > STAMP_FILE_SIZE ? STAMP_FILE_SIZE : r.found.size))
      .add(" bytes, expected ")
      .number(STAMP_FILE_SIZE);
  return "the file was cut short, added to or is no version properties file: write it again with stampwrite";
}

const char* report_signature(const StampReading& r, bool passed, Text& detail) {
  if (passed) {
    detail.hex(stamp_signature, sizeof stamp_signature);
    return nullptr;
  }
  detail.add("found ")
      .hex(r.found.signature, sizeof r.found.signature)
      .add(", expected ")
      .hex(stamp_signature, sizeof stamp_signature);
  return "this is no version properties file: write it again with stampwrite";
}

const char* report_checksum(const StampReading& r, bool passed, Text& detail) {
  detail.add("expected ")
      .hex(r.found.body_sum, sizeof r.found.body_sum)
      .add(", found ")
      .hex(r.found.stored_sum, sizeof r.found.stored_sum);
  return passed ? nullptr
                : "the body was damaged or changed after it was written: write the file again with stampwrite";
}

}  // namespace

const StampCheckDescription kStampCheckDescriptions[kStampCheckCount] = {
    {"installation directory", "HALVORINDIR, or DIR, names a directory"},
    {"marker", "bin/stampview opens for reading"},
    {"properties file", "bin/configuration/.orvek.properties opens for reading"},
    {"file type", "the properties file is a regular file"},
    {"file size", "reading it gives exactly 1035 bytes"},
    {"signature", "its first 8 bytes are DB DB 92 92 92 92 DB DB"},
    {"checksum", "the next 3 bytes are the checksum of the 1024-byte body"},
};

const char* report_check(int check, const StampReading& reading, bool passed, Text& detail) {
  switch (check) {
    case kCheckDirectory:
      return report_directory(reading, passed, detail);
    case kCheckMarker:
      return report_marker(reading, passed, detail);
    case kCheckProperties:
      return report_properties(reading, passed, detail);
    case kCheckFileType:
      return report_file_type(reading, passed, detail);
    case kCheckFileSize:
      return report_file_size(reading, passed, detail);
    case kCheckSignature:
      return report_signature(reading, passed, detail);
    default:
      return report_checksum(reading, passed, detail);
  }
}

}  // namespace sealstamp
