// ZEL_ROOT prefixing of device paths.
#include "zelsys/root.h"

#include <cstdlib>
#include <cstring>

namespace zel {

std::string RootDir()
{
    const char *r = getenv("ZEL_ROOT");
    if (!r)
        return {};
    std::string root(r);
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string RootPath(const std::string &devicePath)
{
    if (devicePath.empty() || devicePath[0] != '/')
        return devicePath;
    return RootDir() + devicePath;
}

} // namespace zel

extern "C" char *zel_root_path(const char *path, char *buf, size_t len)
{
    if (!path || !buf || len == 0)
        return nullptr;
    std::string full = zel::RootPath(path);
    if (full.size() + 1 > len)
        return nullptr;
    memcpy(buf, full.c_str(), full.size() + 1);
    return buf;
}
