// Replacing a file atomically: a reader sees the old file or the new one,
// never a part of either, and a crash leaves one of them whole.
//
// The new file is written beside the target, unnamed while it is written
// where the file system allows (O_TMPFILE), otherwise under a temporary
// name that a caught ending signal removes; it is flushed, given the old
// file's owner, group, extended attributes (ACLs and security labels) and
// mode, then renamed over the target, and the directory is synced. Only a
// regular file is replaced, and a symbolic link is never followed. A new
// file gets what the umask and the directory's default ACL give, as for
// touch. On any failure the old file stays as it was, and no temporary
// file is left.
#pragma once

#include <cstddef>

namespace sealstamp {

// What to write, and where.
struct Replacement {
  const char* path;           // the file to create or replace
  const unsigned char* data;  // its new contents
  std::size_t size;
  // Called once the target's directory is open (directory, as a path) and
  // the new file made in it (file), before anything is written, when not
  // null: the program confines itself there to those two. A file made
  // later in the new file's place takes the same descriptor number, the
  // lowest free one.
  void (*before_writing)(int directory, int file) = nullptr;
};

// How a replacement ended: done, or the step that failed, with its errno
// value where a call failed.
struct Replaced {
  enum Step {
    kDone,
    kExamine,          // what stands at the path could not be examined
    kSymbolicLink,     // a symbolic link stands at the path
    kNotRegular,       // something other than a regular file stands there
    kOpenDirectory,    // the directory could not be opened
    kDirectoryLocked,  // the directory is immutable, or append-only and the file is there
    kCreate,           // no file could be created in the directory
    kWrite,            // writing, flushing or renaming the new file failed
    kAppendOnly,       // the directory is append-only, and the new file could not be unnamed
    kClosed,           // the new file has its name, but closing it failed
    kOwner,            // this user namespace has no ID for the old file's owner or group
    kSyncDirectory,    // the new file is in place, but the directory could not be synced
  } step = kDone;
  int error = 0;
  bool existed = false;              // a file stood at the path
  const char* directory = nullptr;   // the path's directory, once it is known
  const char* lock = nullptr;        // for kDirectoryLocked: "immutable" or "append-only"
};

// Writes replacement.data to replacement.path atomically, keeping an old
// file's owner, group, extended attributes and mode. The signals that end
// the program are caught for the rest of its run: one that arrives while a
// named temporary file exists removes it, then ends the program as it
// would have; the two that the C library keeps are held until it exits.
Replaced replace_file(const Replacement& replacement);

// Syncs the directory at path, so that an entry made in it lasts through a
// crash. A file system that cannot sync a directory, or a directory that
// may be written but not read (mode 0300), gives no error: the entry is as
// durable as the file system makes it by itself, as for touch. Returns 0
// or an errno value.
int sync_directory(const char* path);

}  // namespace sealstamp
