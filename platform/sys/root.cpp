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

// zel_root_path, the C form, is in root_path.c (tools that link no C++
// library build it in).
