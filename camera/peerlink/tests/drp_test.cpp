// The DRP manager's records and handlers in process: the camera message
// records byte by byte (texts cut inside their fields), the literal REID
// search of the tick files, and bad input dropped without a publication
// (isolated: fixed queue names).
#include "cam_common.h"
#include "camcore.h"
#include "drp_mgr.h"
#include "fakeproc/fakeproc.h"
#include "peerlink_env.h"
#include "zeltest/capture.h"
#include "zeltest/hex.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using dcp::DeviceStatusElement;
using dcp::DeviceType;
using dcp::DrpMessageId;
using dcp::RecordingState;

// Copies the record's memory as it lies, so the comparison also catches padding or stray values
// between the fields.
template <typename R> std::vector<uint8_t> bytesOf(const R &r)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// Expected record: zero bytes with fields put at their offsets.
struct Bytes {
    explicit Bytes(size_t n) : b(n, 0) {}
    // Copies the characters without a terminator; the zeros already there provide it. Nothing
    // checks the bounds, so offset and text must fit into the n bytes. Returning the object lets
    // the fields be chained.
    Bytes &text(size_t at, const std::string &t)
    {
        memcpy(b.data() + at, t.data(), t.size());
        return *this;
    }
    // Puts down the low byte first whatever the host's order: 0x2001 with width 2 becomes 01 20.
    Bytes &le(size_t at, uint64_t v, size_t width)
    {
        for (size_t i = 0; i < width; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    std::vector<uint8_t> b;
};

// The bytes within each number differ, so a swapped or shifted byte shows up in the comparison.
// Source and sender values differ as well, which shows which of them a record took.
DeviceStatusElement status(uint16_t type, const std::string &unit, const std::string &reid, const std::string &srcReid)
{
    DeviceStatusElement s;
    s.deviceType = type;
    s.deviceId = 0x0102030405060708ull;
    s.unitId = unit;
    s.eventCreated = true;
    s.recordingState = RecordingState::Recording;
    s.event.reid = reid;
    s.event.startTime = 0x11223344;
    s.source.sourceDeviceType = 0x2002;
    s.source.sourceDeviceUid = 0xA1A2A3A4A5A6A7A8ull;
    s.source.sourceReid = srcReid;
    s.source.sourceStartTime = 0x55667788;
    return s;
}

const std::string k300(300, 'u');
const std::string k32 = "0123456789abcdef0123456789ABCDEF";
const std::string k40 = k32 + "overflow";

TEST(DrpRecords, GroupEventInfoCutsTextsInsideTheirFields)
{
    struct Case {
        const char *name;
        std::string unit, reid;
        bool created;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"short", "C1", "R-1", true, Bytes(345).le(0, 0x2001, 2).text(2, "C1").text(258, "R-1").le(298, 1, 1).b},
        {"300-character unit, 40-character REID", k300, k40, true,
         Bytes(345).le(0, 0x2001, 2).text(2, std::string(255, 'u')).text(258, k32.substr(0, 31)).le(298, 1, 1).b},
        {"no event: no REID", "C1", "R-1", false, Bytes(345).le(0, 0x2001, 2).text(2, "C1").b},
        {"a NUL in the unit ends it", std::string("AB\0CD", 5), "R", true,
         Bytes(345).le(0, 0x2001, 2).text(2, "AB").text(258, "R").le(298, 1, 1).b},
    };
    for (const Case &c : cases) {
        // status() fills in source type, UID and start time even here, while the expected bytes
        // from 299 on are zero: group info must not let the source through.
        DeviceStatusElement s = status(0x2001, c.unit, c.reid, "");
        s.eventCreated = c.created;
        EXPECT_EQ(zeltest::HexDiff(c.expected, bytesOf(grpEventInfoRecord(s))), "") << c.name;
    }
}

TEST(DrpRecords, RemoteStartCarriesOnlyTheSource)
{
    struct Case {
        const char *name;
        std::string reid, srcReid;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"no source REID: the sender itself", "R-1", "",
         Bytes(345).le(299, 0x2001, 2).le(301, 0x0102030405060708ull, 8).text(309, "R-1").le(341, 0x11223344, 4).b},
        {"the source named", "R-1", "S-1",
         Bytes(345).le(299, 0x2002, 2).le(301, 0xA1A2A3A4A5A6A7A8ull, 8).text(309, "S-1").le(341, 0x55667788, 4).b},
        {"32-character source fills its field", "R-1", k32,
         Bytes(345).le(299, 0x2002, 2).le(301, 0xA1A2A3A4A5A6A7A8ull, 8).text(309, k32).le(341, 0x55667788, 4).b},
        {"40-character source stops at the field's end", "R-1", k40,
         Bytes(345).le(299, 0x2002, 2).le(301, 0xA1A2A3A4A5A6A7A8ull, 8).text(309, k32).le(341, 0x55667788, 4).b},
    };
    // The sender's 300-character unit is passed in to show that none of it gets into the record.
    for (const Case &c : cases)
        EXPECT_EQ(zeltest::HexDiff(c.expected, bytesOf(remoteStartRecord(status(0x2001, k300, c.reid, c.srcReid)))),
                  "")
            << c.name;
}

