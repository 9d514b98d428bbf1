/* paired_runs RUNS INPUT A [ARG...] -- B [ARG...]
 *
 * Times two commands as whole processes, by wall clock, from the start of
 * each to its reaping: A, then B, RUNS times in turn after one run of each
 * that is not counted. Each pair gives a ratio A/B, so that a machine whose
 * speed drifts during the measurement moves both sides of a ratio alike.
 * INPUT is a file that each run reads as its standard input ("-" for
 * /dev/null); standard output and error go to /dev/null.
 *
 * Prints one line: the median wall time of A and of B in microseconds,
 * and the median of the pairs' ratios, with the lowest and highest.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxRuns = 1000 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One run of argv with input as its standard input: its wall time in
 * seconds, or a negative value when it could not run or failed. */
static double run_once(char* const argv[], const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, strcmp(input, "-") == 0 ? "/dev/null" : input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  const double took = now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, compare);
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char* argv[]) {
  if (argc < 6) {
    fputs("usage: paired_runs RUNS INPUT A [ARG...] -- B [ARG...]\n", stderr);
    return 2;
  }
  const int runs = atoi(argv[1]);
  const char* input = argv[2];
  char** a = argv + 3;
  char** b = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  if (runs < 1 || runs > kMaxRuns || b == NULL || b[0] == NULL) {
    fputs("paired_runs: give 1 to 1000 runs, and both commands\n", stderr);
    return 2;
  }
  static double times_a[kMaxRuns];
  static double times_b[kMaxRuns];
  static double ratios[kMaxRuns];
  if (run_once(a, input) < 0 || run_once(b, input) < 0) {
    fprintf(stderr, "paired_runs: %s or %s failed\n", a[0], b[0]);
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    times_a[i] = run_once(a, input);
    times_b[i] = run_once(b, input);
    if (times_a[i] < 0 || times_b[i] < 0) {
      fprintf(stderr, "paired_runs: %s or %s failed\n", a[0], b[0]);
      return 1;
    }
    ratios[i] = times_a[i] / times_b[i];
  }
  const double median_a = median(times_a, runs);
  const double median_b = median(times_b, runs);
  const double median_ratio = median(ratios, runs);
  printf("A %.0f us  B %.0f us  A/B %.3f (%.3f to %.3f)\n", median_a * 1e6, median_b * 1e6, median_ratio, ratios[0],
         ratios[runs - 1]);
  return 0;
}
