// Mediator, executive data, executive events and topology texts: no
// sockets, no fixed names.
#include "dcp/ExecutiveData.h"
#include "dcp/ExecutiveMediator.h"
#include "dcp/NameTables.h"

#include "log_capture.h"
#include "recording_colleague.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using namespace dcp;
using dcptest::RecordingColleague;
using zel::LogLevel;

constexpr ProtocolId_t kDcp = 0;
constexpr ProtocolId_t kDrp = 16;
constexpr ProtocolId_t kRKDep = 128;
// The topology texts print a UID as sixteen lower-case hex digits, so kOwnHead spells this value
// out. kPeer appears the same way as 0x00000000000000a1. Changing either constant means changing
// those literals too.
constexpr DeviceUID_t kSelf = 0x0000001122334455ull;
constexpr DeviceUID_t kPeer = 0xA1;

// ------------------------------------------------------------------ mediator

TEST(MediatorTest, RelaysToRegisteredColleaguesAndRefusesOthers)
{
    // The mediator is passed to its own RegisterColleague as a shared pointer so that each
    // colleague can be given a link back to it. Forward uses that link, and the end of this test
    // shows that the link does not keep the mediator alive.
    auto mediator = std::make_shared<ProtocolExecutive::Mediator>();
    auto core = std::make_shared<RecordingColleague>(ExecutiveComponent::Core);
    auto hub = std::make_shared<RecordingColleague>(ExecutiveComponent::DcpHub);
    auto ecp = std::make_shared<RecordingColleague>(ExecutiveComponent::EcpHub);
    mediator->RegisterColleague(mediator, core);
    mediator->RegisterColleague(mediator, hub);
    mediator->RegisterColleague(mediator, ecp);

    // Identity 0 belongs to none of the registered colleagues. It must read as not registered
    // rather than match a default entry.
    EXPECT_FALSE(mediator->IsRegistered(static_cast<ExecutiveComponent>(0)));
    for (auto c : {ExecutiveComponent::Core, ExecutiveComponent::DcpHub, ExecutiveComponent::EcpHub})
        EXPECT_TRUE(mediator->IsRegistered(c));

    auto package = MakeMessagePackage();
    EXPECT_EQ(core->Forward(ExecutiveComponent::DcpHub, package), Status::Success);
    // This is an ASSERT because the next line indexes the first received package.
    ASSERT_EQ(hub->Count(), 1u);
    EXPECT_EQ(hub->WaitFor(1)[0], package); // the same package, not a copy

    // A second colleague under a taken identity changes nothing and stays
    // unlinked.
    auto intruder = std::make_shared<RecordingColleague>(ExecutiveComponent::DcpHub);
    mediator->RegisterColleague(mediator, intruder);
    EXPECT_EQ(core->Forward(ExecutiveComponent::DcpHub, package), Status::Success);
    EXPECT_EQ(hub->Count(), 2u);
    EXPECT_EQ(intruder->Count(), 0u);
    // E_Forward means that the sender itself has no mediator to hand the package to. E_Relay,
    // further down, means that the mediator was reached but knows no colleague under the target
    // identity.
    EXPECT_EQ(intruder->Forward(ExecutiveComponent::Core, package), Status::E_Forward);

    // Deregistering removes the colleague as a target only. Others can no longer reach ecp, while
    // ecp can still send through the link it was given on registration.
    mediator->DeregisterColleague(ecp);
    EXPECT_FALSE(mediator->IsRegistered(ExecutiveComponent::EcpHub));
    EXPECT_EQ(core->Forward(ExecutiveComponent::EcpHub, package), Status::E_Relay);
    EXPECT_EQ(ecp->Forward(ExecutiveComponent::Core, package), Status::Success); // keeps its link

    // This drops the test's own reference, the only strong one left. Core then has no mediator to
    // forward through, and hub's count stays at 2 because nothing was delivered.
    mediator.reset();
    EXPECT_EQ(core->Forward(ExecutiveComponent::DcpHub, package), Status::E_Forward);
    EXPECT_EQ(hub->Count(), 2u);
}

TEST(MediatorTest, FreshPackageIsEmpty)
{
    auto package = MakeMessagePackage();
    EXPECT_EQ(package->connectionType, ConnectionType::Unknown);
    EXPECT_FALSE(package->broadcast);
    EXPECT_EQ(package->payloadOffset, 0u);
    EXPECT_EQ(package->protocolId, 0);
    EXPECT_FALSE(package->dcpHeader || package->ecpHeader || package->dcpOffsets || package->ecpOffsets ||
                 package->buffer);
}

