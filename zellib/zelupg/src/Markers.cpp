/*
 * Opens, reads and replaces the marker files, with zel::RootPath turning each device path into the
 * real one first.
 */
#include "Markers.h"

#include "LibLog.h"
#include "WholeFile.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace zelupg {

// Nothing is read, so an empty marker counts as readable too.
bool MarkerReadable(const std::string &devicePath)
{
    int fd = open(zel::RootPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool ReadMarker(const std::string &devicePath, std::string &content)
{
    return zellib::ReadWholeFile(zel::RootPath(devicePath), content) == 0;
}

bool WriteMarker(const std::string &devicePath, const std::string &text, const char *op)
{
    const std::string path = zel::RootPath(devicePath);
    // The result is 0 on success and otherwise an error number that strerror can put into words.
    const int err = zellib::ReplaceWholeFile(path, text);
    if (err != 0)
        ZLIB_LOG_OP(LVL_ERR, op) << "Could not write " << path << ": " << strerror(err);
    return err == 0;
}

} // namespace zelupg
