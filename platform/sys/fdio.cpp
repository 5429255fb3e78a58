/*
 * Both loops move through the buffer by whatever each system call transferred, so a short transfer
 * just means another turn.
 */
#include "zelsys/fdio.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace zel {

bool WriteAll(int fd, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // Zero fails too, so a descriptor that accepts nothing cannot keep the loop spinning.
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

size_t ReadAll(int fd, void *data, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(data);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

} // namespace zel
