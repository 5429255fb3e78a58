// DCP hub on real sockets (TCP 60000, UDP 60001, broadcasts): reception and
// its filters, outbound routing, shutdown and restart. Camera build.
#include "dcp/DcpHub.h"
#include "dcp/ExecutiveMediator.h"
#include "dcp/NameTables.h"

#include "dcp_wire.h"
#include "log_capture.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "recording_colleague.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dcp;
using namespace dcptest;
using zeltest::LinkNamespaces;
using zeltest::Netns;
using zeltest::PeerNamespace;
using zel::LogLevel;

// Runs a real hub against a recording core. The fixture owns the gate, the executive data and the
// mediator; the hub itself exists only after Start, so each test can choose the firewall flag and
// the broadcast callbacks first. The hub uses fixed ports, so only one can serve in a network
// namespace at a time.
class HubTest : public ::testing::Test {
protected:
    // Registers both colleagues and fills in the self node before releasing the gate, since queued
    // work begins to run at that moment. The pre and post callbacks go into the self node and are
    // run around a broadcast.
    void Start(bool firewall = false, VoidVoidFuncPtr_t pre = {}, VoidVoidFuncPtr_t post = {})
    {
        hub = std::make_shared<ProtocolExecutive::DcpHub>(gate, data);
        mediator->RegisterColleague(mediator, core);
        mediator->RegisterColleague(mediator, hub);
        {
            // The lock is confined to this block so that it is free again when the gate opens; the
            // hub needs the same data to handle a datagram.
            auto locked = data.Lock();
            locked->CreateSelfNodeInfo(kSelfUid, DeviceType::KAVROBase, firewall, std::move(pre), std::move(post));
            locked->Register(kDcp, 1);
        }
        gate->Release();
    }
    void TearDown() override
    {
        // The pointer is null when a test has moved the hub away. Deregistering comes first so
        // that the reset below can drop the last reference.
        if (hub)
            mediator->DeregisterColleague(hub);
        hub.reset();
    }
    // With messaging disabled the hub drops UDP data in both directions, while TCP traffic still
    // passes.
    void SetMessaging(bool enabled)
    {
        auto locked = data.Lock();
        locked->messagingEnabled = enabled;
    }
    void Declared(DeviceUID_t uid, ProtocolId_t p)
    {
        auto locked = data.Lock();
        // Records version 1 for the peer directly, in place of a declaration sent over the wire. A
        // peer that sent only data needs this before unicast messages go to it, because the hub
        // skips devices with no declaration for the protocol.
        locked->UpdateDeclaringInfo(uid, p, 1);
    }
    // Sends to the hub's UDP port from 127.0.0.1 and waits until the hub
    // has dealt with it (logLine, or one more package at the core).
    void Datagram(const ByteVector &bytes, const char *from = "127.0.0.1")
    {
        // This only sends; the caller waits, through WaitForLog or the core. A failed assertion
        // here leaves this helper alone, so the calling test is marked as failed but carries on.
        ASSERT_TRUE(SendDatagram(bytes, from, "127.0.0.1", kDcpUdpPort));
    }
    // Runs nothing itself: returns once the hub has handled what was
    // queued before.
    void Settle() { hub->GetActiveConnections(); }
    // Counts instead of looking up, because the list can hold several entries for one address, for
    // instance two TCP streams or repeated targets. Fetching the list also waits for the work
    // queued before, as in Settle.
    size_t CountConnections(const std::string &address, ConnectionType type)
    {
        size_t n = 0;
        for (const auto &entry : hub->GetActiveConnections())
            if (entry.first == address && entry.second.type == type)
                ++n;
        return n;
    }

    zel::SharedSyncGate_t gate = std::make_shared<zel::SyncGate>();
    SharedExecutiveData data;
    std::shared_ptr<ProtocolExecutive::Mediator> mediator = std::make_shared<ProtocolExecutive::Mediator>();
    std::shared_ptr<RecordingColleague> core = std::make_shared<RecordingColleague>(ExecutiveComponent::Core);
    SharedDcpHub_t hub;
    // Turns on the chatty levels whose lines the tests wait for. Lines at WARNING, ERROR and
    // CRITICAL are expected as well, although the mask does not name them.
    ScopedLogLevel levels{LogLevel::DEBUG | LogLevel::TRACE | LogLevel::INFO | LogLevel::DEEP_TRACE};
};

// ----------------------------------------------------------------- reception

