/* A component that uses the installed codec: seals a password, opens it
 * again, in both forms, and says whether it came back. Built by scripts/consumer-check.sh
 * through pkg-config and through find_package. */
#include <keyfilepwdenc.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  char cipher[KEYFILEPWD_OUT_SIZE];
  char plain[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd("consumer password", cipher);
  if (deckeyfilepwd(cipher, plain) != 0 || strcmp(plain, "consumer password") != 0) {
    fputs("consumer: the password did not come back\n", stderr);
    return 1;
  }
  /* The keyed form, under a key of the component's own. */
  unsigned char key[KEYFILEPWD_KEY_SIZE] = {42};
  char keyed[KEYFILEPWD_KEYED_OUT_SIZE];
  if (enckeyfilepwd_key("consumer password", key, keyed) != 0 || deckeyfilepwd_key(keyed, key, plain) != 0 ||
      strcmp(plain, "consumer password") != 0) {
    fputs("consumer: the keyed password did not come back\n", stderr);
    return 1;
  }
  puts("consumer: sealed and opened");
  return 0;
}
