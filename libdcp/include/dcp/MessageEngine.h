// One protocol endpoint of an application: the untyped engine behind each
// ProtocolEngine<P>.
//
// The engine serves one message set, is a TCP client of its process's
// executive (the ECP hub, normally 127.0.0.1:60010) and gives the
// application a validated send path, a queue of received messages and a
// queue of engine events:
// - It subscribes each time its connection becomes operational, and stays
//   offline (Send answers E_Offline) until the executive's SetVersion or
//   TakeOnline; TakeOffline takes it offline again (an RKDep engine ignores
//   TakeOffline).
// - Send checks (active version, id) against the set's tables: without an
//   element it must be in the validation vector, with one in the data
//   validation map with exactly the element's class (else E_Invalid_MsgId or
//   E_Invalid_Data); the element is destroyed before Send returns either way.
//   An accepted message goes out at once on the caller's thread when nothing
//   waits before it and the stream has room (one the stream takes only in
//   part is finished there, waiting for the hub to read as the send thread
//   would), else in order on the thread "ME Tx Thread".
// - Flush sends a marker behind the messages sent before it and waits until
//   the executive returns it, which it does once those messages have gone
//   out to the network.
// - Received messages are checked against the same tables (keyed by the
//   header's version and id), decoded, and queued; rejected ones are dropped.
//   They are handled one at a time in arrival order on the connection's
//   receiver thread; connection reports on the thread "Message Engine CP".
// - Triggers: the receive trigger is readable while received messages wait,
//   the event trigger while engine events wait. Events are only queued while
//   an event trigger is set.
#ifndef DCP_MESSAGEENGINE_H
#define DCP_MESSAGEENGINE_H

#include "dcp/Connection.h"
#include "dcp/DataElement.h"
#include "dcp/DataProtocol.h"
#include "dcp/EcpHeader.h"
#include "dcp/EcpMessage.h"
#include "dcp/Mailbox.h"

#include "zelCommandProcessor.h"
#include "zelSelectTrigger.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace dcp {

class TcpConnection;

// A message id without its set's type.
struct MessageIdWrapper {
    u16 id = 0;
    MessageIdWrapper(u16 value) : id(value) {}
    template <typename E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
    MessageIdWrapper(E value) : id(static_cast<u16>(value))
    {
    }
};

// The header values of one received message.
struct MessageInfo {
    u16 messageId = 0;
    ProtocolId_t protocolId = 0;
    ProtocolVersion_t protocolVersion = 0;
    u16 txFlags = 0;
    DeviceType_t srcDeviceType = 0;
    DeviceUID_t srcUID = 0;
};

// One received message: its header values and its element (empty for a
// message without one).
struct MailData : MessageInfo {
    std::unique_ptr<DataElement> element;
};

class MessageEngine {
public:
    // Builds the engine for set P and starts connecting to address:port.
    template <typename P>
    MessageEngine(const P &set, ProtocolVersion version, const std::string &address, u16 port)
        : MessageEngine(static_cast<ProtocolId_t>(P::kProtocolId), version, set.GetMessageValidationVector(),
                        set.GetMessageDataValidationMap(), address, port)
    {
    }
    MessageEngine(const MessageEngine &) = delete;
    MessageEngine &operator=(const MessageEngine &) = delete;
    // Shuts down, then closes the connection; queued messages are dropped.
    ~MessageEngine();

    Status Send(MessageIdWrapper id, std::unique_ptr<DataElement> element, Flags flags);
    Status Send(MessageIdWrapper id, Flags flags);
    // Waits until the executive has passed every message that Send accepted
    // before this call on to the network (a Flush marker that follows them
    // there and comes back), at most timeoutMs on the process clock.
    // Success; E_Timeout; E_Offline when the connection to the executive is
    // not up; Shutdown once the engine is shut down.
    Status Flush(u32 timeoutMs);
    // timeoutMs 0 waits without limit. Success, E_Timeout, or Shutdown once
    // the engine is shut down and nothing is queued; info and element are
    // only written on Success.
    Status Receive(MessageInfo &info, std::unique_ptr<DataElement> &element, u32 timeoutMs);
    bool MessageWaiting() const;
    bool IsOnline() const { return !offline.load(); }
    ProtocolVersion_t GetActiveVersion() const { return activeVersion.load(); }
    ProtocolId_t GetProtocol() const { return protocol; }

