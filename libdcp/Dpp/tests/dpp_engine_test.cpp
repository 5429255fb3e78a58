// The power-handshake engine against a scripted hub: what it sends, what it
// refuses, what it hands out and what it drops.
#include "EngineTesting.h"

#include "dcp/Dpp.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;

// Builders like this one are passed by address to the send tables, and each call makes a new
// element owned by the caller.
UniqueDataElement_t Uploading()
{
    return zel::make_unique<DppUploadStateElement>(DppUploadState::uploading, "10.0.0.25");
}

UniqueDataElement_t Now()
{
    return zel::make_unique<DppShutDownStateElement>(DppShutDownState::now);
}

UniqueDataElement_t Ack()
{
    return zel::make_unique<StringElement>("00:00:00:1a:2b:3c");
}

UniqueDataElement_t IgnitionOn()
{
    return zel::make_unique<DppIgnitionStateElement>(DppIgnitionState::on);
}

class DppEngineTest : public testing::EngineFixture<Dpp> {};

TEST_F(DppEngineTest, EverySendIsOfflineBeforeTheExecutiveTakesItOnline)
{
    Start(ProtocolVersion::v1);
    // One message without an element and two with theirs, all of which succeed at v1 once online,
    // so the connection state alone explains the refusals.
    ExpectSends({{1, nullptr, Status::E_Offline}, {4, &Now, Status::E_Offline}, {5, &Ack, Status::E_Offline}},
                ProtocolVersion::v1);
}

TEST_F(DppEngineTest, OnlineAtV1SendsWhatTheTablesNameAndRefusesTheRest)
{
    Start(ProtocolVersion::v1);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v1);
    // Heartbeat is the reverse of the other ids: it succeeds without an element and is
    // E_Invalid_MsgId with one. Ids 2 to 5 give that status when their element is missing, and
    // E_Invalid_Data when its type belongs to another id, as with IgnitionOn under 4.
    ExpectSends({{1, nullptr, Status::Success},
                 {1, &Ack, Status::E_Invalid_MsgId},
                 {2, nullptr, Status::E_Invalid_MsgId},
                 {3, nullptr, Status::E_Invalid_MsgId},
                 {4, nullptr, Status::E_Invalid_MsgId},
                 {5, nullptr, Status::E_Invalid_MsgId},
                 {4, &IgnitionOn, Status::E_Invalid_Data},
                 {5, &Now, Status::E_Invalid_Data},
                 {2, &IgnitionOn, Status::Success},
                 {3, &Uploading, Status::Success},
                 {4, &Now, Status::Success},
                 {5, &Ack, Status::Success},
                 {6, nullptr, Status::E_Invalid_MsgId},
                 {0, &Ack, Status::E_Invalid_MsgId}},
                ProtocolVersion::v1);
}

// Heartbeat has no payload: the ECP total length is the header's.
TEST_F(DppEngineTest, HeartbeatIsAHeaderAlone)
{
    Start(ProtocolVersion::v1);
    // Taking the engine online without naming a version leaves it at the v1 from Start, where
    // Heartbeat is valid.
    GoOnline(EcpMessageId::TakeOnline);
    ASSERT_EQ(engine_->Send(DppMessageId::Heartbeat, 0), Status::Success);
    EcpHeader h;
    ByteVector message;
    // The message is read back from the hub's side of the connection, so the checks below see the
    // bytes sent and not the engine's own view of them.
    ASSERT_TRUE(client_->Read(h, message, testing::kWaitMs));
    EXPECT_EQ(h.messageId, static_cast<u16>(DppMessageId::Heartbeat));
    // The total length counts the header itself, so a message without payload has kEcpHeaderSize
    // here and not 0.
    EXPECT_EQ(h.totalLength, kEcpHeaderSize);
    EXPECT_EQ(message.size(), kEcpHeaderSize);
}

