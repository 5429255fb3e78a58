/*
 * Receives UDP datagrams on a thread of its own and passes each result, including a failed
 * receive, to a callback. The constructor makes and binds the socket and starts the thread last;
 * if either step fails there is no thread. The thread waits on the socket and on a shutdown
 * trigger, which the destructor sets before joining. The callback is shared with the setter under
 * a mutex.
 */
#include "dcp/UdpServer.h"

#include "SocketWait.h"
#include "dcp/LibraryLog.h"

#include "zelLogger.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace dcp {

UdpServer::UdpServer(u16 port, u32 portCount, RxCallback_t callback)
    : receiveCallback(std::move(callback)), shutdownTrigger(std::make_shared<zel::SelectTrigger>())
{
    UseLibraryLogger();
    errno = 0;
    // Non-blocking, so that a wake-up without a datagram cannot stall the
    // receiver.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    receiveSocket.SetOpenError(errno);
    if (fd == -1) {
        ZEL_LOG(zel::LogLevel::ERROR) << "UdpServer cannot make its socket: " << std::strerror(errno);
        return;
    }
    receiveSocket = fd;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int error = 0;
    // The chosen port comes back in boundPort, which is also what Execute reports as the
    // destination port.
    bound = detail::BindFirstFree(fd, addr, port, portCount, boundPort, error);
    if (bound) {
        ZEL_LOG(zel::LogLevel::DEBUG) << "UdpServer bound to port..." << boundPort;
    }
    if (!bound) {
        ZEL_LOG(zel::LogLevel::CRITICAL) << "UdpServer Failed to bind port.";
        return;
    }
    receiverThread = std::make_unique<std::thread>(&UdpServer::Execute, this);
    zel::Logger::SetThreadName(receiverThread->get_id(), "UDP Server");
}

UdpServer::~UdpServer()
{
    // Wakes a thread blocked in its wait; the join then also waits for a callback still in
    // progress.
    shutdownTrigger->Set();
    if (receiverThread && receiverThread->joinable())
        receiverThread->join();
}

void UdpServer::SetReceiveCallback(RxCallback_t callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    // Takes effect from the next copy made by Execute; a datagram already being delivered still
    // goes to the old callback.
    receiveCallback = std::move(callback);
}

void UdpServer::Execute()
{
    const int fd = receiveSocket.GetDescriptor();
    for (;;) {
        detail::Wake wake = detail::WaitForInput(shutdownTrigger->GetFd(), fd);
        if (wake == detail::Wake::Nothing)
            continue;
        if (wake == detail::Wake::Failed) {
            ZEL_LOG(zel::LogLevel::ERROR) << "Select: " << std::strerror(errno);
            // A failed wait ends the receiver without a callback, unlike a failed receive, which
            // is reported and followed by another wait.
            return;
        }
        if (wake == detail::Wake::Shutdown) {
            ZEL_LOG(zel::LogLevel::DEBUG) << "Received shutdown notification...";
            return;
        }

        // Every pass starts afresh: one failed receive does not stop the next.
        auto buffer = std::make_shared<ByteVector>(kMaxDatagram, 0);
        Status status = Status::Success;
        // The buffer is new on each pass and shared by pointer, so a callback may keep it without
        // the next datagram overwriting it.
        int count = receiveSocket.Receive(*buffer);
        if (count == -1) {
            int error = receiveSocket.GetLastError();
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                continue; // woken without a datagram
            ZEL_LOG(zel::LogLevel::ERROR) << "Receive:" << std::strerror(error);
            status = Status::E_Recv;
        } else {
            ZEL_LOG(zel::LogLevel::DEBUG) << "UdpServer::Execute() received " << count << " bytes.";
            // Trimmed to the bytes received: a count of 120 leaves 120 bytes, and a count of 0
            // leaves an empty buffer that is still delivered as a success. After an error the
            // buffer keeps its full size and rxBytes is -1, so rxStatus must be checked first.
            buffer->resize(static_cast<std::size_t>(count));
        }

        ReceiveData data;
        // After a failed receive the sender would be that of an earlier datagram, if any, so the
        // source fields keep their defaults.
        if (status == Status::Success)
            receiveSocket.GetLastRcv(data.srcIpAddr, data.srcPort);
        data.dstIpAddr = "0.0.0.0";
        data.dstPort = boundPort;
        data.type = ConnectionType::UDP;
        data.rxBuffer = buffer;
        data.rxBytes = count;
        data.rxStatus = status;
        ZEL_LOG(zel::LogLevel::DEBUG) << "UdpServer: " << "0.0.0.0" << ":" << boundPort << " received " << count
                                      << " of " << buffer->size() << " bytes from " << data.srcIpAddr << ":"
                                      << data.srcPort;
        RxCallback_t callback;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            // Copied so that the call runs without the lock and the callback may itself replace
            // the registered one.
            callback = receiveCallback;
        }
        if (callback) {
            callback(data);
        } else {
            ZEL_LOG(zel::LogLevel::WARNING) << "UdpServer: " << "No registered callback." << "\n";
        }
    }
}

} // namespace dcp