TEST_F(HubTest, ReceptionFiltersDropWithTheirLogLines)
{
    Start();
    // One datagram and the single log line that shows which filter stopped it.
    struct Case {
        const char *name;
        ByteVector bytes;
        const char *line;
        LogLevel level;
    };
    DcpHeader badSync = DataHeader(0x51, 1);
    badSync.synchronization = 0xDEADBEEF;
    DcpHeader tooLong = DataHeader(0x52, 1);
    // 40 header bytes and 20 payload bytes give the announced 60, of which the last ten are then
    // cut off.
    ByteVector truncated = Wire(tooLong, ByteVector(20, 7));
    truncated.resize(50); // header says 60
    // The 39-byte case is one byte short of a header, the largest size that must still be refused
    // as such. The unknown admin id is dropped here because it comes over UDP; over TCP the same
    // id is passed on.
    const Case kCases[] = {
        {"own message", Wire(DataHeader(kSelfUid, 1)), "Dropping message (loopback).", LogLevel::DEBUG},
        {"foreign sync word", Wire(badSync), "Error: decode : DCP header sync. Aborting.", LogLevel::ERROR},
        {"shorter than a header", ByteVector(39, 0xC0), "Error: decode : DCP header. Aborting.", LogLevel::ERROR},
        {"totalLength past the datagram", truncated, "exceeds the 50 bytes received. Aborting.", LogLevel::ERROR},
        {"unknown admin id", Wire(AdminHeader(0x53, 0xB009, 1)), "Unhandled DCP message...", LogLevel::WARNING},
        {"version before discovery", Wire(AdminHeader(0x54, 0xB001, 1)), "Discovery not enabled, dropping message.",
         LogLevel::DEBUG},
    };
    for (const Case &c : kCases) {
        // Without clearing, a line left by an earlier case could satisfy the wait for this one.
        ClearLog();
        Datagram(c.bytes);
        EXPECT_TRUE(WaitForLog(c.line, c.level)) << c.name;
    }
    // A log line may appear before the hub is done with the datagram, so the zero count is taken
    // only after settling. The data lock is taken after this too, as the hub may need it to
    // finish.
    Settle();
    EXPECT_EQ(core->Count(), 0u);

    // The own message only touched the own topology entry.
    auto locked = data.Lock();
    EXPECT_EQ(locked->Nodes().at(kSelfUid).ipAddress, "127.0.0.1");
    // Datagrams failing the sync or length check leave no node behind: they are refused before the
    // sender is recorded.
    EXPECT_EQ(locked->Nodes().count(0x51), 0u);
    EXPECT_EQ(locked->Nodes().count(0x52), 0u);
    EXPECT_TRUE(locked->Nodes().at(0x54).discoveryEnabled); // marked, though dropped
}

// Plain data over UDP is delivered and gives the hub a connection to answer on, but no protocol
// endpoint. The first message is a bare header and the second carries a payload, which covers both
// values of payloadOffset.
TEST_F(HubTest, DataOverUdpReachesTheCoreAndOpensAReplyConnection)
{
    Start();
    const ByteVector payload{1, 2, 3, 4, 5, 6, 7, 8};
    Datagram(Wire(DataHeader(0x61, 1)));
    Datagram(Wire(DataHeader(0x61, 2), payload));
    auto packages = core->WaitFor(2);
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0]->payloadOffset, 0u); // header only
    EXPECT_EQ(packages[1]->payloadOffset, kDcpHeaderSize);
    EXPECT_EQ(packages[1]->connectionType, ConnectionType::UDP);
    EXPECT_EQ(packages[1]->protocolId, kTestProtocol);
    EXPECT_EQ(packages[1]->dcpHeader->srcUID, 0x61u);
    // 40 header bytes plus the 8 of the payload: the buffer holds the whole message, with the
    // payload starting at its offset.
    EXPECT_EQ(packages[1]->buffer->size(), 48u);
    EXPECT_FALSE(packages[1]->ecpHeader);

    EXPECT_EQ(CountConnections("127.0.0.1", ConnectionType::UDP), 1u); // one, though two messages came
    auto connections = hub->GetActiveConnections();
    ASSERT_EQ(connections.size(), 1u);
    // The reply connection is aimed at the fixed DCP port.
    EXPECT_EQ(connections[0].second.ipPort, kDcpUdpPort);
    EXPECT_TRUE(hub->GetProtocolEndpoints().empty());
}

TEST_F(HubTest, RetransmissionIsDroppedBeforeBookkeeping)
{
    Start();
    Datagram(Wire(DataHeader(0x71, 7)), "127.0.0.1");
    ASSERT_EQ(core->WaitFor(1).size(), 1u);
    ClearLog();
    Datagram(Wire(DataHeader(0x71, 7)), "127.0.0.2");
    EXPECT_TRUE(WaitForLog("Dropping retransmitted message (already handled).", LogLevel::DEBUG));
    Settle();
    EXPECT_EQ(core->Count(), 1u);
    EXPECT_EQ(CountConnections("127.0.0.2", ConnectionType::UDP), 0u);
    auto locked = data.Lock();
    DeviceType_t type = 0;
    DeviceUID_t uid = 0;
    EXPECT_TRUE(locked->GetDeviceInfo("127.0.0.1", type, uid));
    EXPECT_EQ(uid, 0x71u);
    // The device is still known by its first address alone.
    EXPECT_FALSE(locked->GetDeviceInfo("127.0.0.2", type, uid));
}

