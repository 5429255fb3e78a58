/*
 * Carries the messages of one protocol between an application and the executive over a TCP
 * connection. Outgoing messages are validated, encoded and passed to Post, which writes them at
 * once or queues them for TxThread. Incoming ones reach ReceiveEcp, which hands Admin messages to
 * EcpAdminHandler and decodes the others into a mailbox that Receive empties. Admin messages also
 * switch the engine online or offline, set the protocol version and raise engine events. Status
 * reports of the connection run on the command processor, where Alert sends the subscription.
 */
#include "dcp/MessageEngine.h"

#include "dcp/LibraryLog.h"
#include "dcp/NameTables.h"
#include "dcp/TcpConnection.h"

#include "zelLogger.h"
#include "zelsys/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <typeinfo>

namespace dcp {
namespace {

std::string PeerText(const ReceiveData &data)
{
    return data.srcIpAddr + ":" + std::to_string(data.srcPort);
}

} // namespace

// The callbacks exist before the connection that is given them, since it may call them as soon as
// it is constructed. Status reports are only queued by their callback, so the reporting thread
// never waits for connectionMutex, which this constructor holds while the connection is being
// made.
MessageEngine::MessageEngine(ProtocolId_t protocol_, ProtocolVersion version,
                             const MessageValidationVector_t &validation,
                             const MessageDataValidationMap_t &dataValidation, const std::string &address, u16 port)
    : decodeCallback([this](const std::shared_ptr<ByteVector> &header) { return Decode(header); }),
      // on the receiver thread: one message at a time, in arrival order
      receiveCallback([this](const ReceiveData &data) { ReceiveEcp(data); }),
      statusCallback([this](Status status) { commandProcessor->Enqueue([this, status] { Alert(status); }); }),
      protocol(protocol_), activeVersion(static_cast<ProtocolVersion_t>(version)), validationVector(validation),
      dataValidationMap(dataValidation), targetAddress(address), targetPort(port),
      commandProcessor(std::make_unique<zel::CommandProcessor>())
{
    UseLibraryLogger();
    {
        // Its first report may reach Alert before the assignment is done.
        std::lock_guard<std::mutex> lock(connectionMutex);
        connection = std::make_unique<TcpConnection>(static_cast<ssize_t>(kEcpHeaderSize), decodeCallback,
                                                     receiveCallback, statusCallback, targetAddress, targetPort, -1);
    }
    zel::Logger::SetThreadName(commandProcessor->GetThreadId(), "Message Engine CP");
    ZEL_LOG(zel::LogLevel::TRACE) << "Setting TxThread for " << std::hex << reinterpret_cast<std::uintptr_t>(this);
    // Started after the connection is in place, because TxThread uses the pointer without taking
    // connectionMutex or testing it for null.
    txThread = std::make_unique<std::thread>(&MessageEngine::TxThread, this);
    zel::Logger::SetThreadName(txThread->get_id(), "ME Tx Thread");
}

// The order matters. Shutdown joins TxThread first, as that thread uses the connection without a
// lock. The connection is then moved out under the lock but destroyed outside it, so that an Alert
// already running can take the lock and finish. The command processor goes last, because the
// connection's threads may still enqueue reports into it until they are joined.
MessageEngine::~MessageEngine()
{
    Shutdown();
    std::unique_ptr<TcpConnection> ending;
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        ending = std::move(connection);
    }
    // Joins the connection's threads; reports they queue meanwhile find no
    // connection.
    ending.reset();
    commandProcessor.reset();
    signalHistory.clear();
}

// The flag is set before the mailboxes are released, so that TxThread, once woken, sees it and
// leaves its loop. Calling this again, as the destructor does after an explicit call, is fine: the
// thread is no longer joinable and the join is skipped.
void MessageEngine::Shutdown()
{
    std::lock_guard<std::mutex> lock(shutdownMutex);
    shutdown = true;
    receiveMailbox.Release();
    sendMailbox.Release();
    {
        // Flush waits end; the lock orders this with their check.
        std::lock_guard<std::mutex> flushLock(flushMutex);
    }
    flushReturned.notify_all();
    if (txThread && txThread->joinable())
        txThread->join();
}

// --- sending ------------------------------------------------------------------

bool MessageEngine::IsValidBare(const MessageKey_t &key) const
{
    return std::find(validationVector.begin(), validationVector.end(), key) != validationVector.end();
}