// ------------------------------------------------------------ executive data

class ExecutiveDataTest : public ::testing::Test {
protected:
    // Creates the own node first and then registers Dcp, because Register also writes to the own
    // node's protocol record. It is a helper rather than SetUp so that a test can choose the
    // firewall flag or, like KnownPeersByProtocol, run without an own node.
    void Start(bool firewall = false)
    {
        data.CreateSelfNodeInfo(kSelf, DeviceType::KAVROBase, firewall, VoidVoidFuncPtr_t(), VoidVoidFuncPtr_t());
        data.Register(kDcp, 1);
    }
    std::vector<ProtocolId_t> Queue() const
    {
        // The two iterators come from separate calls, so this relies on SubscriptionQueue()
        // returning a reference to one container. The braces select the iterator-range
        // constructor, since iterators do not convert to ProtocolId_t.
        return {data.SubscriptionQueue().begin(), data.SubscriptionQueue().end()};
    }
    const ExecutiveData::NodeInfo::ProtocolInfo &Record(DeviceUID_t uid, ProtocolId_t p) const
    {
        // at() throws for a missing node or protocol, so a wrong expectation fails the test
        // instead of silently inserting an empty record, as operator[] would.
        return data.Nodes().at(uid).protocolInfo.at(static_cast<ProtocolId>(p));
    }

    ExecutiveData data;
};

TEST_F(ExecutiveDataTest, RegistrationQueuesEachNewProtocolOnceAndKeepsTheFirstVersion)
{
    Start();
    EXPECT_TRUE(Queue().empty()); // Dcp is never queued by Register
    EXPECT_EQ(data.Register(kDrp, 1), 0);
    EXPECT_EQ(Queue(), std::vector<ProtocolId_t>{kDrp});
    // Registering again splits the two stores. The registration table keeps version 1, which
    // GetSupportedVersion reports, while the own node's record takes the latest value, 2. The
    // queue is not extended.
    data.Register(kDrp, 2);
    EXPECT_EQ(Queue(), std::vector<ProtocolId_t>{kDrp});
    EXPECT_EQ(data.GetSupportedVersion(kDrp), 1);
    EXPECT_EQ(Record(kSelf, kDrp).supportedVersion, 2);

    // Negotiate of an unregistered protocol queues it, Dcp included.
    ExecutiveData fresh;
    // There is no own node and no registration here. The result is 0 because no version has been
    // agreed yet, and the protocol waits in the queue instead.
    EXPECT_EQ(fresh.Negotiate(kDcp, 1), 0);
    EXPECT_EQ(std::vector<ProtocolId_t>(fresh.SubscriptionQueue().begin(), fresh.SubscriptionQueue().end()),
              std::vector<ProtocolId_t>{kDcp});
    // Unnegotiated rather than Unknown shows that Negotiate also created the registration entry. A
    // protocol without an entry reports Unknown.
    EXPECT_EQ(fresh.GetState(kDcp), NegotiationState::Unnegotiated);
}

TEST_F(ExecutiveDataTest, NegotiatedVersionCountsOnlyOnceNegotiated)
{
    Start();
    data.Register(kDrp, 3);
    // A registered protocol that is not yet negotiated gives 0 here, while its active version
    // already reads 3, the version it was registered with.
    EXPECT_EQ(data.Negotiate(kDrp, 3), 0);
    EXPECT_EQ(data.GetActiveVersion(kDrp), 3);
    // The state changes before the version is stored. From then on the agreed version wins: a
    // request for 3 returns 2, the active version drops from 3 to 2, and the own node's
    // utilizingVersion follows.
    data.ChangeState(kDrp, NegotiationState::Negotiated);
    EXPECT_EQ(data.SetNegotiatedVersion(kDrp, 2), 2);
    EXPECT_EQ(data.Negotiate(kDrp, 3), 2);
    EXPECT_EQ(data.GetActiveVersion(kDrp), 2);
    EXPECT_EQ(Record(kSelf, kDrp).utilizingVersion, 2);

    // A protocol that is not registered: Unknown, 0 everywhere, no change.
    const ProtocolId_t missing = 19;
    EXPECT_EQ(data.GetState(missing), NegotiationState::Unknown);
    EXPECT_EQ(data.GetSupportedVersion(missing), 0);
    EXPECT_EQ(data.GetNegotiatedVersion(missing), 0);
    EXPECT_EQ(data.GetActiveVersion(missing), 0);
    EXPECT_EQ(data.SetNegotiatedVersion(missing, 2), 0);
    EXPECT_EQ(data.SetActiveVersion(missing, 2), 0);
    // Changing the state of an unregistered protocol must not create it. The two checks below look
    // in both stores, the registration table and the own node's record, and use count() because
    // absence is the expected result.
    data.ChangeState(missing, NegotiationState::Negotiated);
    EXPECT_EQ(data.RegisteredProtocols().count(missing), 0u);
    EXPECT_EQ(data.Nodes().at(kSelf).protocolInfo.count(static_cast<ProtocolId>(missing)), 0u);
}

