// The group-recording engine against a scripted hub: what it sends, what it
// refuses, what it hands out and what it drops.
#include "EngineTesting.h"

#include "dcp/Drp.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::SendCase;

// Runs the group-recording engine through its three situations: not yet online, online at version
// 1 and online at version 2. Sends are listed as id, element builder and expected status, where a
// null builder means a message without an element. The receiving test injects raw payloads and
// then collects what the engine hands out. Start comes first in each test, and GoOnline must
// follow before a send can succeed.
UniqueDataElement_t Recording()
{
    auto e = zel::make_unique<DeviceStatusElement>();
    e->deviceType = static_cast<u16>(DeviceType::OnePieceKAVROStandard);
    e->deviceId = 0xC0FFEE;
    e->unitId = "C1";
    e->eventCreated = true;
    e->recordingState = RecordingState::Recording;
    e->event.reid = "REID-1";
    return e;
}

class DrpEngineTest : public testing::EngineFixture<Drp> {};

TEST_F(DrpEngineTest, EverySendIsOfflineBeforeTheExecutiveTakesItOnline)
{
    Start(ProtocolVersion::v1);
    // The last two rows would fail the table checks once online (unknown id, wrong element), yet
    // they report E_Offline too: being offline is decided first.
    ExpectSends({{1, &Recording, Status::E_Offline},
                 {4, nullptr, Status::E_Offline},
                 {8, nullptr, Status::E_Offline},
                 {1, &GroupStatusElement::Create, Status::E_Offline}},
                ProtocolVersion::v1);
}

TEST_F(DrpEngineTest, OnlineAtV1SendsWhatTheTablesNameAndRefusesTheRest)
{
    Start(ProtocolVersion::v1);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v1);
    // Two refusals are told apart. E_Invalid_MsgId means the id is not listed for that form, with
    // or without an element, as for id 4 with a location or id 1 with nothing. E_Invalid_Data
    // means the id does take an element, but of another type.
    ExpectSends({{1, &Recording, Status::Success},
                 {1, &DeviceStatusElement::Create, Status::Success},
                 {1, &GroupStatusElement::Create, Status::E_Invalid_Data},
                 {4, nullptr, Status::Success},
                 {4, &GpsLocationElement::Create, Status::E_Invalid_MsgId},
                 {1, nullptr, Status::E_Invalid_MsgId},
                 {7, &VehicleStatusElement::Create, Status::Success},
                 {8, nullptr, Status::E_Invalid_MsgId}},
                ProtocolVersion::v1);
}

// The camera's second engine runs at version 2 for its events only.
TEST_F(DrpEngineTest, OnlineAtV2RefusesEveryId)
{
    Start(ProtocolVersion::v2);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v2);
    ExpectSends({{1, &Recording, Status::E_Invalid_MsgId},
                 {4, nullptr, Status::E_Invalid_MsgId},
                 {5, nullptr, Status::E_Invalid_MsgId},
                 {7, &VehicleStatusElement::Create, Status::E_Invalid_MsgId}},
                ProtocolVersion::v2);
}

TEST_F(DrpEngineTest, ReceivedMessagesOutsideTheTablesAreDropped)
{
    Start(ProtocolVersion::v1);
    using testing::Bytes;
    const DeviceType_t recorder = static_cast<DeviceType_t>(DeviceType::ZR8Core);
    const DeviceUID_t uid = 77;
    const ByteVector vehicle = Bytes("02 00 00 00 01 00 00 00 00");
    SendData(8, ProtocolVersion::v1, {}, recorder, uid);
    SendData(8, ProtocolVersion::v1, vehicle, recorder, uid);
    SendData(7, ProtocolVersion::v2, vehicle, recorder, uid);
    SendData(7, ProtocolVersion::v1, Bytes("02 00 00 00 01 00 00 00"), recorder, uid);
    // Claims one member but holds a single byte of it.
    SendData(2, ProtocolVersion::v1, Bytes("00 00 00 01 00"), recorder, uid);
    // Id 4 is a known message, but it travels without an element, so a payload rules it out.
    SendData(4, ProtocolVersion::v1, vehicle, recorder, uid);
    // Accepted, in this order.
    SendData(7, ProtocolVersion::v1, vehicle, recorder, uid);
    SendData(5, ProtocolVersion::v1, {}, recorder, uid);
    ByteVector status;
    Recording()->Encode(status);
    SendData(1, ProtocolVersion::v1, status, recorder, uid);

    // The six dropped messages went in first; three receipts and then nothing more account for all
    // nine.
    auto inputs = zel::dynamic_unique_pointer_cast<VehicleStatusElement>(
        ExpectReceived(DrpMessageId::VehicleStatus, recorder, uid));
    // Stops the test here, since the lines below dereference the pointer.
    ASSERT_NE(inputs, nullptr);
    EXPECT_EQ(inputs->ignition, IgnitionState::on);
    EXPECT_TRUE(inputs->brakes);
    EXPECT_EQ(ExpectReceived(DrpMessageId::ExitingClandestine, recorder, uid), nullptr);
    auto member = zel::dynamic_unique_pointer_cast<DeviceStatusElement>(
        ExpectReceived(DrpMessageId::DeviceStatus, recorder, uid));
    ASSERT_NE(member, nullptr);
    EXPECT_TRUE(*member == *zel::dynamic_unique_pointer_cast<DeviceStatusElement>(Recording()));
    ExpectNothingMoreReceived();
}

} // namespace
} // namespace dcp