// The key combines the active version with the id, so a SetVersion message can change which ids
// are accepted. Messages without and with payload are looked up in separate tables: an id listed
// only for payloads is refused when element is null, and the reverse.
Status MessageEngine::Validate(MessageIdWrapper id, const std::unique_ptr<DataElement> &element) const
{
    MessageKey_t key(activeVersion.load(), id.id);
    if (!element)
        return IsValidBare(key) ? Status::Success : Status::E_Invalid_MsgId;
    auto entry = dataValidationMap.find(key);
    if (entry == dataValidationMap.end())
        return Status::E_Invalid_MsgId;
    const DataElement &given = *element;
    // Compares the element's dynamic type with the registered one exactly; a class derived from
    // the registered type is refused.
    return std::type_index(typeid(given)) == std::get<0>(entry->second) ? Status::Success : Status::E_Invalid_Data;
}

// sendMutex stays held from validation until Post returns, so messages of concurrent callers enter
// the send path one after another. Success means that the message was accepted for sending, not
// that the peer received it.
Status MessageEngine::Send(MessageIdWrapper id, std::unique_ptr<DataElement> element, Flags flags)
{
    std::lock_guard<std::recursive_mutex> lock(sendMutex);
    if (offline)
        return Status::E_Offline;
    Status status = Validate(id, element);
    ZEL_LOG(zel::LogLevel::DEBUG) << "Validation status = " << status;
    if (status != Status::Success)
        return status;
    return Process(id, element, flags);
}

Status MessageEngine::Send(MessageIdWrapper id, Flags flags)
{
    // The overload called below locks the same mutex again, which works only because it is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(sendMutex);
    return Send(id, std::unique_ptr<DataElement>(), flags);
}

// Encodes in three steps: the header goes first and its field positions are recorded, the payload
// is appended, then the length is written back into the header. The dumps are made before that
// last step, so the totalLength they show is not yet the final one.
Status MessageEngine::Process(MessageIdWrapper id, const std::unique_ptr<DataElement> &element, Flags flags)
{
    auto message = std::make_unique<EcpMessage>();
    EcpHeader header = OwnHeader(id.id, MessageType::User, flags);
    ZEL_LOG(zel::LogLevel::DEBUG) << LogRawEcpHeader(header, "ENG[Out]");
    ZEL_LOG(zel::LogLevel::DEBUG) << LogEcpHeader(header, "Message Engine - Outgoing");

    EcpHeaderOffsets offsets;
    Serialize(*message, header, offsets);
    ZEL_LOG(zel::LogLevel::DEBUG) << "................DE..." << std::hex
                                  << reinterpret_cast<std::uintptr_t>(element.get());
    Status status = Status::Success;
    if (element)
        status = element->Encode(*message);
    // The length is known only now that the payload is in. If encoding failed, the buffer is
    // discarded right after and no partial message is sent.
    PatchEcpLength(*message, header, offsets);
    if (status != Status::Success)
        return status;
    return Post(std::move(message));
}

// txPending counts the messages handed to the mailbox that TxThread has not finished with. Sending
// directly only at zero keeps the order: if A is queued, the count is 1 and a following B must
// queue too; once both are through, the count is back at 0 and C may go out directly.
Status MessageEngine::Post(UniqueEcpMessage_t message)
{
    {
        // Nothing queued before it: the message may go out at once (after
        // Shutdown it waits in the mailbox, unsent, as queued ones do).
        std::lock_guard<std::mutex> lock(txMutex);
        if (txPending == 0 && !shutdown) {
            TcpConnection::Immediate sent = connection->SendNow(*message);
            // A failed direct write is logged and still reported as Success, just as a later
            // failure in TxThread is only logged. Callers get the same answer whichever way the
            // message takes.
            if (sent == TcpConnection::Immediate::Failed) {
                ZEL_LOG(zel::LogLevel::ERROR) << "SEND ERROR - " << std::strerror(connection->GetLastError());
            }
            if (sent != TcpConnection::Immediate::NotSent) {
                ZEL_LOG(zel::LogLevel::TRACE) << "Put user message in outbox..." << Status::Success;
                return Status::Success;
            }
        }
        // Counted before PutMail, or TxThread could fetch the message and decrement first, and
        // another Post could overtake it.
        ++txPending;
    }
    Status status = sendMailbox.PutMail(std::move(message));
    ZEL_LOG(zel::LogLevel::TRACE) << "Put user message in outbox..." << status;
    return status;
}