TEST_F(ExecutiveDataTest, RenegotiationQueueAndResetKeepWhatTheyMust)
{
    Start(true);
    data.Register(kRKDep, 1);
    data.Register(kDrp, 1); // queue: RKDep, Drp
    ASSERT_EQ(Queue(), (std::vector<ProtocolId_t>{kRKDep, kDrp}));
    // Starts at 0 so that the later check for 128 proves that the call wrote the value.
    ProtocolId_t taken = 0;
    ASSERT_TRUE(data.GetProtocolToNegotiate(taken));
    EXPECT_EQ(taken, kRKDep);
    // Taking RKDep from the front left only Drp waiting. Requeuing adds just what is missing, at
    // the back: Drp is not doubled, RKDep returns behind it, and the registered Dcp stays out.
    data.QueueRegisteredForRenegotiation();
    EXPECT_EQ(Queue(), (std::vector<ProtocolId_t>{kDrp, kRKDep}));

    // Fills both stores for both protocols with values that differ from their reset values, so
    // that what the reset clears and what it keeps can be told apart.
    for (ProtocolId_t p : {kDrp, kRKDep}) {
        data.ChangeState(p, NegotiationState::Negotiated);
        data.SetNegotiatedVersion(p, 1);
        data.UpdateDeclaringInfo(kSelf, p, 1);
        data.UpdateNegotiationInfo(kSelf, p, NegotiationState::Negotiated);
    }
    // The reset treats the two stores differently. In the registration table both protocols lose
    // their state and negotiated version, but in the own node's record only Drp is cleared and
    // RKDep keeps what it declared.
    data.ResetProtocolInfo(kSelf);
    for (ProtocolId_t p : {kDrp, kRKDep}) {
        EXPECT_EQ(data.GetState(p), NegotiationState::Unnegotiated);
        EXPECT_EQ(data.GetNegotiatedVersion(p), 0);
    }
    // -1 stands for no version recorded. It is distinct from 0, which means that the protocol is
    // not supported. supportedVersion survives the reset because it comes from registration, not
    // from negotiation.
    EXPECT_EQ(Record(kSelf, kDrp).declaringVersion, -1);
    EXPECT_EQ(Record(kSelf, kDrp).utilizingVersion, -1);
    EXPECT_EQ(Record(kSelf, kDrp).supportedVersion, 1);
    EXPECT_EQ(Record(kSelf, kDrp).state, NegotiationState::Unnegotiated);
    EXPECT_EQ(Record(kSelf, kRKDep).declaringVersion, 1); // untouched
    EXPECT_EQ(Record(kSelf, kRKDep).state, NegotiationState::Negotiated);
    EXPECT_TRUE(data.discoveryEnabled); // a firewall keeps its discovery
}

TEST_F(ExecutiveDataTest, ResetClearsDiscoveryOfANonFirewall)
{
    Start(false);
    // Discovery is off by default on a node that is not a firewall, so it is switched on first.
    // Otherwise a reset that did nothing would leave the node's flag false as well.
    data.UpdateDiscoveryInfo(kSelf, true);
    data.ResetProtocolInfo(kSelf);
    EXPECT_FALSE(data.discoveryEnabled);
    EXPECT_FALSE(data.Nodes().at(kSelf).discoveryEnabled);
}

