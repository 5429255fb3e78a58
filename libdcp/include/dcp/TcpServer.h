// Listens on one TCP port and hands every accepted socket to its owner.
//
// The constructor binds (trying portCount ports from port up), listens and
// starts the listener thread "TCP Server"; a server that could not make its
// socket, bind any port or listen logs why and has no thread. The accept callback gets the
// peer's dotted address, its port, the accepted descriptor (owned by the
// callback from then on) and Success; after a listener failure it gets
// "0.0.0.0", 0, -1 and the failure, and the thread ends. The callback runs on
// the listener thread: it must return quickly and must not destroy the
// server. A connection that arrives while no callback is set is closed.
#ifndef DCP_TCPSERVER_H
#define DCP_TCPSERVER_H

#include "dcp/DcpTypes.h"

#include "zelSelectTrigger.h"
#include "zelTcpSocket.h"

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dcp {

using AcceptCallback_t = std::function<void(std::string address, u16 port, int fd, Status status)>;

class TcpServer {
public:
    // bindAddress: dotted text, or nullptr for every local address.
    TcpServer(u16 port, u32 portCount, const char *bindAddress, AcceptCallback_t callback = AcceptCallback_t());
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;
    // Wakes and joins the listener, then closes the listening socket.
    // Sockets already handed to the callback stay open.
    ~TcpServer();

    // Installs or replaces the callback; safe while the listener runs.
    void SetAcceptCallback(AcceptCallback_t callback);

    bool IsBound() const { return bound; }
    u16 GetBoundPort() const { return boundPort; }
    // True while the listener thread exists (it may have ended after a failure).
    bool HasListener() const { return listenerThread != nullptr; }

    // Body of the listener thread.
    void Execute();

private:
    sockaddr_in bindAddr{};
    zel::TcpSocket listenSocket;
    std::mutex callbackMutex;
    AcceptCallback_t acceptCallback;
    int lastAccepted = -1;
    bool bound = false;
    u16 boundPort = 0;
    std::shared_ptr<zel::SelectTrigger> shutdownTrigger;
    std::unique_ptr<std::thread> listenerThread;
};

} // namespace dcp

#endif