// Sends a marker along the same path as user messages and waits until the executive returns it,
// which shows that what was sent earlier has gone through. It needs an operational connection but
// does not look at offline. sendMutex is released before the wait, so other threads can go on
// sending.
Status MessageEngine::Flush(u32 timeoutMs)
{
    // Unique in the process: the executive returns a marker to every engine
    // of the protocol, and each takes back only its own.
    static std::atomic<u64> lastToken{0};
    u64 token;
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex);
        if (shutdown)
            return Status::Shutdown;
        {
            std::lock_guard<std::mutex> guard(connectionMutex);
            if (!connection || !connection->IsOperational())
                return Status::E_Offline;
        }
        // Drawn under sendMutex, so within one engine the tokens rise in the order in which the
        // markers are posted. FlushReturned relies on this.
        token = ++lastToken;
        auto message = std::make_unique<EcpMessage>();
        EcpHeader header = OwnHeader(static_cast<u16>(EcpMessageId::Flush), MessageType::Admin, 0);
        // The token travels in the source UID field, from which EcpAdminHandler reads it back.
        header.srcUID = token;
        header.totalLength = kEcpAdminLengthPlaceholder;
        EcpHeaderOffsets offsets;
        Serialize(*message, header, offsets);
        PatchEcpLength(*message, header, offsets);
        ZEL_LOG(zel::LogLevel::DEBUG) << LogRawEcpHeader(header, "ENG[Flush]");
        {
            std::lock_guard<std::mutex> guard(flushMutex);
            // Registered before the marker is posted: the receiver thread may see it return before
            // Post does, and a token not yet registered would be taken for another engine's,
            // leaving this call to time out.
            flushPending.insert(token);
        }
        Status status = Post(std::move(message));
        if (status != Status::Success) {
            std::lock_guard<std::mutex> guard(flushMutex);
            flushPending.erase(token);
            return status;
        }
    }
    std::unique_lock<std::mutex> lock(flushMutex);
    zel::GetClock().WaitFor(flushReturned, lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return flushPending.count(token) == 0 || shutdown.load(); });
    // The token is gone only if FlushReturned removed it, so a marker that returned counts as
    // Success even when the timeout or a shutdown came at the same moment. Otherwise this erase
    // withdraws the token, and a late return is ignored.
    if (flushPending.erase(token) == 0)
        return Status::Success;
    return shutdown.load() ? Status::Shutdown : Status::E_Timeout;
}

// Completes the returned token and all smaller ones: with 3, 5 and 8 pending, the return of 5
// removes 3 and 5 and leaves 8. Every waiter is then woken and looks for its own token.
void MessageEngine::FlushReturned(u64 token)
{
    {
        std::lock_guard<std::mutex> lock(flushMutex);
        auto it = flushPending.find(token);
        if (it == flushPending.end())
            return; // another engine's
        // Markers sent before it went the same way: they are through too.
        flushPending.erase(flushPending.begin(), std::next(it));
    }
    flushReturned.notify_all();
}

// Fills in what the engine's messages share. The total length is left to the caller and
// PatchEcpLength, and Flush puts its token into srcUID. The version is read at each call, so a
// message built after SetVersion carries the new one.
EcpHeader MessageEngine::OwnHeader(u16 messageId, MessageType type, Flags flags) const
{
    EcpHeader header;
    header.messageId = messageId;
    header.hLen = kEcpHeaderWords;
    header.protocolId = protocol;
    header.protocolVersion = activeVersion.load();
    header.messageType = static_cast<u16>(type);
    header.txFlags = flags;
    header.libAddr = libAddr;
    header.libPort = libPort;
    header.crc16 = kEcpCrc16;
    return header;
}

// Only builds the message; Alert sends it.
UniqueEcpMessage_t MessageEngine::Subscribe()
{
    auto message = std::make_unique<EcpMessage>();
    EcpHeader header = OwnHeader(static_cast<u16>(EcpMessageId::Subscribe), MessageType::Admin, 0);
    // Merely occupies the field during Serialize; PatchEcpLength overwrites it with the real size.
    header.totalLength = kEcpAdminLengthPlaceholder;
    EcpHeaderOffsets offsets;
    Serialize(*message, header, offsets);
    PatchEcpLength(*message, header, offsets);
    ZEL_LOG(zel::LogLevel::DEBUG) << LogRawEcpHeader(header, "ENG[Subscribe]");
    ZEL_LOG(zel::LogLevel::DEBUG) << LogEcpHeader(header, "Subscribe...");
    return message;
}

