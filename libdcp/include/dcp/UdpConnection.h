// A connection that sends each message as one UDP datagram to one peer.
// Each send uses a new socket (a new ephemeral source port). The first
// failed send leaves it dead for good; its owner then makes a new one.
#ifndef DCP_UDPCONNECTION_H
#define DCP_UDPCONNECTION_H

#include "dcp/Connection.h"

#include <atomic>

namespace dcp {

class UdpConnection : public Connection {
public:
    UdpConnection(const std::string &ipAddr, u16 port);
    ~UdpConnection() override;

private:
    bool IsDeadImpl() const override { return dead; }
    bool IsOperationalImpl() const override { return !dead; }
    bool IsServedSocketImpl() const override { return false; }
    bool IsUsableImpl() const override { return true; }
    // Success, E_Sock_Open when no socket could be made, E_Send when the
    // datagram was not sent (a bad address text included).
    Status SendImpl(const ByteVector &bytes) override;
    int GetLastErrorImpl() override { return 0; }

    std::atomic<bool> dead{false};
};

} // namespace dcp

#endif