    // Ends the send thread and releases waiting receivers. Final.
    void Shutdown();

    Status SetRxTrigger(std::shared_ptr<zel::SelectTrigger> trigger);
    Status ClrRxTrigger();
    Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger);
    Status ClrEventTrigger();
    // E_Queue_Empty when no event waits; never waits.
    Status GetEngineEvent(EngineEvent &event);
    Status GetEngineEvent(EngineEventInfo &info);

    // Connection callbacks' work (public for the connection's adapters).
    int Decode(const std::shared_ptr<ByteVector> &header);
    void ReceiveEcp(const ReceiveData &data);
    void Alert(Status status);

private:
    MessageEngine(ProtocolId_t protocol, ProtocolVersion version, const MessageValidationVector_t &validation,
                  const MessageDataValidationMap_t &dataValidation, const std::string &address, u16 port);

    Status Validate(MessageIdWrapper id, const std::unique_ptr<DataElement> &element) const;
    Status Process(MessageIdWrapper id, const std::unique_ptr<DataElement> &element, Flags flags);
    // Sends message behind everything queued before it: at once on this
    // thread when nothing waits, else through the send mailbox.
    Status Post(UniqueEcpMessage_t message);
    // A header of this engine with hLen, protocol, active version, library
    // address and port, crc16 0xFFFF; totalLength 0.
    EcpHeader OwnHeader(u16 messageId, MessageType type, Flags flags) const;
    UniqueEcpMessage_t Subscribe();
    void TxThread();
    // Sets or clears the receive trigger as the receive mailbox stands.
    void FollowMail();
    void EcpAdminHandler(const EcpHeader &header, const ReceiveData &data);
    bool IsValidBare(const MessageKey_t &key) const;

    void SignalEngineEvent(const EngineEventInfo &info);
    bool EventSignaled(EngineEvent event, DeviceType_t type, DeviceUID_t uid);
    void RecordSignal(EngineEvent event, DeviceType_t type, DeviceUID_t uid);
    void PurgeEvents(u16 type, u64 uid);
    void ResetEvents();
    // Going online or offline on the executive's word.
    void TakeOnline(const EcpHeader &header);
    void TakeOffline(const EcpHeader &header);

    DecoderCallback_t decodeCallback;
    RxCallback_t receiveCallback;
    StatusCallback_t statusCallback;
    const ProtocolId_t protocol;
    std::atomic<ProtocolVersion_t> activeVersion;
    u32 libAddr = 0;
    u16 libPort = 0;
    Mailbox<std::unique_ptr<MailData>> receiveMailbox;
    Mailbox<UniqueEcpMessage_t> sendMailbox;
    std::mutex txMutex;
    std::size_t txPending = 0; // messages put in sendMailbox and not yet sent (under txMutex)
    const MessageValidationVector_t &validationVector;
    const MessageDataValidationMap_t &dataValidationMap;
    const std::string targetAddress;
    const u16 targetPort;
    std::mutex rxTriggerMutex;
    std::shared_ptr<zel::SelectTrigger> rxTrigger;
    std::mutex eventTriggerMutex;
    std::shared_ptr<zel::SelectTrigger> eventTrigger;
    std::unique_ptr<std::thread> txThread;
    std::atomic<bool> offline{true};
    std::atomic<bool> shutdown{false};
    std::unique_ptr<zel::CommandProcessor> commandProcessor;
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    std::deque<EngineEventInfo> eventQueue;
    std::mutex connectionMutex; // the connection against its release
    std::unique_ptr<TcpConnection> connection;
    std::recursive_mutex sendMutex;
    std::mutex decodeMutex;
    std::mutex receiveMutex;
    // (peer, message id) pairs whose invalid messages were logged (under
    // receiveMutex)
    std::set<std::pair<DeviceUID_t, u16>> loggedInvalid;
    void DropInvalid(const EcpHeader &header, const char *why);
    std::map<EngineEvent, std::list<std::pair<DeviceType_t, DeviceUID_t>>> signalHistory;
    std::mutex shutdownMutex;
    // Flush markers sent and not yet returned, by token (under flushMutex).
    std::mutex flushMutex;
    std::condition_variable flushReturned;
    std::set<u64> flushPending;
    void FlushReturned(u64 token);
};

} // namespace dcp

#endif
