// The protocol executive on real sockets: start-up, conversions between
// engine and network messages, version negotiation with a scripted peer
// device, declarations on their timers, two devices that find each other,
// and teardown. Devices live in network namespaces of their own joined by
// veth links with link-local addresses.
#include "dcp/DcpHub.h"
#include "dcp/EcpHub.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ExecutiveData.h"
#include "dcp/ProtocolEngine.h"
#include "dcp/ProtocolExecutive.h"

#include "dcp_wire.h"
#include "ecp_hub_peer.h"
#include "log_capture.h"
#include "zelsys/clock.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "test_sets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace {

using namespace dcp;
using namespace dcptest;
using zeltest::LinkNamespaces;
using zeltest::Netns;
using zeltest::PeerNamespace;
using Clock = std::chrono::steady_clock;

// The UIDs differ so that a test can tell from srcUID and dstUID which end a message came from and
// which end it was addressed to.
constexpr DeviceUID_t kPeerUid = 0x00000A0B0C0D0E0Full;
constexpr DeviceUID_t kCameraUid = 0x0000001122334455ull;
constexpr ProtocolId_t kTest = 224;
constexpr ProtocolId_t kTest02 = 225;
// Cast once here, because EcpHeader keeps messageType as a plain u16 and the matchers below
// compare against it.
constexpr u16 kAdmin = static_cast<u16>(MessageType::Admin);

// Reads engine messages until one matches (others are skipped).
bool ReadUntil(HubClient &engine, const std::function<bool(const EcpHeader &)> &match, EcpHeader &header,
               ByteVector &message, int timeoutMs = 30000)
{
    // The timeout covers the whole search, not one message: each read gets what is left until the
    // deadline, so a stream of other messages can't stretch the wait. Skipped messages are
    // consumed and gone, so callers have to wait for messages in the order they arrive. After a
    // timeout, header and message may hold the last one that did not match.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // The remaining time is cut down to whole milliseconds and may come out as 0 or less; the
        // read is then given 1.
        if (!engine.Read(header, message, std::max(left, 1)))
            return false;
        if (match(header))
            return true;
    }
    return false;
}

// Matches on type and id and drops the message bytes. A test that needs the payload calls
// ReadUntil itself.
bool ReadAdmin(HubClient &engine, EcpMessageId id, EcpHeader &header, int timeoutMs = 30000)
{
    ByteVector message;
    return ReadUntil(
        engine, [id](const EcpHeader &h) { return h.messageType == kAdmin && h.messageId == static_cast<u16>(id); },
        header, message, timeoutMs);
}

// Receives datagrams until one with mTypeMessageId m (and protocol p, when
// given) arrives.
bool ReceiveUntil(UdpListener &peer, u16 m, DcpHeader &header, ByteVector &bytes, int p = -1, int timeoutMs = 30000)
{
    // One deadline for the whole wait, as in ReadUntil. Datagrams of other kinds are lost on the
    // way, which some tests rely on to clear earlier traffic. The default for p is -1 because 0 is
    // itself a protocol id that can be asked for.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (!peer.Receive(bytes, std::max(left, 1)))
            return false;
        // A datagram that doesn't decode is skipped like one of another kind and does not end the
        // wait.
        if (!DeserializeOk(Deserialize(bytes, header, 0)))
            continue;
        if (header.mTypeMessageId == m && (p < 0 || header.dProt == p))
            return true;
    }
    return false;
}

// The version is the one the engine offers: the executive declares the protocol at it, as the
// downgrade test shows with 2.
ByteVector Subscribe(ProtocolId_t p, u8 version)
{
    return MakeAdmin(EcpMessageId::Subscribe, p, version, 0, 0);
}

// Builds the admin messages of the scripted peer. The tests use four values of m: 0xB001 declares
// a protocol version, 0xB002 accepts one, 0xB003 is the firewall's declaration and 0xB004 the
// discoverable one. The device type set here is the one expected back in dstDeviceType and in the
// list of associates.
DcpHeader PeerAdmin(u16 m, u16 sequence, u8 protocol = 0, u8 version = 1)
{
    DcpHeader h = AdminHeader(kPeerUid, m, sequence, protocol, version);
    h.srcDeviceType = static_cast<u16>(DeviceType::KAVROBase);
    return h;
}

