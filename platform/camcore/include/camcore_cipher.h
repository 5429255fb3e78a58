/*
 * Camera common library: the shared-key cipher of the dock handshake.
 *
 * zel_createKey turns key material into a key schedule (a caller-owned
 * buffer of at least ZEL_KEY_SCHEDULE_MIN bytes). zel_encrypt seals a text
 * with AES-256-GCM under a fresh random nonce and writes it as printable
 * base64 (nonce, cipher text, tag), at most ZEL_CIPHER_TEXT_MAX characters
 * and a NUL. zel_decrypt opens such a text: it fails on a wrong key, any
 * altered character, bad base64 or a plain text that holds a NUL.
 * Every call returns 1 on success and 0 on failure.
 */
#ifndef CAMCORE_CIPHER_H
#define CAMCORE_CIPHER_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZEL_KEY_SCHEDULE_MIN = 36,   /* bytes of a key schedule */
    ZEL_KEY_MATERIAL_MIN = 16,   /* bytes of key material at least */
    ZEL_CIPHER_TEXT_MAX = 511,   /* characters of an encrypted text */
    ZEL_CIPHER_PLAIN_MAX = 353,  /* characters of a text that fits */
};

/* schedule receives the key derived from material (length bytes). */
int zel_createKey(const void *material, int length, void *schedule, int scheduleLength);
/* Encrypts the NUL-terminated text into out (outLength bytes, NUL
 * included). flags: 0 (other values are refused). */
int zel_encrypt(const char *text, char *out, int outLength, const void *schedule, int flags);
/* Decrypts the NUL-terminated encrypted text into out (outLength bytes,
 * NUL included). */
int zel_decrypt(const char *cipherText, char *out, int outLength, const void *schedule);

#ifdef __cplusplus
}
#endif

#endif