// Runs on the command processor for each status report. If the connection is operational, the
// subscription is sent on it directly, not through Post, so it does not wait behind queued
// messages. The lock keeps the destructor from taking the connection away meanwhile; without a
// connection the status is just logged.
void MessageEngine::Alert(Status status)
{
    Status shown = status;
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (connection && connection->IsOperational()) {
            ZEL_LOG(zel::LogLevel::DEBUG) << "Sending subscription...";
            UniqueEcpMessage_t subscription = Subscribe();
            shown = connection->Send(*subscription);
            ZEL_LOG(zel::LogLevel::DEBUG) << "Sent subscription ... " << shown;
        }
    }
    ZEL_LOG(zel::LogLevel::TRACE) << shown;
}

void MessageEngine::TxThread()
{
    while (!shutdown) {
        ZEL_LOG(zel::LogLevel::TRACE) << "TxThread waiting....";
        UniqueEcpMessage_t message;
        sendMailbox.GetMail(message, 0);
        ZEL_LOG(zel::LogLevel::TRACE) << "TxThread sending mail...";
        // Checked again because Shutdown ends the wait by releasing the mailbox. A message fetched
        // at that moment is dropped unsent.
        if (shutdown)
            break;
        // No message was taken, so txPending must stay as it is.
        if (!message)
            continue;
        if (connection->Send(*message) != Status::Success) {
            ZEL_LOG(zel::LogLevel::ERROR) << "SEND ERROR - " << std::strerror(connection->GetLastError());
        }
        // The count drops only after the send has finished. Dropping it earlier would let Post
        // write a newer message while this one is still on its way out. A failed send counts as
        // finished too, or direct sending would stay blocked.
        std::lock_guard<std::mutex> lock(txMutex);
        --txPending;
    }
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Exiting TxThread";
}

// --- receiving ----------------------------------------------------------------

int MessageEngine::Decode(const std::shared_ptr<ByteVector> &header)
{
    // Gives the connection the message length stated in the header, or -1 if the header is absent
    // or cannot be parsed.
    std::lock_guard<std::mutex> lock(decodeMutex);
    EcpHeader h;
    if (!header || !DeserializeOk(Deserialize(*header, h, 0)))
        return -1;
    return static_cast<int>(h.totalLength);
}

void MessageEngine::ReceiveEcp(const ReceiveData &data)
{
    std::lock_guard<std::mutex> lock(receiveMutex);
    ZEL_LOG(zel::LogLevel::DEBUG) << "\nrxBuffer.size() = " << (data.rxBuffer ? data.rxBuffer->size() : 0)
                                  << "\nrxBytes         = " << data.rxBytes << "\nrxStatus        = " << data.rxStatus;
    if (data.rxStatus != Status::Success || !data.rxBuffer) {
        // The end of the stream is no message.
        ZEL_LOG(zel::LogLevel::WARNING) << "Connection to the executive at " << targetAddress << ":" << targetPort
                                        << " ended: " << data.rxStatus;
        return;
    }
    const ByteVector &buffer = *data.rxBuffer;
    EcpHeader header;
    if (!DeserializeOk(Deserialize(buffer, header, 0)))
        return;
    ZEL_LOG(zel::LogLevel::DEBUG) << LogRawEcpHeader(header, "ENG[In]");
    ZEL_LOG(zel::LogLevel::DEBUG) << LogEcpHeader(header, "Message Engine - Incoming");

    if (header.messageType == static_cast<u16>(MessageType::Admin)) {
        EcpAdminHandler(header, data);
        return;
    }
    // Uses the version stated in the message, whereas Validate uses the active version for
    // outgoing ones.
    MessageKey_t key(header.protocolVersion, header.messageId);
    std::unique_ptr<DataElement> element;
    // hLen counts 32-bit words and totalLength bytes. A message with hLen 10 and totalLength 40
    // has no payload; with totalLength 44 it carries four bytes and needs an entry in the payload
    // table.
    if (static_cast<u32>(header.hLen) * 4 == header.totalLength) {
        if (!IsValidBare(key))
            return DropInvalid(header, "no such message without payload");
    } else {
        auto entry = dataValidationMap.find(key);
        if (entry == dataValidationMap.end())
            return DropInvalid(header, "no such message with payload");
        // The table entry's second part is a factory: it makes an empty element of the registered
        // type, which then decodes itself from the bytes after the header.
        element = std::get<1>(entry->second)();
        if (!element || element->Decode(buffer, kEcpHeaderSize) != Status::Success)
            return DropInvalid(header, "payload does not decode");
    }
    auto mail = std::make_unique<MailData>();
    mail->messageId = header.messageId;
    mail->protocolId = header.protocolId;
    mail->protocolVersion = header.protocolVersion;
    mail->txFlags = header.txFlags;
    mail->srcDeviceType = header.srcDeviceType;
    mail->srcUID = header.srcUID;
    mail->element = std::move(element);

    // the trigger follows before the receiver wakes, so that it does not
    // wait for the trigger's lock
    receiveMailbox.PutMail(std::move(mail), [this] { FollowMail(); });
}