// The same kind of message, 0xB001, is dropped before the sender's 0xB003 and accepted after it.
// The sequence number rises with each message so that none is taken for a retransmission.
TEST_F(HubTest, FirewallDeclarationOpensDiscoveryForVersionMessages)
{
    Start();
    Datagram(Wire(AdminHeader(0x81, 0xB001, 1)));
    EXPECT_TRUE(WaitForLog("Discovery not enabled, dropping message.", LogLevel::DEBUG));
    Datagram(Wire(AdminHeader(0x81, 0xB003, 2)));
    ASSERT_EQ(core->WaitFor(1).size(), 1u);
    Datagram(Wire(AdminHeader(0x81, 0xB001, 3, kTestProtocol)));
    Datagram(Wire(AdminHeader(0x81, 0xB002, 4, 16, 0))); // accepting version 0: maps nothing
    auto packages = core->WaitFor(3);
    // The three are 0xB003, the second 0xB001 and 0xB002; the 0xB001 sent first never reached the
    // core.
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(packages[1]->payloadOffset, 0u); // totalLength 10: header only

    auto endpoints = hub->GetProtocolEndpoints();
    // Only the accepted 0xB001 creates an endpoint. The 0xB002 with version 0 is delivered to the
    // core but adds none.
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].first, kTestProtocol);
    EXPECT_EQ(endpoints[0].second, (ConnectionInfo{ConnectionType::UDP, "127.0.0.1", kDcpUdpPort}));
    auto locked = data.Lock();
    EXPECT_TRUE(locked->discoveryEnabled);
    EXPECT_TRUE(locked->Nodes().at(0x81).isFirewall);
    EXPECT_EQ(locked->GetDeclaringInfo(0x81, kTestProtocol), 1);
}

// Messaging is off throughout, which stops the UDP message, yet a TCP message gets through even
// with an admin id that would be refused over UDP.
TEST_F(HubTest, TcpPassesWhateverTheGatesSayAndIsAnsweredOnItsConnection)
{
    Start();
    SetMessaging(false);
    Datagram(Wire(DataHeader(0x91, 1)));
    EXPECT_TRUE(WaitForLog("Dropping message (messaging disabled).", LogLevel::DEBUG));

    TcpPeer peer("127.0.0.3");
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send(Wire(AdminHeader(0x92, 0xB009, 1, kTestProtocol)))); // unknown admin id
    auto packages = core->WaitFor(1);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0]->connectionType, ConnectionType::TCP);

    // Answered over the served connection, even with messaging disabled,
    // when the package says TCP.
    Declared(0x92, kTestProtocol);
    // Marking the package as TCP is what lets it out while messaging is disabled; an unmarked one
    // is dropped in the unicast test below.
    auto out = OutPackage(kTestProtocol, {9, 9}, ConnectionType::TCP);
    hub->Accept(out);
    ByteVector got;
    ASSERT_TRUE(peer.Read(got));
    EXPECT_EQ(got.size(), 42u);
    // The hub addresses the message to its receiver: offset 18 holds the peer's device type and
    // offset 28 its UID, both big-endian. The size is 40 header bytes plus 2 of payload.
    EXPECT_EQ(ReadBE<u16>(got, 18), 0x4001);
    EXPECT_EQ(ReadBE<u64>(got, 28), 0x92u);
}

// A stream that sends and resets at once: by the time its message is
// delivered the socket has no peer any more, yet the message is logged and
// recorded from the address it came from, and so is the stream's end.
TEST_F(HubTest, AStreamResetRightAfterItsMessageKeepsItsSenderAddress)
{
    Start();
    TcpPeer peer("127.0.0.4");
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send(Wire(DataHeader(0x94, 1), {1, 2, 3})));
    peer.Reset();
    auto packages = core->WaitFor(1);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0]->connectionType, ConnectionType::TCP);
    // the stream's end comes behind its message
    EXPECT_TRUE(WaitForLog("Error: rx status : ", LogLevel::ERROR));
    // The end of the stream has been logged by now, so after settling the counts below are final.
    Settle();

    EXPECT_EQ(CountLog("DcpMsgHdr[127.0.0.4]", LogLevel::INFO), 1);
    EXPECT_EQ(CountLog("DcpMsgHdr[0.0.0.0]"), 0);
    EXPECT_EQ(CountLog("bytes from 127.0.0.4:", LogLevel::DEBUG), 2) << "the message and the end";
    EXPECT_EQ(CountLog("bytes from 0.0.0.0"), 0);
    // The list may be empty, in which case nothing is checked; an endpoint that does exist must
    // carry the sender's real address.
    for (const auto &endpoint : hub->GetProtocolEndpoints())
        EXPECT_EQ(endpoint.second.ipAddress, "127.0.0.4");
    auto locked = data.Lock();
    EXPECT_EQ(locked->Nodes().at(0x94).ipAddress, "127.0.0.4");
    const auto associates = locked->GetAssociates();
    ASSERT_EQ(associates.size(), 1u);
    EXPECT_EQ(associates[0].second, "127.0.0.4");
}