// A camera-like executive in one namespace and a scripted peer device in
// another.
class ScriptedPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.Ok() && far.Ok());
        ASSERT_TRUE(LinkNamespaces(device, "usb0", kDeviceAddress, far, "br0", kPeerAddress));
        // A socket stays in the network namespace it was created in, so the listener is created
        // inside the far one; afterwards the test can use it from outside.
        far.RunIn([this] { peer = std::make_unique<UdpListener>(kDcpUdpPort); });
        ASSERT_TRUE(peer && peer->Ok());
    }
    void TearDown() override
    {
        // Engines go first, then the executive they are connected to, and the clock last, because
        // the executive's timers may still be running on it.
        engines.clear();
        executive.reset();
        if (clock) {
            // The global pointer is taken back before the clock it points to is destroyed.
            zel::SetClock(nullptr);
            clock.reset();
        }
    }
    // Timers run on virtual time from here: a resend goes out only when the
    // test moves time on (call before Build).
    void UseVirtualTime()
    {
        clock = std::make_unique<zel::VirtualClock>();
        zel::SetClock(clock.get());
    }
    void Advance(std::chrono::milliseconds d)
    {
        // Waits until a timer is asleep on the clock. Time moved before the timer is armed would
        // not count for it, and it would fire late by that much. A failed ASSERT here returns from
        // Advance, not from the test that called it.
        ASSERT_TRUE(clock->WaitForSleepers(1, std::chrono::seconds(30)));
        clock->Advance(d);
    }
    void Build(DeclarationTiming timing = DeclarationTiming())
    {
        // Created inside the device namespace so that the executive's sockets belong there. It
        // does not send or negotiate until the test calls SetSourceInfo.
        device.RunIn([&] { executive = std::make_unique<ProtocolExecutive>(timing); });
    }
    HubClient &AddEngine()
    {
        device.RunIn([this] { engines.push_back(std::make_unique<HubClient>(ConnectLoopback(kEcpPort))); });
        // The vector holds pointers, so a reference returned earlier stays valid when further
        // engines are added and the vector grows.
        return *engines.back();
    }
    bool PeerSends(const DcpHeader &h, const ByteVector &payload = ByteVector())
    {
        return peer->SendTo(Wire(h, payload), kDeviceAddress);
    }

    static constexpr const char *kDeviceAddress = "169.254.1.2";
    static constexpr const char *kPeerAddress = "169.254.1.1";
    Netns device;
    Netns far;
    std::unique_ptr<UdpListener> peer;
    std::unique_ptr<zel::VirtualClock> clock; // outlives the executive
    std::unique_ptr<ProtocolExecutive> executive;
    std::vector<std::unique_ptr<HubClient>> engines;
    // Some tests wait for DEBUG lines or count them, so that level has to be on for as long as the
    // fixture lives.
    ScopedLogLevel levels{zel::LogLevel::INFO | zel::LogLevel::DEBUG};
};

TEST_F(ScriptedPeerTest, StartsOnceAndListensForEnginesOnLoopbackOnly)
{
    Build();
    device.RunIn([] {
        EXPECT_EQ(TcpPeer("127.0.0.1", "169.254.1.2", kEcpPort).Ok(), false);
        EXPECT_EQ(TcpPeer("127.0.0.1", "127.0.0.2", kEcpPort).Ok(), false);
        EXPECT_TRUE(TcpPeer("127.0.0.1", "127.0.0.1", kEcpPort).Ok());
        EXPECT_TRUE(TcpPeer("127.0.0.1", "169.254.1.2", kDcpTcpPort).Ok()); // DCP: every address
    });
    // UID 0 is refused and leaves nothing behind: selfUid is still 0 and the executive still
    // counts as not started, so the valid call below succeeds.
    EXPECT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, 0, false, {}, {}, ProtocolVersion::v1),
              Status::E_Invalid_Value);
    {
        auto locked = executive->Data().Lock();
        EXPECT_EQ(locked->selfUid, 0u);
    }
    EXPECT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);
    // A second start is refused although its arguments are valid. They all differ from the first
    // call's, so the checks below would notice if one had been taken over.
    EXPECT_EQ(executive->SetSourceInfo(DeviceType::KAVROBase, 7, true, {}, {}, ProtocolVersion::v2),
              Status::E_Illegal_Operation);
    {
        // not held across the calls below: SetTarget waits for the hub,
        // whose queued work takes the same lock
        auto locked = executive->Data().Lock();
        EXPECT_EQ(locked->selfUid, kCameraUid);
        EXPECT_EQ(locked->GetSupportedVersion(0), 1);
    }
    EXPECT_TRUE(executive->GetAssociates().empty());
    // Success is expected for text that is no address, so the status doesn't tell a caller whether
    // the target can be used.
    EXPECT_EQ(executive->SetTarget("not an address", 1), Status::Success);
}

// The ids start one past creationTime and are 16 bits wide: from 65533 the first is 65534, then
// 65535, and the next wraps to 0, which is handed out like any other value.
TEST(CoreTest, SequenceIdsRunOnAndWrap)
{
    auto gate = std::make_shared<zel::SyncGate>();
    SharedExecutiveData data;
    {
        auto locked = data.Lock();
        // Set before the core is constructed, since the ids count on from it.
        locked->creationTime = 65533;
    }
    ProtocolExecutive::Core core(gate, data);
    const SequenceId_t expected[] = {65534, 65535, 0, 1};
    for (SequenceId_t id : expected)
        EXPECT_EQ(core.NextSequenceId(), id);
}

