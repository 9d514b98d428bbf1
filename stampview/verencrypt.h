/*
 * The version properties file of an installation.
 *
 * The installation directory is named by HALVORINDIR. Under it the file
 *   $HALVORINDIR/bin/stampview                       marks an installation;
 *   $HALVORINDIR/bin/configuration/.orvek.properties holds the version text:
 *
 *   offset  length  content
 *        0       8  signature DB DB 92 92 92 92 DB DB
 *        8       3  getchecksum of the stored body
 *       11    1024  body: the 1024-byte version-text block, AES-128-ECB
 *
 * and nothing more: a well-formed file is exactly 1035 bytes long. The
 * version-text block holds the text as a NUL-terminated string, or 1024
 * bytes of text without a NUL.
 */
#ifndef VERENCRYPT_H
#define VERENCRYPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STAMP_BODY_SIZE 1024
#define STAMP_FILE_SIZE 1035
#define STAMP_PATH_SIZE 10240
#define STAMP_DIR_VARIABLE "HALVORINDIR"
#define STAMP_MARKER_SUFFIX "/bin/stampview"
#define STAMP_CONFIGURATION_SUFFIX "/bin/configuration/"
#define STAMP_PROPERTIES_SUFFIX "/bin/configuration/.orvek.properties"

/* The signature that every version properties file starts with. */
extern const unsigned char stamp_signature[8];

/*
 * 0 when $HALVORINDIR is set, names a directory, the installation marker
 * opens for reading and the version properties file is well-formed (see
 * stamp_file.h); 1 in every other case. Prints nothing and leaves no file
 * open.
 */
int checkstampview(void);

/*
 * The header checksum of a stored body: three bytes, one per lane. Body
 * byte i, taken as a signed 8-bit value, is added to lane i mod 3; each lane
 * sum's remainder modulo 251 (truncating: it keeps the sign of the sum) is
 * taken as a two's-complement byte and combined with the mask 0x5A by
 * exclusive or. A body whose first byte is 0 has the checksum "000"
 * (30 30 30). Always returns 0.
 */
int getchecksum(const unsigned char body[STAMP_BODY_SIZE], unsigned char sum[3]);

/* AES-128-ECB of the 64 blocks of a version-text block under the body key. */
void encode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]);

/* The inverse of encode. */
void decode(const unsigned char in[STAMP_BODY_SIZE], unsigned char out[STAMP_BODY_SIZE]);

/*
 * The version text of a stored body: the text up to its first NUL, or all
 * 1024 bytes, written to text with a NUL after it; returns its length. Only
 * the blocks up to the one that holds the NUL are decrypted, and the bytes
 * of text after the NUL are unspecified.
 */
size_t decode_stamp_text(const unsigned char in[STAMP_BODY_SIZE], char text[STAMP_BODY_SIZE + 1]);

#ifdef __cplusplus
}
#endif

#endif