TEST_F(ExecutiveDataTest, ProtocolSupportFollowsDeviceTypeOrDeclarations)
{
    Start();
    struct Case {
        u16 type;
        bool supportsRKDep;
    };
    // For RKDep the device type alone decides, with no declaration needed. The values sit around
    // the edges of the accepted range: 0x5FFF is refused and 0x6000 accepted, 0x7FFF is accepted
    // and 0x8001 refused.
    static const Case kCases[] = {
        {0x6001, true}, {0x6102, true}, {0x7FFF, true}, {0x6000, true}, {0x4001, false}, {0x8001, false}, {0x5FFF, false},
    };
    DeviceUID_t uid = 100;
    for (const Case &c : kCases) {
        // Each case gets a UID of its own, 101 to 107, so no case can see the device type stored
        // for an earlier one. UID 999 below is therefore still unknown.
        data.UpdateMessageInfo(++uid, static_cast<DeviceType>(c.type), 0x2001, 1);
        EXPECT_EQ(data.ProtocolIsSupported(uid, kRKDep), c.supportsRKDep) << std::hex << c.type;
    }

    // Clearing first ensures that the wait can match only a line logged by the lookup below. The
    // two spaces before UID are part of the text that is searched for.
    dcptest::ClearLog();
    EXPECT_FALSE(data.ProtocolIsSupported(999, kRKDep));
    EXPECT_TRUE(dcptest::WaitForLog(" No entry found for  UID (", LogLevel::ERROR));

    // Drp depends on what the peer has said, not on its type. An accepted version of 0 gives no
    // support, and a later declaration of version 1 turns the answer to true.
    data.UpdateAcceptingInfo(kPeer, kDrp, 0);
    EXPECT_FALSE(data.ProtocolIsSupported(kPeer, kDrp));
    data.UpdateDeclaringInfo(kPeer, kDrp, 1);
    EXPECT_TRUE(data.ProtocolIsSupported(kPeer, kDrp));
}

TEST_F(ExecutiveDataTest, DeviceLookupKeepsOneActiveEntryPerDeviceAndAddress)
{
    Start();
    const DeviceUID_t a = 0xA, b = 0xB;
    // Two devices claim one address in turn. The later one wins: b becomes the active entry, a's
    // entry stays but turns to 'I', and both the address lookup and the associates list see b
    // alone.
    data.UpdateDeviceLookupInfo(a, 0x6001, "169.254.0.9");
    data.UpdateDeviceLookupInfo(b, 0x6001, "169.254.0.9");
    DeviceType_t type = 0;
    DeviceUID_t uid = 0;
    ASSERT_TRUE(data.GetDeviceInfo("169.254.0.9", type, uid));
    EXPECT_EQ(uid, b);
    EXPECT_EQ(type, 0x6001);
    EXPECT_EQ(data.GetAssociates(), (AssociateList_t{{DeviceType::iPhone, "169.254.0.9"}}));
    EXPECT_EQ(data.DeviceLookup().at(a),
              (std::set<ExecutiveData::LookupEntry_t>{ExecutiveData::LookupEntry_t{"169.254.0.9", 0x6001, 'I'}}));

    {
        // The line waited for is logged at DEBUG, so the level is lowered for this block and put
        // back when the guard leaves scope.
        dcptest::ScopedLogLevel debug(LogLevel::DEBUG);
        dcptest::ClearLog();
        // Plain auto makes a copy. A reference would compare the table with itself and could not
        // reveal a change.
        auto before = data.DeviceLookup();
        data.UpdateDeviceLookupInfo(b, 0x6001, "169.254.0.9");
        EXPECT_TRUE(dcptest::WaitForLog("Match found... aborting.", LogLevel::DEBUG));
        EXPECT_EQ(data.DeviceLookup(), before);
    }

    // b moves to another address: one active entry (new), one inactive.
    data.UpdateDeviceLookupInfo(b, 0x6001, "169.254.0.10");
    EXPECT_EQ(data.DeviceLookup().at(b), (std::set<ExecutiveData::LookupEntry_t>{
                                             ExecutiveData::LookupEntry_t{"169.254.0.10", 0x6001, 'A'},
                                             ExecutiveData::LookupEntry_t{"169.254.0.9", 0x6001, 'I'}}));
    // Both a and b still hold an entry for this address, but both are inactive, and the lookup
    // answers from active entries only.
    EXPECT_FALSE(data.GetDeviceInfo("169.254.0.9", type, uid));
}