// ------------------------------------------------------------------ outbound

TEST_F(HubTest, TwoPeersGetTheirOwnCopies)
{
    Start();
    // The two peers differ in device type as well as UID, so a copy sent to the wrong one, or one
    // buffer shared by both, is noticed. The first UID has eight different bytes, which also
    // exposes a wrong byte order.
    struct PeerCase {
        const char *address;
        DeviceUID_t uid;
        u16 type;
    };
    static const PeerCase kPeers[] = {{"127.0.0.2", 0x0102030405060708ull, 0x6001}, {"127.0.0.3", 0xA0, 0x4001}};
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (const PeerCase &p : kPeers) {
        peers.push_back(std::make_unique<TcpPeer>(p.address));
        ASSERT_TRUE(peers.back()->Ok());
        DcpHeader h = DataHeader(p.uid, 1);
        h.srcDeviceType = p.type;
        ASSERT_TRUE(peers.back()->Send(Wire(h)));
        // Waits for each message before going on, so that peers are recorded in table order and
        // the node is known when its declaration is added.
        core->WaitFor(peers.size());
        Declared(p.uid, kTestProtocol);
    }
    ASSERT_EQ(core->Count(), 2u);
    Settle();
    ASSERT_EQ(hub->GetProtocolEndpoints().size(), 2u);

    auto out = OutPackage(kTestProtocol, {1, 2, 3});
    // Keeps a copy of the bytes, since the package handed to the hub shares its buffer with the
    // test.
    const ByteVector original = *out->buffer;
    hub->Accept(out);
    for (size_t i = 0; i < peers.size(); ++i) {
        ByteVector got;
        ASSERT_TRUE(peers[i]->Read(got)) << kPeers[i].address;
        ASSERT_EQ(got.size(), original.size());
        EXPECT_EQ(ReadBE<u16>(got, 18), kPeers[i].type);
        EXPECT_EQ(ReadBE<u64>(got, 28), kPeers[i].uid);
        for (size_t b = 0; b < got.size(); ++b) {
            // Bytes 18 to 19 and 28 to 35 are the destination type and UID, which differ for each
            // receiver. The other bytes, payload included, must be those of the original.
            if ((b < 18 || b >= 20) && (b < 28 || b >= 36)) {
                EXPECT_EQ(got[b], original[b]) << "byte " << b;
            }
        }
        EXPECT_FALSE(peers[i]->Readable(100)); // exactly one copy
    }
}

// The device has two endpoints for the protocol at one address, one for each transport. Sending to
// both would deliver the message twice, so the hub picks one, here TCP.
TEST_F(HubTest, APeerOnTcpAndUdpAtOneAddressGetsOneCopy)
{
    Start(true); // a firewall takes version declarations at once
    TcpPeer peer("127.0.0.2");
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send(Wire(DataHeader(0xB1, 1))));
    ASSERT_EQ(core->WaitFor(1).size(), 1u);
    Datagram(Wire(AdminHeader(0xB1, 0xB001, 2, kTestProtocol)), "127.0.0.2");
    ASSERT_EQ(core->WaitFor(2).size(), 2u);
    Settle();
    auto endpoints = hub->GetProtocolEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].second.type, ConnectionType::TCP);
    EXPECT_EQ(endpoints[1].second.type, ConnectionType::UDP);

    ClearLog();
    hub->Accept(OutPackage(kTestProtocol, {}));
    ByteVector got;
    ASSERT_TRUE(peer.Read(got));
    Settle();
    EXPECT_FALSE(peer.Readable(100));
    EXPECT_TRUE(WaitForLog("DCP[Out]", LogLevel::INFO, 1));
    // A UDP copy would not show up on the peer's TCP socket, so the count of outbound log lines is
    // what rules it out.
    EXPECT_EQ(CountLog("DCP[Out]", LogLevel::INFO), 1);
}

