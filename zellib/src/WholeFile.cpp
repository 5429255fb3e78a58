/*
 * Reads and replaces files with POSIX calls, reporting failures as errno values. Reading gathers
 * blocks in a local string and swaps it in at end of file. Replacing runs write, sync, close and
 * rename in that order, so path never names unsynced content.
 */
#include "WholeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zellib {

namespace {

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return sets no errno, so EIO stands in; otherwise the caller could report failure
        // as 0.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int ReadWholeFile(const std::string &path, std::string &content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Saved before close, which may overwrite errno.
        int err = n < 0 ? errno : 0;
        close(fd);
        if (err == 0)
            content.swap(text);
        return err;
    }
}

int ReplaceWholeFile(const std::string &path, const std::string &content)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    // readable by every process, like a file written with the usual umask
    bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // A close error counts only if nothing failed earlier, so the first cause is returned.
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
        return err;
    }
    // make the rename itself durable
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

} // namespace zellib
