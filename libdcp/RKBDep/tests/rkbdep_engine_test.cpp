// The database and transfer-report engine against a scripted hub: what it
// sends, what it refuses, what it hands out and what it drops.
#include "EngineTesting.h"

#include "dcp/RKBDep.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;

// Runs the database and transfer-report engine offline, online at version 1 and online at version
// 2, and then feeds it raw messages. The builders here return a new element on each call; the send
// lists name them by address, and the receiving test encodes their results as payloads and
// compares one with what comes out. Start opens each test, and GoOnline has to follow before sends
// are judged by the tables.
UniqueDataElement_t Camera()
{
    auto e = zel::make_unique<RKBDepKavroElement>();
    e->kavroId = "C1";
    e->baseId = "B1";
    e->statusTime = "now";
    e->kavroStatus = RKBDepKavroStatus::Docked;
    return e;
}

UniqueDataElement_t CameraEx()
{
    auto e = zel::make_unique<RKBDepKavroElementEx>();
    e->kavroId = "C1";
    e->macAddress = "00:11:22:33:44:55";
    e->baseId = "B1";
    e->statusTime = "2026-12-17 07:00:00";
    e->kavroStatus = RKBDepKavroStatus::Uploading;
    return e;
}

UniqueDataElement_t Report()
{
    auto e = zel::make_unique<RKBDepTransferElement>();
    e->transferStatus = RKBDepTransferStatus::connectedToServer;
    e->eventCount = 5;
    e->totalKB = 1024;
    return e;
}

UniqueDataElement_t BaseId()
{
    return zel::make_unique<StringElement>("00:00:00:1a:2b:3c");
}

// Binds the shared fixture to the RKBDep set and gives the tests below their suite name.
class RKBDepEngineTest : public testing::EngineFixture<RKBDep> {};

TEST_F(RKBDepEngineTest, EverySendIsOfflineBeforeTheExecutiveTakesItOnline)
{
    Start(ProtocolVersion::v1);
    // Covers a message without an element and two with their proper ones, all of which version 1
    // accepts once online, so only the missing connection can explain the refusals.
    ExpectSends({{8, nullptr, Status::E_Offline}, {1, &Report, Status::E_Offline}, {3, &BaseId, Status::E_Offline}},
                ProtocolVersion::v1);
}

// The three camera messages without MAC share one element, the three with
// MAC another; neither stands in for the other.
TEST_F(RKBDepEngineTest, OnlineAtV1SendsWhatTheTablesNameAndRefusesTheRest)
{
    Start(ProtocolVersion::v1);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v1);
    // A wrong element gives E_Invalid_Data where the id takes some element, as for id 4 with a
    // full base record. Id 8 takes none, so a report there gives E_Invalid_MsgId, the same as an
    // id outside the set. Ids jump from 9 to 0x10, which is 16; 0x0A and 0x0F probe that gap and
    // 0x12 the end.
    ExpectSends({{8, nullptr, Status::Success},
                 {8, &Report, Status::E_Invalid_MsgId},
                 {1, nullptr, Status::E_Invalid_MsgId},
                 {1, &Report, Status::Success},
                 {2, &RKBDepKavroBaseElement::Create, Status::Success},
                 {3, &BaseId, Status::Success},
                 {4, &RKBDepKavroBaseUpdateElement::Create, Status::Success},
                 {4, &RKBDepKavroBaseElement::Create, Status::E_Invalid_Data},
                 {5, &Camera, Status::Success},
                 {6, &Camera, Status::Success},
                 {7, &Camera, Status::Success},
                 {9, &Camera, Status::E_Invalid_Data},
                 {0x10, &Camera, Status::E_Invalid_Data},
                 {0x11, &Camera, Status::E_Invalid_Data},
                 {5, &CameraEx, Status::E_Invalid_Data},
                 {6, &CameraEx, Status::E_Invalid_Data},
                 {7, &CameraEx, Status::E_Invalid_Data},
                 {9, &CameraEx, Status::Success},
                 {0x10, &CameraEx, Status::Success},
                 {0x11, &CameraEx, Status::Success},
                 {0x0A, &CameraEx, Status::E_Invalid_MsgId},
                 {0x0F, nullptr, Status::E_Invalid_MsgId},
                 {0x12, &Report, Status::E_Invalid_MsgId}},
                ProtocolVersion::v1);
}