// Two streams from one address: the answer goes over the one that spoke
// last, also while the other still looks open to the hub (its end not read
// yet, or a peer gone without closing it, as when a phone connects again);
// a stream whose end was read goes.
TEST_F(HubTest, AnAddressWithTwoStreamsIsAnsweredOnTheOneThatSpokeLast)
{
    Start();
    auto old = std::make_unique<TcpPeer>("127.0.0.2");
    TcpPeer renewed("127.0.0.2");
    ASSERT_TRUE(old->Ok());
    ASSERT_TRUE(renewed.Ok());
    struct Step {
        TcpPeer *speaker;
        TcpPeer *silent;
    };
    // Alternating the speakers shows that the answer follows the latest message: a hub that kept
    // to the first or the newest stream would fail at one of the steps.
    const Step kSteps[] = {{old.get(), &renewed}, {&renewed, old.get()}, {old.get(), &renewed}, {&renewed, old.get()}};
    u16 sequence = 0;
    for (const Step &step : kSteps) {
        SCOPED_TRACE("step " + std::to_string(sequence + 1));
        // Both streams speak for one device, so the sequence number must go on rising across them,
        // or the message would be dropped as a retransmission.
        ASSERT_TRUE(step.speaker->Send(Wire(DataHeader(0xC1, ++sequence))));
        ASSERT_EQ(core->WaitFor(sequence).size(), sequence);
        // The core may get the message before the hub has finished its bookkeeping. Settling makes
        // sure the speaking stream is the current one before the answer is queued.
        Settle();
        EXPECT_EQ(hub->GetProtocolEndpoints().size(), 1u);
        hub->Accept(OutPackage(kTestProtocol, {4, 2}, ConnectionType::TCP));
        ByteVector got;
        ASSERT_TRUE(step.speaker->Read(got, 20000));
        EXPECT_EQ(got.size(), 42u);
        EXPECT_EQ(ReadBE<u64>(got, 28), 0xC1u);
        Settle();
        EXPECT_FALSE(step.silent->Readable(200));
    }
    // The stream that is not being answered stays connected; falling silent does not close it.
    EXPECT_EQ(CountConnections("127.0.0.2", ConnectionType::TCP), 2u);

    // The old stream ends: its connection goes without a send failing on it,
    // and the other is still answered.
    old.reset();
    // The hub learns of the end only when it reads it, so this polls. Each pass also sends a
    // package, which means the remaining stream may hold several copies, of which the read below
    // takes one.
    EXPECT_TRUE(zeltest::WaitUntil(20000, [&] {
        hub->Accept(OutPackage(kTestProtocol, {7}, ConnectionType::TCP));
        Settle();
        return CountConnections("127.0.0.2", ConnectionType::TCP) == 1;
    }));
    ByteVector got;
    ASSERT_TRUE(renewed.Read(got, 20000));
    // 40 header bytes and the one payload byte sent while polling.
    EXPECT_EQ(got.size(), 41u);
}

TEST_F(HubTest, UnicastReachesAPeerDeviceOverUdp)
{
    // A network namespace has its own ports, so the peer can receive on the DCP port while the hub
    // holds the same port on this side.
    PeerNamespace link("dcph0", "169.254.20.1", "dcpp0", "169.254.20.2");
    ASSERT_TRUE(link.Ok());
    Start();
    UdpPeer peer(link);
    ASSERT_TRUE(peer.Ok());
    // This message opens discovery for the peer, so it has to come before the version message that
    // creates the endpoint.
    ASSERT_TRUE(peer.SendTo(Wire(AdminHeader(0xC1, 0xB003, 1)), "169.254.20.1"));
    ASSERT_TRUE(peer.SendTo(Wire(AdminHeader(0xC1, 0xB001, 2, kTestProtocol)), "169.254.20.1"));
    ASSERT_EQ(core->WaitFor(2).size(), 2u);
    Settle();

    // Not supported: no declaration recorded for another protocol.
    hub->Accept(OutPackage(kTestProtocol + 1, {5}));
    auto out = OutPackage(kTestProtocol, {5});
    const ByteVector original = *out->buffer;
    hub->Accept(out);
    ByteVector got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got.size(), original.size());
    // Byte 8 is the protocol id. It shows that what arrived is the second package, and that the
    // undeclared protocol was not sent ahead of it.
    EXPECT_EQ(got[8], kTestProtocol);
    EXPECT_EQ(ReadBE<u16>(got, 18), 0x4001);
    EXPECT_EQ(ReadBE<u64>(got, 28), 0xC1u);
    EXPECT_FALSE(peer.Receive(got, 100));

    // Messaging disabled: a UDP package is dropped.
    SetMessaging(false);
    // The same protocol and payload went out a moment ago, so the flag alone decides that it is
    // dropped now.
    hub->Accept(OutPackage(kTestProtocol, {5}));
    EXPECT_TRUE(WaitForLog("Messaging disabled, outbound msg will be dropped.", LogLevel::DEBUG));
    EXPECT_FALSE(peer.Receive(got, 100));
}

