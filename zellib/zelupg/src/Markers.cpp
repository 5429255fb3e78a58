#include "Markers.h"

#include "LibLog.h"

#include "zelsys/root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelupg {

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
    int fd = open(zel::RootPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content.clear();
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(fd);
    return true;
}

namespace {

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteMarker(const std::string &devicePath, const std::string &text, const char *op)
{
    const std::string path = zel::RootPath(devicePath);
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        ZLIB_LOG_OP(LVL_ERR, op) << "Could not write " << path << ": " << strerror(err);
        return false;
    }
    // readable by every process, like a file written with the usual umask
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, text);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        ZLIB_LOG_OP(LVL_ERR, op) << "Could not write " << path << ": " << strerror(err);
    }
    return ok;
}

} // namespace zelupg