TEST_F(ScriptedPeerTest, NegotiatesConvertsAndNotifiesTheEngines)
{
    Build();
    HubClient &first = AddEngine();
    // Sent before SetSourceInfo on purpose: the subscription has to survive until the start and be
    // acted on afterwards.
    ASSERT_TRUE(first.Send(Subscribe(kTest, 1))); // waits at the gate
    auto trigger = std::make_shared<zel::SelectTrigger>();
    ASSERT_EQ(executive->SetEventTrigger(trigger), Status::Success);
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);

    DcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB004, h, bytes));
    EXPECT_EQ(h.srcUID, kCameraUid);
    EXPECT_EQ(h.totalLength, 10u);

    // The firewall's declaration: the device declares its Dcp version.
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB003, 1)));
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB001, h, bytes, kDcp));
    EXPECT_EQ(h.dProtVer, 1);
    EXPECT_EQ(h.dstUID, kAllDevicesUID);
    EcpHeader e;
    // A short wait that has to run out. The peer has not yet declared its own Dcp version, and no
    // other protocol is negotiated before that.
    EXPECT_FALSE(ReadAdmin(first, EcpMessageId::SetVersion, e, 100)); // Test waits for Dcp

    // An offer of v2 against v1 settles on v1; then Test is declared.
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB001, 2, kDcp, 2)));
    // The lower of the two versions is taken: min(2, 1) gives 1. The declaration above went to all
    // devices, while the acceptance is addressed to the peer that made the offer.
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB002, h, bytes, kDcp));
    EXPECT_EQ(h.dProtVer, 1);
    EXPECT_EQ(h.dstUID, kPeerUid);
    EXPECT_EQ(h.dstDeviceType, static_cast<u16>(DeviceType::KAVROBase));
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB001, h, bytes, kTest));
    EXPECT_EQ(h.dcpVer, 1);
    ExecutiveEventInfo event{};
    ASSERT_EQ(executive->GetExecutiveEvent(event), Status::Success);
    EXPECT_EQ(event.deviceUid, kPeerUid);
    EXPECT_EQ(event.deviceType, static_cast<u16>(DeviceType::KAVROBase));
    EXPECT_EQ(executive->GetAssociates(), (AssociateList_t{{DeviceType::KAVROBase, kPeerAddress}}));

    ASSERT_TRUE(PeerSends(PeerAdmin(0xB002, 3, kTest, 1)));
    // Also checks the order: ReadAdmin throws away what it skips, so a PeerDetected that came
    // before SetVersion would be lost here and the wait for it below would fail.
    ASSERT_TRUE(ReadAdmin(first, EcpMessageId::SetVersion, e));
    EXPECT_EQ(e.protocolId, kTest);
    EXPECT_EQ(e.protocolVersion, 1);
    // 32 is the bare engine header with no payload; in the data message further down the payload
    // starts at byte 32.
    EXPECT_EQ(e.totalLength, 32u);
    ASSERT_TRUE(ReadAdmin(first, EcpMessageId::PeerDetected, e));
    EXPECT_EQ(e.srcUID, kPeerUid);

    // Engine to network.
    EcpHeader user;
    // Neither source nor destination is set here. The network header is still expected to carry
    // the camera's UID and the peer's, filled in on the way through the executive.
    user.messageId = 18;
    user.messageType = 4;
    user.protocolId = kTest;
    user.protocolVersion = 1;
    user.txFlags = 5;
    ASSERT_TRUE(first.Send(MakeEcp(user, {7, 8, 9})));
    // Message id 18 is 0x12, the low byte of 0x2012. The flags 5 end up in the low bits of
    // ttlFlags, below 0xF000. hLen counts 4-byte words, so 10 is a header of 40 bytes, and with
    // the 3 bytes of payload totalLength is 43.
    ASSERT_TRUE(ReceiveUntil(*peer, 0x2012, h, bytes, kTest));
    EXPECT_EQ(h.ttlFlags, 0xF005);
    EXPECT_EQ(h.totalLength, 43u);
    EXPECT_EQ(h.hLen, 10);
    EXPECT_EQ(h.srcUID, kCameraUid);
    EXPECT_EQ(h.dstUID, kPeerUid);
    EXPECT_EQ(ByteVector(bytes.begin() + 40, bytes.end()), (ByteVector{7, 8, 9}));

    // Network to engine.
    DcpHeader data = DataHeader(kPeerUid, 4);
    // The way back: 0x12 in the low byte becomes message id 18 again and 0xF005 is reduced to
    // flags 5. The 40-byte network header is replaced by the 32-byte engine header, so 4 bytes of
    // payload give a length of 36.
    data.mTypeMessageId = 0x4012;
    data.ttlFlags = 0xF005;
    ASSERT_TRUE(PeerSends(data, {1, 2, 3, 4}));
    ByteVector message;
    ASSERT_TRUE(ReadUntil(first, [](const EcpHeader &x) { return x.messageType == 4; }, e, message));
    EXPECT_EQ(e.messageId, 18);
    EXPECT_EQ(e.txFlags, 5);
    EXPECT_EQ(e.totalLength, 36u);
    EXPECT_EQ(ByteVector(message.begin() + 32, message.end()), (ByteVector{1, 2, 3, 4}));

    // A second engine of a negotiated protocol: SetVersion and the known
    // peer, nothing on the network.
    HubClient &second = AddEngine();
    ASSERT_TRUE(second.Send(Subscribe(kTest, 1)));
    ASSERT_TRUE(ReadAdmin(second, EcpMessageId::SetVersion, e));
    ASSERT_TRUE(ReadAdmin(second, EcpMessageId::PeerDetected, e));
    EXPECT_EQ(e.srcUID, kPeerUid);

    // Accepting version 0: negotiated without a SetVersion.
    HubClient &third = AddEngine();
    ASSERT_TRUE(third.Send(Subscribe(kTest02, 1)));
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB001, h, bytes, kTest02));
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB002, 5, kTest02, 0)));
    // Polls the shared state because no engine message marks the end of this negotiation. The lock
    // is a temporary that is released after each look, so the hub's work can take it in between.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
        return executive->Data().Lock()->GetState(kTest02) == NegotiationState::Negotiated;
    }));
    EXPECT_EQ(executive->Data().Lock()->GetNegotiatedVersion(kTest02), 0);

    // A peer that announces itself afresh is purged at every engine. The
    // third engine's purge comes behind whatever its negotiation sent: no
    // SetVersion before it.
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB004, 6)));
    // The third engine's messages have not been read before this, so its search starts at the
    // beginning of its stream. TCP keeps the order, so once PeerPurged turns up, a SetVersion sent
    // before it would have been seen.
    for (HubClient *engine : {&first, &second, &third}) {
        bool setVersion = false;
        ByteVector message;
        ASSERT_TRUE(ReadUntil(
            *engine,
            [&](const EcpHeader &h) {
                if (h.messageType == kAdmin && h.messageId == static_cast<u16>(EcpMessageId::SetVersion))
                    setVersion = true;
                return h.messageType == kAdmin && h.messageId == static_cast<u16>(EcpMessageId::PeerPurged);
            },
            e, message));
        EXPECT_EQ(e.srcUID, kPeerUid);
        // The purge carries 255 in place of the engine's own protocol id, and engines of both
        // protocols get the same value.
        EXPECT_EQ(e.protocolId, 255);
        if (engine == &third)
            EXPECT_FALSE(setVersion) << "version 0 is accepted without a SetVersion";
    }

    // Released: TakeOffline, then PeerReset, at every engine.
    executive->Released();
    // The matcher accepts either message, so the first one found shows the order: a PeerReset that
    // overtook TakeOffline would be caught by the id check below.
    for (HubClient *engine : {&first, &second, &third}) {
        ByteVector m;
        ASSERT_TRUE(ReadUntil(*engine,
                              [](const EcpHeader &x) {
                                  return x.messageType == kAdmin &&
                                         (x.messageId == static_cast<u16>(EcpMessageId::TakeOffline) ||
                                          x.messageId == static_cast<u16>(EcpMessageId::PeerReset));
                              },
                              e, m));
        EXPECT_EQ(e.messageId, static_cast<u16>(EcpMessageId::TakeOffline));
        EXPECT_EQ(e.srcUID, kCameraUid);
        ASSERT_TRUE(ReadAdmin(*engine, EcpMessageId::PeerReset, e));
        EXPECT_EQ(e.protocolId, 255);
    }
    EXPECT_TRUE(executive->GetAssociates().empty());
}

