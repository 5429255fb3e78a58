#include "zelSelectTrigger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zel {

// Non-blocking, so that a holder that reads an unset trigger (two clearers
// racing, say) gets EAGAIN instead of waiting for ever.
SelectTrigger::SelectTrigger() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SelectTrigger::~SelectTrigger()
{
    if (fd != -1)
        close(fd);
}

bool SelectTrigger::Set()
{
    if (fd == -1)
        return false;
    const uint64_t value = 42;
    ssize_t n;
    do {
        n = write(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value);
}

bool SelectTrigger::IsSet() const
{
    if (fd == -1)
        return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool SelectTrigger::Clear()
{
    if (fd == -1)
        return false;
    uint64_t value = 0;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value);
}

} // namespace zel