TEST_F(ExecutiveDataTest, RetransmissionIsARepeatOfTheLastSequenceIdOnly)
{
    Start();
    struct Step {
        MTypeMessageId_t m;
        SequenceId_t s;
        bool repeat;
    };
    // The last sequence id is kept per message and only one deep. After 7 then 6, a new 7 is not a
    // repeat because 6 replaced it. 0xB002 with 7 is new although 0xB001 last had 7, and the final
    // step shows that 0xB001 still remembers its own 7.
    static const Step kSteps[] = {
        {0xB001, 7, false}, // unknown device
        {0xB001, 7, true},  {0xB001, 6, false}, {0xB001, 7, false}, {0xB002, 7, false}, {0xB002, 7, true},
        {0xB001, 7, true},
    };
    for (const Step &step : kSteps) {
        EXPECT_EQ(data.IsRetransmission(kPeer, step.m, step.s), step.repeat) << std::hex << step.m << " " << step.s;
        // Records the new id, which later steps with the same message are compared with. A repeat
        // leaves the stored value as it is.
        if (!step.repeat)
            data.UpdateMessageInfo(kPeer, DeviceType::iPhone, step.m, step.s);
    }
}

TEST_F(ExecutiveDataTest, PurgeKeepsOnlyTheOwnNode)
{
    Start();
    // The setup puts something in every store that the checks below read: registration, peer node,
    // address lookup, known peers, endpoints and negotiation state. An empty result after the
    // purge is then a real change.
    data.Register(kDrp, 1);
    data.UpdateMessageInfo(kPeer, DeviceType::iPhone, 0x2001, 3);
    data.UpdateDeviceLookupInfo(kPeer, 0x6001, "169.254.0.2");
    data.UpdatePeerInfo(kPeer, DeviceType::iPhone, ProtocolId::Drp);
    data.UpdateEndpointInfo(kDrp, ConnectionInfo{ConnectionType::UDP, "169.254.0.2", 60001});
    // The call names the peer, but the state is also set in the own node's record. That is where
    // the Negotiated value checked after the purge comes from.
    data.UpdateNegotiationInfo(kPeer, kDrp, NegotiationState::Negotiated);

    data.PurgePeerNodes();
    ASSERT_EQ(data.Nodes().size(), 1u);
    const auto &self = data.Nodes().at(kSelf);
    // The own node survives the purge but not untouched: its endpoints are dropped because they
    // describe connections to peers, while its protocol states are kept.
    EXPECT_TRUE(self.endpoints.empty());
    EXPECT_EQ(self.protocolInfo.at(ProtocolId::Drp).state, NegotiationState::Negotiated);
    EXPECT_TRUE(data.DeviceLookup().empty());
    EXPECT_TRUE(data.KnownPeers().empty());
    // The two are Dcp from Start() and Drp. A purge forgets peers, not registrations.
    EXPECT_EQ(data.RegisteredProtocols().size(), 2u);
}

TEST_F(ExecutiveDataTest, NegotiationInfoOfTheOwnNodeTouchesNoPeer)
{
    Start();
    data.UpdateNegotiationInfo(kSelf, kDrp, NegotiationState::Negotiated);
    EXPECT_EQ(data.Nodes().size(), 1u);
    // An update for an unknown UID creates its node, which the Record call below depends on. The
    // earlier update for the own UID left the node count at 1.
    data.UpdateNegotiationInfo(kPeer, kDrp, NegotiationState::Negotiated);
    EXPECT_EQ(Record(kPeer, kDrp).state, NegotiationState::Negotiated);
    EXPECT_EQ(Record(kSelf, kDrp).state, NegotiationState::Negotiated);
}

TEST_F(ExecutiveDataTest, KnownPeersByProtocol)
{
    // UID 2 is added before UID 1, yet the result lists 1 first: peers come back in key order, not
    // in order of arrival. No own node is needed for this table.
    data.UpdatePeerInfo(2, DeviceType::iPhone, ProtocolId::Drp);
    data.UpdatePeerInfo(1, DeviceType::KAVROBase, ProtocolId::Drp);
    data.UpdatePeerInfo(1, DeviceType::KAVROBase, ProtocolId::Dcp);
    EXPECT_EQ(data.GetKnownPeers(ProtocolId::Drp),
              (std::vector<ExecutiveData::PeerKey_t>{{1, DeviceType::KAVROBase}, {2, DeviceType::iPhone}}));
    EXPECT_TRUE(data.LocatePeerInfo(1, DeviceType::KAVROBase, ProtocolId::Dcp));
    // The key is the UID together with the device type, so the right UID with another type finds
    // nothing.
    EXPECT_FALSE(data.LocatePeerInfo(1, DeviceType::iPhone, ProtocolId::Dcp));
    // Removal names no protocol and takes away the peer's whole entry. Peer 2, which shares Drp,
    // remains.
    data.RemovePeerInfo(1, DeviceType::KAVROBase);
    EXPECT_FALSE(data.LocatePeerInfo(1, DeviceType::KAVROBase, ProtocolId::Drp));
    EXPECT_EQ(data.GetKnownPeers(ProtocolId::Drp).size(), 1u);
}

