// The message engine and the typed engine against a scripted ECP hub on
// 127.0.0.1:60010: subscription, going online and offline, engine events
// and triggers, validation of sent and received messages, receive time-outs
// and shutdown.
#include "dcp/NameTables.h"
#include "dcp/ProtocolEngine.h"

#include "ecp_hub_peer.h"
#include "log_capture.h"
#include "test_sets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace dcp {

// A set with the RKDep protocol id, for what only an RKDep engine does.
class RKDepLike : public DataProtocol {
public:
    static constexpr ProtocolId kProtocolId = ProtocolId::RKDep;
    using MsgId = RKDepMessageId;
    // The one pair admits GetState without payload in version 1, which the RKDep test needs as its
    // marker for Sync. The table is static, so the returned reference stays valid after the
    // temporary set given to the engine is gone.
    const MessageValidationVector_t &GetMessageValidationVector() const
    {
        static const MessageValidationVector_t table{{1, static_cast<u16>(RKDepMessageId::GetState)}};
        return table;
    }
    // Empty: this set has no message that carries a payload.
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const
    {
        static const MessageDataValidationMap_t table;
        return table;
    }
};

} // namespace dcp

namespace {

using namespace dcp;
using namespace dcptest;
using zel::LogLevel;
using Clock = std::chrono::steady_clock;

// The same numbers turn up in expected log lines: kTest is 224 and kTest02 is 225. kAll addresses
// an admin message to engines of every protocol.
constexpr u8 kTest = static_cast<u8>(ProtocolId::Test);
constexpr u8 kTest02 = static_cast<u8>(ProtocolId::Test02);
constexpr u8 kAll = static_cast<u8>(ProtocolId::All);
constexpr u8 kRKDep = static_cast<u8>(ProtocolId::RKDep);
constexpr u16 kHubType = 0x4001;
constexpr u64 kHubUid = 0x1122334455667788ull;

// Only the encoded element, without a header, ready to be passed to MakeUser.
ByteVector Payload(const DataElement &element)
{
    ByteVector out;
    element.Encode(out);
    return out;
}

// The order of the members matters: the hub listens before an engine is built, and destruction
// runs backwards, so the client's stream closes first, then the engine goes, then the hub. The
// port is fixed, so two of these tests cannot run side by side on one host. An ASSERT in a helper
// returns from that helper only, which is why those that use it return void.
class EngineTest : public ::testing::Test {
protected:
    EcpHubPeer hub{60010};
    std::unique_ptr<MessageEngine> engine;
    std::unique_ptr<HubClient> client;
    u8 protocol = kTest;

