// The typed engine of one message set: what applications speak a set
// through. It owns one MessageEngine and adds only types: the set's
// message-id enumeration (P::MsgId) and a typed receive record. Every
// operation returns the engine's Status unchanged.
//
//   dcp::ProtocolEngine<dcp::RKDep> engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   auto events = std::make_shared<zel::SelectTrigger>();
//   engine.SetEventTrigger(events);        // poll events->GetFd(), then GetEngineEvent
//   engine.Send(dcp::RKDepMessageId::GetState, 0);
#ifndef DCP_PROTOCOLENGINE_H
#define DCP_PROTOCOLENGINE_H

#include "dcp/MessageEngine.h"
#include "zel/UniquePtr.h"

#include <memory>
#include <string>

namespace dcp {

template <typename MsgId>
struct ReceiveInfo {
    MsgId messageId{};
    ProtocolVersion protocolVersion{};
    DeviceType_t srcDeviceType = 0;
    DeviceUID_t srcUID = 0;
};

template <typename P>
class ProtocolEngine {
public:
    using MsgId = typename P::MsgId;

    ProtocolEngine(ProtocolVersion version, const std::string &address, u16 port)
        : engine(std::make_unique<MessageEngine>(P(), version, address, port))
    {
    }
    ProtocolEngine(const ProtocolEngine &) = delete;
    ProtocolEngine &operator=(const ProtocolEngine &) = delete;
    ~ProtocolEngine() = default;

    Status Send(MsgId id, Flags flags) { return engine->Send(MessageIdWrapper(id), flags); }
    Status Send(MsgId id, std::unique_ptr<DataElement> element, Flags flags)
    {
        return engine->Send(MessageIdWrapper(id), std::move(element), flags);
    }
    // Waits until the executive has passed what was sent before on to the
    // network (MessageEngine::Flush).
    Status Flush(u32 timeoutMs) { return engine->Flush(timeoutMs); }
    // On Success fills info and replaces element; otherwise leaves both.
    Status Receive(ReceiveInfo<MsgId> &info, std::unique_ptr<DataElement> &element, u32 timeoutMs)
    {
        MessageInfo raw;
        Status status = engine->Receive(raw, element, timeoutMs);
        if (status == Status::Success) {
            info.messageId = static_cast<MsgId>(raw.messageId);
            info.protocolVersion = static_cast<ProtocolVersion>(raw.protocolVersion);
            info.srcDeviceType = raw.srcDeviceType;
            info.srcUID = raw.srcUID;
        }
        return status;
    }
    bool MessageWaiting() const { return engine->MessageWaiting(); }
    bool IsOnline() const { return engine->IsOnline(); }
    Status SetRxTrigger(std::shared_ptr<zel::SelectTrigger> trigger) { return engine->SetRxTrigger(std::move(trigger)); }
    Status ClrRxTrigger() { return engine->ClrRxTrigger(); }
    Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger)
    {
        return engine->SetEventTrigger(std::move(trigger));
    }
    Status ClrEventTrigger() { return engine->ClrEventTrigger(); }
    Status GetEngineEvent(EngineEvent &event) { return engine->GetEngineEvent(event); }
    Status GetEngineEvent(EngineEventInfo &info) { return engine->GetEngineEvent(info); }

private:
    std::unique_ptr<MessageEngine> engine;
};

} // namespace dcp

#endif
