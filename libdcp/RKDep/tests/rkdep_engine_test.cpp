// The companion-application engine against a scripted hub: what it sends,
// what it refuses, what it hands out and what it drops.
#include "EngineTesting.h"

#include "dcp/RKDep.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::SendCase;

// The send rows hold this function's address, so a fresh element can be made for a send. Its type
// fits id 22, while id 4 takes no element and refuses it.
UniqueDataElement_t Xml()
{
    return zel::make_unique<XmlElement>("<EventList/>");
}

// Two content bytes are enough, because the row for id 27 turns on the element's type and not on a
// decodable picture.
UniqueDataElement_t Thumbnail()
{
    auto e = zel::make_unique<FileContentElement>();
    e->fileName = "t.jpg";
    e->content = {0xFF, 0xD8};
    return e;
}

// The status element that id 34 accepts. A ResultStatusElement under the same id is refused as
// E_Invalid_Data.
UniqueDataElement_t Started()
{
    return zel::make_unique<RKDepReportStatusElement>(RKDepReportStatus::RemoteInitiated);
}

class RKDepEngineTest : public testing::EngineFixture<RKDep> {};

// Being offline outranks the other refusals: ids 46 and 0, which are in no table, and a text
// element under id 22 report E_Offline just as the valid sends do.
TEST_F(RKDepEngineTest, EverySendIsOfflineBeforeTheExecutiveTakesItOnline)
{
    Start(ProtocolVersion::v1);
    EXPECT_FALSE(engine_->IsOnline());
    ExpectSends({{6, nullptr, Status::E_Offline},
                 {46, nullptr, Status::E_Offline},
                 {0, nullptr, Status::E_Offline},
                 {22, &Xml, Status::E_Offline},
                 {22, &StringElement::Create, Status::E_Offline}},
                ProtocolVersion::v1);
}

// Two refusals are told apart. An id that is unknown, or is sent with an element when it takes
// none or without one when it needs one, gives E_Invalid_MsgId; a known id with an element of the
// wrong type gives E_Invalid_Data.
TEST_F(RKDepEngineTest, OnlineAtV1SendsWhatTheTablesNameAndRefusesTheRest)
{
    Start(ProtocolVersion::v1);
    GoOnline(EcpMessageId::TakeOnline);
    ExpectSends({{6, nullptr, Status::Success},                       // GetConfiguration
                 {7, nullptr, Status::E_Invalid_MsgId},               // ConfigurationReport needs its element
                 {22, &StringElement::Create, Status::E_Invalid_Data}, // EventList carries XML
                 {22, &Xml, Status::Success},
                 {4, &Xml, Status::E_Invalid_MsgId},                  // Disconnect carries nothing
                 {27, &Thumbnail, Status::Success},
                 {34, &Started, Status::Success},
                 {34, &ResultStatusElement::Create, Status::E_Invalid_Data},
                 {46, nullptr, Status::E_Invalid_MsgId},
                 {46, &Xml, Status::E_Invalid_MsgId},
                 {0, nullptr, Status::E_Invalid_MsgId}},
                ProtocolVersion::v1);
}

// The set names version 1 only: at version 2 every id is refused.
TEST_F(RKDepEngineTest, OnlineAtV2RefusesEveryId)
{
    // Two routes lead to version 2: SetVersion moves an engine built at v1, and TakeOnline leaves
    // an engine at the version it was built with.
    static const struct {
        const char *what;
        ProtocolVersion built;
        EcpMessageId how;
    } cases[] = {
        {"built v1, SetVersion 2", ProtocolVersion::v1, EcpMessageId::SetVersion},
        {"built v2, TakeOnline", ProtocolVersion::v2, EcpMessageId::TakeOnline},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The old engine has to go before Start builds the next, so that two engines never share
        // the hub.
        engine_.reset();
        Start(c.built); // the hub takes the new engine's connection
        GoOnline(c.how, ProtocolVersion::v2);
        // The rows pair ids with the right element or none, so the version alone causes the
        // refusal: id 22 with XML succeeds at v1 and fails here.
        ExpectSends({{6, nullptr, Status::E_Invalid_MsgId},
                     {13, nullptr, Status::E_Invalid_MsgId},
                     {22, &Xml, Status::E_Invalid_MsgId},
                     {34, &Started, Status::E_Invalid_MsgId}},
                    ProtocolVersion::v2);
    }
}

TEST_F(RKDepEngineTest, ReceivedMessagesOutsideTheTablesAreDropped)
{
    Start(ProtocolVersion::v1);
    using testing::Bytes;
    const DeviceType_t phone = static_cast<DeviceType_t>(DeviceType::iPhone);
    const DeviceUID_t uid = 0x1122334455667788ull;
    // A text on the wire is a four-byte big-endian count and then the characters: 3, then R12.
    const ByteVector reid = Bytes("00 00 00 03 52 31 32");
    // Dropped: unknown id, wrong version, element where none belongs, none
    // where one belongs, a truncated element, a count past the end.
    SendData(46, ProtocolVersion::v1, {}, phone, uid);
    SendData(46, ProtocolVersion::v1, reid, phone, uid);
    SendData(13, ProtocolVersion::v2, {}, phone, uid);
    SendData(13, ProtocolVersion::v1, reid, phone, uid);
    SendData(26, ProtocolVersion::v1, {}, phone, uid);
    SendData(26, ProtocolVersion::v1, Bytes("00 00 00"), phone, uid);
    // The count promises nine characters and one follows.
    SendData(26, ProtocolVersion::v1, Bytes("00 00 00 09 52"), phone, uid);
    // Four address bytes and half of a port; line for line the accepted form further down has one
    // byte more.
    SendData(37, ProtocolVersion::v1, Bytes("02 00 00 0a 21"), phone, uid);
    // Accepted, in this order.
    SendData(26, ProtocolVersion::v1, reid, phone, uid);
    SendData(13, ProtocolVersion::v1, {}, phone, uid);
    // The last two bytes are the port, high byte first: 0x216a is 8554.
    SendData(37, ProtocolVersion::v1, Bytes("02 00 00 0a 21 6a"), phone, uid);

    // Messages come out in arrival order, so finding this one first also shows that the eight sent
    // before it were dropped.
    auto thumbnail = zel::dynamic_unique_pointer_cast<StringElement>(
        ExpectReceived(RKDepMessageId::GetEventThumbnail, phone, uid));
    // ASSERT and not EXPECT, because a failed cast leaves null and the next check dereferences it.
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->text, "R12");
    // GetState carries no element, so the message arrives with a null one.
    EXPECT_EQ(ExpectReceived(RKDepMessageId::GetState, phone, uid), nullptr);
    auto target = zel::dynamic_unique_pointer_cast<IpAddrPortElement>(
        ExpectReceived(RKDepMessageId::StartLiveStreaming, phone, uid));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->port, 8554);
    ExpectNothingMoreReceived();
}

} // namespace
} // namespace dcp
