// One message on its way through the executive, and the mediator that
// carries it between the executive's colleagues (core, DCP hub, ECP hub).
//
// A colleague hands a package to the mediator with the identity of the
// colleague that is to receive it; the receiver's Accept only queues the
// work on its own command processor. A package is shared, never copied: the
// colleague that has it may change it and hand the same package on.
#ifndef DCP_MESSAGEPACKAGE_H
#define DCP_MESSAGEPACKAGE_H

#include "dcp/DcpHeader.h"
#include "dcp/DcpTypes.h"
#include "dcp/EcpHeader.h"
#include "dcp/Serialize.h"

#include <memory>
#include <mutex>
#include <ostream>

namespace dcp {

enum class ExecutiveComponent : s32 {
    Core = 1,
    DcpHub = 2,
    EcpHub = 3,
};

std::ostream &operator<<(std::ostream &os, ExecutiveComponent component);

struct MessagePackage {
    // dProt or the ECP protocolId of a received message; 0 in packages the
    // core makes.
    ProtocolId_t protocolId = 0;
    std::shared_ptr<DcpHeader> dcpHeader;
    std::shared_ptr<DcpHeaderOffsets> dcpOffsets;
    std::shared_ptr<EcpHeader> ecpHeader;
    std::shared_ptr<EcpHeaderOffsets> ecpOffsets;
    // The whole message: header bytes, then payload.
    std::shared_ptr<ByteVector> buffer;
    // Index of the payload in buffer; 0 when the message is a header only.
    u32 payloadOffset = 0;
    // Sent as a UDP broadcast instead of to the protocol's endpoints.
    bool broadcast = false;
    // Received: the transport it came on. Outgoing: TCP passes the DCP
    // hub's messaging gate and its check that the peer supports the
    // protocol.
    ConnectionType connectionType = ConnectionType::Unknown;
};

using MessagePackage_t = std::shared_ptr<MessagePackage>;

inline MessagePackage_t MakeMessagePackage()
{
    return std::make_shared<MessagePackage>();
}

class ExecutiveMediator {
public:
    virtual ~ExecutiveMediator();
    // Hands package to the colleague registered as target: its Accept's
    // result, or E_Relay when none is registered.
    virtual Status Relay(ExecutiveComponent target, const MessagePackage_t &package) = 0;
};

class ExecutiveColleague {
public:
    ExecutiveColleague(const ExecutiveColleague &) = delete;
    ExecutiveColleague &operator=(const ExecutiveColleague &) = delete;
    virtual ~ExecutiveColleague();

    // Queues the processing of package on the colleague's own thread;
    // Success.
    virtual Status Accept(MessagePackage_t package) = 0;

    // The mediator's Relay result, or E_Forward when the mediator is gone
    // (or was never set).
    Status Forward(ExecutiveComponent target, const MessagePackage_t &package);

    ExecutiveComponent GetComponent() const { return component; }

    // Set by the mediator on registration.
    void SetMediator(std::weak_ptr<ExecutiveMediator> link);

protected:
    explicit ExecutiveColleague(ExecutiveComponent component_) : component(component_) {}

private:
    std::mutex linkMutex;
    std::weak_ptr<ExecutiveMediator> mediator;
    const ExecutiveComponent component;
};

using SharedColleague_t = std::shared_ptr<ExecutiveColleague>;

} // namespace dcp

#endif
