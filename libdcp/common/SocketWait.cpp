/*
 * Blocks until a socket or its shutdown trigger has something, and finds a port that can be bound.
 */
#include "SocketWait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace dcp {
namespace detail {

Wake WaitForInput(int triggerFd, int fd)
{
    pollfd fds[2] = {{triggerFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
        return errno == EINTR ? Wake::Nothing : Wake::Failed;
    // Tested first, so a shutdown wins over input that is ready at the same moment.
    if (fds[0].revents & POLLIN)
        return Wake::Shutdown;
    if (fds[1].revents & POLLNVAL) {
        // poll reports a closed descriptor in revents and leaves errno alone, so it is set here.
        errno = EBADF;
        return Wake::Failed;
    }
    return fds[1].revents ? Wake::Input : Wake::Nothing;
}

// Read error after false only: a success may follow failed attempts that already wrote it.
bool BindFirstFree(int fd, sockaddr_in address, u16 port, u32 portCount, u16 &bound, int &error)
{
    u16 tryPort = port;
    for (u32 attempt = 0; attempt < portCount; ++attempt, ++tryPort) {
        address.sin_port = htons(tryPort);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            bound = tryPort;
            return true;
        }
        error = errno;
    }
    return false;
}

} // namespace detail
} // namespace dcp
