// An accepted descriptor on its way to the hub's thread (private): closed
// when the work that was to adopt it is dropped unrun.
#ifndef DCP_EXECUTIVE_ACCEPTEDSOCKET_H
#define DCP_EXECUTIVE_ACCEPTEDSOCKET_H

#include <unistd.h>

#include <memory>

namespace dcp {
namespace detail {

using AcceptedSocket_t = std::shared_ptr<int>;

inline AcceptedSocket_t HoldAccepted(int fd)
{
    return AcceptedSocket_t(new int(fd), [](int *held) {
        if (*held >= 0)
            close(*held);
        delete held;
    });
}

// The descriptor, now owned by the caller.
inline int TakeAccepted(const AcceptedSocket_t &held)
{
    int fd = *held;
    *held = -1;
    return fd;
}

} // namespace detail
} // namespace dcp

#endif
