// A connection carries whole messages between this process and one peer.
//
// Connection is the abstract base the hubs and the message engine hold
// (through a shared pointer); TcpConnection and UdpConnection implement it.
// ReceiveData is what a connection's receiver (or the UDP server) hands its
// owner for one framed message or for the failure that ended the receiver.
#ifndef DCP_CONNECTION_H
#define DCP_CONNECTION_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace dcp {

// Far end of a connection; a key of the hubs' and the executive's maps.
struct ConnectionInfo {
    ConnectionType type = ConnectionType::Unknown;
    std::string ipAddress;
    u16 ipPort = 0;
};

bool operator==(const ConnectionInfo &a, const ConnectionInfo &b);
bool operator!=(const ConnectionInfo &a, const ConnectionInfo &b);
// Address first (byte-wise), then the type as an unsigned 32-bit value
// (Unknown after TCP and UDP), then the port.
bool operator<(const ConnectionInfo &a, const ConnectionInfo &b);
// A newline, then "Connection Information: ", type, address and port lines.
std::ostream &operator<<(std::ostream &os, const ConnectionInfo &info);

struct ReceiveData {
    std::string srcIpAddr;
    u16 srcPort = 0;
    std::string dstIpAddr;
    u16 dstPort = 0;
    ConnectionType type = ConnectionType::Unknown;
    // Shared with the receiver's owner without copying; the receiver never
    // touches it again.
    std::shared_ptr<ByteVector> rxBuffer;
    // TCP: the buffer's size; UDP: the count received (-1 on a failure).
    int rxBytes = 0;
    Status rxStatus = Status::E_Unknown;
};

// Total length (header included) of the message whose header bytes the
// buffer holds.
using DecoderCallback_t = std::function<int(const std::shared_ptr<ByteVector> &header)>;
// Every delivered message and every failure that ends a receiver.
using RxCallback_t = std::function<void(const ReceiveData &data)>;
// Success each time a connection becomes operational.
using StatusCallback_t = std::function<void(Status status)>;

class Connection {
public:
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    virtual ~Connection();

    bool IsDead() const { return IsDeadImpl(); }
    bool IsOperational() const { return IsOperationalImpl(); }
    bool IsServedSocket() const { return IsServedSocketImpl(); }
    bool IsUsable() const { return IsUsableImpl(); }
    // Sends one whole message.
    Status Send(const ByteVector &bytes) { return SendImpl(bytes); }
    // Error number of the last failed socket call, reset by the reading.
    int GetLastError() { return GetLastErrorImpl(); }

    const ConnectionInfo &GetInfo() const { return info; }
    const std::string &GetIpAddr() const { return info.ipAddress; }
    u16 GetPort() const { return info.ipPort; }
    u32 GetId() const { return id; }

protected:
    Connection(ConnectionType type, const std::string &ipAddr, u16 port);

    virtual bool IsDeadImpl() const = 0;
    virtual bool IsOperationalImpl() const = 0;
    virtual bool IsServedSocketImpl() const = 0;
    virtual bool IsUsableImpl() const = 0;
    virtual Status SendImpl(const ByteVector &bytes) = 0;
    virtual int GetLastErrorImpl() = 0;

    ConnectionInfo info;
    u32 id;

private:
    // Numbers the connections of the process: the first is 1.
    static std::atomic<u32> masterId;
};

using SharedConnection_t = std::shared_ptr<Connection>;

} // namespace dcp

#endif
