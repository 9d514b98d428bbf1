/* Opens the cipher text given as its argument with deckeyfilepwd, which
 * looks the key up, and prints the result: the library as a component
 * links it, for tests that run it as another user or set-user-ID. */
#include <keyfilepwdenc.h>

#include <stdio.h>

int main(int argc, char **argv) {
  char out[KEYFILEPWD_OUT_SIZE];
  if (argc != 2) {
    return 2;
  }
  printf("%d\n", deckeyfilepwd(argv[1], out));
  return 0;
}