// Negotiated at 2, then a peer accepting 1: the lower version wins, the
// engine is set to it and the acceptance goes out again with it.
TEST_F(ScriptedPeerTest, AnAcceptanceBelowTheNegotiatedVersionDowngradesAndIsAnsweredAgain)
{
    Build();
    HubClient &engine = AddEngine();
    ASSERT_TRUE(engine.Send(Subscribe(kTest, 2)));
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);
    DcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB003, 1)));
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB001, h, bytes, kDcp));
    // Settles Dcp itself at 1; Test is declared only after that.
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB001, 2, kDcp, 1)));
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB001, h, bytes, kTest));
    EXPECT_EQ(h.dProtVer, 2) << "Test declared at the engine's version";

    EcpHeader e;
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB002, 3, kTest, 2)));
    ASSERT_TRUE(ReadAdmin(engine, EcpMessageId::SetVersion, e));
    EXPECT_EQ(e.protocolVersion, 2);
    {
        // The lock is confined to this block: handling the peer's next acceptance needs the same
        // data and would wait for as long as the test held it.
        auto locked = executive->Data().Lock();
        EXPECT_EQ(locked->GetNegotiatedVersion(kTest), 2);
    }

    ASSERT_TRUE(PeerSends(PeerAdmin(0xB002, 4, kTest, 1)));
    // The peer sent an acceptance, not an offer, and still gets one back. With 2 negotiated and 1
    // accepted, both the answer and the new SetVersion carry 1.
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB002, h, bytes, kTest));
    EXPECT_EQ(h.dProtVer, 1) << "the acceptance sent again, lowered";
    EXPECT_EQ(h.dstUID, kPeerUid);
    ASSERT_TRUE(ReadAdmin(engine, EcpMessageId::SetVersion, e));
    EXPECT_EQ(e.protocolVersion, 1);
    EXPECT_TRUE(WaitForLog("Downgrading from version 2 to 1", zel::LogLevel::DEBUG));
    // Held to the end of the test body, which is before TearDown destroys the executive, so
    // teardown does not meet a lock that is still taken.
    auto locked = executive->Data().Lock();
    EXPECT_EQ(locked->GetNegotiatedVersion(kTest), 1);
}

