// The device-management engine against a scripted hub: what it sends, what
// it refuses, what it hands out and what it drops.
#include "EngineTesting.h"

#include "dcp/Dmp.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;

// The send tables take this function's address rather than an element, so a row can name what to
// build and several rows can share one builder. A nullptr in its place means a send without an
// element.
UniqueDataElement_t Facts()
{
    return zel::make_unique<DeviceConfigurationElement>(
        DeviceConfigurationElement::Configuration{{"UPGRADE_STATUS", "N/A"}, {"DOCK_STATUS", "Docked"}});
}

UniqueDataElement_t Upgrade()
{
    return zel::make_unique<SoftwareUpgradeElement>("1-0-2-7", "10.1.1.2", "/tmp/s.pkg");
}

class DmpEngineTest : public testing::EngineFixture<Dmp> {};

TEST_F(DmpEngineTest, EverySendIsOfflineBeforeTheExecutiveTakesItOnline)
{
    Start(ProtocolVersion::v1);
    // The last row, an id that needs an element but gets none, is E_Invalid_MsgId once online.
    // Here it is E_Offline, so the connection state is judged before the message.
    ExpectSends({{2, &Facts, Status::E_Offline},
                 {1, &Upgrade, Status::E_Offline},
                 {1, nullptr, Status::E_Offline}},
                ProtocolVersion::v1);
}

TEST_F(DmpEngineTest, OnlineAtV1SendsWhatTheTablesNameAndRefusesTheRest)
{
    Start(ProtocolVersion::v1);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v1);
    // Two kinds of mismatch give two results. An element missing where one is required, or an id
    // the tables lack, is E_Invalid_MsgId; a known id with an element of the wrong type is
    // E_Invalid_Data. The row with Create shows that an empty configuration passes, as only the
    // type counts.
    ExpectSends({{2, &Facts, Status::Success},
                 {2, &DeviceConfigurationElement::Create, Status::Success},
                 {1, &Upgrade, Status::Success},
                 {1, nullptr, Status::E_Invalid_MsgId}, // both messages carry an element
                 {2, nullptr, Status::E_Invalid_MsgId},
                 {2, &Upgrade, Status::E_Invalid_Data},
                 {1, &Facts, Status::E_Invalid_Data},
                 {3, &Facts, Status::E_Invalid_MsgId},
                 {0, nullptr, Status::E_Invalid_MsgId}},
                ProtocolVersion::v1);
}

TEST_F(DmpEngineTest, OnlineAtV2RefusesEveryId)
{
    Start(ProtocolVersion::v2);
    // No version is given here, so the one passed to Start applies. Both table entries are keyed
    // to v1, which leaves v2 with no valid id.
    GoOnline(EcpMessageId::TakeOnline);
    ExpectSends({{1, &Upgrade, Status::E_Invalid_MsgId}, {2, &Facts, Status::E_Invalid_MsgId}}, ProtocolVersion::v2);
}

TEST_F(DmpEngineTest, ReceivedMessagesOutsideTheTablesAreDropped)
{
    Start(ProtocolVersion::v1);
    const DeviceType_t hub = static_cast<DeviceType_t>(DeviceType::PoeHubUnit);
    const DeviceUID_t uid = 0x00000000001a2b3cull;
    ByteVector facts;
    // These 54 valid bytes are reused below, so that a message sent with them can fail only for
    // its version or its id.
    Facts()->Encode(facts);
    // Dropped: no payload, wrong version, unknown id, a truncated map, a
    // count the payload cannot hold, an upgrade cut short.
    SendData(2, ProtocolVersion::v1, {}, hub, uid);
    SendData(1, ProtocolVersion::v1, {}, hub, uid);
    SendData(2, ProtocolVersion::v2, facts, hub, uid);
    SendData(3, ProtocolVersion::v1, facts, hub, uid);
    // Without its last byte the final value still announces 3 bytes for "N/A" but has 2.
    SendData(2, ProtocolVersion::v1, ByteVector(facts.begin(), facts.end() - 1), hub, uid);
    // The count is 0x00100000, or 1,048,576 entries, with eight bytes behind it.
    SendData(2, ProtocolVersion::v1, Bytes("00 10 00 00 00 00 00 00 00 00 00 00"), hub, uid);
    // The version "1" and an empty address decode, then the buffer ends where the path's byte
    // count should start.
    SendData(1, ProtocolVersion::v1, Bytes("00 00 00 01 31 00 00 00 00"), hub, uid);
    // Accepted, in this order.
    SendData(2, ProtocolVersion::v1, facts, hub, uid);
    // Three zero counts are a complete upgrade with empty texts; empty fields are no reason to
    // drop a message.
    SendData(1, ProtocolVersion::v1, Bytes("00 00 00 00 00 00 00 00 00 00 00 00"), hub, uid);

    // The first message handed out must be the facts sent eighth. Had one of the seven before it
    // been let through, it would turn up here instead.
    auto received = zel::dynamic_unique_pointer_cast<DeviceConfigurationElement>(
        ExpectReceived(DmpMessageId::DeviceConfiguration, hub, uid));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->configuration.at("DOCK_STATUS"), "Docked");
    EXPECT_EQ(received->configuration.size(), 2u);
    UniqueDataElement_t upgrade = ExpectReceived(DmpMessageId::SoftwareUpgrade, hub, uid);
    // std::move only offers the pointer to the cast. Since the types differ, the cast returns null
    // and leaves ownership with upgrade, which is why the variable can be tested and cast again
    // below.
    EXPECT_EQ(zel::dynamic_unique_pointer_cast<DeviceConfigurationElement>(std::move(upgrade)), nullptr);
    ASSERT_NE(upgrade, nullptr) << "a failed cast keeps the element";
    auto typed = zel::dynamic_unique_pointer_cast<SoftwareUpgradeElement>(std::move(upgrade));
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(*typed == SoftwareUpgradeElement());
    ExpectNothingMoreReceived();
}

} // namespace
} // namespace dcp