    // Builds the engine for set P, accepts it and checks its subscription.
    template <typename P = dcp::Test>
    void Start(ProtocolVersion version = ProtocolVersion::v1)
    {
        // Sync and GoOnline address their messages with this value, so Start has to run before
        // either of them.
        protocol = static_cast<u8>(P::kProtocolId);
        engine = std::make_unique<MessageEngine>(P(), version, "127.0.0.1", 60010);
        client = hub.Accept();
        ASSERT_TRUE(client);
        EcpHeader h;
        ByteVector bytes;
        ASSERT_TRUE(client->Read(h, bytes));
        EXPECT_EQ(h.messageId, static_cast<u16>(EcpMessageId::Subscribe));
        EXPECT_EQ(h.hLen, 8);
        EXPECT_EQ(h.protocolId, protocol);
        EXPECT_EQ(h.protocolVersion, static_cast<u8>(version));
        EXPECT_EQ(h.messageType, static_cast<u16>(MessageType::Admin));
        EXPECT_EQ(h.txFlags, 0);
        // The subscription names no source; a Flush marker, in contrast, is told apart by its
        // srcUID.
        EXPECT_EQ(h.srcDeviceType, 0);
        EXPECT_EQ(h.srcUID, 0u);
        EXPECT_EQ(h.crc16, 0xFFFF);
        // The header alone: hLen counts 4-byte words, and 8 * 4 = 32.
        EXPECT_EQ(h.totalLength, 32u);
    }
    // Returns once the bytes are written to the socket, not once the engine has acted on them.
    // Follow it with Sync or a WaitUntil before checking any effect.
    void Admin(EcpMessageId id, u8 forProtocol, u8 version = 1, u16 type = kHubType, u64 uid = kHubUid)
    {
        ASSERT_TRUE(client->Send(MakeAdmin(id, forProtocol, version, type, uid)));
    }
    // Waits until everything the hub sent so far has been handled: the
    // engine handles messages in order, so a bare marker message coming out
    // of Receive means the ones before it are done.
    void Sync(u16 markerId = static_cast<u16>(TestMessageId::Ping), u8 version = 1)
    {
        // The marker has to be a message the set accepts without payload in the given version,
        // otherwise the engine drops it and Receive runs into its time-out. It must also be the
        // only user message queued, since Receive hands out the oldest first and the id check
        // would fail on another.
        ASSERT_TRUE(client->Send(MakeUser(protocol, version, markerId, ByteVector())));
        MessageInfo info;
        std::unique_ptr<DataElement> element;
        ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
        ASSERT_EQ(info.messageId, markerId);
    }
    // A single SetVersion both selects the version and takes the engine online, so no TakeOnline
    // is needed.
    void GoOnline(u8 version = 1)
    {
        Admin(EcpMessageId::SetVersion, protocol, version);
        ASSERT_TRUE(WaitUntil([this] { return engine->IsOnline(); }));
    }
    // Does not wait: an empty queue ends the loop at once. Call Sync first, so that the events of
    // the messages already sent are in the queue.
    std::vector<EngineEventInfo> DrainEvents()
    {
        std::vector<EngineEventInfo> out;
        EngineEventInfo info;
        while (engine->GetEngineEvent(info) == Status::Success)
            out.push_back(info);
        return out;
    }
};

TEST_F(EngineTest, SubscribesAndIsOfflineUntilTheExecutiveSaysOtherwise)
{
    Start();
    EXPECT_FALSE(engine->IsOnline());
    EXPECT_EQ(engine->Send(TestMessageId::Ping, 0), Status::E_Offline);
    // Id 999 is in no table, yet the answer is E_Offline: the online check comes before
    // validation.
    EXPECT_EQ(engine->Send(MessageIdWrapper(999), 0), Status::E_Offline); // even an unknown id

    Admin(EcpMessageId::TakeOnline, kAll);
    ASSERT_TRUE(WaitUntil([this] { return engine->IsOnline(); }));
    EXPECT_EQ(engine->GetActiveVersion(), 1); // TakeOnline keeps the version
    // The second argument travels in the header and is found again as txFlags below.
    EXPECT_EQ(engine->Send(TestMessageId::Ping, 0x1234), Status::Success);
    EcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.messageId, static_cast<u16>(TestMessageId::Ping));
    EXPECT_EQ(h.messageType, static_cast<u16>(MessageType::User));
    EXPECT_EQ(h.protocolId, kTest);
    EXPECT_EQ(h.protocolVersion, 1);
    EXPECT_EQ(h.txFlags, 0x1234);
    EXPECT_EQ(h.hLen, 8);
    EXPECT_EQ(h.crc16, 0xFFFF);
    EXPECT_EQ(h.totalLength, 32u);
    EXPECT_EQ(bytes.size(), 32u);
}

TEST_F(EngineTest, EventsAreQueuedOnlyWithATriggerAndInOrder)
{
    Start();
    // No trigger: the engine goes online but queues nothing.
    GoOnline();
    EngineEvent event;
    EXPECT_EQ(engine->GetEngineEvent(event), Status::E_Queue_Empty);
    // Back offline, so that the next SetVersion brings a change of state and with it an Online
    // event.
    Admin(EcpMessageId::TakeOffline, kTest);
    ASSERT_TRUE(WaitUntil([this] { return !engine->IsOnline(); }));

    auto trigger = std::make_shared<zel::SelectTrigger>();
    EXPECT_EQ(engine->SetEventTrigger(trigger), Status::Success);
    // A second trigger is refused and the first stays in use, as the wait on it below shows.
    EXPECT_EQ(engine->SetEventTrigger(std::make_shared<zel::SelectTrigger>()), Status::E_Trigger_Set);
    Admin(EcpMessageId::SetVersion, kTest, 1, 0x2001, 77);
    ASSERT_TRUE(WaitUntil([&] { return trigger->IsSet(); }));
    // The trigger is set by the first event already; after the marker both events are certain to
    // be queued.
    Sync();
    EngineEventInfo info;
    ASSERT_EQ(engine->GetEngineEvent(info), Status::Success);
    EXPECT_EQ(info.event, EngineEvent::SetVersion);
    EXPECT_EQ(info.srcDeviceType, 0x2001);
    EXPECT_EQ(info.srcUID, 77u);
    // SetVersion and Online were queued. Taking one leaves one, so the trigger stays set until the
    // second is read.
    EXPECT_TRUE(trigger->IsSet());
    ASSERT_EQ(engine->GetEngineEvent(event), Status::Success);
    EXPECT_EQ(event, EngineEvent::Online);
    EXPECT_FALSE(trigger->IsSet());

    // Online already: SetVersion again signals only SetVersion.
    Admin(EcpMessageId::SetVersion, kTest, 1);
    Sync();
    auto events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, EngineEvent::SetVersion);

    // The type and UID of the admin message, here 5 and 6, are passed on as the source of the
    // event.
    Admin(EcpMessageId::TakeOffline, kAll, 1, 5, 6);
    Sync();
    events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, EngineEvent::Offline);
    EXPECT_EQ(events[0].srcUID, 6u);
    EXPECT_FALSE(engine->IsOnline());

    EXPECT_EQ(engine->ClrEventTrigger(), Status::Success);
    EXPECT_EQ(engine->ClrEventTrigger(), Status::E_Trigger_Clr);
}