TEST_F(ScriptedPeerTest, TcpAdminGetsFixedAnswersAndRKDepEnginesGoOnlineAtOnce)
{
    Build();
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);
    HubClient &rkdep = AddEngine();
    ASSERT_TRUE(rkdep.Send(Subscribe(128, 1)));
    EcpHeader e;
    // No peer has sent anything at this point: protocol 128 gets its SetVersion without the
    // negotiation that protocol 224 goes through.
    ASSERT_TRUE(ReadAdmin(rkdep, EcpMessageId::SetVersion, e));
    EXPECT_EQ(e.protocolId, 128);
    EXPECT_EQ(e.protocolVersion, 1);

    executive->Released(); // answers over TCP pass while messaging is off
    std::unique_ptr<TcpPeer> phone;
    // The phone connects over loopback, so it has to be created in the device's namespace, where
    // the executive listens.
    device.RunIn([&] { phone = std::make_unique<TcpPeer>("127.0.0.1", "127.0.0.1", kDcpTcpPort); });
    ASSERT_TRUE(phone->Ok());
    struct Case {
        u16 m;
        u8 protocol;
        bool answered;
    };
    // Over TCP the answer repeats the id of the question: 0xB001 comes back as 0xB001, where UDP
    // would answer with 0xB002. Protocol 16 gets no answer, and neither does the firewall's
    // declaration.
    static const Case kCases[] = {{0xB001, kDcp, true}, {0xB001, 16, false}, {0xB002, 128, true}, {0xB003, kDcp, false}};
    u16 sequence = 10;
    for (const Case &c : kCases) {
        // Offers version 3 while 1 is expected back, so an answer that merely echoed the offer
        // would fail.
        DcpHeader h = PeerAdmin(c.m, ++sequence, c.protocol, 3);
        h.srcDeviceType = static_cast<u16>(DeviceType::iPhone);
        ASSERT_TRUE(phone->Send(Wire(h)));
        ByteVector answer;
        if (!c.answered) {
            // Silence is judged after 200 ms. An answer to the protocol 16 case that came later
            // still would be read as the next case's and fail its id check.
            EXPECT_FALSE(phone->Read(answer, 200)) << std::hex << c.m << " " << int(c.protocol);
            continue;
        }
        ASSERT_TRUE(phone->Read(answer)) << std::hex << c.m;
        DcpHeader a;
        ASSERT_TRUE(DeserializeOk(Deserialize(answer, a, 0)));
        EXPECT_EQ(a.mTypeMessageId, c.m);
        EXPECT_EQ(a.dProt, c.protocol);
        EXPECT_EQ(a.dcpVer, 1);
        EXPECT_EQ(a.dProtVer, 1); // the fixed table, not the offer
        EXPECT_EQ(a.totalLength, 10u);
        EXPECT_EQ(a.dstDeviceType, static_cast<u16>(DeviceType::iPhone));
    }
}