TEST_F(HubTest, BroadcastGoesOutOnceUnchangedBetweenTheCallbacks)
{
    // The hub may run the callbacks on a thread of its own, hence the mutex around the list.
    std::vector<std::string> calls;
    std::mutex callsMutex;
    auto record = [&](const char *what) {
        // The label is captured by value because the parameter is gone when the callback runs; the
        // list and its mutex are captured by reference and outlive the broadcast.
        return [&, what] {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.push_back(what);
        };
    };
    Start(true, record("pre"), record("post"));
    // Closing the hub's UDP server frees the port for the listener and does not stop broadcasts,
    // which need no server.
    hub->ShutdownUdpNetwork(); // the port is the listener's now
    UdpListener listener(kDcpUdpPort);
    ASSERT_TRUE(listener.Ok());

    auto out = OutPackage(kTestProtocol, {4, 4});
    out->broadcast = true;
    const ByteVector original = *out->buffer;
    hub->Accept(out);
    ByteVector got;
    ASSERT_TRUE(listener.Receive(got));
    // A broadcast has no single receiver, so unlike a unicast copy it gets no destination type or
    // UID written into it.
    EXPECT_EQ(got, original);
    EXPECT_FALSE(listener.Receive(got, 100));
    // The datagram can arrive before the post callback has run; settling waits for that as well.
    Settle();
    std::lock_guard<std::mutex> lock(callsMutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"pre", "post"}));
}

TEST_F(HubTest, NothingGoesOutWithoutAnEndpoint)
{
    Start();
    hub->ShutdownUdpNetwork();
    UdpListener listener(kDcpUdpPort);
    ASSERT_TRUE(listener.Ok());
    // An outbound message is routed by protocol endpoints, so a connection alone gives it nowhere
    // to go.
    hub->SetTarget("127.0.0.1", 5555); // a connection, but no endpoint
    ClearLog();
    hub->Accept(OutPackage(kTestProtocol, {1}));
    // A package without content is refused with a CRITICAL line instead of being processed.
    hub->Accept(MessagePackage_t());
    EXPECT_TRUE(WaitForLog("Processing aborted: no message to send.", LogLevel::CRITICAL));
    ByteVector got;
    EXPECT_FALSE(listener.Receive(got, 150));
    EXPECT_EQ(CountLog("DCP[Out", LogLevel::INFO), 0);
}

// Repeated calls are not merged: two calls for one address leave two entries, whereas two received
// messages share one. The port argument shows up in the log line only; the connections use the DCP
// port.
TEST_F(HubTest, SetTargetAddsAConnectionOnTheDcpPortEachTime)
{
    Start();
    EXPECT_EQ(hub->SetTarget("169.254.3.3", 1234), Status::Success);
    EXPECT_EQ(hub->SetTarget("169.254.3.3", 4321), Status::Success);
    auto connections = hub->GetActiveConnections();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto &entry : connections)
        EXPECT_EQ(entry.second, (ConnectionInfo{ConnectionType::UDP, "169.254.3.3", kDcpUdpPort}));
    EXPECT_TRUE(WaitForLog("DCP Hub SetTarget : 169.254.3.3:4321", LogLevel::DEBUG));
}

// ------------------------------------------------------ shutdown and restart

