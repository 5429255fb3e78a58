// Root directory seam: every absolute device path goes through RootPath, which
// puts the directory named by ZEL_ROOT in front (empty on a device).
#ifndef ZELSYS_ROOT_H
#define ZELSYS_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>

namespace zel {

// The value of ZEL_ROOT without trailing '/', or "" when unset.
std::string RootDir();

// RootDir() + devicePath. devicePath is returned unchanged when it is
// relative or when no root is set.
std::string RootPath(const std::string &devicePath);

} // namespace zel

extern "C" {
#endif

/* Writes the rooted form of path into buf (NUL-terminated); returns buf, or
 * NULL when it does not fit in len bytes. */
char *zel_root_path(const char *path, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
