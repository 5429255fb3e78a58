// DCP hub: construction, connections, shutdown and restart.
#include "dcp/DcpHub.h"

#include "dcp/LibraryLog.h"
#include "dcp/NameTables.h"
#include "dcp/TcpConnection.h"
#include "dcp/UdpConnection.h"

#include "zelLogger.h"

#include "AcceptedSocket.h"
#include "ProcessorWait.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace dcp {

using zel::LogLevel;
using Hub = ProtocolExecutive::DcpHub;

// The processor is tied to the gate, so jobs queued during construction wait until it opens. The
// handlers do no work on the servers' threads; they pass it to the processor, which is where
// connections are added and removed.
Hub::DcpHub(zel::SharedSyncGate_t gate_, SharedExecutiveData &data_)
    : ExecutiveColleague(ExecutiveComponent::DcpHub), gate(std::move(gate_)), data(data_), processor(gate)
{
    UseLibraryLogger();
    zel::Logger::SetThreadName(processor.GetThreadId(), "DCP Hub CP");

    // A successful socket call need not reset errno, so an old value would otherwise be recorded
    // as the open error.
    errno = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    broadcastSocket.SetOpenError(errno);
    if (fd != -1)
        broadcastSocket = fd;

    acceptHandler = [this](std::string address, u16 port, int socketFd, Status status) {
        if (status != Status::Success)
            return;
        // Holds the descriptor while the job waits in the queue. The job takes it out only when it
        // runs.
        auto held = detail::HoldAccepted(socketFd);
        Enqueue([this, address, port, held] { AddTcpConnection(address, port, detail::TakeAccepted(held)); });
    };
    // The data is copied into the job, since the reference may not be valid after the handler
    // returns.
    datagramHandler = [this](const ReceiveData &rd) { Enqueue([this, rd] { ReceiveDcp(rd); }); };

    // The handlers exist before either server can deliver.
    StartTcpServer();
    StartUdpServer();

    if (broadcastSocket.IsOpen()) {
        int one = 1;
        // Sending to a broadcast address is refused without this option. A failure is logged and
        // the hub carries on.
        if (setsockopt(broadcastSocket.GetDescriptor(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            ZEL_LOG(LogLevel::CRITICAL) << "Unable to setup UDP broadcast socket: " << std::strerror(errno);
        }
    }
}

// Teardown runs on the processor, behind work queued earlier, so it does not touch the connections
// while another job is using them. The destructor waits for it.
Hub::~DcpHub()
{
    auto teardown = [this] {
        // work queued after this (an accept the server handed over before
        // it went, a datagram) runs as the processor ends: it must not
        // make connections whose callbacks outlive the processor
        closing = true;
        // The servers go before the connections, so that the sources of new work are gone first.
        tcpServer.reset();
        udpServer.reset();
        CloseConnectionsNow();
    };
    // A hub that never started has run nothing: its processor is idle at
    // the gate and will drop what is queued.
    if (!gate->IsOpen() || std::this_thread::get_id() == processor.GetThreadId()) {
        teardown();
        return;
    }
    // Shared with the job, so the promise still exists while set_value finishes, even if the
    // destructor has already woken up and moved on.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Taking teardown by reference works because the wait below keeps this frame alive until the
    // job has used it.
    processor.Enqueue([&teardown, done] {
        teardown();
        done->set_value();
    });
    ZEL_LOG(LogLevel::DEEP_TRACE) << "DCP hub closing after the work queued before";
    finished.wait();
}

void Hub::Enqueue(std::function<void()> job)
{
    processor.Enqueue(std::move(job));
}

// With the gate open, the caller gets control back after the job has run. With it closed the
// processor is idle and a wait would not end, so the job is just queued and runs after the caller
// has returned. Jobs passed here must therefore capture values, not references to the caller's
// locals.
void Hub::RunOnHub(std::function<void()> job)
{
    if (gate->IsOpen())
        detail::RunAndWait(processor, std::move(job));
    else
        Enqueue(std::move(job));
}

void Hub::StartTcpServer()
{
    // A start or restart job that runs after teardown would bring a server back whose handlers use
    // this hub.
    if (closing)
        return;
    tcpServer = std::make_unique<TcpServer>(kDcpTcpPort, 1, nullptr, acceptHandler);
}

void Hub::StartUdpServer()
{
    if (closing)
        return;
    udpServer = std::make_unique<UdpServer>(kDcpUdpPort, 1, datagramHandler);
}

// Success means the package was queued. The outcome of Process does not reach the caller.
Status Hub::Accept(MessagePackage_t package)
{
    Enqueue([this, package] { Process(package); });
    return Status::Success;
}

// The given port is only stored as the target port; the UDP connection made here uses the DCP UDP
// port. Before the gate opens, Success just means that the change is queued.
Status Hub::SetTarget(const std::string &ip, u16 port)
{
    RunOnHub([this, ip, port] {
        targetAddress = ip;
        targetPort = port;
        ZEL_LOG(LogLevel::DEBUG) << "DCP Hub SetTarget : " << ip << ":" << port;
        CreateUdpConnection(ip, kDcpUdpPort);
    });
    return Status::Success;
}

void Hub::CreateUdpConnection(const std::string &ip, u16 port)
{
    if (closing)
        return;
    ZEL_LOG(LogLevel::TRACE) << "Creating UDP connection..."
                             << "ipAddr:port = " << ip << ":" << port << " ++++++++++++++++++++++++++++++++++";
    // One address may have several entries, for example one TCP and one UDP. Duplicates are not
    // checked here but in CreateConnection, so a second SetTarget with the same address adds
    // another entry.
    activeConnections.emplace(ip, std::make_shared<UdpConnection>(ip, port));
}

// Takes over the descriptor: it is either closed here or handed to the new connection. Runs as a
// hub job, so closing cannot change halfway through.
void Hub::AddTcpConnection(const std::string &ip, u16 port, int fd)
{
    if (closing) {
        ZEL_LOG(LogLevel::DEBUG) << "DCP hub closing: connection from " << ip << ":" << port << " closed";
        close(fd);
        return;
    }
    ZEL_LOG(LogLevel::TRACE) << "Adding served TCP connection..."
                             << "ipAddr:port = " << ip << ":" << port << ", fd = " << fd
                             << " ++++++++++++++++++++++++++++++++++";
    // Both callbacks hold a plain pointer to the hub and only queue work on it. The connection
    // must therefore be gone before the hub is, which teardown sees to by clearing the table.
    auto connection = std::make_shared<TcpConnection>(
        kDcpHeaderSize, &Hub::Decode, [this](const ReceiveData &rd) { Enqueue([this, rd] { ReceiveDcp(rd); }); },
        [this](Status status) { Enqueue([this, status] { Alert(status); }); }, ip, port, fd);
    activeConnections.emplace(ip, connection);
}

// Makes a connection only if the address has none of the same type. The port is not compared: with
// a UDP connection to an address on one port, a request for UDP to the same address on another
// port returns without adding anything.
void Hub::CreateConnection(const ConnectionInfo &info)
{
    ZEL_LOG(LogLevel::TRACE) << "Checking for active outbound connection - "
                             << "type of " << info.type << ", destination : " << info.ipAddress << ":"
                             << info.ipPort;
    auto range = activeConnections.equal_range(info.ipAddress);
    for (auto it = range.first; it != range.second; ++it) {
        ZEL_LOG(LogLevel::TRACE) << "Found a connection for " << it->first;
        if (it->second->GetInfo().type == info.type) {
            ZEL_LOG(LogLevel::TRACE) << "Connection type matches: " << info.type;
            return;
        }
    }
    switch (info.type) {
    // TCP connections enter the table through AddTcpConnection, from accepted sockets; the hub
    // does not open them itself.
    case ConnectionType::TCP:
        ZEL_LOG(LogLevel::ERROR) << "Unserved TCP connections not supported for DCP Hub!";
        break;
    case ConnectionType::UDP:
        CreateUdpConnection(info.ipAddress, info.ipPort);
        break;
    default:
        ZEL_LOG(LogLevel::ERROR) << "Unknown connection type: " << info.type;
        break;
    }
}

void Hub::Alert(Status status)
{
    ZEL_LOG(LogLevel::TRACE) << status;
}

// ------------------------------------------------------ closing connections

void Hub::CloseConnectionsNow()
{
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing activeConnections : " << activeConnections.size();
    activeConnections.clear();
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing protocolEndpoints : " << protocolEndpoints.size();
    // Endpoints refer to connections by weak pointers, which do not keep them open, so the entries
    // are cleared along with the connections.
    protocolEndpoints.clear();
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Done clearing";
}

// Shared by the selective close methods. The match decides per connection, and what is just a log
// prefix that is not kept after the call.
void Hub::RemoveConnections(const std::function<bool(const Connection &)> &match, const char *what)
{
    for (auto it = activeConnections.begin(); it != activeConnections.end();) {
        const ConnectionInfo &info = it->second->GetInfo();
        if (match(*it->second)) {
            ZEL_LOG(LogLevel::TRACE) << what << "cInfo : " << info.type << ", " << info.ipAddress << ":"
                                     << info.ipPort;
            // Continues from the iterator that erase returns, as the erased one may not be
            // advanced.
            it = activeConnections.erase(it);
        } else {
            ++it;
        }
    }
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Remaining activeConnections : " << activeConnections.size();
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing protocolEndpoints : " << protocolEndpoints.size();
    // Comes after the loop, because an endpoint turns stale only when its connection has been
    // released.
    ReapStaleEndpoints();
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Remaining endpoints... " << protocolEndpoints.size();
}

void Hub::CloseNonTcpConnectionsNow()
{
#ifdef DCP_CAMERA_BUILD
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Closing non-TCP activeConnections : " << activeConnections.size();
#else
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing non-TCP activeConnections : " << activeConnections.size();
#endif
    // Drops connections only. The UDP server keeps running and can go on delivering datagrams.
    RemoveConnections([](const Connection &c) { return c.GetInfo().type != ConnectionType::TCP; },
                      "Closing non-TCP connection... ");
}

void Hub::CloseConnections()
{
    RunOnHub([this] { CloseConnectionsNow(); });
}

void Hub::CloseNonTcpConnections()
{
    RunOnHub([this] { CloseNonTcpConnectionsNow(); });
}

#ifdef DCP_CAMERA_BUILD

void Hub::CloseConnectionTypeNow(ConnectionType type)
{
    ZEL_LOG(LogLevel::DEEP_TRACE) << "Closing all '" << type << "' activeConnections : "
                                  << activeConnections.size();
    std::ostringstream what;
    what << "Closing " << type << " connection... ";
    // The temporary string lives until the end of this statement, so the pointer stays valid for
    // the whole call.
    RemoveConnections([type](const Connection &c) { return c.GetInfo().type == type; }, what.str().c_str());
}

void Hub::CloseNonUdpConnections()
{
    RunOnHub([this] {
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Closing non-UDP activeConnections : " << activeConnections.size();
        RemoveConnections([](const Connection &c) { return c.GetInfo().type != ConnectionType::UDP; },
                          "Closing non-UDP connection... ");
    });
}

void Hub::CloseConnectionType(ConnectionType type)
{
    RunOnHub([this, type] { CloseConnectionTypeNow(type); });
}

// The server is dropped before its connections, in one job, so no other hub job runs between the
// two steps.
void Hub::ShutdownTcpNetwork()
{
    RunOnHub([this] {
        tcpServer.reset();
        CloseConnectionTypeNow(ConnectionType::TCP);
    });
}

void Hub::ShutdownUdpNetwork()
{
    RunOnHub([this] {
        udpServer.reset();
        CloseConnectionTypeNow(ConnectionType::UDP);
    });
}

void Hub::ShutdownNetwork()
{
    RunOnHub([this] {
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Shutting down network servers & closing connections.";
        tcpServer.reset();
        CloseConnectionTypeNow(ConnectionType::TCP);
        udpServer.reset();
        CloseConnectionTypeNow(ConnectionType::UDP);
        // Picks up connections that are neither TCP nor UDP, and the endpoints that the calls
        // before did not remove.
        CloseConnectionsNow();
    });
}

// A running server still holds its port: it goes first, so that the new
// one can bind.
void Hub::RestartTcpNetwork()
{
    RunOnHub([this] {
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Restarting TCP network server.";
        // StartTcpServer builds the new server before its assignment releases the old one, so
        // without this reset both would exist at the same time.
        tcpServer.reset();
        StartTcpServer();
    });
}

void Hub::RestartUdpNetwork()
{
    RunOnHub([this] {
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Restarting UDP network server.";
        udpServer.reset();
        StartUdpServer();
    });
}

// Runs as three separate jobs, so other hub work may come in between. Existing connections are
// left alone; only the servers are replaced.
void Hub::RestartNetwork()
{
    RunOnHub([] { ZEL_LOG(LogLevel::DEEP_TRACE) << "Restarting network servers."; });
    RestartUdpNetwork();
    RestartTcpNetwork();
}

#endif

// ---------------------------------------------------------------- snapshots

std::vector<std::pair<std::string, ConnectionInfo>> Hub::GetActiveConnections()
{
    std::vector<std::pair<std::string, ConnectionInfo>> list;
    auto read = [this, &list] {
        for (const auto &entry : activeConnections)
            list.emplace_back(entry.first, entry.second->GetInfo());
    };
    // The lambda writes to a local by reference, so the read has to be finished when this returns.
    // The caller gets copies that later changes in the hub do not affect.
    detail::ReadOnProcessor(processor, *gate, read);
    return list;
}

std::vector<std::pair<ProtocolId_t, ConnectionInfo>> Hub::GetProtocolEndpoints()
{
    std::vector<std::pair<ProtocolId_t, ConnectionInfo>> list;
    auto read = [this, &list] {
        for (const auto &entry : protocolEndpoints) {
            ConnectionInfo info;
            // Stays Invalid when the connection has gone, so a stale endpoint is still listed and
            // can be told apart.
            info.type = ConnectionType::Invalid;
            // Locking keeps the connection alive while its info is copied.
            if (auto connection = entry.second.lock())
                info = connection->GetInfo();
            list.emplace_back(entry.first, info);
        }
    };
    detail::ReadOnProcessor(processor, *gate, read);
    return list;
}

// The pointer is reset and replaced by hub jobs, so it is read through the processor too. The
// answer may be out of date as soon as it is returned.
bool Hub::HasTcpServer()
{
    bool present = false;
    auto read = [this, &present] { present = tcpServer != nullptr; };
    detail::ReadOnProcessor(processor, *gate, read);
    return present;
}

bool Hub::HasUdpServer()
{
    bool present = false;
    auto read = [this, &present] { present = udpServer != nullptr; };
    detail::ReadOnProcessor(processor, *gate, read);
    return present;
}

} // namespace dcp