TEST_F(EngineTest, PeerDetectedIsAnnouncedOnceUntilPurgedOrReset)
{
    Start();
    auto trigger = std::make_shared<zel::SelectTrigger>();
    engine->SetEventTrigger(trigger);
    struct Step {
        EcpMessageId id;
        u64 uid;
        bool announced;
    };
    // The steps build on each other, so their order cannot change. Announced peers go {1}, {1},
    // {1, 2}; purging 1 leaves {2}, so 2 stays silent and 1 is announced again. PeerReset empties
    // the set although its UID 9 was never seen, so 2 is new once more.
    static const Step steps[] = {
        {EcpMessageId::PeerDetected, 1, true},  {EcpMessageId::PeerDetected, 1, false},
        {EcpMessageId::PeerDetected, 2, true},  {EcpMessageId::PeerPurged, 1, false},
        {EcpMessageId::PeerDetected, 2, false}, {EcpMessageId::PeerDetected, 1, true},
        {EcpMessageId::PeerReset, 9, false},    {EcpMessageId::PeerDetected, 2, true},
        {EcpMessageId::PeerDropped, 2, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(GetCharString(s.id)) + " " + std::to_string(s.uid));
        Admin(s.id, kTest, 1, 0x6001, s.uid);
        // Without this an empty event list could just mean that the engine has not got to the
        // message yet.
        Sync();
        auto events = DrainEvents();
        ASSERT_EQ(events.size(), s.announced ? 1u : 0u);
        if (s.announced) {
            EXPECT_EQ(events[0].event, EngineEvent::PeerDetected);
            EXPECT_EQ(events[0].srcDeviceType, 0x6001);
            EXPECT_EQ(events[0].srcUID, s.uid);
        }
    }
    // Left by the last step: PeerDropped raises no event and is only reported as unhandled.
    EXPECT_TRUE(WaitForLog("Unhandled ECP message...", LogLevel::WARNING));
}

TEST_F(EngineTest, AdminForAnotherProtocolIsRefusedAndLogged)
{
    Start();
    // Had it been accepted, this would have changed the version to 2 and taken the engine online,
    // so both are checked below.
    Admin(EcpMessageId::SetVersion, kTest02, 2);
    Admin(EcpMessageId::TakeOnline, kTest02);
    Sync();
    EXPECT_FALSE(engine->IsOnline());
    EXPECT_EQ(engine->GetActiveVersion(), 1);
    // Both refused messages have to be logged, hence the count of 2.
    EXPECT_TRUE(WaitForLog("Admin message for protocol 225 received at engine for protocol 224", LogLevel::ERROR, 2));
}

TEST_F(EngineTest, AnRKDepEngineIgnoresTakeOffline)
{
    Start<RKDepLike>();
    GoOnline();
    // Tried once addressed to all protocols and once to this one, as either form takes other
    // engines offline.
    Admin(EcpMessageId::TakeOffline, kAll);
    Admin(EcpMessageId::TakeOffline, kRKDep);
    // The default marker Ping is not in the RKDep table, so GetState takes its place.
    Sync(static_cast<u16>(RKDepMessageId::GetState));
    EXPECT_TRUE(engine->IsOnline());
}