void MessageEngine::FollowMail()
{
    // Each change of the mailbox is followed by this, under the slot's
    // lock: the last one sees the mailbox as it stays, so the trigger is set
    // exactly while mail waits.
    std::lock_guard<std::mutex> lock(rxTriggerMutex);
    // Without a trigger the mail just stays in the mailbox for Receive.
    if (!rxTrigger)
        return;
    if (receiveMailbox.HasMail())
        rxTrigger->Set();
    else
        rxTrigger->Clear();
}

// The message is discarded whether or not it is logged. Version and protocol are not part of the
// key, so a repeat of the same id under another version stays silent. ReceiveEcp calls this with
// receiveMutex held, which also protects the set of logged pairs.
void MessageEngine::DropInvalid(const EcpHeader &header, const char *why)
{
    // once per peer and message id: a peer repeating a bad message must not
    // flood the log
    if (!loggedInvalid.insert({header.srcUID, header.messageId}).second)
        return;
    ZEL_LOG(zel::LogLevel::WARNING) << "Dropping message " << header.messageId << " (version "
                                    << static_cast<unsigned>(header.protocolVersion) << ") of protocol "
                                    << static_cast<unsigned>(header.protocolId) << " from 0x" << std::hex << header.srcUID
                                    << std::dec << ": " << why;
}

// On failure info and element keep their previous values. After a message without payload, element
// is null.
Status MessageEngine::Receive(MessageInfo &info, std::unique_ptr<DataElement> &element, u32 timeoutMs)
{
    std::unique_ptr<MailData> mail;
    Status status = receiveMailbox.GetMail(mail, timeoutMs);
    if (status == Status::Success && mail) {
        info = *mail;
        element = std::move(mail->element);
    }
    // Done whatever the result, so that the trigger is cleared once the last mail has been taken
    // and stays set while more is waiting.
    FollowMail();
    return status;
}

bool MessageEngine::MessageWaiting() const
{
    return receiveMailbox.HasMail();
}

// --- administrative messages ----------------------------------------------------

void MessageEngine::TakeOnline(const EcpHeader &header)
{
    // Only a real change raises the event, so repeated requests yield one Online event. The flag
    // is cleared first, so an application that reacts to the event can call Send without getting
    // E_Offline.
    if (offline) {
        offline = false;
        ZEL_LOG(zel::LogLevel::DEBUG) << "Signaling event - EngineEvent::Online";
        SignalEngineEvent({EngineEvent::Online, header.srcDeviceType, header.srcUID});
        ZEL_LOG(zel::LogLevel::DEBUG) << "Going online...";
    } else {
        ZEL_LOG(zel::LogLevel::DEBUG) << "Already online...";
    }
}

void MessageEngine::TakeOffline(const EcpHeader &header)
{
    // As in TakeOnline, the flag changes before the event is raised; whoever sees Offline finds
    // Send already refusing.
    if (!offline) {
        offline = true;
        ZEL_LOG(zel::LogLevel::DEBUG) << "Signaling event - EngineEvent::Offline";
        SignalEngineEvent({EngineEvent::Offline, header.srcDeviceType, header.srcUID});
        ZEL_LOG(zel::LogLevel::DEBUG) << "Going offline...";
    } else {
        ZEL_LOG(zel::LogLevel::DEBUG) << "Already offline...";
    }
}

