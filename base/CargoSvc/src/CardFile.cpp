/*
 * Replaces a file in one rename: the new content goes to a temporary file and is synced before it
 * takes the final name, so a failure before the rename leaves the old file untouched.
 */
#include "cargosvc/CardFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// A short write continues with the bytes left: 4096 of 10000 written leaves 5904 for the next
// call. Empty data succeeds without a write.
bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

CardWrite Fail(const std::string &temp, CardWrite stage)
{
    // unlink can change errno, and the caller needs the cause of the failed stage.
    const int err = errno;
    unlink(temp.c_str());
    errno = err;
    return stage;
}

} // namespace

CardWrite ReplaceCardFile(const std::string &temp, const std::string &path, const std::string &content)
{
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return CardWrite::OpenFailed;
    // A full card shows at the write, the sync or the close.
    bool ok = WriteAll(fd, content) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        errno = err;
        return Fail(temp, CardWrite::WriteFailed);
    }
    if (rename(temp.c_str(), path.c_str()) != 0)
        return Fail(temp, CardWrite::RenameFailed);
    // the rename itself on the card before the camera is released
    const size_t slash = path.rfind('/');
    // "a.xml" gives ".", "/a.xml" gives "/" and "/card/a.xml" gives "/card".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return CardWrite::Done;
}