TEST_F(EngineTest, SendValidatesAgainstTheActiveVersion)
{
    Start();
    GoOnline();
    enum Kind { None, WithStatus, WithText };
    struct Case {
        u16 id;
        Kind kind;
        Status expected;
    };
    // An id has to be registered for the form it is sent in: 8 exists only without payload and 7
    // only with one, so the other form is an invalid id. 7 with text has a known id but the wrong
    // element class, which gives E_Invalid_Data. 99 is unknown either way, and the id is judged
    // before the class.
    static const Case cases[] = {
        {8, None, Status::Success},           {8, WithStatus, Status::E_Invalid_MsgId},
        {7, None, Status::E_Invalid_MsgId},   {7, WithStatus, Status::Success},
        {7, WithText, Status::E_Invalid_Data}, {9, WithText, Status::Success},
        {99, None, Status::E_Invalid_MsgId},  {99, WithText, Status::E_Invalid_MsgId},
    };
    // Ends up as 8, 7, 9, the three accepted cases.
    std::vector<u16> sent;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.kind));
        Status status;
        if (c.kind == None)
            status = engine->Send(MessageIdWrapper(c.id), 0);
        else if (c.kind == WithStatus)
            status = engine->Send(MessageIdWrapper(c.id), std::make_unique<StatusElement>(c.id, "st"), 0);
        else
            status = engine->Send(MessageIdWrapper(c.id), std::make_unique<TextElement>("tx"), 0);
        EXPECT_EQ(status, c.expected);
        if (status == Status::Success)
            sent.push_back(c.id);
    }
    // Exactly the accepted ones reach the hub, in order, with their payloads.
    for (u16 id : sent) {
        EcpHeader h;
        ByteVector bytes;
        ASSERT_TRUE(client->Read(h, bytes));
        EXPECT_EQ(h.messageId, id);
        EXPECT_EQ(h.totalLength, bytes.size());
        if (id == 7) {
            StatusElement e;
            // The payload starts at byte 32, right behind the header. The code is 7 because the
            // loop above used the id as the code.
            ASSERT_EQ(e.Decode(bytes, 32), Status::Success);
            EXPECT_EQ(e.code, 7u);
            EXPECT_EQ(e.text, "st");
        }
    }
    // An element that cannot be encoded: its status, and nothing is sent.
    EXPECT_EQ(engine->Send(MessageIdWrapper(kRefusedId), std::make_unique<RefusingElement>(), 0),
              Status::E_Invalid_Value);
    // The refused element passes the table check and fails only when encoded. A short read that
    // finds nothing shows that not even its header went out.
    ByteVector extra;
    EXPECT_FALSE(client->Read(extra, 100));

    // SetVersion v2: sends validate against (v2, id) and carry version 2.
    Admin(EcpMessageId::SetVersion, kTest, 2);
    ASSERT_TRUE(WaitUntil([this] { return engine->GetActiveVersion() == 2; }));
    // SendXml with text is a valid message in version 1, as the stream test relies on, but version
    // 2 has no entry for it.
    EXPECT_EQ(engine->Send(TestMessageId::SendXml, std::make_unique<TextElement>("x"), 0), Status::E_Invalid_MsgId);
    EXPECT_EQ(engine->Send(TestMessageId::SendStatus, std::make_unique<StatusElement>(1, "v2"), 0), Status::Success);
    EcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.messageId, static_cast<u16>(TestMessageId::SendStatus));
    EXPECT_EQ(h.protocolVersion, 2);
}

// The engine never goes online here: receiving works without it. Messages are judged by the
// version in their own header, not only by their id.
TEST_F(EngineTest, ReceivesOnlyWhatTheTablesAccept)
{
    Start();
    const ByteVector status = Payload(StatusElement(5, "hello"));
    // Two bytes short, so the id and version pass and only decoding the element can fail.
    ByteVector truncated = status;
    truncated.resize(truncated.size() - 2);
    EcpHeader bareForm; // an element id sent without payload
    bareForm.messageId = 7;
    bareForm.protocolId = kTest;
    bareForm.protocolVersion = 1;
    bareForm.messageType = static_cast<u16>(MessageType::User);
    struct Case {
        const char *name;
        ByteVector message;
        bool accepted;
    };
    // A refused message brings no answer to the hub, so each case is followed by a marker. An
    // accepted one comes out before the marker and takes two receives; after a refused one the
    // marker is the first thing out.
    const std::vector<Case> cases = {
        {"element message", MakeUser(kTest, 1, 7, status, 0x6001, 99), true},
        {"bare message", MakeUser(kTest, 1, 8, {}, 0x6002, 98), true},
        {"unknown id", MakeUser(kTest, 1, 46, {}), false},
        {"unknown id with payload", MakeUser(kTest, 1, 46, status), false},
        {"element id without payload", MakeEcp(bareForm), false},
        {"payload that does not decode", MakeUser(kTest, 1, 7, truncated), false},
        {"element id of another version", MakeUser(kTest, 2, 9, Payload(TextElement("x"))), false},
    };
    const ByteVector marker = MakeUser(kTest, 1, static_cast<u16>(TestMessageId::Ping), {});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EcpHeader sent;
        // Reads the id back from the bytes, so the table does not have to repeat it.
        Deserialize(c.message, sent, 0);
        ASSERT_TRUE(client->Send(c.message));
        ASSERT_TRUE(client->Send(marker));
        MessageInfo info;
        std::unique_ptr<DataElement> element;
        ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
        if (c.accepted) {
            EXPECT_EQ(info.messageId, sent.messageId);
            ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
        }
        EXPECT_EQ(info.messageId, static_cast<u16>(TestMessageId::Ping));
        EXPECT_FALSE(engine->MessageWaiting());
    }
}

