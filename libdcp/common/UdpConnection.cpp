/*
 * Sends each byte vector through a UDP socket created for that one call, so sends share no
 * descriptor. A failure to open or send marks the connection dead and returns a matching status.
 */
#include "dcp/UdpConnection.h"

#include "zelLogger.h"
#include "zelUdpSocket.h"

#include <sys/socket.h>

#include <cerrno>

namespace dcp {

UdpConnection::UdpConnection(const std::string &ipAddr, u16 port) : Connection(ConnectionType::UDP, ipAddr, port)
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "UdpConnection CTOR(" << id << ")";
}

UdpConnection::~UdpConnection()
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "UdpConnection DTOR(" << id << ")";
}

Status UdpConnection::SendImpl(const ByteVector &bytes)
{
    zel::UdpSocket socket;
    errno = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // Recorded straight after the socket call, before another call can change errno.
    socket.SetOpenError(errno);
    if (fd == -1) {
        dead = true;
        return Status::E_Sock_Open;
    }
    socket = fd;
    if (socket.Send(bytes, info.ipAddress, info.ipPort) == -1) {
        dead = true;
        return Status::E_Send;
    }
    return Status::Success;
}

} // namespace dcp