// ---------------------------------------------------------- executive events

bool Readable(const zel::SelectTrigger &trigger)
{
    // A timeout of 0 makes poll() return at once, so this asks whether the trigger is signalled
    // now and can never block a test.
    pollfd p{trigger.GetFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ExecutiveEventTest, EventsQueueOnlyWhileATriggerIsInstalled)
{
    ExecutiveData data;
    // No trigger is installed yet, so this event is dropped rather than stored for later.
    data.SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, 0x6001, 5});
    auto trigger = std::make_shared<zel::SelectTrigger>();
    EXPECT_EQ(data.SetEventTrigger(trigger), Status::Success);
    // A second trigger is refused and the first stays in force, as the readable checks on it below
    // confirm.
    EXPECT_EQ(data.SetEventTrigger(std::make_shared<zel::SelectTrigger>()), Status::E_Trigger_Set);
    EXPECT_FALSE(Readable(*trigger)); // the lost event never comes back
    ExecutiveEventInfo info{};
    EXPECT_EQ(data.GetExecutiveEvent(info), Status::E_Queue_Empty);

    data.SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, 0x6001, 5});
    data.SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, 0x4001, 6});
    EXPECT_TRUE(Readable(*trigger));
    ExecutiveEvent event{};
    // This overload returns only the kind of event but still removes the whole entry, UID
    // included. The descriptor stays readable until the last entry is taken.
    EXPECT_EQ(data.GetExecutiveEvent(event), Status::Success);
    EXPECT_EQ(event, ExecutiveEvent::DeviceAssociation);
    EXPECT_TRUE(Readable(*trigger)); // one still waits
    EXPECT_EQ(data.GetExecutiveEvent(info), Status::Success);
    EXPECT_EQ(info.deviceType, 0x4001); // oldest first: the first call took uid 5
    EXPECT_EQ(info.deviceUid, 6u);
    EXPECT_FALSE(Readable(*trigger));
    EXPECT_EQ(data.GetExecutiveEvent(info), Status::E_Queue_Empty);

    // The queue outlives the trigger: an event signalled while one was installed can still be read
    // after it is cleared. Clearing a second time reports E_Trigger_Clr.
    data.SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, 0x6001, 7});
    EXPECT_EQ(data.ClrEventTrigger(), Status::Success);
    EXPECT_EQ(data.ClrEventTrigger(), Status::E_Trigger_Clr);
    EXPECT_EQ(data.GetExecutiveEvent(info), Status::Success);
    EXPECT_EQ(info.deviceUid, 7u);
}

// ------------------------------------------------------------ topology texts

class TopologyTest : public ::testing::Test {
protected:
    // Each call feeds a different part of the text: address lookup gives Associated, topology info
    // the peer's address and connection, declaring info its Rx Declaring row, and the last two
    // Peers and Endpoints. Nothing is negotiated, so the states print as Unknown.
    void SetUp() override
    {
        data.CreateSelfNodeInfo(kSelf, DeviceType::KAVROBase, false, VoidVoidFuncPtr_t(), VoidVoidFuncPtr_t());
        data.Register(kDcp, 1);
        data.UpdateDeviceLookupInfo(kPeer, 0x6001, "169.254.0.2");
        data.UpdateTopologyInfo(kPeer, DeviceType::iPhone, ConnectionType::UDP, "169.254.0.2", kDcp);
        data.UpdateDeclaringInfo(kPeer, kDcp, 1);
        data.UpdatePeerInfo(kPeer, DeviceType::iPhone, ProtocolId::Dcp);
        data.UpdateEndpointInfo(kDcp, ConnectionInfo{ConnectionType::UDP, "169.254.0.2", 60001});
        // The values have two and four digits to show the counter column, which is four wide and
        // right-aligned. One is a Tx and the other an Rx counter, so swapped directions would show
        // up.
        data.txDeclaringDiscoverable = 12;
        data.rxDeclaringFirewall = 1234;
    }
    ExecutiveData data;
};

