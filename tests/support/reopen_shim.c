/*
 * Preloaded into a child process by the tests: the second open of a version
 * properties file opens the file named by STAMPTEST_SECOND_OPEN instead, as
 * if the file had been replaced between the two reads.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static const char *redirect(const char *path) {
  static const char suffix[] = ".orvek.properties";
  static int opens;
  const char *second = getenv("STAMPTEST_SECOND_OPEN");
  const size_t length = strlen(path);
  if (second != NULL && length >= sizeof suffix - 1 &&
      strcmp(path + length - (sizeof suffix - 1), suffix) == 0 && ++opens == 2) {
    return second;
  }
  return path;
}

static int forward(const char *name, const char *path, int flags, va_list args) {
  int (*real_open)(const char *, int, ...);
  *(void **)&real_open = dlsym(RTLD_NEXT, name);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
  return real_open(redirect(path), flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = forward("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = forward("open64", path, flags, args);
  va_end(args);
  return fd;
}