TEST_F(HubTest, ClosingNonTcpKeepsTheTcpPeerAndItsEndpoint)
{
    // As a firewall the hub accepts the version messages below at once, without a 0xB003 from each
    // sender.
    Start(true);
    TcpPeer peer("127.0.0.2");
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send(Wire(DataHeader(0xD1, 1))));
    Datagram(Wire(AdminHeader(0xD2, 0xB001, 1, kTestProtocol)), "127.0.0.3");
    Datagram(Wire(AdminHeader(0xD3, 0xB001, 1, kTestProtocol)), "127.0.0.4");
    ASSERT_EQ(core->WaitFor(3).size(), 3u);
    Settle();
    // One TCP and two UDP connections, each with an endpoint for the protocol.
    ASSERT_EQ(hub->GetActiveConnections().size(), 3u);
    ASSERT_EQ(hub->GetProtocolEndpoints().size(), 3u);

    ClearLog();
    hub->CloseNonTcpConnections();
    auto connections = hub->GetActiveConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].second.type, ConnectionType::TCP);
    auto endpoints = hub->GetProtocolEndpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].second.type, ConnectionType::TCP);
    EXPECT_TRUE(WaitForLog("Reaping stale endpoint...", LogLevel::INFO, 2));
    // The two UDP endpoints go because their connections went; the TCP endpoint still has its own.
    EXPECT_EQ(CountLog("Reaping stale endpoint...", LogLevel::INFO), 2);
    // The number logged is the size of the list before anything is removed, so it includes the TCP
    // connection that stays.
    EXPECT_TRUE(WaitForLog("Closing non-TCP activeConnections : 3", LogLevel::DEEP_TRACE, 1));
    EXPECT_EQ(CountLog("Closing non-TCP activeConnections : 3", LogLevel::DEEP_TRACE), 1);

    ClearLog();
    hub->CloseConnections();
    // The first call still finds the TCP connection and its endpoint, and the second finds none.
    // That is why the lines ending in 0 are expected once and the closing line twice.
    hub->CloseConnections();
    EXPECT_TRUE(WaitForLog("Clearing activeConnections : 0", LogLevel::DEEP_TRACE, 1));
    EXPECT_EQ(CountLog("Clearing activeConnections : 0", LogLevel::DEEP_TRACE), 1);
    EXPECT_TRUE(WaitForLog("Clearing protocolEndpoints : 0", LogLevel::DEEP_TRACE, 1));
    EXPECT_EQ(CountLog("Clearing protocolEndpoints : 0", LogLevel::DEEP_TRACE), 1);
    EXPECT_TRUE(WaitForLog("Done clearing", LogLevel::DEEP_TRACE, 2));
    EXPECT_EQ(CountLog("Done clearing", LogLevel::DEEP_TRACE), 2);
}

TEST_F(HubTest, UdpRestartLeavesTcpAlone)
{
    Start();
    TcpPeer peer("127.0.0.2");
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send(Wire(DataHeader(0xE1, 1))));
    Datagram(Wire(DataHeader(0xE2, 1)), "127.0.0.3");
    ASSERT_EQ(core->WaitFor(2).size(), 2u);
    Settle();

    ClearLog();
    hub->ShutdownUdpNetwork();
    EXPECT_FALSE(hub->HasUdpServer());
    // The 2 counts the whole list, TCP included, although only the UDP connection is removed.
    EXPECT_TRUE(WaitForLog("Closing all 'ConnectionType::UDP' activeConnections : 2", LogLevel::DEEP_TRACE, 1));
    EXPECT_EQ(CountLog("Closing all 'ConnectionType::UDP' activeConnections : 2", LogLevel::DEEP_TRACE), 1);
    EXPECT_EQ(CountConnections("127.0.0.3", ConnectionType::UDP), 0u);
    hub->RestartUdpNetwork();
    EXPECT_TRUE(hub->HasUdpServer());
    // The duplicate check outlives the restart, so this device goes on with sequence 2; repeating
    // 1 would risk being dropped.
    Datagram(Wire(DataHeader(0xE2, 2)), "127.0.0.3");
    ASSERT_EQ(core->WaitFor(3).size(), 3u);

    Declared(0xE1, kTestProtocol);
    hub->Accept(OutPackage(kTestProtocol, {}));
    ByteVector got;
    EXPECT_TRUE(peer.Read(got)); // the TCP peer and its endpoint stayed
}

TEST_F(HubTest, NetworkShutdownKeepsBroadcastsAndRestartServesAgain)
{
    Start();
    TcpPeer early("127.0.0.2");
    ASSERT_TRUE(early.Ok());
    ASSERT_TRUE(early.Send(Wire(DataHeader(0xF1, 1))));
    ASSERT_EQ(core->WaitFor(1).size(), 1u);

    hub->ShutdownNetwork();
    EXPECT_FALSE(hub->HasTcpServer());
    EXPECT_FALSE(hub->HasUdpServer());
    EXPECT_TRUE(hub->GetActiveConnections().empty());
    EXPECT_TRUE(hub->GetProtocolEndpoints().empty());
    // With the TCP server closed, nothing listens on the port and the connection attempt fails.
    EXPECT_FALSE(TcpPeer("127.0.0.2").Ok());

    UdpListener listener(kDcpUdpPort);
    ASSERT_TRUE(listener.Ok());
    auto broadcast = OutPackage(kTestProtocol, {});
    broadcast->broadcast = true;
    hub->Accept(broadcast);
    // The unicast package has no endpoint left to go to, so the listener must see the broadcast
    // and nothing more.
    hub->Accept(OutPackage(kTestProtocol, {}));
    ByteVector got;
    ASSERT_TRUE(listener.Receive(got));
    EXPECT_EQ(got, *broadcast->buffer);
    EXPECT_FALSE(listener.Receive(got, 100));

    ClearLog();
    // Only TCP comes back here; the UDP port is still held by the test's listener.
    hub->RestartTcpNetwork();
    EXPECT_TRUE(hub->HasTcpServer());
    EXPECT_TRUE(WaitForLog("Restarting TCP network server.", LogLevel::DEEP_TRACE, 1));
    EXPECT_EQ(CountLog("Restarting TCP network server.", LogLevel::DEEP_TRACE), 1);
    TcpPeer late("127.0.0.2");
    ASSERT_TRUE(late.Ok());
    ASSERT_TRUE(late.Send(Wire(DataHeader(0xF1, 2))));
    EXPECT_EQ(core->WaitFor(2).size(), 2u);
}