// Kept apart from the block that follows because the state text shares this head but masks the
// address right after it.
const char kOwnHead[] = "  Device UID  : 0x0000001122334455\n"
                        "  Device Type : DeviceType::KAVROBase\n";
// The own node of the fixture from its address to its known peers: all of
// the short form after the head.
const char kOwnUpToPeers[] =
    "  IP Address  : Unknown\n"
    "  Firewall    : No\n"
    "  Messaging   : Enabled\n"
    "  Discovery   : Disabled\n"
    "  Supporting  : \n"
    "                ProtocolId::Dcp\n"
    "\n"
    "  Associated  : <A> = Active, <I> = Inactive, <U> = Unknown\n"
    "                0x00000000000000a1 : \n"
    "                                     <A> 169.254.0.2 - DeviceType::iPhone\n"
    "\n"
    "  Peers       : \n"
    "                Device     : 0x00000000000000a1, DeviceType::iPhone\n"
    "                Protocol   : ProtocolId::Dcp\n"
    "\n";
const char kPeerHead[] = "  Device UID  : 0x00000000000000a1\n"
                         "  Device Type : DeviceType::iPhone\n";

TEST_F(TopologyTest, FullTextByteForByte)
{
    // The first literal is wrapped in std::string because two character arrays cannot be joined
    // with +. A dash marks a version never recorded. The own node shows Tx rows and the peer Rx
    // rows, and the own connection has an empty address before its comma because none was set.
    const std::string expected = std::string("\n=== NETWORK TOPOLOGY INFORMATION ===\n") + kOwnHead + kOwnUpToPeers +
                                 "  Endpoints   : \n"
                                 "                Connection : 169.254.0.2, ConnectionType::UDP\n"
                                 "                Protocol   : ProtocolId::Dcp\n"
                                 "\n"
                                 "  Protocols   : \n"
                                 "                Protocol     : ProtocolId::Dcp\n"
                                 "                Supported    : 1\n"
                                 "                Utilizing    : -\n"
                                 "                Tx Declaring : -\n"
                                 "                Tx Accepting : -\n"
                                 "                State        : NegotiationState::Unknown\n"
                                 "                Connection   : , ConnectionType::Unknown\n"
                                 "\n"
                                 "  Admin Msgs  : \n"
                                 "                Tx 'DeclaringFirewall'     :    0\n"
                                 "                Rx 'DeclaringFirewall'     : 1234\n"
                                 "                Tx 'DeclaringDiscoverable' :   12\n"
                                 "                Rx 'DeclaringDiscoverable' :    0\n"
                                 "                Tx 'DeclaringVersion'      :    0\n"
                                 "                Rx 'DeclaringVersion'      :    0\n"
                                 "                Tx 'AcceptingVersion'      :    0\n"
                                 "                Rx 'AcceptingVersion'      :    0\n"
                                 "\n" +
                                 kPeerHead +
                                 "  IP Address  : 169.254.0.2\n"
                                 "  Firewall    : Unknown\n"
                                 "  Discovery   : Unknown\n"
                                 "  Protocols   : \n"
                                 "                Protocol     : ProtocolId::Dcp\n"
                                 "                Rx Declaring : 1\n"
                                 "                Rx Accepting : -\n"
                                 "                State        : NegotiationState::Unknown\n"
                                 "                Connection   : 169.254.0.2, ConnectionType::UDP\n"
                                 "\n";
    EXPECT_EQ(data.GetNetworkTopologyInfo(), expected);
}