// Called from ReceiveEcp with receiveMutex held, so the steps of one Admin message are never mixed
// with those of another, and its use of the signal history needs no further lock.
void MessageEngine::EcpAdminHandler(const EcpHeader &header, const ReceiveData &data)
{
    const std::string peer = PeerText(data);
    const auto all = static_cast<ProtocolId_t>(ProtocolId::All);
    auto wrongProtocol = [this, &header] {
        ZEL_LOG(zel::LogLevel::ERROR) << "Admin message for protocol " << static_cast<unsigned>(header.protocolId)
                                      << " received at engine for protocol " << static_cast<unsigned>(protocol);
    };
    ZEL_LOG(zel::LogLevel::DEBUG) << "Peer... " << peer;
    switch (static_cast<EcpMessageId>(header.messageId)) {
    case EcpMessageId::SetVersion:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Received  : SetVersion message from ... " << peer;
        // A version belongs to one protocol, so the All id, which TakeOnline and TakeOffline
        // accept, is refused here.
        if (header.protocolId != protocol) {
            wrongProtocol();
            return;
        }
        // Stored before the events and before going online, so that a message sent in reaction to
        // them is validated against the new version. SetVersion is signalled ahead of Online.
        activeVersion = header.protocolVersion;
        ZEL_LOG(zel::LogLevel::DEBUG) << "Set active protocol version to "
                                      << static_cast<unsigned>(header.protocolVersion);
        SignalEngineEvent({EngineEvent::SetVersion, header.srcDeviceType, header.srcUID});
        TakeOnline(header);
        ZEL_LOG(zel::LogLevel::DEBUG) << "Processed : SetVersion message from ... " << peer;
        return;
    case EcpMessageId::TakeOnline:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Received  : TakeOnline message from ... " << peer;
        if (header.protocolId != protocol && header.protocolId != all) {
            wrongProtocol();
            return;
        }
        TakeOnline(header);
        ZEL_LOG(zel::LogLevel::DEBUG) << "Processed : TakeOnline message from ... " << peer;
        return;
    case EcpMessageId::TakeOffline:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Received  : TakeOffline message from ... " << peer << " at "
                                      << static_cast<ProtocolId>(protocol) << " engine.";
        // Tested before the protocol check, so an RKDep engine stays online even when the request
        // is addressed to All.
        if (protocol == static_cast<ProtocolId_t>(ProtocolId::RKDep)) {
            ZEL_LOG(zel::LogLevel::DEBUG) << "Dropping 'TakeOffLine' message for "
                                          << static_cast<ProtocolId>(header.protocolId);
            return;
        }
        if (header.protocolId != protocol && header.protocolId != all) {
            wrongProtocol();
            return;
        }
        TakeOffline(header);
        ZEL_LOG(zel::LogLevel::DEBUG) << "Processed : TakeOffline message from ... " << peer;
        return;
    case EcpMessageId::PeerDetected:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Evaluating PeerDetected message.";
        // A peer may be announced repeatedly; the application hears of it once until PeerPurged or
        // PeerReset clears the record.
        if (EventSignaled(EngineEvent::PeerDetected, header.srcDeviceType, header.srcUID)) {
            ZEL_LOG(zel::LogLevel::DEBUG) << "PeerDetected event already signaled.";
            return;
        }
        ZEL_LOG(zel::LogLevel::DEBUG) << "Signaling event - EngineEvent::PeerDetected";
        SignalEngineEvent({EngineEvent::PeerDetected, header.srcDeviceType, header.srcUID});
        RecordSignal(EngineEvent::PeerDetected, header.srcDeviceType, header.srcUID);
        return;
    case EcpMessageId::PeerPurged:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Evaluating PeerPurged message.";
        // Removes the device from every event's history, so its next PeerDetected message is
        // signalled again.
        PurgeEvents(header.srcDeviceType, header.srcUID);
        ZEL_LOG(zel::LogLevel::DEBUG) << "Events purged.";
        return;
    case EcpMessageId::PeerReset:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Evaluating PeerReset message.";
        ResetEvents();
        ZEL_LOG(zel::LogLevel::DEBUG) << "Events reset.";
        return;
    case EcpMessageId::Flush:
        ZEL_LOG(zel::LogLevel::DEBUG) << "Flush returned from ... " << peer;
        FlushReturned(header.srcUID);
        return;
    default:
        ZEL_LOG(zel::LogLevel::WARNING) << "Unhandled ECP message...";
        return;
    }
}

// --- triggers and events ------------------------------------------------------------