// An engine's flush marker comes back once the messages it sent before
// have gone out to the phone: a release right after it loses none of them.
TEST_F(ScriptedPeerTest, AFlushComesBackOnceTheMessagesBeforeItWentOut)
{
    Build();
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);
    HubClient &rkdep = AddEngine();
    ASSERT_TRUE(rkdep.Send(Subscribe(128, 1)));
    EcpHeader e;
    ASSERT_TRUE(ReadAdmin(rkdep, EcpMessageId::SetVersion, e));
    std::unique_ptr<TcpPeer> phone;
    device.RunIn([&] { phone = std::make_unique<TcpPeer>("127.0.0.1", "127.0.0.1", kDcpTcpPort); });
    ASSERT_TRUE(phone->Ok());
    // The phone has to speak first. Its message reaching the engine shows that the executive has a
    // phone to pass the engine's messages on to.
    DcpHeader hello = DataHeader(kPeerUid, 1);
    hello.dProt = 128;
    hello.dProtVer = 1;
    hello.mTypeMessageId = MakeMTypeMessageId(MessageType::User, 1);
    ASSERT_TRUE(phone->Send(Wire(hello)));
    ByteVector message;
    ASSERT_TRUE(ReadUntil(
        rkdep, [](const EcpHeader &h) { return h.messageType == static_cast<u16>(MessageType::User); }, e,
        message)); // the phone is known

    // The ids run from 1 to 200, so each fits into the u8 that fills its payload.
    constexpr u16 kCount = 200;
    for (u16 id = 1; id <= kCount; ++id)
        ASSERT_TRUE(rkdep.Send(MakeUser(128, 1, id, ByteVector(64, static_cast<u8>(id)))));
    // 77 is an arbitrary mark in the source UID field. It has to come back unchanged, which ties
    // the returned marker to this request.
    ASSERT_TRUE(rkdep.Send(MakeAdmin(EcpMessageId::Flush, 128, 1, 0, 77)));
    ASSERT_TRUE(ReadAdmin(rkdep, EcpMessageId::Flush, e));
    EXPECT_EQ(e.protocolId, 128);
    EXPECT_EQ(e.srcUID, 77u);
    // Released before the phone has read any of the 200 messages, so they must have been sent by
    // now and not still be waiting inside the executive.
    executive->Released();
    for (u16 id = 1; id <= kCount; ++id) {
        ASSERT_TRUE(phone->Read(message)) << id;
        DcpHeader h;
        ASSERT_TRUE(DeserializeOk(Deserialize(message, h, 0)));
        EXPECT_EQ(h.dProt, 128);
        // Checks order as well as loss: a missing or swapped message makes the id differ from the
        // loop counter.
        EXPECT_EQ(MessageIdOf(h.mTypeMessageId), id);
    }
}

TEST_F(ScriptedPeerTest, DiscoverableDeclarationsRepeatOnTheirTimer)
{
    // On virtual time the timer is judged by when it fired, not by when the
    // test's threads got to run.
    UseVirtualTime();
    clock->SetSettleTime(std::chrono::seconds(30)); // a fired timer has queued its resend
    // Lines are counted from here on, so what earlier tests logged must not be included.
    ClearLog();
    // The first value is the interval of the discoverable declaration in milliseconds, the second
    // that of the firewall's. Only the 60 matters in this test.
    Build(DeclarationTiming{60, 120});
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::TwoPieceKAVRO, kCameraUid, false, {}, {}, ProtocolVersion::v1),
              Status::Success);
    DcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB004, h, bytes));
    const SequenceId_t sequence = h.sequenceId;
    // The resends the timer has asked for so far: the core takes them in
    // order, before a declaration the peer sends afterwards.
    int markers = 0;
    auto resends = [&] {
        ++markers;
        // EXPECT and not ASSERT, because the lambda returns a count and a failing ASSERT would
        // need a plain return.
        EXPECT_TRUE(PeerSends(PeerAdmin(0xB004, static_cast<u16>(markers))));
        // Waits for as many of these lines as markers have been sent. Once the newest marker has
        // been processed, the resend requests queued before it have been too, and the count below
        // is complete.
        EXPECT_TRUE(WaitForLog("Processing 'DeclaringDiscoverable.", zel::LogLevel::DEBUG, markers));
        return CountLog("Retransmission requested for sequence id");
    };
    for (int i = 1; i <= 9; ++i) {
        // Stops 1 ms short of each interval and then completes it. For i = 3 time goes from 120 to
        // 179, where two resends are allowed, and at 180 the third has to go out.
        Advance(std::chrono::milliseconds(59));
        EXPECT_EQ(resends(), i - 1) << "resend " << i << " before its time";
        Advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(ReceiveUntil(*peer, 0xB004, h, bytes)) << i;
        EXPECT_EQ(h.sequenceId, sequence);
    }
    // Ten more intervals with nothing new expected: the series ended with the ninth resend at 540
    // ms.
    Advance(std::chrono::milliseconds(10 * 60));
    EXPECT_EQ(resends(), 9) << "nine resends, no more";
    auto locked = executive->Data().Lock();
    // A declaration is counted once, however often it is resent, just as its sequence id stays the
    // same.
    EXPECT_EQ(locked->txDeclaringDiscoverable, 1u);
}

