// Receives every datagram (unicast or broadcast) that reaches its port on
// one receiver thread, "UDP Server", and hands each to the owner's callback
// as a ReceiveData (dstIpAddr "0.0.0.0", dstPort the bound port). A datagram
// longer than kMaxDatagram bytes is cut to that size. A server that cannot
// bind logs "UdpServer Failed to bind port." at CRITICAL and has no thread.
// The callback runs on the receiver thread: it must return quickly and must
// not destroy the server.
#ifndef DCP_UDPSERVER_H
#define DCP_UDPSERVER_H

#include "dcp/Connection.h"

#include "zelSelectTrigger.h"
#include "zelUdpSocket.h"

#include <memory>
#include <mutex>
#include <thread>

namespace dcp {

class UdpServer {
public:
    static constexpr int kMaxDatagram = 32768;

    UdpServer(u16 port, u32 portCount, RxCallback_t callback = RxCallback_t());
    UdpServer(const UdpServer &) = delete;
    UdpServer &operator=(const UdpServer &) = delete;
    ~UdpServer();

    // Installs or replaces the callback; safe while the receiver runs.
    void SetReceiveCallback(RxCallback_t callback);

    bool IsBound() const { return bound; }
    u16 GetBoundPort() const { return boundPort; }
    bool HasReceiver() const { return receiverThread != nullptr; }

    // Body of the receiver thread.
    void Execute();

private:
    zel::UdpSocket receiveSocket;
    std::mutex callbackMutex;
    RxCallback_t receiveCallback;
    bool bound = false;
    u16 boundPort = 0;
    std::shared_ptr<zel::SelectTrigger> shutdownTrigger;
    std::unique_ptr<std::thread> receiverThread;
};

} // namespace dcp

#endif
