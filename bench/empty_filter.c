/* The floor of a confined run: a C program that does nothing but install
 * a seccomp filter of one instruction. What the kernel charges for having a
 * filter at all (its set-up, and its run at each later call and at the
 * exit) is paid by any filter, of any size. */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

int main(void) {
  struct sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  struct sock_fprog program = {1, code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 1;
  }
  return 0;
}
