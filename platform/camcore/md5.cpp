// MD5 hash codes of staged files (libcrypto's MD5 over the whole file).
#include "camcore.h"
#include "camcore_txr.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Hashes the file in chunks through the caller's buffer, which must hold TXR_MD5_BUFFER bytes. The
// directory and node->file are joined without adding a slash, so the directory has to end in one
// if the name does not begin with one. node->hashCode changes only on success.
extern "C" int Txr_CalculateMd5CSum(txrFileNode_t *node, const char *directory, uint8_t *buffer)
{
    if (!node || !directory || !buffer)
        return -1;
    std::string path = zel::RootPath(std::string(directory) + node->file);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "cannot open %s%s: %s", directory, node->file, strerror(errno));
        return -1;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    ssize_t n;
    while (ok && (n = read(fd, buffer, TXR_MD5_BUFFER)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return -1;
    // Each call writes two digits and a NUL that the next call overwrites. Sixteen bytes give 32
    // digits with the last NUL at index 32, so hashCode needs room for 33 characters.
    for (unsigned i = 0; i < len; ++i)
        snprintf(node->hashCode + 2 * i, 3, "%02x", digest[i]);
    return 0;
}