TEST(DrpRecords, EventTagCutsTagAndAnswer)
{
    // The two calls set one flag each, critical at 416 and last at 417, so mixing up the two
    // arguments would be noticed. Tag and answer keep room for a NUL: 255 of 256 and 127 of 128
    // bytes.
    dcp::EventTagAnswerElement a(k300, std::string(200, 'a'));
    EXPECT_EQ(zeltest::HexDiff(Bytes(418).text(0, std::string(255, 'u')).text(256, std::string(127, 'a')).le(416, 1, 1).b,
                               bytesOf(evtTagRecord(a, true, false))),
              "");
    dcp::EventTagAnswerElement b("Q", "A");
    EXPECT_EQ(zeltest::HexDiff(Bytes(418).text(0, "Q").text(256, "A").le(417, 1, 1).b, bytesOf(evtTagRecord(b, false, true))),
              "");
}

TEST(DrpRecords, OwnStatusForStartAndStop)
{
    std::unique_ptr<configParams_t> cfg(new configParams_t{});
    cfg->deviceType = 4;
    cfg->covertMode = 1;
    memset(cfg->deviceId, 'D', sizeof cfg->deviceId); // no terminator: read to the field's end
    grpMemberEventInfo_t r{};
    memcpy(r.reid, k32.data(), 32); // fills its field
    r.startTime = 100;
    r.stopTime = 200;
    r.eventCreated = 1;
    // Decimal for 0x1122334455, the same UID that the process test derives from its MAC address.
    const uint64_t uid = 73588229205ull;

    DeviceStatusElement own = recStartStatus(cfg.get(), uid, r);
    EXPECT_EQ(own.recordingState, RecordingState::Recording);
    EXPECT_EQ(own.unitId, std::string(256, 'D'));
    EXPECT_EQ(own.deviceType, 4);
    EXPECT_EQ(own.deviceId, uid);
    EXPECT_TRUE(own.covert);
    EXPECT_EQ(own.event.reid, k32);
    EXPECT_EQ(own.event.startTime, 100u);
    // The record does hold a stop time of 200; a start must not pass it on.
    EXPECT_EQ(own.event.stopTime, 0u);
    // No source REID is set yet, so the camera names itself, with the REID and start time of its
    // own event.
    EXPECT_EQ(own.source.sourceDeviceType, 4);
    EXPECT_EQ(own.source.sourceDeviceUid, uid);
    EXPECT_EQ(own.source.sourceReid, k32);
    EXPECT_EQ(own.source.sourceStartTime, 100u);

    memcpy(r.srcReid, "S-9", 4);
    r.srcDeviceType = 0x2001;
    r.srcDeviceUid = 77;
    r.srcStartTime = 50;
    DeviceStatusElement grouped = recStartStatus(cfg.get(), uid, r);
    EXPECT_EQ(grouped.source.sourceDeviceType, 0x2001);
    EXPECT_EQ(grouped.source.sourceDeviceUid, 77u);
    EXPECT_EQ(grouped.source.sourceReid, "S-9");
    EXPECT_EQ(grouped.source.sourceStartTime, 50u);

    // The record still carries its REID, times and the source S-9. Clearing this flag alone has to
    // keep all of them out of the start status.
    r.eventCreated = 0;
    DeviceStatusElement blocked = recStartStatus(cfg.get(), uid, r);
    EXPECT_EQ(blocked.recordingState, RecordingState::Blocked);
    EXPECT_FALSE(blocked.eventCreated);
    EXPECT_TRUE(blocked.event == dcp::RecordingEventElement());
    EXPECT_TRUE(blocked.source == dcp::EventSourceElement());

    // Same record, flag still clear: a stop sends the event regardless of it, but not the source.
    DeviceStatusElement stopped = recStopStatus(cfg.get(), uid, r);
    EXPECT_EQ(stopped.recordingState, RecordingState::Stopped);
    EXPECT_FALSE(stopped.eventCreated);
    EXPECT_EQ(stopped.event.reid, k32);
    EXPECT_EQ(stopped.event.startTime, 100u);
    EXPECT_EQ(stopped.event.stopTime, 200u);
    EXPECT_TRUE(stopped.source == dcp::EventSourceElement());
}

