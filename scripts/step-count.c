/* Counts the user-space instructions of one run of a program by single
 * stepping it under ptrace, so that the program runs as it does on its
 * own: confined, unlike under valgrind. Prints the count on standard error
 * as "steps: N", and exits with the program's status. */
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc < 2) {
    fprintf(stderr, "usage: step-count PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  unsigned long long steps = 0;
  waitpid(child, &status, 0); /* stopped at the exec */
  for (;;) {
    ptrace(PTRACE_SINGLESTEP, child, NULL, NULL);
    if (waitpid(child, &status, 0) != child) return 2;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    ++steps;
  }
  fprintf(stderr, "steps: %llu\n", steps);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