TEST_F(ScriptedPeerTest, FirewallDeclarationsGoOutFiveTimesWithTheDcpVersion)
{
    Build(DeclarationTiming{60, 80});
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::KAVROBase, kCameraUid, true, {}, {}, ProtocolVersion::v1),
              Status::Success);
    DcpHeader h;
    ByteVector bytes;
    int firewall = 0;
    int versions = 0;
    int discoverable = 0;
    SequenceId_t sequence = 0;
    // Sorts each datagram by kind. The first firewall declaration sets the sequence id that the
    // later ones have to repeat, since resends are the same message and not new ones.
    auto take = [&] {
        ASSERT_TRUE(DeserializeOk(Deserialize(bytes, h, 0)));
        if (h.mTypeMessageId == 0xB003) {
            if (firewall++ == 0)
                sequence = h.sequenceId;
            EXPECT_EQ(h.sequenceId, sequence);
            EXPECT_EQ(h.dstDeviceType, 0xFFFF);
        } else if (h.mTypeMessageId == 0xB001) {
            ++versions;
        } else if (h.mTypeMessageId == 0xB004) {
            ++discoverable;
        }
    };
    // each of the five awaited as long as a loaded machine needs, then
    // half a second without a sixth
    while (firewall < 5 && peer->Receive(bytes))
        take();
    ASSERT_EQ(firewall, 5);
    // Runs until the link has been quiet for 500 ms, which is more than six intervals of 80 ms, so
    // a sixth declaration would have shown up.
    while (peer->Receive(bytes, 500))
        take();
    EXPECT_EQ(firewall, 5);
    EXPECT_EQ(versions, 1);
    EXPECT_EQ(discoverable, 0);
}

TEST_F(ScriptedPeerTest, FirewallSeriesRestartsWithItsSequenceId)
{
    UseVirtualTime(); // the restart comes between two resends, however slow the test
    Build(DeclarationTiming{60, 400});
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::KAVROBase, kCameraUid, true, {}, {}, ProtocolVersion::v1),
              Status::Success);
    DcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB003, h, bytes));
    const SequenceId_t sequence = h.sequenceId;
    Advance(std::chrono::milliseconds(400));
    // Also discards the Dcp version declaration from the start, so the count of versions below
    // covers the restart alone.
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB003, h, bytes)); // one resend done
    ASSERT_TRUE(PeerSends(PeerAdmin(0xB004, 1)));
    // The restart: the same declaration at once and four times on the
    // timer, and one more Dcp version declaration.
    int more = 0;
    int versions = 0;
    auto take = [&] {
        ASSERT_TRUE(DeserializeOk(Deserialize(bytes, h, 0)));
        if (h.mTypeMessageId == 0xB003) {
            EXPECT_EQ(h.sequenceId, sequence);
            ++more;
        } else if (h.mTypeMessageId == 0xB001 && h.dProt == kDcp) {
            ++versions;
        }
    };
    // The declaration sent at once has to be in before time moves. Otherwise the first Advance
    // could still act on the old series and the count would be off.
    while (more < 1 && peer->Receive(bytes))
        take();
    for (int i = 1; i < 5; ++i) {
        // One interval per round, and its resend is read before the next one, so after round i a
        // total of 1 + i has arrived.
        Advance(std::chrono::milliseconds(400));
        while (more < 1 + i && peer->Receive(bytes))
            take();
    }
    // Five more intervals of 400 ms in one step, in which a series that failed to stop would send
    // again.
    Advance(std::chrono::milliseconds(2000)); // past the series' end
    while (peer->Receive(bytes, 500))
        take();
    EXPECT_EQ(versions, 1);
    EXPECT_EQ(more, 5); // one at once, four on the timer
    auto locked = executive->Data().Lock();
    // The restart reuses the declaration, so it still counts as one.
    EXPECT_EQ(locked->txDeclaringFirewall, 1u);
}

TEST_F(ScriptedPeerTest, TeardownWithoutStartOrWithLiveTimersEnds)
{
    Build();
    AddEngine().Send(Subscribe(kTest, 1));
    // Destroyed before the second Build, because the new executive opens the same ports while it
    // is being constructed.
    executive.reset(); // never started: queued work is dropped

    Build(DeclarationTiming{600000, 600000}); // ten minutes: far beyond any load
    ASSERT_EQ(executive->SetSourceInfo(DeviceType::KAVROBase, kCameraUid, true, {}, {}, ProtocolVersion::v1),
              Status::Success);
    DcpHeader h;
    ByteVector bytes;
    ASSERT_TRUE(ReceiveUntil(*peer, 0xB003, h, bytes));
    auto start = Clock::now();
    executive.reset();
    // The limit lies far below the ten-minute interval, so waiting for even one timer would exceed
    // it, while a slow machine has plenty of room.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the timers are cancelled, not waited for";
}

// ---------------------------------------------------------------- two devices

