/*
 * Accepts IPv4 TCP connections on a thread of its own and hands the accepted descriptors to a
 * callback, or closes them when none is registered. The constructor works in a fixed order:
 * socket, options, bind, listen, then the thread; if the socket, bind or listen step fails, it
 * logs the error and leaves an object without a thread. The thread waits for a connection request
 * or for the shutdown trigger, which the destructor sets before it joins. The callback can be
 * replaced while the thread runs, so a mutex guards it.
 */
#include "dcp/TcpServer.h"

#include "SocketWait.h"
#include "dcp/LibraryLog.h"

#include "zelLogger.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dcp {
namespace {

// accept errors that concern one connection request, not the listener: the
// request is dropped and the server keeps listening.
bool RequestOnlyError(int error)
{
    // The listener is non-blocking, so EAGAIN only means that no request was left to accept. An
    // error that reaches the default, such as EBADF, makes Execute report E_Sock_Accept and end
    // its loop.
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

TcpServer::TcpServer(u16 port, u32 portCount, const char *bindAddress, AcceptCallback_t callback)
    : acceptCallback(std::move(callback)), shutdownTrigger(std::make_shared<zel::SelectTrigger>())
{
    UseLibraryLogger();
    errno = 0;
    // Non-blocking, so that a request withdrawn between poll and accept
    // cannot stall the listener.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    // Saved at once, because later calls can overwrite errno before it is logged.
    int error = errno;
    listenSocket = fd;
    listenSocket.SetOpenError(error);
    if (fd == -1) {
        ZEL_LOG(zel::LogLevel::ERROR) << "dcp::TcpServer cannot make its socket: " << std::strerror(error);
        return;
    }
    int one = 1;
    // A failure here is logged but not fatal: the socket can still bind and listen without these
    // options.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        ZEL_LOG(zel::LogLevel::ERROR) << "Unable to set socket options: " << std::strerror(errno);
    }

    bindAddr.sin_family = AF_INET;
    // A null bindAddress listens on all local interfaces.
    bindAddr.sin_addr.s_addr = bindAddress ? inet_addr(bindAddress) : htonl(INADDR_ANY);
    bound = detail::BindFirstFree(fd, bindAddr, port, portCount, boundPort, error);
    if (bound) {
        bindAddr.sin_port = htons(boundPort);
        ZEL_LOG(zel::LogLevel::DEBUG) << "dcp::TcpServer bound to port..." << boundPort;
    }
    if (!bound) {
        ZEL_LOG(zel::LogLevel::ERROR) << "dcp::TcpServer failed to bind port " << port
                                      << (portCount > 1 ? " or the ports after it" : "") << " on "
                                      << (bindAddress ? bindAddress : "0.0.0.0") << ": " << std::strerror(error)
                                      << "; no connections are accepted.";
        return;
    }
    // Listen before the constructor returns, so that a peer that connects
    // right after construction is queued rather than refused.
    if (listen(fd, 10) != 0) {
        ZEL_LOG(zel::LogLevel::ERROR) << "Listen error: " << std::strerror(errno);
        return;
    }
    // Started last, because Execute reads the listening descriptor once, without a lock, and
    // relies on the socket being bound and listening.
    listenerThread = std::make_unique<std::thread>(&TcpServer::Execute, this);
    zel::Logger::SetThreadName(listenerThread->get_id(), "TCP Server");
}

TcpServer::~TcpServer()
{
    // Set before the join, since the thread may be blocked in its wait and would otherwise not
    // return. The thread pointer is empty when the constructor gave up early.
    shutdownTrigger->Set();
    if (listenerThread && listenerThread->joinable())
        listenerThread->join();
}

void TcpServer::SetAcceptCallback(AcceptCallback_t callback)
{
    // Execute copies the callback under this lock and calls the copy later, so the old callback
    // may still run once after this method returns.
    std::lock_guard<std::mutex> lock(callbackMutex);
    acceptCallback = std::move(callback);
}

void TcpServer::Execute()
{
    const int fd = listenSocket.GetDescriptor();
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        Status status = Status::Success;
        // Cleared on each pass, so that a failed wait reports -1 and not the descriptor of the
        // previous connection.
        lastAccepted = -1;

        detail::Wake wake = detail::WaitForInput(shutdownTrigger->GetFd(), fd);
        if (wake == detail::Wake::Nothing)
            continue;
        if (wake == detail::Wake::Failed) {
            ZEL_LOG(zel::LogLevel::ERROR) << "Select: " << std::strerror(errno);
            status = Status::E_Select;
        } else if (wake == detail::Wake::Shutdown) {
            ZEL_LOG(zel::LogLevel::DEBUG) << "Received shutdown notification: " << std::strerror(errno);
            return;
        } else {
            ZEL_LOG(zel::LogLevel::DEBUG) << "Received socket notification...";
            ZEL_LOG(zel::LogLevel::DEBUG) << "Waiting for connection request.";
            errno = 0;
            // On Linux the accepted socket does not inherit the listener's non-blocking mode, so
            // the callback receives a blocking descriptor.
            lastAccepted = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
            int error = errno;
            if (lastAccepted == -1 && RequestOnlyError(error)) {
                ZEL_LOG(zel::LogLevel::DEBUG) << "Accept: connection request dropped: " << std::strerror(error);
                continue;
            }
            char text[INET_ADDRSTRLEN] = "0.0.0.0";
            if (lastAccepted != -1)
                inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            ZEL_LOG(zel::LogLevel::DEBUG) << "Received connection request from " << text << ":"
                                          << ntohs(peer.sin_port);
            if (lastAccepted == -1) {
                ZEL_LOG(zel::LogLevel::ERROR) << "Accept: " << std::strerror(error);
                status = Status::E_Sock_Accept;
                peer = sockaddr_in{};
            }
        }

        AcceptCallback_t callback;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            // Called through a copy so that the mutex is free during the call; a callback may
            // therefore call SetAcceptCallback without deadlock.
            callback = acceptCallback;
        }
        char text[INET_ADDRSTRLEN] = "0.0.0.0";
        if (lastAccepted != -1)
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (callback) {
            callback(text, lastAccepted != -1 ? ntohs(peer.sin_port) : 0, lastAccepted, status);
        } else {
            ZEL_LOG(zel::LogLevel::WARNING) << "Accept: " << "No registered callback." << "\n";
            if (lastAccepted != -1) {
                ZEL_LOG(zel::LogLevel::WARNING) << "Accept: " << "Closing client socket." << "\n";
                shutdown(lastAccepted, SHUT_RDWR);
                close(lastAccepted);
            }
        }
        // A failed wait or accept is reported once, then the listener ends.
        if (status != Status::Success)
            return;
    }
}

} // namespace dcp
