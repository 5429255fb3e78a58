/*
 * Serves the engines that connect over TCP and passes messages between them and the Core. An
 * accepted connection waits in pendingClients until its Subscribe message moves it to
 * engineClients under a protocol, which is the key outgoing packages are matched by. Callbacks
 * from the listener and the connections only queue work on commandProcessor, so both client maps
 * are used on that one processor and need no lock of their own. Protocol versions live in the
 * executive data shared with the other hubs, which is locked for each access.
 */
#include "dcp/EcpHub.h"

#include "dcp/LibraryLog.h"
#include "dcp/NameTables.h"
#include "dcp/TcpConnection.h"

#include "zelLogger.h"

#include "AcceptedSocket.h"
#include "ProcessorWait.h"


namespace dcp {

using zel::LogLevel;
using Hub = ProtocolExecutive::EcpHub;

// The processor is built from the member gate, so gate has to be declared ahead of it in the
// class. The server comes last, since its callback queues work on the processor as soon as a
// client connects.
Hub::EcpHub(zel::SharedSyncGate_t gate_, SharedExecutiveData &data_)
    : ExecutiveColleague(ExecutiveComponent::EcpHub), gate(std::move(gate_)), data(data_), commandProcessor(gate)
{
    UseLibraryLogger();
    zel::Logger::SetThreadName(commandProcessor.GetThreadId(), "ECP Hub CP");
    server = std::make_unique<TcpServer>(kEcpPort, 1, kEcpAddress,
                                         [this](std::string address, u16 port, int fd, Status status) {
                                             // A failed accept brings no client, so nothing is
                                             // queued for it.
                                             if (status != Status::Success)
                                                 return;
                                             auto held = detail::HoldAccepted(fd);
                                             // The work captures copies of the address, the port
                                             // and the holder, because it runs after the callback
                                             // has returned.
                                             commandProcessor.Enqueue([this, address, port, held] {
                                                 AddPendingClient(address, port, detail::TakeAccepted(held));
                                             });
                                         });
}

Hub::~EcpHub()
{
    // The listener goes first, so no new client can be queued behind the clearing below.
    server.reset();
    auto clear = [this] {
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing engineClients : " << engineClients.size();
        engineClients.clear();
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Clearing pendingClients : " << pendingClients.size();
        pendingClients.clear();
        ZEL_LOG(LogLevel::DEEP_TRACE) << "Done clearing";
    };
    // After the work already queued; the connections go while the
    // processor still takes their last reports.
    detail::ReadOnProcessor(commandProcessor, *gate, clear);
}

// Only queues the package. Success therefore says nothing about delivery; Process reports a
// package it cannot send in the log.
Status Hub::Accept(MessagePackage_t package)
{
    commandProcessor.Enqueue([this, package] { Process(package); });
    return Status::Success;
}

// The target is stored on the processor, in order with the packages queued before and after it,
// and not yet when this method returns.
Status Hub::SetTarget(const std::string &address, u16 port)
{
    commandProcessor.Enqueue([this, address, port] {
        targetAddress = address;
        targetPort = port;
        ZEL_LOG(LogLevel::DEBUG) << "ECP Hub SetTarget : " << address << ":" << port;
    });
    return Status::Success;
}

void Hub::ProtocolNegotiationComplete(ProtocolId_t protocol)
{
    ZEL_LOG(LogLevel::DEBUG) << "Protocol negotiation complete for " << static_cast<ProtocolId>(protocol);
    if (protocol == 0)
        return;
    ProtocolVersion_t version;
    {
        auto locked = data.Lock();
        version = locked->GetNegotiatedVersion(protocol);
    }
    ZEL_LOG(LogLevel::DEBUG) << "Need SetVersion message for " << static_cast<unsigned>(version);
}

// Both sizes are read in one go on the processor, so a client that is just moving from one map to
// the other is counted once. The result is captured by reference to a local, so the read must have
// run before this method returns.
std::pair<size_t, size_t> Hub::GetClientCounts()
{
    std::pair<size_t, size_t> counts;
    auto read = [this, &counts] { counts = {pendingClients.size(), engineClients.size()}; };
    detail::ReadOnProcessor(commandProcessor, *gate, read);
    return counts;
}

// Tells a TcpConnection how long the message is whose header has just arrived; -1 stands for a
// missing buffer or a header that does not decode.
int Hub::Decode(const std::shared_ptr<ByteVector> &buffer)
{
    ZEL_LOG(LogLevel::DEBUG) << "rxBuffer.size() = " << (buffer ? buffer->size() : 0);
    EcpHeader header;
    if (!buffer || !DeserializeOk(Deserialize(*buffer, header, 0)))
        return -1;
    ZEL_LOG(LogLevel::DEBUG) << "ecpHeader->totalLength = " << header.totalLength;
    // Capped at one above the limit: a length such as 0xFFFFFFFF would turn negative in the cast,
    // yet an oversized message must still show as too long.
    return static_cast<int>(std::min<u32>(header.totalLength, kMaxMessageLength + 1));
}

// Wraps an accepted descriptor in a TcpConnection and files it by peer address and port, the pair
// by which a later Subscribe is matched. The connection's callbacks capture this hub, which is why
// the destructor clears both maps before the members go.
void Hub::AddPendingClient(const std::string &address, u16 port, int fd)
{
    ZEL_LOG(LogLevel::TRACE) << "ipAddr:port = " << address << ":" << port << ", fd = " << fd;
    auto connection = std::make_shared<TcpConnection>(
        kEcpHeaderSize, &Hub::Decode,
        [this](const ReceiveData &rd) { commandProcessor.Enqueue([this, rd] { ReceiveEcp(rd); }); },
        [this](Status status) { commandProcessor.Enqueue([this, status] { Alert(status); }); }, address, port, fd);
    ZEL_LOG(LogLevel::DEBUG) << "Adding : connection from ... " << address << ":" << port
                             << ", pendingClients = " << pendingClients.size()
                             << ", engineClients = " << engineClients.size();
    pendingClients.emplace(std::make_pair(address, port), connection);
    ZEL_LOG(LogLevel::DEBUG) << "Added  : connection from ... " << address << ":" << port
                             << ", pendingClients = " << pendingClients.size()
                             << ", engineClients = " << engineClients.size();
}

// Moves a client from pending to subscribed. A peer that has subscribed is no longer pending, so a
// further Subscribe on the same connection ends at the error here and the client stays under its
// first protocol. The caller registers the protocol in either case.
void Hub::AddEngineClient(ProtocolId_t protocol, const std::string &address, u16 port)
{
    auto it = pendingClients.find({address, port});
    if (it == pendingClients.end()) {
        ZEL_LOG(LogLevel::ERROR) << "Could not locate pending client...";
        return;
    }
    // The connection is copied into the new map before the erase, which invalidates the iterator
    // and drops the pending reference.
    engineClients.emplace(protocol, it->second);
    pendingClients.erase(it);
}

// Runs on the processor for each message from an engine. Admin messages are acted on here first
// and then forwarded to the Core like the others.
void Hub::ReceiveEcp(const ReceiveData &rd)
{
    const size_t size = rd.rxBuffer ? rd.rxBuffer->size() : 0;
    ZEL_LOG(LogLevel::DEBUG) << "rxBuffer.size() = " << size << "\nrxBytes         = " << rd.rxBytes
                             << "\nrxStatus        = " << rd.rxStatus;
    if (rd.rxStatus != Status::Success || !rd.rxBuffer) {
        ZEL_LOG(LogLevel::DEBUG) << "Return status not Status::Success... aborting receive.";
        return;
    }
    auto header = std::make_shared<EcpHeader>();
    const u32 offset = Deserialize(*rd.rxBuffer, *header, 0);
    if (!DeserializeOk(offset)) {
        ZEL_LOG(LogLevel::ERROR) << "Error: decode : ECP header. Aborting.";
        return;
    }
    ZEL_LOG(LogLevel::DEBUG) << LogRawEcpHeader(*header, "ECP[In]");
    ZEL_LOG(LogLevel::DEBUG) << LogEcpHeader(*header, "Ecp Hub - Incoming");
    if (header->messageType == static_cast<u16>(MessageType::Admin))
        EcpAdminHandler(header, rd);

    auto package = MakeMessagePackage();
    package->protocolId = header->protocolId;
    package->ecpHeader = header;
    package->buffer = rd.rxBuffer;
    // The framer delivered exactly totalLength bytes; 32 or less: header only.
    package->payloadOffset = header->totalLength <= kEcpHeaderSize ? 0 : offset;
    ZEL_LOG(LogLevel::TRACE) << "ECP Hub (ReceiveEcp) forwarding to Core";
    Forward(ExecutiveComponent::Core, package);
}

// Only Subscribe changes anything here. Flush and unknown ids are logged, and as nothing is
// returned, ReceiveEcp forwards the message whatever its id.
void Hub::EcpAdminHandler(const std::shared_ptr<EcpHeader> &header, const ReceiveData &rd)
{
    ZEL_LOG(LogLevel::DEBUG) << "Peer... " << rd.srcIpAddr << ":" << rd.srcPort;
    if (header->messageId == static_cast<u16>(EcpMessageId::Flush)) {
        // the Core passes it on behind the engine's messages
        ZEL_LOG(LogLevel::DEBUG) << "Received  : flush from ... " << rd.srcIpAddr << ":" << rd.srcPort;
        return;
    }
    if (header->messageId != static_cast<u16>(EcpMessageId::Subscribe)) {
        ZEL_LOG(LogLevel::WARNING) << "Unhandled ECP message...";
        return;
    }
    // Evaluated at each call, so the log shows the sizes before and after the move.
    auto counts = [this] {
        return ", pendingClients = " + std::to_string(pendingClients.size()) +
               ", engineClients = " + std::to_string(engineClients.size());
    };
    ZEL_LOG(LogLevel::DEBUG) << "Received  : subscription from ... " << rd.srcIpAddr << ":" << rd.srcPort
                             << counts();
    AddEngineClient(header->protocolId, rd.srcIpAddr, rd.srcPort);
    ZEL_LOG(LogLevel::DEBUG) << "Processed : subscription from ... " << rd.srcIpAddr << ":" << rd.srcPort
                             << counts();
    ProtocolVersion_t negotiated;
    {
        // Both calls share one lock. Register puts the protocol in the table, so Negotiate finds
        // it and returns 0 unless an earlier negotiation has reached the Negotiated state. A first
        // subscription thus gives 0, and its negotiation waits in the subscription queue.
        auto locked = data.Lock();
        locked->Register(header->protocolId, header->protocolVersion);
        negotiated = locked->Negotiate(header->protocolId, header->protocolVersion);
    }
    if (negotiated != 0) {
        ZEL_LOG(LogLevel::DEBUG) << "Negotiated version = " << static_cast<unsigned>(negotiated);
    }
    ZEL_LOG(LogLevel::DEBUG) << "Processed : subscription from ... " << rd.srcIpAddr << ":" << rd.srcPort
                             << counts();
}

// A package needs both an ECP header, which selects the receivers, and a buffer, which is sent as
// it stands.
void Hub::Process(const MessagePackage_t &package)
{
    if (!package || !package->ecpHeader || !package->buffer) {
        ZEL_LOG(LogLevel::CRITICAL) << "Processing aborted: no message to send.";
        return;
    }
    if (package->ecpHeader->protocolId == static_cast<ProtocolId_t>(ProtocolId::All))
        SendAll(package);
    else
        Send(package);
}

// Several engines may subscribe to one protocol; each gets the same bytes. With no subscriber the
// range is empty and the package goes nowhere.
void Hub::Send(const MessagePackage_t &package)
{
    ZEL_LOG(LogLevel::TRACE) << "engineClients.size() is " << engineClients.size();
    auto range = engineClients.equal_range(package->ecpHeader->protocolId);
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second->IsUsable()) {
            ZEL_LOG(LogLevel::NOTICE) << "Connection unusable...";
        }
        ZEL_LOG(LogLevel::DEBUG) << LogRawEcpHeader(*package->ecpHeader, "ECP[Out]");
        ZEL_LOG(LogLevel::DEBUG) << LogEcpHeader(*package->ecpHeader, "ECP Hub - Outgoing");
        it->second->Send(*package->buffer);
    }
}

// Walks all subscribed engines whatever their protocol. Clients still pending are left out, as
// they have not subscribed yet.
void Hub::SendAll(const MessagePackage_t &package)
{
    for (auto &entry : engineClients) {
        if (!entry.second->IsUsable()) {
            ZEL_LOG(LogLevel::NOTICE) << "Connection unusable...";
        }
        ZEL_LOG(LogLevel::DEBUG) << LogRawEcpHeader(*package->ecpHeader, "ECP[Out:All]");
        ZEL_LOG(LogLevel::DEBUG) << LogEcpHeader(*package->ecpHeader, "ECP Hub - Outgoing (All)");
        entry.second->Send(*package->buffer);
    }
}

void Hub::Alert(Status status)
{
    ZEL_LOG(LogLevel::TRACE) << status;
}

} // namespace dcp