TEST_F(DppEngineTest, OnlineAtV2RefusesEveryId)
{
    Start(ProtocolVersion::v1);
    // The engine starts at v1, where all three rows would succeed; the switch to v2 alone makes
    // them fail. This shows that sends are checked against the current version, not the one given
    // to Start.
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v2);
    ExpectSends({{1, nullptr, Status::E_Invalid_MsgId},
                 {3, &Uploading, Status::E_Invalid_MsgId},
                 {5, &Ack, Status::E_Invalid_MsgId}},
                ProtocolVersion::v2);
}

TEST_F(DppEngineTest, ReceivedMessagesOutsideTheTablesAreDropped)
{
    Start(ProtocolVersion::v1);
    const DeviceType_t hub = static_cast<DeviceType_t>(DeviceType::PoeHubUnit);
    const DeviceUID_t uid = 0x1a2b3c;
    // Dropped: Heartbeat with payload, states without, wrong version,
    // unknown id, an address past the end, an acknowledgement cut short.
    SendData(1, ProtocolVersion::v1, Bytes("01"), hub, uid);
    // ShutDown needs its state byte and ShutDownAck at least a four-byte count, so an empty
    // payload fits neither.
    SendData(4, ProtocolVersion::v1, {}, hub, uid);
    SendData(5, ProtocolVersion::v1, {}, hub, uid);
    // The payload is a valid shutdown state, and the Heartbeat after it is rightly empty; only the
    // version keeps both out.
    SendData(4, ProtocolVersion::v2, Bytes("03"), hub, uid);
    SendData(1, ProtocolVersion::v2, {}, hub, uid);
    SendData(6, ProtocolVersion::v1, Bytes("03"), hub, uid);
    // The address announces 9 bytes and has 2. The acknowledgement on the next line announces 17
    // and has 1.
    SendData(3, ProtocolVersion::v1, Bytes("02 00 00 00 09 31 30"), hub, uid);
    SendData(5, ProtocolVersion::v1, Bytes("00 00 00 11 30"), hub, uid);
    // Accepted, in this order; a state of 7 passes unchanged.
    SendData(1, ProtocolVersion::v1, {}, hub, uid);
    // The byte 7 lies outside the named states, yet the message is accepted because validation
    // covers version, id, type and length, not the state's value.
    SendData(4, ProtocolVersion::v1, Bytes("07"), hub, uid);
    SendData(3, ProtocolVersion::v1, Bytes("04 00 00 00 00"), hub, uid);
    ByteVector ack;
    // Encoding a real element gives the full 21 bytes, in contrast to the cut acknowledgement
    // above.
    Ack()->Encode(ack);
    SendData(5, ProtocolVersion::v1, ack, hub, uid);

    // Null is the right result here, since Heartbeat carries no element. In the checks that
    // follow, null would mean a missing element or one of another type.
    EXPECT_EQ(ExpectReceived(DppMessageId::Heartbeat, hub, uid), nullptr);
    // Messages come out in the order they were accepted, so these reads must follow the sends:
    // ShutDown, UploadStatus, then ShutDownAck.
    auto shutDown = zel::dynamic_unique_pointer_cast<DppShutDownStateElement>(
        ExpectReceived(DppMessageId::ShutDown, hub, uid));
    ASSERT_NE(shutDown, nullptr);
    EXPECT_EQ(static_cast<int>(shutDown->shutDownState), 7);
    auto upload = zel::dynamic_unique_pointer_cast<DppUploadStateElement>(
        ExpectReceived(DppMessageId::UploadStatus, hub, uid));
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->uploadState, DppUploadState::setupEncryptionPath2);
    EXPECT_EQ(upload->serverAddress, "");
    auto text = zel::dynamic_unique_pointer_cast<StringElement>(ExpectReceived(DppMessageId::ShutDownAck, hub, uid));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "00:00:00:1a:2b:3c");
    // The four accepted messages have been taken by now, so anything still waiting would be one
    // that should have been dropped.
    ExpectNothingMoreReceived();
}

} // namespace
} // namespace dcp
