// The local side of the executive: the process's protocol engines connect
// to 127.0.0.1:60010 (loopback only) and speak ECP with it. The hub learns
// each engine's protocol from its Subscribe, registers the protocol with the
// executive data, passes every engine message to the core and delivers the
// core's messages to the engines of a protocol (or to all of them for
// protocol All).
//
// All table work runs on "ECP Hub CP", held at the executive's gate.
#ifndef DCP_ECPHUB_H
#define DCP_ECPHUB_H

#include "dcp/Connection.h"
#include "dcp/ExecutiveData.h"
#include "dcp/MessagePackage.h"
#include "dcp/ProtocolExecutive.h"
#include "dcp/TcpServer.h"

#include "zelCommandProcessor.h"
#include "zelSyncGate.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace dcp {

constexpr u16 kEcpPort = 60010;
constexpr char kEcpAddress[] = "127.0.0.1";

class ProtocolExecutive::EcpHub : public ExecutiveColleague {
public:
    EcpHub(zel::SharedSyncGate_t gate, SharedExecutiveData &data);
    // Stops the server, runs (or, never started, drops) the queued work,
    // then releases the engine connections.
    ~EcpHub() override;

    // Queues the delivery of package to the engines; Success.
    Status Accept(MessagePackage_t package) override;
    // Recorded and logged only.
    Status SetTarget(const std::string &address, u16 port);
    void ProtocolNegotiationComplete(ProtocolId_t protocol);

    // Counts of pending and subscribed engine connections (waits for the
    // hub's thread once the gate is open).
    std::pair<size_t, size_t> GetClientCounts();

    static int Decode(const std::shared_ptr<ByteVector> &buffer);

private:
    void AddPendingClient(const std::string &address, u16 port, int fd);
    void AddEngineClient(ProtocolId_t protocol, const std::string &address, u16 port);
    void ReceiveEcp(const ReceiveData &rd);
    void EcpAdminHandler(const std::shared_ptr<EcpHeader> &header, const ReceiveData &rd);
    void Process(const MessagePackage_t &package);
    void Send(const MessagePackage_t &package);
    void SendAll(const MessagePackage_t &package);
    void Alert(Status status);

    zel::SharedSyncGate_t gate;
    std::unique_ptr<TcpServer> server;
    std::map<std::pair<std::string, u16>, SharedConnection_t> pendingClients;
    std::multimap<ProtocolId_t, SharedConnection_t> engineClients;
    std::string targetAddress;
    u16 targetPort = 0;
    SharedExecutiveData &data;
    // Last, so destroyed first: queued work runs while the tables live.
    zel::CommandProcessor commandProcessor;
};

using SharedEcpHub_t = std::shared_ptr<ProtocolExecutive::EcpHub>;

} // namespace dcp

#endif