TEST(DrpRecords, InCarDevices)
{
    // In-car types run from 0x2000 to 0x3FFF inclusive; the table tests both ends and their
    // neighbours, so the switch, 0x4002, falls just outside.
    struct Case {
        uint16_t type;
        bool inCar;
    } cases[] = {{0x1FFF, false}, {0x2000, true}, {0x2001, true}, {0x2002, true}, {0x3FFF, true},
                 {0x4000, false}, {0x0004, false}, {0x4002, false}, {0, false}};
    for (const Case &c : cases)
        EXPECT_EQ(DrpMgr::inCarDvrDevice(static_cast<DeviceType>(c.type)), c.inCar) << c.type;
}

TEST(ReidSearch, TickFilesAreSearchedLiterally)
{
    zeltest::TempRoot root;
    const std::string pwned = root.path() + "/pwned";
    // Only regular files directly in /var/zel named tick*.xml count. The files that follow each
    // miss by one thing: the ending, a further suffix, the prefix or a subdirectory.
    root.write("/var/zel/tick0001.xml", "<event><reid>R-100</reid></event>");
    root.write("/var/zel/tick_x.xml", "<reid>A$(touch " + pwned + ")B</reid><reid>semi;colon|pipe</reid>");
    root.write("/var/zel/ticket.txt", "R-200");
    root.write("/var/zel/tick.xml.bak", "R-300");
    root.write("/var/zel/other.xml", "R-400");
    root.write("/var/zel/sub/tick2.xml", "R-500");
    // A directory whose name fits the pattern: it must be passed over without ending the search of
    // the other files.
    ASSERT_EQ(mkdir(root.file("/var/zel/tick9.xml").c_str(), 0755), 0);
    // A REID across the search's chunk boundary.
    root.write("/var/zel/tick_big.xml", std::string(8190, ' ') + "R-BOUNDARY" + std::string(9000, ' '));

    // "R-.*", "R-[0-9]00" and the like would match R-100 or its neighbours if taken as patterns,
    // and "-e R-100" if taken as a command's option; all must be unknown.
    struct Case {
        std::string reid;
        bool known;
    } cases[] = {
        {"R-100", true},
        {"R-BOUNDARY", true},
        {"A$(touch " + pwned + ")B", true},
        {"semi;colon|pipe", true},
        {"R-.*", false},
        {"R-[0-9]00", false},
        {"R-10?", false},
        {"`touch " + pwned + "`", false},
        {"'; touch " + pwned + "; '", false},
        {"-e R-100", false},
        {"R-200", false},
        {"R-300", false},
        {"R-400", false},
        {"R-500", false},
        {std::string("R-1\0" "00", 6), false},
    };
    // The last case has to be compared over its full 6 bytes: cut at the NUL it would be "R-1",
    // which is part of R-100. Its literal is written in two pieces because "\000" in one would be
    // read as a single octal escape.
    for (const Case &c : cases)
        EXPECT_EQ(DrpMgr::isReidKnown(c.reid), c.known) << c.reid;
    EXPECT_FALSE(root.exists("/pwned"));
}

// A missing directory is no error; every REID then counts as unknown.
TEST(ReidSearch, NoDirectoryKnowsNothing)
{
    zeltest::TempRoot root;
    EXPECT_FALSE(DrpMgr::isReidKnown("R-100"));
}

// Handlers with their publications going to fake processes.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The position matters: the location test reads fixtrack as peers[2].
        for (const char *name : {"lifecycled", "factlog", "fixtrack", "cardkeeper", "mediacore"})
            peers.push_back(std::make_unique<zeltest::FakeProc>(name));
        static const struct {
            uint8_t id;
            const char *to;
        } subs[] = {
            {MSG_REMOTE_REC_STARTED, "lifecycled"}, {MSG_REMOTE_REC_STOPPED, "lifecycled"},
            {MSG_GRP_EVT_INFO, "lifecycled"},       {MSG_COVERT_ON, "factlog"},
            {MSG_COVERT_OFF, "factlog"},            {MSG_GPS_DATA, "fixtrack"},
            {MSG_REMOTE_EVT_TAG, "cardkeeper"},     {MSG_EXTERNAL_INPUT_ACTION, "mediacore"},
        };
        // Publications go to whoever subscribed to the message id. The list belongs to the whole
        // process, not to the fixture, which is why TearDown empties it for the next test.
        for (const auto &s : subs)
            add_subscriber(s.id, s.to);
        // The remote start, stop and lights settings are switched on so that a missing publication
        // is due to the handler's checks and not to the configuration.
        cfg.reset(new configParams_t{});
        cfg->remoteRecordStart = 1;
        cfg->remoteRecordStop = 1;
        cfg->lightsTrigger = 1;
    }
    void TearDown() override { cleanSubscriptionList(); }

    static DrpReceiver::Info from(DrpMessageId id, uint16_t type)
    {
        DrpReceiver::Info info;
        info.messageId = id;
        info.srcDeviceType = type;
        info.srcUID = 9;
        return info;
    }
    // Everything each peer received, after a ping sent behind the handlers'
    // publications has arrived.
    size_t publications()
    {
        // The ping joins each queue behind what the handlers have sent, so once it is there,
        // everything before it is too. A ping from an earlier call would end the wait at once, so
        // the method works as a barrier only the first time in a test.
        for (const auto &p : peers)
            EXPECT_EQ(send_msg(p->name().c_str(), MSG_PING, nullptr, 0), 0);
        size_t n = 0;
        for (const auto &p : peers) {
            EXPECT_TRUE(zeltest::WaitUntil(30000, [&] {
                for (const auto &m : p->Received())
                    if (m.id == MSG_PING)
                        return true;
                return false;
            }));
            for (const auto &m : p->Received())
                n += m.id != MSG_PING;
        }
        return n;
    }

    std::vector<std::unique_ptr<zeltest::FakeProc>> peers;
    std::unique_ptr<configParams_t> cfg;
};

