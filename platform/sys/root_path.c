/* ZEL_ROOT prefixing for C callers; plain C, so that a tool linking only
 * the C library can build it in. */
#include "zelsys/root.h"

#include <stdlib.h>
#include <string.h>

char *zel_root_path(const char *path, char *buf, size_t len)
{
    if (!path || !buf || len == 0)
        return NULL;
    const char *root = getenv("ZEL_ROOT");
    size_t rootLen = 0;
    if (path[0] == '/' && root) {
        rootLen = strlen(root);
        while (rootLen > 0 && root[rootLen - 1] == '/')
            --rootLen;
    }
    size_t pathLen = strlen(path);
    if (rootLen + pathLen + 1 > len)
        return NULL;
    memmove(buf + rootLen, path, pathLen + 1); /* path may lie in buf */
    if (rootLen > 0)
        memcpy(buf, root, rootLen);
    return buf;
}
