/*
 * Preloaded into stampwrite by the tests of its temporary file:
 *   STAMPTEST_HOLD_FSYNC=FD   the first fsync writes one byte to FD, then
 *                             waits for a signal to end the program;
 *   STAMPTEST_REFUSE_TMPFILE=N  an open with O_TMPFILE fails with errno N,
 *                             or EOPNOTSUPP when N is 0, as on a file
 *                             system that has no such files.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

int fsync(int fd) {
  static int held = 0;
  const char *notify = getenv("STAMPTEST_HOLD_FSYNC");
  if (notify != NULL && !held) {
    held = 1;
    if (write(atoi(notify), "h", 1) != 1) {
      _exit(125);
    }
    for (;;) {
      pause();
    }
  }
  int (*real)(int);
  *(void **)&real = dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const char *refuse = getenv("STAMPTEST_REFUSE_TMPFILE");
  if (refuse != NULL && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = atoi(refuse) != 0 ? atoi(refuse) : EOPNOTSUPP;
    return -1;
  }
  int (*real)(int, const char *, int, ...);
  *(void **)&real = dlsym(RTLD_NEXT, "openat");
  return real(dirfd, path, flags, mode);
}

/* The same function under its large-file name; on 64-bit Linux they are
 * one. */
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