TEST_F(Handlers, BadInputIsDroppedWithoutPublications)
{
    zeltest::ZlogCapture log(true);
    DrpReceiver r(cfg.get());
    const DrpMessageId all[] = {DrpMessageId::DeviceStatus,        DrpMessageId::GroupStatus,
                                DrpMessageId::EventTagReport,      DrpMessageId::EnteringClandestine,
                                DrpMessageId::ExitingClandestine,  DrpMessageId::GpsLocation,
                                DrpMessageId::VehicleStatus};
    // Sender of device type 0, with the elements that would act.
    for (DrpMessageId id : all) {
        std::unique_ptr<dcp::DataElement> e;
        if (id == DrpMessageId::DeviceStatus)
            e = std::make_unique<DeviceStatusElement>(status(0x2001, "C1", "R-1", ""));
        else if (id == DrpMessageId::VehicleStatus) {
            auto v = std::make_unique<dcp::VehicleStatusElement>();
            v->lights = true;
            e = std::move(v);
        } else if (id == DrpMessageId::GpsLocation)
            e = std::make_unique<dcp::GpsLocationElement>("N 1");
        EXPECT_FALSE(r.dispatch(from(id, 0), std::move(e)));
    }
    EXPECT_EQ(log.count("unknown device type 0x0, ignoring message!!"), 7u);

    // Messages without their element, and with another's.
    for (DrpMessageId id : {DrpMessageId::DeviceStatus, DrpMessageId::EventTagReport, DrpMessageId::GpsLocation,
                            DrpMessageId::VehicleStatus}) {
        EXPECT_TRUE(r.dispatch(from(id, 0x2001), nullptr));
        EXPECT_TRUE(r.dispatch(from(id, 0x2001), std::make_unique<dcp::GroupStatusElement>()));
    }
    EXPECT_EQ(log.count("without its element dropped"), 8u);

    // An unknown id, and a location longer than a message holds.
    EXPECT_TRUE(r.dispatch(from(static_cast<DrpMessageId>(8), 0x2001), nullptr));
    EXPECT_TRUE(log.contains("unknown DRP message received: 8"));
    EXPECT_TRUE(r.dispatch(from(DrpMessageId::GpsLocation, 0x2001),
                           std::make_unique<dcp::GpsLocationElement>(std::string(600, 'x'))));
    EXPECT_TRUE(log.contains("GPS location text of 600 bytes exceeds 513: dropped"));
    // Checked once at the end, which covers every message dispatched above.
    EXPECT_EQ(publications(), 0u);
}

TEST_F(Handlers, LocationWithItsTerminatorFromInCarSendersOnly)
{
    DrpReceiver r(cfg.get());
    // The longest text accepted: with its terminator it makes a payload of 514 bytes.
    const std::string text(513, 'g');
    EXPECT_TRUE(r.dispatch(from(DrpMessageId::GpsLocation, 0x4002), std::make_unique<dcp::GpsLocationElement>("S")));
    EXPECT_TRUE(r.dispatch(from(DrpMessageId::GpsLocation, 0x2002), std::make_unique<dcp::GpsLocationElement>(text)));
    // Besides counting, this waits until the location has arrived, so the next lines may read it.
    // It is at the front because the ping was sent after it.
    EXPECT_EQ(publications(), 1u);
    std::vector<uint8_t> expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(peers[2]->Received().front().payload, expected);
}

} // namespace