// A message the tables refuse is logged once per peer and message id, not
// once per message.
TEST_F(EngineTest, RefusedMessagesAreLoggedOncePerPeerAndId)
{
    Start();
    // Lines of earlier tests would spoil the exact counts below.
    ClearLog();
    struct Send {
        u16 id;
        u64 uid;
    };
    // Six messages but three different pairs of id and peer: (46, 42), (46, 43) and (47, 42), so
    // three lines are expected. UIDs are logged in hexadecimal: 42 is 0x2a and 43 is 0x2b.
    const Send sends[] = {{46, 42}, {46, 42}, {46, 42}, {46, 43}, {47, 42}, {47, 42}};
    for (const auto &m : sends)
        ASSERT_TRUE(client->Send(MakeUser(kTest, 1, m.id, {}, 0x6001, m.uid)));
    Sync();
    // the logger writes on its own thread: wait for the lines, then count
    ASSERT_TRUE(WaitForLog("Dropping message", LogLevel::WARNING, 3));
    // The wait above ends at the third line; the pause gives a surplus fourth one time to show up
    // and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CountLog("Dropping message 46 (version 1) of protocol 224 from 0x2a: no such message without payload",
                       LogLevel::WARNING),
              1);
    EXPECT_EQ(CountLog("Dropping message 46 (version 1) of protocol 224 from 0x2b", LogLevel::WARNING), 1);
    EXPECT_EQ(CountLog("Dropping message 47 ", LogLevel::WARNING), 1);
    EXPECT_EQ(CountLog("Dropping message", LogLevel::WARNING), 3);
}

TEST_F(EngineTest, ReceiveHandsOverHeaderValuesAndElement)
{
    Start();
    ASSERT_TRUE(client->Send(MakeUser(kTest, 1, 7, Payload(StatusElement(5, "hello")), 0x6001, 99)));
    ASSERT_TRUE(client->Send(MakeUser(kTest, 1, 8, {}, 0x6002, 98)));
    MessageInfo info;
    std::unique_ptr<DataElement> element;
    ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
    EXPECT_EQ(info.messageId, 7);
    EXPECT_EQ(info.protocolId, kTest);
    EXPECT_EQ(info.protocolVersion, 1);
    EXPECT_EQ(info.srcDeviceType, 0x6001);
    EXPECT_EQ(info.srcUID, 99u);
    // The cast moves the object out of element only when the class matches, and gives an empty
    // pointer otherwise.
    auto statusElement = zel::dynamic_unique_pointer_cast<StatusElement>(std::move(element));
    ASSERT_TRUE(statusElement);
    EXPECT_EQ(statusElement->code, 5u);
    EXPECT_EQ(statusElement->text, "hello");

    // Filled on purpose, so that the check below shows the pointer being emptied and not just
    // found empty.
    element = std::make_unique<TextElement>("replaced");
    ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
    EXPECT_EQ(info.messageId, 8);
    EXPECT_EQ(info.srcUID, 98u);
    EXPECT_FALSE(element); // a bare message replaces what the pointer held

    // Nothing more: a timed receive leaves info and element as they were.
    element = std::make_unique<TextElement>("kept");
    auto start = Clock::now();
    EXPECT_EQ(engine->Receive(info, element, 100), Status::E_Timeout);
    auto waited = Clock::now() - start;
    // 5 ms less than asked for, as room for rounding in timers and clocks.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    // late only by what a loaded machine adds, not by a unit (seconds)
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(info.messageId, 8);
    ASSERT_TRUE(element);
    EXPECT_EQ(static_cast<TextElement &>(*element).text, "kept");
    EXPECT_FALSE(engine->MessageWaiting());
}

