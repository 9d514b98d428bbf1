/*
 * Key-file password codec.
 *
 * A password of at most 128 bytes is sealed into cipher text: the password,
 * padded to whole 16-byte blocks (p bytes of value p, p from 1 to 16), is
 * encrypted with AES-128 in ECB mode under the codec's built-in sealing key
 * and written as base64 (RFC 4648, "=" fill, no line breaks). Opening
 * reverses this. Cipher text sealed by one build opens only in a build with
 * the same SEALTEXT_XOR_KEY setting.
 *
 * This is obfuscation, not protection: every binary that links the codec
 * carries the key.
 *
 * The keyed form protects: a password sealed by enckeyfilepwd_key under a
 * 32-byte key that the caller holds (XChaCha20-Poly1305, libsodium) opens
 * only under that key. Its text begins with "$k1$" and the key's id.
 * deckeyfilepwd opens it too, with the key from the first key file that
 * exists of: the file named by SEALSTAMP_KEY_FILE,
 * $CREDENTIALS_DIRECTORY/sealstamp.key, and the path set when the library
 * was built (by default /etc/sealstamp/seal.key). Link with libsodium.
 *
 * Both functions are safe to call from several threads at once.
 */
#ifndef KEYFILEPWDENC_H
#define KEYFILEPWDENC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest plain text that can be sealed, in bytes. */
#define KEYFILEPWD_MAX_PLAIN 128
/* Longest cipher text that is opened, in characters. */
#define KEYFILEPWD_MAX_CIPHER 255
/* Room that both functions need in their output buffer, terminator included. */
#define KEYFILEPWD_OUT_SIZE 193
/* Size of a key of the keyed form, in bytes. */
#define KEYFILEPWD_KEY_SIZE 32
/* Room that enckeyfilepwd_key needs in its output buffer, terminator included. */
#define KEYFILEPWD_KEYED_OUT_SIZE 256

/*
 * Seals the NUL-terminated plain text into out as NUL-terminated cipher text
 * of 24 to 192 characters. Nothing after the terminator is written.
 *
 * When plain or out is null, or plain is longer than 128 bytes, the call
 * returns at once and out is left untouched.
 */
void enckeyfilepwd(const char *plain, char out[KEYFILEPWD_OUT_SIZE]);

/*
 * Opens the NUL-terminated cipher text into out as the NUL-terminated plain
 * text that was sealed. Nothing after the terminator is written.
 *
 * The cipher text may be followed by one line end, "\n" or "\r\n", as it is
 * read from a configuration file; it is removed before decoding. The limit
 * of 255 characters counts it.
 *
 * Returns
 *    0 when out holds the opened text;
 *    1 when the decrypted bytes do not end in well-formed padding, or hold a
 *      zero byte, which no sealed text does: the cipher text is damaged or
 *      was sealed under another key. out then holds the empty text, so that
 *      a caller that does not look at the result reads a terminated, empty
 *      password. A keyed text (one that holds a "$") gives 1 too when no
 *      key file is found, the one found cannot be used, or its key does
 *      not open the text;
 *   -1 when cipher or out is null, or cipher is longer than 255 characters;
 *      out is left untouched.
 * Cipher text that decodes to no bytes at all opens as the empty text.
 */
int deckeyfilepwd(const char *cipher, char out[KEYFILEPWD_OUT_SIZE]);

/*
 * Seals the NUL-terminated plain text under key into out as a keyed text of
 * 61 to 241 characters and a terminator. Two seals of one text differ.
 *
 * Returns 0, or -1 when an argument is null, plain is longer than 128
 * bytes, or libsodium cannot start; out is then left untouched.
 */
int enckeyfilepwd_key(const char *plain, const unsigned char key[KEYFILEPWD_KEY_SIZE],
                      char out[KEYFILEPWD_KEYED_OUT_SIZE]);

/*
 * Opens a keyed text sealed under key into out, as deckeyfilepwd does,
 * with the same line end and limit. When key is null, the key is looked up
 * as deckeyfilepwd looks it up, and a text that no usable key file was
 * found for gives 1.
 *
 * Returns
 *    0 when out holds the opened text;
 *    1 when the text is not a keyed text that opens, or is damaged;
 *    2 when it was sealed under another key: its id is not the key's;
 *   -1 when cipher or out is null or cipher is longer than 255 characters;
 *      out is left untouched.
 * For 1 and 2, out holds the empty text.
 */
int deckeyfilepwd_key(const char *cipher, const unsigned char key[KEYFILEPWD_KEY_SIZE],
                      char out[KEYFILEPWD_OUT_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