// ------------------------------------------------------------------ lifetime

// The closing hub queues its teardown behind the work before it: a request
// the TCP server hands over after that runs as the processor ends, and is
// closed there (a connection made then would call back into the processor
// being destroyed). The test holds the executive data, which the hub's
// handling of a datagram waits for, so that the hand-over lands after the
// teardown.
TEST_F(HubTest, ARequestHandedOverWhileTheHubClosesIsClosedUnserved)
{
    Start();
    // Declared outside the locked block because the join must wait until the lock is released.
    // Joining inside would deadlock: the hub cannot finish while the test holds the data.
    std::thread closer;
    {
        auto locked = data.Lock();
        ASSERT_TRUE(SendDatagram(Wire(DataHeader(0x81, 1)), "127.0.0.1", "127.0.0.1", kDcpUdpPort));
        // The hub has now picked up the datagram and is held up at the data lock, so whatever is
        // queued from here on runs after it.
        ASSERT_TRUE(WaitForLog("DcpHub::ReceiveDcp: ", LogLevel::DEBUG));
        mediator->DeregisterColleague(hub);
        // Destroying the hub waits for its queued work, so it happens on a second thread while
        // this one holds the lock. The move leaves the fixture's pointer null, which TearDown
        // checks.
        closer = std::thread([closing = std::move(hub)]() mutable { closing.reset(); });
        EXPECT_TRUE(WaitForLog("DCP hub closing after the work queued before", LogLevel::DEEP_TRACE));
        // the second request's notice: the first one has been handed over
        TcpPeer first("127.0.0.1"), second("127.0.0.1");
        // From here until the join the checks must not return early: destroying a thread that is
        // still joinable would end the process.
        EXPECT_TRUE(first.Ok() && second.Ok());
        EXPECT_TRUE(WaitForLog("Received connection request from 127.0.0.1", LogLevel::DEBUG, 2));
    }
    closer.join();
    // the library's lines reach the capture on a thread of their own
    EXPECT_TRUE(WaitForLog("DCP hub closing: connection from 127.0.0.1", LogLevel::DEBUG));
    // Neither request was turned into a served connection, so nothing could call back into the
    // processor as it ended.
    EXPECT_EQ(CountLog("Adding served TCP connection"), 0);
}


// The gate is never released, so the queued work must be dropped when the hub is destroyed,
// without hanging and without being run. The hub is built directly, with no mediator.
TEST(HubLifetimeTest, AHubThatNeverStartedEndsCleanly)
{
    auto gate = std::make_shared<zel::SyncGate>();
    SharedExecutiveData data;
    // Lives outside the inner block so that its socket can still be examined after the hub is
    // gone.
    std::unique_ptr<TcpPeer> peer;
    {
        ProtocolExecutive::DcpHub hub(gate, data);
        peer = std::make_unique<TcpPeer>("127.0.0.2");
        TcpPeer &early = *peer;
        // The connection succeeds although the gate is closed: the server listens from
        // construction on, and only the handling is held back.
        ASSERT_TRUE(early.Ok());
        ASSERT_TRUE(early.Send(Wire(DataHeader(0x11, 1))));
        ASSERT_TRUE(SendDatagram(Wire(DataHeader(0x12, 1)), "127.0.0.1", "127.0.0.1", kDcpUdpPort));
        hub.SetTarget("127.0.0.9", 1);
        hub.CloseConnections();
        // Gives the request and the datagram time to reach the hub, so that its destructor has
        // pending work to discard.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The accepted socket was closed with the dropped work.
    ByteVector nothing;
    EXPECT_FALSE(peer->Read(nothing, 1000));
    // Tells a closed stream from a silent one: the read returned no message, yet the socket is
    // readable at once because its end has arrived.
    EXPECT_TRUE(peer->Readable(0)); // end of stream
    auto locked = data.Lock();
    EXPECT_TRUE(locked->Nodes().empty()); // nothing was processed
}

} // namespace
