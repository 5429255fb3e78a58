// The far devices of PeerBroker's process tests against a plain base
// executive: the switch (a firewall side) and the recorder find a base that
// is not one, and their engines talk to the base's.
#include "peer_devices.h"

#include "dcp/DmpElements.h"
#include "dcp/DppElements.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/RKBDepElements.h"

#include <gtest/gtest.h>

using namespace pbtest;

namespace {

constexpr dcp::DeviceUID_t kBaseUid = 0x02000000BA5Eull;
constexpr dcp::DeviceUID_t kSwitchUid = 0x020000004002ull;
constexpr dcp::DeviceUID_t kRecorderUid = 0x020000002001ull;

TEST(PeerDevicesTest, SwitchAndRecorderTalkToANonFirewallBase)
{
    BaseNetwork net("169.254.1.1/24");
    ASSERT_TRUE(net.Ok());
    std::unique_ptr<dcp::ProtocolExecutive> base;
    std::unique_ptr<dcp::DmpEngine> dmp;
    std::unique_ptr<dcp::DppEngine> dpp;
    std::unique_ptr<dcp::RKBDepEngine> rkbdep;
    net.Ns().RunIn([&] {
        base = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
        dmp = std::make_unique<dcp::DmpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        dpp = std::make_unique<dcp::DppEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        rkbdep = std::make_unique<dcp::RKBDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    });
    ASSERT_EQ(base->SetSourceInfo(dcp::DeviceType::KAVROBase, kBaseUid, false, {}, {}, dcp::ProtocolVersion::v1),
              dcp::Status::Success);

    PeerDevice sw(net, "169.254.1.5", dcp::DeviceType::PoeHubUnit, kSwitchUid, true, {true, true, false});
    PeerDevice recorder(net, "169.254.1.9", dcp::DeviceType::ZR8Core, kRecorderUid, true, {false, false, true});
    ASSERT_TRUE(sw.Ok() && recorder.Ok());
    ASSERT_EQ(sw.Start(), dcp::Status::Success);
    ASSERT_EQ(recorder.Start(), dcp::Status::Success);
    EXPECT_TRUE(sw.WaitOnline());
    EXPECT_TRUE(recorder.WaitOnline());

    // DPP both ways.
    ASSERT_EQ(SendWhenOnline(*dpp, dcp::DppMessageId::ShutDown,
                             [] {
                                 auto e = std::make_unique<dcp::DppShutDownStateElement>();
                                 e->shutDownState = dcp::DppShutDownState::now;
                                 return e;
                             }),
              dcp::Status::Success);
    Received<dcp::DppMessageId> got;
    ASSERT_TRUE(ReceiveId(*sw.dpp, dcp::DppMessageId::ShutDown, got));
    EXPECT_EQ(got.info.srcUID, kBaseUid);
    ASSERT_EQ(SendWhenOnline(*sw.dpp, dcp::DppMessageId::ShutDownAck,
                             [] { return std::make_unique<dcp::StringElement>("02:00:00:00:ba:5e"); }),
              dcp::Status::Success);
    ASSERT_TRUE(ReceiveId(*dpp, dcp::DppMessageId::ShutDownAck, got));
    EXPECT_EQ(got.info.srcUID, kSwitchUid);

    // DMP both ways.
    ASSERT_EQ(SendWhenOnline(*sw.dmp, dcp::DmpMessageId::DeviceConfiguration,
                             [] {
                                 return std::make_unique<dcp::DeviceConfigurationElement>(
                                     dcp::DeviceConfigurationElement::Configuration{{"UPGRADE_STATUS", "N/A"}});
                             }),
              dcp::Status::Success);
    Received<dcp::DmpMessageId> config;
    ASSERT_TRUE(ReceiveId(*dmp, dcp::DmpMessageId::DeviceConfiguration, config));
    ASSERT_EQ(SendWhenOnline(*dmp, dcp::DmpMessageId::DeviceConfiguration,
                             [] { return std::make_unique<dcp::DeviceConfigurationElement>(); }),
              dcp::Status::Success);
    ASSERT_TRUE(ReceiveId(*sw.dmp, dcp::DmpMessageId::DeviceConfiguration, config));

    // RKBDep to the recorder.
    ASSERT_EQ(SendWhenOnline(*rkbdep, dcp::RKBDepMessageId::Refresh, [] { return nullptr; }), dcp::Status::Success);
    Received<dcp::RKBDepMessageId> refresh;
    ASSERT_TRUE(ReceiveId(*recorder.rkbdep, dcp::RKBDepMessageId::Refresh, refresh));

    rkbdep.reset();
    dpp.reset();
    dmp.reset();
    base.reset();
}

} // namespace
