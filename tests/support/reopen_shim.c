/*
 * Preloaded into a child process by the tests: the second fopen of a version
 * properties file opens the file named by STAMPTEST_SECOND_OPEN instead, as
 * if the file had been replaced between the two reads.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

FILE *fopen(const char *path, const char *mode) {
  static const char suffix[] = ".orvek.properties";
  static int opens;
  FILE *(*real_fopen)(const char *, const char *);
  *(void **)&real_fopen = dlsym(RTLD_NEXT, "fopen");
  const char *second = getenv("STAMPTEST_SECOND_OPEN");
  const size_t length = strlen(path);
  if (second != NULL && length >= sizeof suffix - 1 &&
      strcmp(path + length - (sizeof suffix - 1), suffix) == 0 && ++opens == 2) {
    path = second;
  }
  return real_fopen(path, mode);
}