TEST_F(RKBDepEngineTest, OnlineAtV2RefusesEveryId)
{
    Start(ProtocolVersion::v2);
    GoOnline(EcpMessageId::SetVersion, ProtocolVersion::v2);
    // These pairs succeed at version 1. The version is part of the table key, and no key has
    // version 2.
    ExpectSends({{8, nullptr, Status::E_Invalid_MsgId},
                 {1, &Report, Status::E_Invalid_MsgId},
                 {9, &CameraEx, Status::E_Invalid_MsgId}},
                ProtocolVersion::v2);
}

TEST_F(RKBDepEngineTest, ReceivedMessagesOutsideTheTablesAreDropped)
{
    Start(ProtocolVersion::v1);
    const DeviceType_t recorder = static_cast<DeviceType_t>(DeviceType::ZR8Core);
    const DeviceUID_t uid = 0x00A0B1C2D3E4F5ull;
    ByteVector report;
    Report()->Encode(report);
    ByteVector camera;
    CameraEx()->Encode(camera);
    // Dropped: Refresh with payload, a report without, an unused id, wrong
    // version, a report of 49 bytes, a camera cut short.
    SendData(8, ProtocolVersion::v1, report, recorder, uid);
    SendData(1, ProtocolVersion::v1, {}, recorder, uid);
    // The payload is a complete camera element, so only the id can be the reason for the drop.
    SendData(0x0A, ProtocolVersion::v1, camera, recorder, uid);
    SendData(1, ProtocolVersion::v2, report, recorder, uid);
    SendData(8, ProtocolVersion::v2, {}, recorder, uid);
    // Leaves 49 of the 50 bytes; the last number is one byte short.
    SendData(1, ProtocolVersion::v1, ByteVector(report.begin(), report.end() - 1), recorder, uid);
    // Cuts into the length of the empty reserved text. The fields before it are complete, but the
    // message is still dropped.
    SendData(0x11, ProtocolVersion::v1, ByteVector(camera.begin(), camera.end() - 1), recorder, uid);
    // Accepted, in this order; a camera status of 0x2A passes unchanged.
    SendData(8, ProtocolVersion::v1, {}, recorder, uid);
    SendData(1, ProtocolVersion::v1, report, recorder, uid);
    // The status byte stands just before the four length bytes of the empty reserved text: of 61
    // bytes it is index 56. A builder that filled reserved would move it.
    camera[camera.size() - 5] = 0x2A;
    SendData(0x11, ProtocolVersion::v1, camera, recorder, uid);

    // Refresh carries no element, so a null pointer is the expected result here and not a failure.
    EXPECT_EQ(ExpectReceived(RKBDepMessageId::Refresh, recorder, uid), nullptr);
    auto transfer = zel::dynamic_unique_pointer_cast<RKBDepTransferElement>(
        ExpectReceived(RKBDepMessageId::TransferReport, recorder, uid));
    ASSERT_NE(transfer, nullptr);
    // The second Report call builds an equal element to compare with, since the first one was used
    // only for its bytes.
    EXPECT_TRUE(*transfer == *zel::dynamic_unique_pointer_cast<RKBDepTransferElement>(Report()));
    auto updated = zel::dynamic_unique_pointer_cast<RKBDepKavroElementEx>(
        ExpectReceived(RKBDepMessageId::UpdateKavroEx, recorder, uid));
    ASSERT_NE(updated, nullptr);
    // Read as a number because the changed byte replaced the Uploading status set by the builder;
    // the MAC below shows that the neighbouring fields were left alone.
    EXPECT_EQ(static_cast<int>(updated->kavroStatus), 0x2A);
    EXPECT_EQ(updated->macAddress, "00:11:22:33:44:55");
    ExpectNothingMoreReceived();
}

} // namespace
} // namespace dcp
