// The network side of the executive: TCP port 60000 (peers connect in; the
// hub never connects out over TCP), UDP port 60001, a broadcast socket for
// discovery to 255.255.255.255:60001, and the table of live connections to
// peers with, per protocol, the connections its messages go out on.
//
// Everything the hub does with its tables runs on its command processor
// ("DCP Hub CP"), which holds at the executive's start gate. The public
// operations below queue their work there; once the gate is open they wait
// until it has run (before that it runs when the gate opens). Accept only
// queues.
#ifndef DCP_DCPHUB_H
#define DCP_DCPHUB_H

#include "dcp/Connection.h"
#include "dcp/ExecutiveData.h"
#include "dcp/MessagePackage.h"
#include "dcp/ProtocolExecutive.h"
#include "dcp/TcpServer.h"
#include "dcp/UdpServer.h"

#include "zelCommandProcessor.h"
#include "zelSyncGate.h"
#include "zelUdpSocket.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dcp {

constexpr u16 kDcpTcpPort = 60000;
constexpr u16 kDcpUdpPort = 60001;

class ProtocolExecutive::DcpHub : public ExecutiveColleague {
public:
    DcpHub(zel::SharedSyncGate_t gate, SharedExecutiveData &data);
    // Stops both servers and closes every connection after the work already
    // queued, then ends the processor.
    ~DcpHub() override;

    // Queues the sending of package (broadcast, or to the endpoints of its
    // protocol); Success.
    Status Accept(MessagePackage_t package) override;

    // Records the target and adds a UDP connection to ip port 60001 (port
    // is only logged); Success.
    Status SetTarget(const std::string &ip, u16 port);

    // Empties the connection and endpoint tables.
    void CloseConnections();
    // Removes every connection that is not TCP, then the stale endpoints.
    void CloseNonTcpConnections();
#ifdef DCP_CAMERA_BUILD
    void CloseNonUdpConnections();
    void CloseConnectionType(ConnectionType type);
    // Removes the server of that transport and its connections.
    void ShutdownTcpNetwork();
    void ShutdownUdpNetwork();
    // Both servers and every connection; the broadcast socket stays open.
    void ShutdownNetwork();
    // Puts a new server in place (the previous one, if any, goes after).
    void RestartTcpNetwork();
    void RestartUdpNetwork();
    void RestartNetwork();
#endif

    // Snapshots of the tables and servers, for diagnostics and tests.
    std::vector<std::pair<std::string, ConnectionInfo>> GetActiveConnections();
    // (protocol, far end); a stale endpoint shows type Invalid.
    std::vector<std::pair<ProtocolId_t, ConnectionInfo>> GetProtocolEndpoints();
    bool HasTcpServer();
    bool HasUdpServer();

    // What reception makes of the bytes of one message before any filter.
    enum class Received {
        Ok,          // header decoded; totalLength within what arrived
        ShortHeader, // fewer than 40 bytes
        BadSync,     // not 0xC0DEC0DE (camera build only)
        TooLong,     // totalLength beyond the bytes received
    };
    // Decodes the header at the start of buffer (count bytes of it arrived)
    // and sets payloadOffset: 0 for a totalLength of 40 or less (header
    // only), else 40.
    static Received CheckReceived(const ByteVector *buffer, int count, DcpHeader &header, u32 &payloadOffset);

    // Framing callback of the hub's TCP connections: the totalLength of the
    // DCP header the buffer starts with (-1 when it holds no whole header).
    static int Decode(const std::shared_ptr<ByteVector> &buffer);

private:
    using ConnectionTable_t = std::multimap<std::string, SharedConnection_t>;
    using EndpointTable_t = std::multimap<ProtocolId_t, std::weak_ptr<Connection>>;

    // Runs job on the processor after the work queued before it; waits for
    // it once the gate is open (runs it at once on the processor's thread).
    void RunOnHub(std::function<void()> job);

    void CreateConnection(const ConnectionInfo &info);
    void CreateUdpConnection(const std::string &ip, u16 port);
    void AddTcpConnection(const std::string &ip, u16 port, int fd);
    void Alert(Status status);
    void Process(const MessagePackage_t &package);
    // Maps the header's protocol to a connection of info's address and
    // type: over TCP the one from the peer's fromPort (0: not known; the
    // newest then), which takes the place of the address's other ones.
    void MapProtocolToConnection(const std::shared_ptr<DcpHeader> &header, ConnectionInfo info, u16 fromPort = 0);
    void ReceiveDcp(const ReceiveData &rd);
    bool DcpAdminHandler(const std::shared_ptr<DcpHeader> &header, const ReceiveData &rd);

    void ProcessBroadcast(const MessagePackage_t &package);
    // Removes dead connections; returns how many.
    int ReapDeadConnections();
    // What a walk over the endpoints does with a live one.
    enum class EndpointStep { Next, Remove, Stop };
    using EndpointVisit_t = std::function<EndpointStep(const SharedConnection_t &)>;
    // Walks the endpoints of one protocol (all of them when protocol is
    // null) in order, removing the stale ones and those visit answers
    // Remove for (INFO line each) and ending early on Stop; no visit keeps
    // every live one. Returns how many it removed.
    int WalkEndpoints(const ProtocolId_t *protocol, const EndpointVisit_t &visit);
    // Removes stale endpoints (INFO line each); returns how many.
    int ReapStaleEndpoints() { return WalkEndpoints(nullptr, nullptr); }
    void RemoveConnections(const std::function<bool(const Connection &)> &match, const char *what);
    void CloseConnectionsNow();
    void CloseNonTcpConnectionsNow();
    void CloseConnectionTypeNow(ConnectionType type);
    void StartTcpServer();
    void StartUdpServer();
    void Enqueue(std::function<void()> job);

    zel::SharedSyncGate_t gate;
    std::unique_ptr<TcpServer> tcpServer;
    std::unique_ptr<UdpServer> udpServer;
    zel::UdpSocket broadcastSocket;
    ConnectionTable_t activeConnections;
    EndpointTable_t protocolEndpoints;
    std::string targetAddress;
    u16 targetPort = 0;
    bool closing = false; // set by the destructor's teardown (processor thread)
    AcceptCallback_t acceptHandler;
    RxCallback_t datagramHandler;
    SharedExecutiveData &data;
    // Last, so destroyed first: work still queued at destruction runs while
    // the tables are alive.
    zel::CommandProcessor processor;
};

using SharedDcpHub_t = std::shared_ptr<ProtocolExecutive::DcpHub>;

} // namespace dcp

#endif