namespace {

// An occupied slot is refused, not replaced: the old trigger has to be cleared before another can
// be set. The slot's mutex is the one held while the trigger is used, so none is swapped in the
// middle of a Set or Clear.
Status SetSlot(std::mutex &mutex, std::shared_ptr<zel::SelectTrigger> &slot, std::shared_ptr<zel::SelectTrigger> trigger)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (slot)
        return Status::E_Trigger_Set;
    slot = std::move(trigger);
    return Status::Success;
}

// Waits for any use of the trigger in progress, then gives up the engine's reference to it. An
// empty slot is reported as E_Trigger_Clr.
Status ClearSlot(std::mutex &mutex, std::shared_ptr<zel::SelectTrigger> &slot)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!slot)
        return Status::E_Trigger_Clr;
    slot.reset();
    return Status::Success;
}

} // namespace

Status MessageEngine::SetRxTrigger(std::shared_ptr<zel::SelectTrigger> trigger)
{
    return SetSlot(rxTriggerMutex, rxTrigger, std::move(trigger));
}

Status MessageEngine::ClrRxTrigger()
{
    return ClearSlot(rxTriggerMutex, rxTrigger);
}

Status MessageEngine::SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger)
{
    return SetSlot(eventTriggerMutex, eventTrigger, std::move(trigger));
}

Status MessageEngine::ClrEventTrigger()
{
    return ClearSlot(eventTriggerMutex, eventTrigger);
}

// Without an event trigger the event is discarded, not kept for later. The slot lock covers both
// the push and the Set, so GetEngineEvent cannot clear the trigger in between and leave an event
// waiting unannounced. Both methods lock the slot before the queue; reversing that in one of them
// could deadlock.
void MessageEngine::SignalEngineEvent(const EngineEventInfo &info)
{
    std::lock_guard<std::mutex> slotLock(eventTriggerMutex);
    if (!eventTrigger)
        return;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        eventQueue.push_back(info);
    }
    eventCondition.notify_all();
    eventTrigger->Set();
}

Status MessageEngine::GetEngineEvent(EngineEventInfo &info)
{
    std::lock_guard<std::mutex> slotLock(eventTriggerMutex);
    std::lock_guard<std::mutex> lock(eventMutex);
    if (eventQueue.empty())
        return Status::E_Queue_Empty;
    info = eventQueue.front();
    eventQueue.pop_front();
    // The trigger stays set while events remain: with two queued, the first call leaves it set and
    // the second clears it.
    if (eventQueue.empty() && eventTrigger)
        eventTrigger->Clear();
    return Status::Success;
}

// Drops the source device; event is left unchanged when the queue is empty.
Status MessageEngine::GetEngineEvent(EngineEvent &event)
{
    EngineEventInfo info;
    Status status = GetEngineEvent(info);
    if (status == Status::Success)
        event = info.event;
    return status;
}

// Only looks up the type and UID pair; RecordSignal has to be called separately to add it.
bool MessageEngine::EventSignaled(EngineEvent event, DeviceType_t type, DeviceUID_t uid)
{
    auto list = signalHistory.find(event);
    bool found = list != signalHistory.end() &&
                 std::find(list->second.begin(), list->second.end(), std::make_pair(type, uid)) != list->second.end();
    ZEL_LOG(zel::LogLevel::DEBUG) << (found ? "Event/source have already been signaled."
                                            : "Event/source have not been signaled.");
    return found;
}

void MessageEngine::RecordSignal(EngineEvent event, DeviceType_t type, DeviceUID_t uid)
{
    auto &list = signalHistory[event];
    // Keeps each device at most once per event, so the lists do not grow with repeats.
    if (std::find(list.begin(), list.end(), std::make_pair(type, uid)) != list.end()) {
        ZEL_LOG(zel::LogLevel::WARNING) << "ERROR : signal source previously recorded.";
        return;
    }
    ZEL_LOG(zel::LogLevel::DEBUG) << "Adding event source to signal history.";
    list.emplace_back(type, uid);
}

void MessageEngine::PurgeEvents(u16 type, u64 uid)
{
    // The event's entry stays, possibly with an empty list, which EventSignaled treats the same as
    // no entry.
    for (auto &entry : signalHistory)
        entry.second.remove(std::make_pair(static_cast<DeviceType_t>(type), static_cast<DeviceUID_t>(uid)));
}

void MessageEngine::ResetEvents()
{
    signalHistory.clear();
}

} // namespace dcp