TEST_F(TopologyTest, StateTextHidesAddressesAndDeclarations)
{
    // The fixture's address turns inactive and this one becomes active. In the state text both
    // print as <U> with a masked address, so the two lines are identical and only the number of
    // entries can still be seen.
    data.UpdateDeviceLookupInfo(kPeer, 0x6001, "169.254.0.3"); // one active, one inactive entry
    // Compared with the full text, the version rows for Declaring and Accepting and the whole
    // Admin Msgs block are gone, as is the blank line after Supporting. Masking applies to an
    // empty address too: the own connection prints the mask where the full text prints nothing.
    const std::string expected = std::string("\n=== NETWORK TOPOLOGY STATE ===\n") + kOwnHead +
                                 "  IP Address  : xxx.xxx.xxx.xxx\n"
                                 "  Firewall    : No\n"
                                 "  Messaging   : Enabled\n"
                                 "  Discovery   : Disabled\n"
                                 "  Supporting  : \n"
                                 "                ProtocolId::Dcp\n"
                                 "  Associated  : <A> = Active, <I> = Inactive, <U> = Unknown\n"
                                 "                0x00000000000000a1 : \n"
                                 "                                     <U> xxx.xxx.xxx.xxx - DeviceType::iPhone\n"
                                 "                                     <U> xxx.xxx.xxx.xxx - DeviceType::iPhone\n"
                                 "\n"
                                 "  Peers       : \n"
                                 "                Device     : 0x00000000000000a1, DeviceType::iPhone\n"
                                 "                Protocol   : ProtocolId::Dcp\n"
                                 "\n"
                                 "  Endpoints   : \n"
                                 "                Connection : xxx.xxx.xxx.xxx, ConnectionType::UDP\n"
                                 "                Protocol   : ProtocolId::Dcp\n"
                                 "\n"
                                 "  Protocols   : \n"
                                 "                Protocol     : ProtocolId::Dcp\n"
                                 "                Supported    : 1\n"
                                 "                Utilizing    : -\n"
                                 "                State        : NegotiationState::Unknown\n"
                                 "                Connection   : xxx.xxx.xxx.xxx, ConnectionType::Unknown\n"
                                 "\n" +
                                 kPeerHead +
                                 "  IP Address  : xxx.xxx.xxx.xxx\n"
                                 "  Firewall    : Unknown\n"
                                 "  Discovery   : Unknown\n"
                                 "  Protocols   : \n"
                                 "                Protocol     : ProtocolId::Dcp\n"
                                 "                State        : NegotiationState::Unknown\n"
                                 "                Connection   : xxx.xxx.xxx.xxx, ConnectionType::UDP\n"
                                 "\n";
    EXPECT_EQ(data.GetNetworkTopologyState(), expected);
}

TEST_F(TopologyTest, ShortFormStopsAfterPeers)
{
    // The short form shares the full text's own-node part exactly, so both use the same constants.
    // It has no section for the peer node; the peer appears only under Associated and Peers.
    const std::string expected = std::string("\n=== SHORT FORM TOPOLOGY INFO ===\n") + kOwnHead + kOwnUpToPeers;
    EXPECT_EQ(data.GetShortFormTopologyInfo(), expected);
}

TEST(TopologyTextTest, WithoutOwnNodeOnlyTheTitleAndAnErrorLine)
{
    // CreateSelfNodeInfo is deliberately not called. The caller still gets the title back, and the
    // failure is reported through the log alone.
    ExecutiveData data;
    dcptest::ClearLog();
    EXPECT_EQ(data.GetNetworkTopologyInfo(), "\n=== NETWORK TOPOLOGY INFORMATION ===\n");
    EXPECT_EQ(data.GetShortFormTopologyInfo(), "\n=== SHORT FORM TOPOLOGY INFO ===\n");
    EXPECT_TRUE(dcptest::WaitForLog("Unable to print network topology.  No entry found for self UID (",
                                    LogLevel::ERROR));
    EXPECT_TRUE(dcptest::WaitForLog("Unable to print short form topology. ", LogLevel::ERROR));
}

TEST(TopologyTextTest, FirewallShowsItsCallbacksAndVersionsShowUnsupported)
{
    ExecutiveData data;
    // Only the first callback is set, so one row reads Registered and the other,
    // default-constructed, Not registered. These rows are absent from the fixture's text, whose
    // node is not a firewall. Discovery is Enabled here without any further call.
    data.CreateSelfNodeInfo(kSelf, DeviceType::PoeHubUnit, true, [] {}, VoidVoidFuncPtr_t());
    // A recorded version of 0 prints as Unsupported, while the declaring version was never set and
    // prints as a dash. Drp is not registered here; the update itself creates the record.
    data.UpdateAcceptingInfo(kSelf, kDrp, 0);
    const std::string text = data.GetNetworkTopologyInfo();
    EXPECT_NE(text.find("  Firewall    : Yes\n"
                        "  PreBcastCB  : Registered\n"
                        "  PostBcastCB : Not registered\n"
                        "  Messaging   : Enabled\n"
                        "  Discovery   : Enabled\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("                Tx Declaring : -\n"
                        "                Tx Accepting : Unsupported\n"),
              std::string::npos)
        << text;
    // The state text leaves out the callback rows even for a firewall.
    EXPECT_EQ(data.GetNetworkTopologyState().find("BcastCB"), std::string::npos);
}

} // namespace
