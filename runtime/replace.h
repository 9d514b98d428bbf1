// Replacing a file atomically: a reader sees the old file or the new one,
// never a part of either, and a crash leaves one of them whole.
//
// The new file is written beside the target, unnamed while it is written
// where the file system allows (O_TMPFILE), otherwise under a temporary
// name that a caught ending signal removes; it is flushed, given the old
// file's owner, group, extended attributes (ACLs and security labels) and
// mode, then renamed over the target, and the directory is synced. The
// directory is opened once, and every later call goes through that one
// descriptor: the target is examined there, its attributes are read from
// the file examined, and nothing is written in any other directory. Only a
// regular file is replaced, and a symbolic link is never followed. Another
// hard link to the old file keeps the old contents: the target's name
// alone takes the new file. A new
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
  // Called once the target's directory is open (directory, as a path), the
  // target examined through it, and the new file made in it (file), before
  // anything is written, when not null: the program confines itself there
  // to those two. A file made
  // later in the new file's place takes the same descriptor number, the
  // lowest free one.
  void (*before_writing)(int directory, int file) = nullptr;
  // The new file's mode whatever the umask, given before anything is
  // written, or -1 for what the umask gives.
  int mode = -1;
};

// How a replacement ended: done, or the step that failed, with its errno
// value where a call failed.
struct Replaced {
  enum Step {
    kDone,
    kExamine,          // what stands at the path could not be examined, or the path is too long
    kSymbolicLink,     // a symbolic link stands at the path
    kNotRegular,       // something other than a regular file stands there
    kOpenDirectory,    // the directory could not be opened
    kDirectoryLocked,  // the directory is immutable, or append-only and the file is there
    kCreate,           // no file could be created in the directory
    kWrite,            // writing, flushing or renaming the new file failed
    kAppendOnly,       // the directory is append-only, and the new file could not be unnamed
    kClosed,           // the new file has its name, but closing it failed
    kOwner,            // the old file's owner or group could not be given: EINVAL, this
                       // user namespace has no ID for one of them
    kReadAttributes,   // the old file's extended attributes could not be read
    kAttribute,        // one extended attribute could not be given (attribute names it)
    kMode,             // the old file's mode could not be given
    kSyncDirectory,    // the new file is in place, but the directory could not be synced
    kExists,           // create_file only: something stands at the path
  } step = kDone;
  int error = 0;
  bool existed = false;              // a file stood at the path
  const char* directory = nullptr;   // the path's directory, once it is known
  const char* lock = nullptr;        // for kDirectoryLocked: "immutable" or "append-only"
  const char* attribute = nullptr;   // for kAttribute: the attribute's name
};

// Writes replacement.data to replacement.path atomically, keeping an old
// file's owner, group, extended attributes and mode. The signals that end
// the program are caught for the rest of its run: one that arrives while a
// named temporary file exists removes it, then ends the program as it
// would have; the two that the C library keeps are held until it exits.
Replaced replace_file(const Replacement& replacement);

// Writes replacement.data to a new file at replacement.path, as
// replace_file writes a file where none stood: whatever stands at the path,
// a link included, stays, even when it is made there meanwhile, and the
// call ends with kExists. It has no old file's attributes to copy, and
// leaves the code that copies them out of a program that only creates.
Replaced create_file(const Replacement& replacement);

// Syncs the directory open for reading at fd and closes it, so that an
// entry made in it lasts through a crash. A file system that cannot sync a
// directory gives no error: the entry is as durable as the file system
// makes it by itself, as for touch. A negative fd is a failed open, whose
// errno value is returned. Returns 0 or an errno value.
int sync_directory(int fd);

}  // namespace sealstamp