// Streams in both directions faster than the other side reads: sends that
// go out at once, in part, or wait behind others, and several messages per
// read, all keep the order and every byte.
TEST_F(EngineTest, MessageStreamsKeepOrderAndBytesBothWays)
{
    Start();
    GoOnline();
    constexpr int kCount = 60;
    auto text = [](int i) {
        // Every text is different and most are large: i = 1 gives "1:" and 997 times 'b', i = 50
        // gives 49850 letters, and i = 51 wraps to 847. Together that is about 1.3 MB, so sends
        // pile up while the hub is not reading. The number in front shows at once which message
        // came out of order.
        return std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 997 % 50000), 'a' + i % 26);
    };
    // Sends on a thread of its own while this one plays the hub, so both ends of the stream run at
    // the same time.
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(engine->Send(TestMessageId::SendXml, std::make_unique<TextElement>(text(i)), 0),
                      Status::Success);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the stream fill
    for (int i = 0; i < kCount; ++i) {
        EcpHeader h;
        ByteVector bytes;
        ASSERT_TRUE(client->Read(h, bytes)) << i;
        ASSERT_EQ(h.messageId, static_cast<u16>(TestMessageId::SendXml));
        TextElement got;
        ASSERT_EQ(got.Decode(bytes, kEcpHeaderSize), Status::Success);
        ASSERT_EQ(got.text, text(i)) << i;
    }
    sender.join();

    const u16 sendXml = static_cast<u16>(TestMessageId::SendXml);
    // All messages are written before the first Receive, so the engine has to read and queue them
    // on its own.
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(client->Send(MakeUser(kTest, 1, sendXml, Payload(TextElement(text(i))))));
    for (int i = 0; i < kCount; ++i) {
        MessageInfo info;
        std::unique_ptr<DataElement> element;
        ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success) << i;
        auto got = zel::dynamic_unique_pointer_cast<TextElement>(std::move(element));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->text, text(i)) << i;
    }
}

