// Group-recording elements: exact bytes, the way back, truncation.
#include "ElementTesting.h"

#include "dcp/DrpElements.h"

#include <gtest/gtest.h>


namespace dcp {
namespace {

using testing::Bytes;
using testing::ExpectWireForm;

// Pins the wire layout of the group-recording elements against expected bytes written as hex text.
// Small builders set chosen fields on otherwise fresh elements, and the tests use them in both
// directions, from fields to exact bytes and from bytes back to fields. The 80 zero bytes of a
// fresh device status are the base from which the offsets in the other status cases are counted.
// The last test feeds counts and lengths that promise more than the buffer holds. Zero runs begin
// with a space, so they can be appended straight to other hex text.
std::string Zeros(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += " 00";
    return s;
}

// Every field set to a value of its own, so that a swapped or skipped field
// shows in the bytes.
DeviceStatusElement FullStatus()
{
    DeviceStatusElement e;
    e.statusFlag = true;
    e.covert = true;
    e.deviceType = 0x2001;
    e.deviceId = 0x0102030405060708ull;
    e.unitId = "C1";
    e.usage.values = {1, 2, 3};
    // Only the two ends are set, so a lost or extra state byte moves the closing 01.
    e.dvrStatus.external.states = {true, false, false, false, false, false, true};
    e.kavroStatus.flag = true;
    e.kavroStatus.codes = {4, 5, 6};
    e.kavroStatus.word = 0x0708;
    e.count = 9;
    e.eventCreated = true;
    e.recordingState = RecordingState::Recording;
    // The event opens with two flag bytes; setting just the second gives 00 01 and tells them
    // apart.
    e.event.eventFlag2 = true;
    e.event.reid = "E";
    e.event.startTime = 0x10;
    e.event.stopTime = 0x20;
    e.source.sourceDeviceType = 3;
    e.source.sourceDeviceUid = 0x1112131415161718ull;
    e.source.sourceReid = "S";
    e.source.sourceStartTime = 0x30;
    return e;
}

// 84 bytes: the 80 of a fresh status, two characters for C1 and one each for E and S. The
// recording state takes two bytes (00 02) where the flags take one. The text has no leading space,
// which is why the group case below ends its count with one.
const char kFullStatusBytes[] = "01 01 20 01 01 02 03 04 05 06 07 08"
                                " 00 00 00 02 43 31"                                  // unitId
                                " 00 00 00 01 00 00 00 02 00 00 00 03"                // usage
                                " 01 00 00 00 00 00 01"                               // recorder states
                                " 01 04 05 06 07 08"                                  // product status
                                " 00 00 00 09 01 00 02"                               // count, event created, state
                                " 00 01 00 00 00 01 45 00 00 00 10 00 00 00 20"       // event
                                " 00 03 11 12 13 14 15 16 17 18 00 00 00 01 53 00 00 00 30"; // source

// The characters of the unit id push every later field along: C1 turns 80 bytes into 82.
DeviceStatusElement WithUnit(std::string unit)
{
    DeviceStatusElement e;
    e.unitId = std::move(unit);
    return e;
}

DeviceStatusElement Recording()
{
    DeviceStatusElement e;
    e.eventCreated = true;
    e.recordingState = RecordingState::Recording;
    return e;
}

// No count is set here; the encoded count follows from the size of the vector.
GroupStatusElement Group(std::vector<DeviceStatusElement> members)
{
    GroupStatusElement e;
    e.members = std::move(members);
    return e;
}

// The four further inputs keep their defaults, so these vehicles end in four zero bytes.
VehicleStatusElement Vehicle(IgnitionState ignition, bool lights, bool siren, bool aux, bool brakes)
{
    VehicleStatusElement e;
    e.ignition = ignition;
    e.lights = lights;
    e.siren = siren;
    e.aux = aux;
    e.brakes = brakes;
    return e;
}

TEST(DrpElementsTest, EncodeToTheirExactBytesAndDecodeBack)
{
    // The Zeros counts are offsets. The unit id's length follows 12 bytes (two flags, u16 type,
    // u64 id) and leaves 80 - 12 - 4 = 64 behind it. Event created sits at 12 + 4 + 12 + 7 + 6 + 4
    // = 45; with the two-byte state after it, 32 bytes remain for event (14) and source (18).
    testing::RunWireCases({
        {"fresh device status: 80 zero bytes", [] { ExpectWireForm(DeviceStatusElement(), Zeros(80)); }},
        {"unit id C1 after the device id", [] { ExpectWireForm(WithUnit("C1"), Zeros(12) + " 00 00 00 02 43 31" + Zeros(64)); }},
        {"recording state after event created",
         [] { ExpectWireForm(Recording(), Zeros(45) + " 01 00 02" + Zeros(32)); }},
        {"every device status field", [] { ExpectWireForm(FullStatus(), kFullStatusBytes); }},
        {"group without members", [] { ExpectWireForm(GroupStatusElement(), "00 00 00 00"); }},
        {"group of two fresh members",
         [] { ExpectWireForm(Group({DeviceStatusElement(), DeviceStatusElement()}), "00 00 00 02" + Zeros(160)); }},
        {"group keeps member order",
         [] {
             // The longer member goes first, so the fresh one starts at 4 + 84 = 88 and not at a
             // multiple of 80.
             ExpectWireForm(Group({FullStatus(), DeviceStatusElement()}),
                            std::string("00 00 00 02 ") + kFullStatusBytes + Zeros(80));
         }},
        {"vehicle: ignition on, brakes", [] { ExpectWireForm(Vehicle(IgnitionState::on, false, false, false, true), "02 00 00 00 01 00 00 00 00"); }},
        {"vehicle: off, lights, siren, aux", [] { ExpectWireForm(Vehicle(IgnitionState::off, true, true, true, false), "01 01 01 01 00 00 00 00 00"); }},
        {"vehicle: further inputs",
         [] {
             VehicleStatusElement e;
             e.furtherInputs = {false, true, false, true};
             ExpectWireForm(e, "00 00 00 00 00 00 01 00 01");
         }},
        {"tag report",
         [] {
             EventTagReportElement e;
             e.critical = true;
             // One pair: after the two flags comes a u32 count of 1, then 51 (Q) and 41 (A), each
             // behind its own length.
             e.answers = {{"Q", "A"}};
             ExpectWireForm(e, "01 00 00 00 00 01 00 00 00 01 51 00 00 00 01 41");
         }},
        {"tag flag", [] {
             EventTagReportElement e;
             e.tagFlag = true;
             ExpectWireForm(e, "00 01 00 00 00 00");
         }},
        {"location", [] { ExpectWireForm(GpsLocationElement("N1"), "00 00 00 02 4e 31"); }},
    });
}

TEST(DrpElementsTest, FreshElementsEncodeToTheirAllZeroLayout)
{
    // An empty text or list still costs its four length bytes. The event's 14 are two flags, an
    // empty text and two u32; the source's 18 are a u16, a u64, an empty text and a u32.
    testing::ExpectAllZeroLayouts({
        {"DeviceStatusElement", &DeviceStatusElement::Create, 80},
        {"GroupStatusElement", &GroupStatusElement::Create, 4},
        {"EventTagReportElement", &EventTagReportElement::Create, 6},
        {"GpsLocationElement", &GpsLocationElement::Create, 4},
        {"VehicleStatusElement", &VehicleStatusElement::Create, 9},
        {"RecordingEventElement", &RecordingEventElement::Create, 14},
        {"EventSourceElement", &EventSourceElement::Create, 18},
        {"DeviceUsageElement", &DeviceUsageElement::Create, 12},
        {"DvrStatusElement", &DvrStatusElement::Create, 7},
        {"KavroStatusElement", &KavroStatusElement::Create, 6},
    });
}

TEST(DrpElementsTest, DecodedFieldsFromKnownBytes)
{
    DeviceStatusElement status;
    ASSERT_EQ(status.Decode(Bytes(kFullStatusBytes), 0), Status::Success);
    EXPECT_EQ(status.deviceType, 0x2001);
    EXPECT_EQ(status.deviceId, 0x0102030405060708ull);
    EXPECT_EQ(status.unitId, "C1");
    EXPECT_EQ(status.recordingState, RecordingState::Recording);
    EXPECT_EQ(status.event.reid, "E");
    EXPECT_EQ(status.source.sourceDeviceUid, 0x1112131415161718ull);
    EXPECT_EQ(status.source.sourceStartTime, 0x30u);

    VehicleStatusElement vehicle;
    ASSERT_EQ(vehicle.Decode(Bytes("02 00 00 00 07 00 00 00 00"), 0), Status::Success);
    EXPECT_EQ(vehicle.ignition, IgnitionState::on);
    EXPECT_FALSE(vehicle.lights);
    EXPECT_TRUE(vehicle.brakes); // any non-zero byte

    // Members keep wire order and are appended one by one.
    GroupStatusElement group;
    ByteVector bytes;
    // The members take 85 and 86 bytes, so the second is found at 4 + 85 = 89, where decoding the
    // first one ended.
    Group({WithUnit("first"), WithUnit("second")}).Encode(bytes);
    ASSERT_EQ(group.Decode(bytes, 0), Status::Success);
    ASSERT_EQ(group.members.size(), 2u);
    EXPECT_EQ(group.members[0].unitId, "first");
    EXPECT_EQ(group.members[1].unitId, "second");
}

TEST(DrpElementsTest, CountsLargerThanTheBytesLeftAreRefused)
{
    // Each case breaks off at a different point: the unit id claims 256 characters with 64 bytes
    // left, the location claims three with two left, and the vehicle lacks its last input byte. In
    // the two-member case the first member is complete, and the group is still refused.
    testing::ExpectRefused({
        {"members 2^32-1", &GroupStatusElement::Create, "ff ff ff ff" + Zeros(80)},
        {"two members, one there", &GroupStatusElement::Create, "00 00 00 02" + Zeros(80)},
        {"unit id past the end", &DeviceStatusElement::Create, Zeros(12) + " 00 00 01 00" + Zeros(64)},
        {"answers 2^32-1", &EventTagReportElement::Create, "00 00 ff ff ff ff 00 00 00 00"},
        {"location text", &GpsLocationElement::Create, "00 00 00 03 4e 31"},
        {"vehicle, 8 bytes", &VehicleStatusElement::Create, "02 00 00 00 01 00 00 00"},
    });
}

} // namespace
} // namespace dcp
