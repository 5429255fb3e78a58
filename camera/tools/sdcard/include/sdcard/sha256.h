/* SHA-256 (FIPS 180-4), small and self-contained for the SD-card library. */
#ifndef SDCARD_SHA256_H
#define SDCARD_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_DIGEST_LEN 32

typedef struct {
    uint32_t state[8];
    uint64_t bytes;      /* message bytes taken so far */
    uint8_t block[64];   /* pending partial block */
    size_t fill;
} Sha256Ctx;

void sha256Init(Sha256Ctx *ctx);
void sha256Update(Sha256Ctx *ctx, const void *data, size_t len);
void sha256Final(Sha256Ctx *ctx, uint8_t digest[SHA256_DIGEST_LEN]);
/* One-shot digest of len bytes. */
void sha256(const void *data, size_t len, uint8_t digest[SHA256_DIGEST_LEN]);

#ifdef __cplusplus
}
#endif

#endif