TEST_F(EngineTest, ReceiveTriggerIsReadableWhileMessagesWait)
{
    Start();
    auto trigger = std::make_shared<zel::SelectTrigger>();
    EXPECT_EQ(engine->SetRxTrigger(trigger), Status::Success);
    auto other = std::make_shared<zel::SelectTrigger>();
    EXPECT_EQ(engine->SetRxTrigger(other), Status::E_Trigger_Set);

    MessageInfo info;
    std::unique_ptr<DataElement> element;
    EXPECT_EQ(engine->Receive(info, element, 20), Status::E_Timeout); // does not block on the trigger
    // The UIDs 0, 1 and 2 serve as sequence numbers to check the order.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client->Send(MakeUser(kTest, 1, 8, {}, 0x6001, static_cast<u64>(i))));
    ASSERT_TRUE(WaitUntil([&] { return trigger->IsSet(); }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(engine->Receive(info, element, 30000), Status::Success);
        EXPECT_EQ(info.srcUID, static_cast<u64>(i));
        if (i < 2) {
            // later messages may still be on their way: wait until queued
            ASSERT_TRUE(WaitUntil([&] { return engine->MessageWaiting(); }));
            EXPECT_TRUE(trigger->IsSet());
        }
    }
    // The third receive emptied the queue, which clears the trigger.
    EXPECT_FALSE(trigger->IsSet());
    // The refused trigger was never connected, so no message set it.
    EXPECT_FALSE(other->IsSet());
    EXPECT_EQ(engine->ClrRxTrigger(), Status::Success);
    EXPECT_EQ(engine->ClrRxTrigger(), Status::E_Trigger_Clr);
}

TEST_F(EngineTest, ShutdownReleasesAWaitingReceiver)
{
    Start();
    Status result = Status::E_Unknown;
    std::thread reader([&] {
        MessageInfo info;
        std::unique_ptr<DataElement> element;
        // A time-out of 0 means no limit, so only the shutdown can end this call.
        result = engine->Receive(info, element, 0);
    });
    // Gives the reader time to be inside Receive, so that the shutdown meets a waiting call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine->Shutdown();
    reader.join();
    EXPECT_EQ(result, Status::Shutdown);
    auto start = Clock::now();
    engine.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the receiver's wait has no end of its own";
}

TEST_F(EngineTest, LosingTheExecutiveIsLoggedAndSendsAreLost)
{
    Start();
    GoOnline();
    // The listener has to go first; otherwise the engine could connect again as soon as its stream
    // closes.
    hub.Close();    // no reconnection can take the send
    client.reset(); // the hub closes the stream
    EXPECT_TRUE(WaitForLog("Connection to the executive at 127.0.0.1:60010 ended: Status::E_Conn_Closed",
                           LogLevel::WARNING));
    // The end is logged before the receiver closes the socket: a send in
    // between still goes into the dying stream, unreported. Once it is
    // closed, a send is queued, then lost with an error.
    EXPECT_TRUE(WaitUntil([&] {
        // Success only says that the message was queued. Its loss shows up nowhere but in the log,
        // so each round sends once more and looks for the error for 200 ms.
        EXPECT_EQ(engine->Send(TestMessageId::Ping, 0), Status::Success);
        return WaitForLog("SEND ERROR - ", LogLevel::ERROR, 1, 200);
    }));
}

// Flush puts a marker behind what was sent and waits until the executive
// gives back that marker (not another engine's); a marker not given back
// bounds the wait, and a shutdown ends it.
TEST_F(EngineTest, FlushWaitsBehindTheSentMessagesForItsOwnMarker)
{
    Start();
    GoOnline();
    ASSERT_EQ(engine->Send(TestMessageId::Ping, 0), Status::Success);
    // Flush blocks until its marker returns, and this thread has to play the hub that returns it.
    auto flushed = std::async(std::launch::async, [&] { return engine->Flush(30000); });
    EcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.messageType, static_cast<u16>(MessageType::User));
    EXPECT_EQ(h.messageId, static_cast<u16>(TestMessageId::Ping));
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.messageType, static_cast<u16>(MessageType::Admin));
    EXPECT_EQ(h.messageId, static_cast<u16>(EcpMessageId::Flush));
    EXPECT_EQ(h.protocolId, protocol);
    EXPECT_EQ(h.totalLength, 32u);

    // h is still the marker's header, so a UID 1000 higher looks like the marker of a different
    // engine.
    Admin(EcpMessageId::Flush, protocol, 1, 0, h.srcUID + 1000); // another engine's
    Sync();
    // Sync has shown that the foreign marker was handled, so a call still waiting now means it was
    // rightly ignored.
    EXPECT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // bytes still holds the marker as the hub read it, so it goes back unchanged.
    ASSERT_TRUE(client->Send(bytes)); // its own, as it went out
    EXPECT_EQ(flushed.get(), Status::Success);

    EXPECT_EQ(engine->Flush(50), Status::E_Timeout);
    // Takes the marker of the timed-out call off the stream. Otherwise the next read would return
    // it, and the shutdown could come before the second Flush has sent its own.
    ASSERT_TRUE(client->Read(h, bytes));
    auto waiting = std::async(std::launch::async, [&] { return engine->Flush(30000); });
    ASSERT_TRUE(client->Read(h, bytes)); // out: the call waits for it
    EXPECT_EQ(h.messageId, static_cast<u16>(EcpMessageId::Flush));
    engine->Shutdown();
    EXPECT_EQ(waiting.get(), Status::Shutdown);
    // After a shutdown the call returns at once instead of using its 30 seconds.
    EXPECT_EQ(engine->Flush(30000), Status::Shutdown);
}

TEST(MessageEngineTest, WaitsForTheExecutiveToListen)
{
    // Built before anything listens on the port: retries, then subscribes.
    MessageEngine engine(dcp::Test(), ProtocolVersion::v1, "127.0.0.1", 60010);
    ASSERT_TRUE(WaitForLog("Connection attempt failed: ", LogLevel::WARNING));
    // Not connected means not online, and Flush says so at once instead of waiting for a
    // connection.
    EXPECT_EQ(engine.Flush(30000), Status::E_Offline); // nothing to follow
    EcpHubPeer hub(60010);
    auto client = hub.Accept(30000);
    ASSERT_TRUE(client);
    EcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.messageId, static_cast<u16>(EcpMessageId::Subscribe));
    EXPECT_FALSE(engine.IsOnline());
}

