// Socket helpers shared by the connections and servers (private).
#ifndef DCP_COMMON_SOCKETWAIT_H
#define DCP_COMMON_SOCKETWAIT_H

#include "dcp/DcpTypes.h"

#include <netinet/in.h>

namespace dcp {
namespace detail {

enum class Wake {
    Shutdown, // the trigger is readable
    Input,    // fd is readable, hung up or in error: a read tells which
    Nothing,  // interrupted or no event on fd: wait again
    Failed,   // the wait failed (errno set; EBADF for a closed fd)
};

// Waits without limit (poll, so any descriptor number works) until the
// shutdown trigger or fd has something.
Wake WaitForInput(int triggerFd, int fd);

// Binds fd to address at port, port + 1, ... (portCount attempts, wrapping
// at 16 bits). On success sets bound and returns true; otherwise error is
// the errno of the last attempt.
bool BindFirstFree(int fd, sockaddr_in address, u16 port, u32 portCount, u16 &bound, int &error);

} // namespace detail
} // namespace dcp

#endif
