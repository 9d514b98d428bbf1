/*
 * The libraries' headers compile as C, and a C program links the libraries
 * with the C driver alone. Exits 0 when a password seals and opens, and a
 * version-text block encodes and decodes.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "keyfilepwdenc.h"
#include "rijndael.h"
#include "verencrypt.h"

int main(void) {
  char cipher[KEYFILEPWD_OUT_SIZE];
  char plain[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd("from C\n", cipher);
  if (deckeyfilepwd(cipher, plain) != 0 || strcmp(plain, "from C\n") != 0) {
    fputs("sealing codec round trip failed\n", stderr);
    return 1;
  }

  unsigned char text[STAMP_BODY_SIZE] = "Release 1";
  unsigned char body[STAMP_BODY_SIZE];
  unsigned char back[STAMP_BODY_SIZE];
  encode(text, body);
  decode(body, back);
  if (memcmp(text, back, sizeof text) != 0) {
    fputs("body codec round trip failed\n", stderr);
    return 1;
  }

  uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const uint8_t key[16] = {0};
  if (rijndaelKeySetupEnc(rk, key, 128) != 10) {
    fputs("key set-up failed\n", stderr);
    return 1;
  }
  return 0;
}