// The typed engine takes the set's own enums instead of raw numbers. This goes once through each
// call to see that it reaches the message engine and that results come back converted.
TEST(ProtocolEngineTest, ForwardsWithTheSetsTypes)
{
    EcpHubPeer hub(60010);
    ProtocolEngine<Test02> engine(ProtocolVersion::v1, "127.0.0.1", 60010);
    auto client = hub.Accept();
    ASSERT_TRUE(client);
    EcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(client->Read(h, bytes));
    EXPECT_EQ(h.protocolId, kTest02);

    EXPECT_FALSE(engine.IsOnline());
    EXPECT_EQ(engine.Send(Test02MessageId::DeviceStatus, 0), Status::E_Offline);
    // Set before SetVersion is sent, because events are queued only while there is a trigger.
    auto events = std::make_shared<zel::SelectTrigger>();
    EXPECT_EQ(engine.SetEventTrigger(events), Status::Success);
    ASSERT_TRUE(client->Send(MakeAdmin(EcpMessageId::SetVersion, kTest02, 1)));
    ASSERT_TRUE(WaitUntil([&] { return engine.IsOnline(); }));
    EngineEvent event;
    EXPECT_EQ(engine.GetEngineEvent(event), Status::Success);
    // SetVersion is queued ahead of Online, which stays unread here.
    EXPECT_EQ(event, EngineEvent::SetVersion);

    EXPECT_EQ(engine.Send(Test02MessageId::DeviceStatus, 0), Status::Success);
    EXPECT_EQ(engine.Send(Test02MessageId::SendStatus, std::make_unique<TextElement>("no"), 0),
              Status::E_Invalid_Data);
    EXPECT_EQ(engine.Send(Test02MessageId::SendStatus, std::make_unique<StatusElement>(3, "ok"), 0), Status::Success);
    // DeviceStatus has id 2 and SendStatus id 1, in the order they were sent. The refused text
    // between them must not appear.
    for (u16 id : {2, 1}) {
        ASSERT_TRUE(client->Read(h, bytes));
        EXPECT_EQ(h.messageId, id);
    }

    ASSERT_TRUE(client->Send(MakeUser(kTest02, 1, 1, Payload(StatusElement(4, "in")), 0x6101, 1234)));
    ReceiveInfo<Test02MessageId> info;
    std::unique_ptr<DataElement> element;
    ASSERT_EQ(engine.Receive(info, element, 30000), Status::Success);
    EXPECT_EQ(info.messageId, Test02MessageId::SendStatus);
    EXPECT_EQ(info.protocolVersion, ProtocolVersion::v1);
    EXPECT_EQ(info.srcDeviceType, 0x6101);
    EXPECT_EQ(info.srcUID, 1234u);
    // A cast to the wrong class leaves the element where it was.
    EXPECT_FALSE(zel::dynamic_unique_pointer_cast<TextElement>(std::move(element)));
    // std::move alone takes nothing away; the failed cast left the element in place, so it can be
    // cast again to its real class.
    ASSERT_TRUE(element);
    auto status = zel::dynamic_unique_pointer_cast<StatusElement>(std::move(element));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "in");
    EXPECT_FALSE(element);

    // A copy with known values, to show that a receive that times out does not write to it.
    ReceiveInfo<Test02MessageId> untouched = info;
    EXPECT_EQ(engine.Receive(untouched, element, 50), Status::E_Timeout);
    EXPECT_EQ(untouched.srcUID, 1234u);
    EXPECT_FALSE(engine.MessageWaiting());
}

TEST_F(EngineTest, LogsItsWorkWhenEveryLevelIsOn)
{
    // Raised before Start, because the subscription lines are written while the engine is being
    // set up.
    ScopedLogLevel all(LogLevel::ALL);
    Start();
    auto trigger = std::make_shared<zel::SelectTrigger>();
    // Without a trigger no event is signaled, and the line about the Online event would be
    // missing.
    engine->SetEventTrigger(trigger);
    GoOnline();
    EXPECT_EQ(engine->Send(TestMessageId::SendStatus, std::make_unique<StatusElement>(1, "a"), 0), Status::Success);
    ByteVector bytes;
    ASSERT_TRUE(client->Read(bytes));
    // A newly detected peer is what produces the line about the signal history.
    Admin(EcpMessageId::PeerDetected, kTest);
    // Makes sure the last admin message has been handled before its line is looked for.
    Sync();
    for (const char *line : {"Sending subscription...", "Sent subscription ... Status::Success",
                             "Validation status = Status::Success", "Set active protocol version to 1",
                             "Signaling event - EngineEvent::Online", "Going online...",
                             "Adding event source to signal history.", "Put user message in outbox...Status::Success"})
        EXPECT_TRUE(WaitForLog(line)) << line;
}

} // namespace