class Device {
public:
    // Builds one complete device in its namespace but doesn't start it, so a test can have both
    // devices in place before either one declares itself. The namespace is kept by reference and
    // has to outlive the device.
    Device(const Netns &ns_, DeviceType type_, DeviceUID_t uid_, bool firewall_)
        : ns(ns_), type(type_), uid(uid_), firewall(firewall_)
    {
        ns.RunIn([this] {
            // The executive comes first because the engine connects to the port it listens on.
            executive = std::make_unique<ProtocolExecutive>(DeclarationTiming{100, 200});
            engine = std::make_unique<ProtocolEngine<Test>>(ProtocolVersion::v1, kEcpAddress, kEcpPort);
        });
        executiveEvents = std::make_shared<zel::SelectTrigger>();
        engineEvents = std::make_shared<zel::SelectTrigger>();
        executive->SetEventTrigger(executiveEvents);
        engine->SetEventTrigger(engineEvents);
    }
    ~Device()
    {
        // The engine is taken down while the executive it is connected to still exists.
        engine.reset();
        executive.reset();
    }
    Status Start() { return executive->SetSourceInfo(type, uid, firewall, {}, {}, ProtocolVersion::v1); }
    // Sends once the engine is online.
    bool SendWhenOnline(u32 code, const std::string &text)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // The element is built anew for each try because Send takes ownership of it, even when
            // it then refuses the message. Any status but Success is retried, so a lasting error
            // shows up as a timeout.
            Status s = engine->Send(TestMessageId::SendStatus, std::make_unique<StatusElement>(code, text), 0);
            if (s == Status::Success)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitEngineEvent(EngineEvent wanted, EngineEventInfo &info, int timeoutMs = 30000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            // Events other than the wanted one are dropped, so waiting for them afterwards fails.
            // The loop pauses only when no event is queued; as long as there are some, it takes
            // the next at once.
            if (engine->GetEngineEvent(info) == Status::Success) {
                if (info.event == wanted)
                    return true;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    const Netns &ns;
    DeviceType type;
    DeviceUID_t uid;
    bool firewall;
    std::unique_ptr<ProtocolExecutive> executive;
    std::unique_ptr<ProtocolEngine<Test>> engine;
    std::shared_ptr<zel::SelectTrigger> executiveEvents;
    std::shared_ptr<zel::SelectTrigger> engineEvents;
};

TEST(TwoDevicesTest, FindEachOtherNegotiateAndExchangeData)
{
    // Declared before the devices and so destroyed after them, as the devices hold references to
    // their namespaces.
    Netns baseNs, cameraNs;
    ASSERT_TRUE(baseNs.Ok() && cameraNs.Ok());
    ASSERT_TRUE(LinkNamespaces(baseNs, "br0", "169.254.5.1", cameraNs, "usb0", "169.254.5.2"));
    Device base(baseNs, DeviceType::KAVROBase, 0x0000BA5E0000BA5Eull, true);
    Device camera(cameraNs, DeviceType::TwoPieceKAVRO, kCameraUid, false);
    ASSERT_EQ(camera.Start(), Status::Success);
    ASSERT_EQ(base.Start(), Status::Success);

    // Success here already means that the two have found each other and agreed on a version; until
    // then Send is refused.
    ASSERT_TRUE(base.SendWhenOnline(1, "from the base"));
    ASSERT_TRUE(camera.SendWhenOnline(2, "from the camera"));
    for (Device *d : {&camera, &base}) {
        ReceiveInfo<TestMessageId> info;
        std::unique_ptr<DataElement> element;
        ASSERT_EQ(d->engine->Receive(info, element, 30000), Status::Success);
        auto *status = dynamic_cast<StatusElement *>(element.get());
        ASSERT_NE(status, nullptr);
        // Sender and text are checked crosswise, so a device that received its own message back
        // would fail.
        EXPECT_EQ(status->text, d == &camera ? "from the base" : "from the camera");
        EXPECT_EQ(info.srcUID, d == &camera ? base.uid : camera.uid);
    }

    struct Expect {
        Device *self;
        Device *other;
        const char *otherAddress;
    };
    const Expect expectations[] = {{&base, &camera, "169.254.5.2"}, {&camera, &base, "169.254.5.1"}};
    for (const Expect &x : expectations) {
        ExecutiveEventInfo event{};
        // Asked without waiting: data has already passed in both directions, and the association
        // comes before that.
        ASSERT_EQ(x.self->executive->GetExecutiveEvent(event), Status::Success);
        EXPECT_EQ(event.event, ExecutiveEvent::DeviceAssociation);
        EXPECT_EQ(event.deviceUid, x.other->uid);
        EXPECT_EQ(x.self->executive->GetAssociates(), (AssociateList_t{{x.other->type, x.otherAddress}}));
        EngineEventInfo detected;
        EXPECT_TRUE(x.self->WaitEngineEvent(EngineEvent::PeerDetected, detected));
        EXPECT_EQ(detected.srcUID, x.other->uid);
    }

    camera.executive->Released();
    EngineEventInfo offline;
    // Awaited before the Send below, because until the engine has learned that it is offline it
    // could still accept a message.
    EXPECT_TRUE(camera.WaitEngineEvent(EngineEvent::Offline, offline));
    EXPECT_TRUE(camera.executive->GetAssociates().empty());
    EXPECT_EQ(camera.engine->Send(TestMessageId::Ping, 0), Status::E_Offline);
}

} // namespace
