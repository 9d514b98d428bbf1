/*
 * AES (FIPS-197) for 128-, 192- and 256-bit keys on 32-bit words and
 * lookup tables.
 *
 * A round-key array holds 4 * (Nr + 1) words: 44, 52 or 60. A caller that
 * keeps one array for every key length gives it 60 words. Key and block
 * bytes are packed big-endian into words, so results do not depend on the
 * host's byte order. No function keeps state; any number of threads may use
 * the core as long as no two write the same array or block.
 */
#ifndef RIJNDAEL_H
#define RIJNDAEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Words in the round-key array of the longest (256-bit) key. */
#define RIJNDAEL_MAX_RK_WORDS 60

/*
 * Writes the encryption schedule of the keyBits / 8 bytes of cipherKey into
 * rk and returns the round count: 10, 12 or 14 for 128, 192 or 256 bits.
 * Any other keyBits returns 0 at once: nothing of cipherKey is read and
 * nothing of rk is written.
 */
int rijndaelKeySetupEnc(uint32_t rk[], const uint8_t cipherKey[], int keyBits);

/*
 * The same for the decryption schedule of the equivalent inverse cipher:
 * the encryption round keys in reverse order, InvMixColumns applied to all
 * but the first and the last.
 */
int rijndaelKeySetupDec(uint32_t rk[], const uint8_t cipherKey[], int keyBits);

/*
 * Encrypts one 16-byte block with a schedule from rijndaelKeySetupEnc and the
 * round count it returned. in is read whole before out is written, so they
 * may be the same bytes. A round count other than 10, 12 or 14 writes 16
 * zero bytes.
 */
void rijndaelEncrypt(const uint32_t rk[], int Nr, const uint8_t in[16], uint8_t out[16]);

/* Decrypts one block with a schedule from rijndaelKeySetupDec; as above. */
void rijndaelDecrypt(const uint32_t rk[], int Nr, const uint8_t in[16], uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif
