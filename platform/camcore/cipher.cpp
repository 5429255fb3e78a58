// The dock handshake cipher (see camcore_cipher.h): AES-256-GCM from
// libcrypto under a key derived from the material with SHA-256, sealed
// texts carried as base64 of nonce | cipher text | tag.
#include "camcore_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Derives a key from the caller's material into a schedule buffer, then seals and opens C strings
// with it. zel_createKey has to succeed first, since the other two calls refuse a schedule that
// does not begin with the magic it writes. Sealing builds nonce, cipher text and tag in one buffer
// and encodes it; opening decodes the text, splits it by the same fixed sizes and hands out plain
// text only after the tag has verified. The calls return 1 on success and 0 on failure.
constexpr uint8_t kMagic[4] = {'Z', 'K', 'S', '1'};
constexpr int kKeyLen = 32;
constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;
// Hashed ahead of the material, so the key differs from a bare SHA-256 of it. Changing the label
// changes every key, and texts sealed before would no longer open.
constexpr const char kLabel[] = "zel dock handshake key";

static_assert(ZEL_KEY_SCHEDULE_MIN == sizeof kMagic + kKeyLen, "schedule layout");
// base64 of nonce + plain + tag must stay within the printable limit
static_assert((ZEL_CIPHER_PLAIN_MAX + kNonceLen + kTagLen + 2) / 3 * 4 <= ZEL_CIPHER_TEXT_MAX, "text limit");

// The result points into the caller's schedule, so that buffer must stay alive and unchanged while
// the key is in use.
const uint8_t *scheduleKey(const void *schedule)
{
    auto *s = static_cast<const uint8_t *>(schedule);
    if (!s || memcmp(s, kMagic, sizeof kMagic) != 0)
        return nullptr;
    return s + sizeof kMagic;
}

// Frees the context on every return path. A failed allocation leaves c null, which the users test
// before the first cipher call.
struct Ctx {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Decodes unpadded or padded base64 without whitespace; false when the text
// is not base64.
bool decodeBase64(const char *text, size_t len, std::vector<uint8_t> &out)
{
    // Only whole groups of four pass, which also keeps the len - 2 index below in range.
    if (len == 0 || len % 4 != 0)
        return false;
    // EVP_DecodeBlock tolerates surrounding whitespace, so the alphabet is checked first. '=' is
    // accepted only in the last two places.
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || (c == '=' && i >= len - 2);
        if (!ok)
            return false;
    }
    if (text[len - 2] == '=' && text[len - 1] != '=')
        return false;
    out.assign(len / 4 * 3, 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text), static_cast<int>(len));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes. "QUI=" decodes to 3 bytes, and taking off one
    // pad leaves the 2 real ones, "AB".
    size_t pad = (text[len - 1] == '=') + (text[len - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

} // namespace

extern "C" {

int zel_createKey(const void *material, int length, void *schedule, int scheduleLength)
{
    if (!material || length < ZEL_KEY_MATERIAL_MIN || !schedule || scheduleLength < ZEL_KEY_SCHEDULE_MIN)
        return 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    uint8_t key[kKeyLen];
    unsigned keyLen = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, kLabel, sizeof kLabel - 1) == 1 &&
              EVP_DigestUpdate(md, material, static_cast<size_t>(length)) == 1 &&
              EVP_DigestFinal_ex(md, key, &keyLen) == 1 && keyLen == kKeyLen;
    EVP_MD_CTX_free(md);
    if (!ok)
        return 0;
    auto *s = static_cast<uint8_t *>(schedule);
    // Clears the whole buffer, so a schedule longer than the 36 bytes used has a defined tail.
    memset(s, 0, static_cast<size_t>(scheduleLength));
    memcpy(s, kMagic, sizeof kMagic);
    memcpy(s + sizeof kMagic, key, kKeyLen);
    OPENSSL_cleanse(key, sizeof key);
    return 1;
}

int zel_encrypt(const char *text, char *out, int outLength, const void *schedule, int flags)
{
    const uint8_t *key = scheduleKey(schedule);
    if (!text || !out || outLength <= 0 || !key || flags != 0)
        return 0;
    size_t plainLen = strlen(text);
    if (plainLen > ZEL_CIPHER_PLAIN_MAX)
        return 0;
    std::vector<uint8_t> sealed(kNonceLen + plainLen + kTagLen);
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one. It sits at
    // the front, where zel_decrypt looks for it.
    if (RAND_bytes(sealed.data(), kNonceLen) != 1)
        return 0;
    Ctx ctx;
    int n = 0, fin = 0;
    // GCM adds no padding, so the cipher text is as long as the plain text. The tag exists only
    // after the final step, hence this order.
    if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, sealed.data()) != 1 ||
        EVP_EncryptUpdate(ctx.c, sealed.data() + kNonceLen, &n, reinterpret_cast<const uint8_t *>(text),
                          static_cast<int>(plainLen)) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, sealed.data() + kNonceLen + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, sealed.data() + kNonceLen + plainLen) != 1)
        return 0;
    // Five characters of text make 12 + 5 + 16 = 33 bytes, or 44 base64 characters, so outLength
    // must be at least 45.
    size_t textLen = (sealed.size() + 2) / 3 * 4;
    if (textLen + 1 > static_cast<size_t>(outLength))
        return 0;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), sealed.data(), static_cast<int>(sealed.size()));
    out[textLen] = '\0';
    return 1;
}

int zel_decrypt(const char *cipherText, char *out, int outLength, const void *schedule)
{
    const uint8_t *key = scheduleKey(schedule);
    if (!cipherText || !out || outLength <= 0 || !key)
        return 0;
    // Scanning stops one past the limit, which is enough to tell an overlong text without walking
    // all of it.
    size_t len = strnlen(cipherText, ZEL_CIPHER_TEXT_MAX + 1);
    if (len > ZEL_CIPHER_TEXT_MAX)
        return 0;
    std::vector<uint8_t> sealed;
    // The size check keeps the unsigned subtraction below from wrapping round.
    if (!decodeBase64(cipherText, len, sealed) || sealed.size() < kNonceLen + kTagLen)
        return 0;
    size_t plainLen = sealed.size() - kNonceLen - kTagLen;
    if (plainLen + 1 > static_cast<size_t>(outLength))
        return 0;
    std::vector<uint8_t> plain(plainLen + 1);
    Ctx ctx;
    int n = 0, fin = 0;
    // The tag must be set before the final call, which verifies it. Until then the decrypted bytes
    // are unauthenticated, so they stay in a local buffer and out is untouched.
    if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, sealed.data()) != 1 ||
        EVP_DecryptUpdate(ctx.c, plain.data(), &n, sealed.data() + kNonceLen, static_cast<int>(plainLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, sealed.data() + kNonceLen + plainLen) != 1 ||
        EVP_DecryptFinal_ex(ctx.c, plain.data() + n, &fin) != 1)
        return 0;
    // An embedded zero would make the caller's C string end before the decrypted text does.
    if (memchr(plain.data(), 0, plainLen))
        return 0;
    memcpy(out, plain.data(), plainLen);
    out[plainLen] = '\0';
    OPENSSL_cleanse(plain.data(), plain.size());
    return 1;
}

} // extern "C"
