// The device database: its file, pruning, the text commands, the mirroring
// to an in-car recorder behind the scripted ECP hub, and the channel
// watchdog on the virtual clock. The tests share the process's one RKBDep
// engine and run in order.
#include "PeerBroker/KavroDB.h"
#include "PeerBroker/depMgr.h"

#include "dcp/ExecutiveCore.h"
#include "dcp/ProtocolExecutive.h"
#include "dcp/RKBDepElements.h"
#include "dcp/RKBDepEngine.h"
#include "../../../libdcp/tests/ecp_hub_peer.h"
#undef ZEL_LOG
#include "log_capture.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "watchdog_steps.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

using dcp::RKBDepMessageId;
using Status = dcp::RKBDepKavroStatus;
using BaseStatus = dcp::RKBDepKavroBaseStatus;

namespace {

const char *kDb = "/var/zel/persist/kavro.db";

// Local time in the form the database file uses, such as "2020-01-20 12:00:00"; the blank is at
// index 10, where RecentUnderscore puts its underscore.
std::string LocalTime(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%F %T", &tm);
    return buf;
}

// tm counts years from 1900 and months from 0, so 2020-01-20 is stored as 120, 0 and 20. A
// tm_isdst of -1 leaves it to mktime to find out whether summer time applies.
time_t LocalEpoch(int year, int mon, int day, int h, int m, int s)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A status time an hour ago: young enough to survive pruning.
std::string Recent()
{
    // Computed once and kept, so the text written to a file and the text expected later are equal
    // even if a second passes between.
    static const std::string t = LocalTime(time(nullptr) - 3600);
    return t;
}

std::string RecentUnderscore()
{
    std::string t = Recent();
    t[10] = '_';
    return t;
}

// Compares only the end of each captured line, as other text may stand in front. Shorter lines are
// skipped first, since the subtraction of unsigned sizes would wrap around.
bool EndsWithLine(const SyslogCapture &log, const std::string &tail)
{
    for (const std::string &l : log.texts())
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// A fresh database under a scratch root, no threads; sends go to whatever
// engine exists (none, or an offline one).
class KavroFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::Instance()->Level(0xFFFF);
        root_.file(kDb); // makes the directories
        // KavroDB keeps its tables in static state that outlives a test, so each test starts by
        // emptying them; the commands are set up again after that.
        KavroDB::ResetForTest();
        KavroDB::InitCommands();
    }
    void TearDown() override
    {
        KavroDB::ResetForTest();
        zel::SetClock(nullptr);
    }
    void Load() { KavroDB::loadDB(); }
    static void Save()
    {
        // saveDB runs under dbLock here; std::mutex is not recursive, so a test must not hold the
        // lock when it calls this.
        std::lock_guard<std::mutex> lock(KavroDB::dbLock);
        KavroDB::saveDB();
    }
    static kdb::kavroBase Base(const std::string &id, BaseStatus status = BaseStatus::Connected)
    {
        kdb::kavroBase b;
        b.id = id;
        b.ipAddress = "192.168.1.20";
        b.macAddress = id;
        b.gateway = "192.168.1.1";
        b.status = status;
        return b;
    }
    zeltest::TempRoot root_;
    SyslogCapture log_;
};

TEST_F(KavroFileTest, SavedLinesAreExactAndReadBackOffline)
{
    Load(); // no file: empty table
    EXPECT_TRUE(KavroDB::KavroBases().empty());
    KavroDB::AddBase(Base("02:00:00:00:00:01", BaseStatus::Uploading));
    KavroDB::AddKavro({"D41234567", "02:00:00:00:00:02", Status::Docked, Recent()}, "02:00:00:00:00:01");
    // Fields of a base: id, IP address, thirdText (empty here), MAC address, gateway and status,
    // with Uploading written as 1. Fields of a camera: id, base, MAC address, status and time,
    // with Docked as 0.
    EXPECT_EQ(root_.read(kDb), "AddBase=02:00:00:00:00:01/192.168.1.20//02:00:00:00:00:01/192.168.1.1/1\n"
                               "AddKavro=D41234567/02:00:00:00:00:01/02:00:00:00:00:02/0/" + Recent() + "\n");
    EXPECT_FALSE(root_.exists(std::string(kDb) + "_tmp"));

    KavroDB::ResetForTest();
    KavroDB::InitCommands();
    Load();
    auto bases = KavroDB::KavroBases();
    ASSERT_EQ(bases.size(), 1u);
    EXPECT_EQ(bases[0].status, BaseStatus::Uploading);
    EXPECT_EQ(bases[0].thirdText, "");
    auto cams = KavroDB::Kavros();
    ASSERT_EQ(cams.size(), 1u);
    // The camera was saved as Docked yet reads back as Offline, while its base kept Uploading: a
    // camera's stored status is not carried over a load.
    EXPECT_EQ(cams[0].status, Status::Offline);
    EXPECT_EQ(cams[0].statusTime, Recent());
    EXPECT_EQ(cams[0].macAddress, "02:00:00:00:00:02");
    EXPECT_TRUE(KavroDB::ActiveKavros().empty());
}

TEST_F(KavroFileTest, LoadPurgesEmptyStationsAndSkipsBadLines)
{
    // B1 has no camera and is purged; C1 keeps B2. C2 names a base that does not exist, and the
    // "/" inside C3's MAC address makes six fields where AddKavro takes five.
    root_.write(kDb, "AddBase=B1/10.0.0.1/x/02:00:00:00:00:11/10.0.0.254/0\n"
                     "AddBase=B2/10.0.0.2//02:00:00:00:00:12/10.0.0.254/2\n"
                     "AddKavro=C1/B2/02:00:00:00:00:21/3/" + Recent() + "\n"
                     "AddKavro=C2/B9/02:00:00:00:00:22/0/" + Recent() + "\n"
                     "AddKavro=C3/B2/02:00:00:00/00:23/0/" + Recent() + "\n"
                     "\n");
    Load();
    EXPECT_TRUE(EndsWithLine(log_, " : Purging empty Air Station 02:00:00:00:00:11")) << log_.texts().size();
    EXPECT_TRUE(EndsWithLine(log_, ": Invalid Number of Parameters Received: AddKavro"));
    EXPECT_TRUE(EndsWithLine(log_, "loadDB: Kavro Database loaded"));
    EXPECT_FALSE(KavroDB::BaseExists("B1"));
    ASSERT_TRUE(KavroDB::BaseExists("B2"));
    auto cams = KavroDB::Kavros("B2");
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].id, "C1");
    EXPECT_FALSE(KavroDB::InitialLoad());
}

TEST_F(KavroFileTest, SaveRenamesOverTheOldFileAndKeepsItOnFailure)
{
    root_.write(kDb, "AddBase=B1/a//m/g/0\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");
    const std::string path = root_.file(kDb);
    const std::string keep = path + ".link";
    // The hard link is a second name for the old file's contents. Had the save written into that
    // file, the link would show the new status 2; after a rename it still shows 0.
    ASSERT_EQ(::link(path.c_str(), keep.c_str()), 0);
    Load();
    KavroDB::UpdateBase("B1", BaseStatus::UploadComplete);
    // A new file took the name; the old one was not rewritten in place.
    EXPECT_EQ(root_.read(std::string(kDb) + ".link"), "AddBase=B1/a//m/g/0\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");
    EXPECT_EQ(root_.read(kDb), "AddBase=B1/a//m/g/2\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");

    // The temporary file cannot be made: the database stays as it was.
    ASSERT_EQ(::mkdir((path + "_tmp").c_str(), 0755), 0);
    // A directory now holds the temporary name, so that file cannot be opened for writing; the
    // database on disk keeps status 2 from the save before.
    KavroDB::UpdateBase("B1", BaseStatus::UploadFailed);
    EXPECT_EQ(root_.read(kDb), "AddBase=B1/a//m/g/2\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");
    ::rmdir((path + "_tmp").c_str());
}

TEST_F(KavroFileTest, PruneKeepsAWeekAndNowAndWaitsForTheClock)
{
    zel::ManualClock clock;
    zel::SetClock(&clock);
    const time_t now = LocalEpoch(2020, 1, 20, 12, 0, 0);
    clock.SetWallTime(std::chrono::system_clock::from_time_t(now));
    // A week is 7 * 86400 = 604800 s. WEEK is exactly that old and stays, OLD is one second older
    // and goes.
    root_.write(kDb, "AddBase=B1/a//m/g/0\n"
                     "AddKavro=OLD/B1/m1/0/" + LocalTime(now - 604801) + "\n"
                     "AddKavro=WEEK/B1/m2/0/" + LocalTime(now - 604800) + "\n"
                     "AddKavro=NOW/B1/m3/0/now\n");
    Load(); // the loader stamps "now" with the time of the load
    EXPECT_TRUE(EndsWithLine(log_, "pruneDB: OLD has been removed (604801 seconds old)"));
    EXPECT_TRUE(EndsWithLine(log_, "pruneDB: Kavro Database pruned"));
    auto cams = KavroDB::Kavros();
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0].id, "NOW");
    EXPECT_EQ(cams[1].id, "WEEK");

    // A camera taken while the clock was unset keeps "now" and is never pruned.
    KavroDB::UpdateKavro("NOW", "B1", Status::Docked, "now", "");
    // Thirty days later WEEK is 37 days old and is removed by the save; NOW has no time from which
    // to compute an age.
    clock.SetWallTime(std::chrono::system_clock::from_time_t(now + 30 * 86400));
    Save();
    cams = KavroDB::Kavros();
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].id, "NOW");

    // Before 2016 nothing is pruned and nothing said.
    clock.SetWallTime(std::chrono::system_clock::from_time_t(LocalEpoch(2015, 6, 1, 0, 0, 0)));
    // Drops the lines of the earlier prunes, so the count below covers this save alone. ANCIENT
    // then stands next to NOW, which makes two cameras.
    log_.clear();
    KavroDB::AddKavro({"ANCIENT", "m4", Status::Docked, "2001-01-01 00:00:00"}, "B1");
    Save();
    EXPECT_EQ(KavroDB::Kavros().size(), 2u);
    EXPECT_EQ(log_.count("Kavro Database pruned"), 0u);
}

struct CommandCase {
    std::string text;
    std::string error; // the end of the CRI line; empty: accepted
};

TEST_F(KavroFileTest, CommandErrorsUseTheirTexts)
{
    Load();
    KavroDB::AddBase(Base("B1"));
    // A name with fields is judged by their number even when it is unknown: Nonsense=1/2 gets the
    // message about parameters, Refresh without fields the one about commands. A line feed spoils
    // the whole command and is logged as a blank. A rate fails both as a word and when it
    // overflows a double, as 1e999 does.
    const std::vector<CommandCase> cases = {
        {"AddKavro=C1/B1/02:00:00:00:00:02/2", "ProcessCommand: Invalid Number of Parameters Received: AddKavro"},
        {"Refresh", "ProcessCommand: Invalid Command Received: Refresh"},
        {"", "ProcessCommand: Invalid Command Received: "},
        {"Nonsense=1/2", "ProcessCommand: Invalid Number of Parameters Received: Nonsense"},
        {"AddKavro=C1/B1/02:00\n:00/2/now", "ProcessCommand: Invalid Command Received: AddKavro=C1/B1/02:00 :00/2/now"},
        {"TransferReport=1/1/1/1/1/1/1/1/fast/8/0/0/0/0", "ProcessCommand: Invalid Rate Received: TransferReport"},
        {"TransferReport=1/1/1/1/1/1/1/1/1e999/8/0/0/0/0", "ProcessCommand: Invalid Rate Received: TransferReport"},
        {"ResetKavroDB", ""},
    };
    for (const CommandCase &c : cases) {
        log_.clear();
        KavroDB::ProcessCommand(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(log_.count("Invalid"), 0u) << c.text;
        } else {
            EXPECT_TRUE(EndsWithLine(log_, c.error)) << "[" << c.text << "]";
        }
        // ResetKavroDB is the last case and is left out here, because it removes the base that
        // shows the failed commands changed nothing.
        if (c.text != "ResetKavroDB") {
            EXPECT_TRUE(KavroDB::Kavros().empty()) << c.text;
            EXPECT_TRUE(KavroDB::BaseExists("B1")) << c.text;
        }
    }
    EXPECT_FALSE(KavroDB::BaseExists("B1")); // ResetKavroDB emptied the table
    EXPECT_EQ(KavroDB::TransferInfo().rateKBps, 0.0);
}

TEST_F(KavroFileTest, CommandsEchoAndConvertTheirFields)
{
    Load();
    KavroDB::AddBase(Base("B1"));
    {
        // The echo of a received command is looked for on standard output, not in the log; the
        // braces end the capture before the next commands.
        StdoutCapture out;
        KavroDB::ProcessCommand("AddKavro=C1/B1/aa/3/" + RecentUnderscore());
        EXPECT_NE(out.text().find("Received: AddKavro=C1/B1/aa/3/" + RecentUnderscore()), std::string::npos);
    }
    KavroDB::ProcessCommand("AddKavro=C2/B1/bb/7/" + Recent());
    KavroDB::ProcessCommand("UpdateKavro=C1/B1/260/2019-03-08_01:00:00");
    // Connected does not override Recording; the message still carries it.
    KavroDB::UpdateKavro("C2", "B1", Status::Connected, "2020-01-01 00:00:00", "");
    auto cams = KavroDB::Kavros("B1");
    ASSERT_EQ(cams.size(), 2u);
    // Of 260 (256 + 4) the 4 remains, which is Uploading. UpdateKavro stores the time as it was
    // sent, underscore included.
    EXPECT_EQ(cams[0].status, Status::Uploading); // 260 keeps its low eight bits
    EXPECT_EQ(cams[0].statusTime, "2019-03-08_01:00:00");
    EXPECT_EQ(cams[1].status, Status::Recording);
    EXPECT_EQ(cams[1].statusTime, Recent());

    // Of the fourteen fields the fifth (10) is totalFileCount, the ninth (2500.5) rateKBps, the
    // eleventh (7) tenthValue, the twelfth (50) filePercent and the last (1024) totalKB. The text
    // form keeps the rate as sent, whereas a report element from the recorder has its rates
    // divided by 1000.
    KavroDB::ProcessCommand("TransferReport=3/2/4/1/10/3/1/1/2500.5/20004/7/50/4/1024");
    auto t = KavroDB::TransferInfo();
    EXPECT_EQ(t.transferStatus, dcp::RKBDepTransferStatus::connectedToServer);
    EXPECT_EQ(t.eventCount, 4);
    EXPECT_EQ(t.totalFileCount, 10);
    EXPECT_EQ(t.eventFileCount, 3);
    EXPECT_DOUBLE_EQ(t.rateKBps, 2500.5);
    EXPECT_EQ(t.tenthValue, 7);
    EXPECT_EQ(t.filePercent, 50);
    EXPECT_EQ(t.eventsRemaining, 4);
    EXPECT_EQ(t.totalKB, 1024);
}

TEST_F(KavroFileTest, ValuesThatWouldBreakTheFileAreNotStored)
{
    Load();
    KavroDB::AddBase(Base("B1"));
    // The file is split at "/" and at line ends, so a value holding either would read back as
    // other fields. One bad base id, one bad camera id and one bad MAC address make the three
    // refusals counted below.
    KavroDB::AddBase(Base("B/2"));
    KavroDB::AddKavro({"C1", "aa", Status::Docked, Recent()}, "B1");
    KavroDB::AddKavro({"C\n2", "bb", Status::Docked, "now"}, "B1");
    KavroDB::UpdateKavroMac("C1", "a/b");
    EXPECT_FALSE(KavroDB::BaseExists("B/2"));
    auto cams = KavroDB::Kavros();
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].macAddress, "aa");
    EXPECT_EQ(log_.count("Refusing value with a separator"), 3u);
    EXPECT_EQ(root_.read(kDb), "AddBase=B1/192.168.1.20//B1/192.168.1.1/0\nAddKavro=C1/B1/aa/0/" + Recent() + "\n");
}

TEST_F(KavroFileTest, QueriesSortByteWise)
{
    Load();
    // Added out of order. Sorted as text, B10 lies between B1 and B2, and the byte 0xC3 counts as
    // larger than any ASCII letter, so that camera comes last.
    KavroDB::AddBase(Base("B2"));
    KavroDB::AddBase(Base("B1"));
    KavroDB::AddBase(Base("B10"));
    for (const char *id : {"Cb", "C", "Ca", "\xC3\xA9"})
        KavroDB::AddKavro({id, "", Status::Docked, "now"}, "B2");
    KavroDB::AddKavro({"A", "", Status::Offline, "now"}, "B1");
    auto bases = KavroDB::KavroBases();
    ASSERT_EQ(bases.size(), 3u);
    EXPECT_EQ(bases[0].id, "B1");
    EXPECT_EQ(bases[1].id, "B10");
    EXPECT_EQ(bases[2].id, "B2");
    auto all = KavroDB::Kavros();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].id, "A");
    EXPECT_EQ(all[1].id, "C");
    EXPECT_EQ(all[4].id, "\xC3\xA9");
    // Only A is Offline, so four of the five count as active and B1 has none.
    EXPECT_EQ(KavroDB::ActiveKavros().size(), 4u);
    EXPECT_EQ(KavroDB::ActiveKavros("B1").size(), 0u);
    EXPECT_TRUE(KavroDB::Kavros("none").empty());
}

// --- mirroring through the engine -------------------------------------------

constexpr dcp::u16 kRecorderType = 0x2001;

// The MAC address comes before the base here, the reverse of the order in an AddKavro text line.
dcp::RKBDepKavroElementEx Cam(std::string id, std::string mac, std::string base, std::string time, Status s)
{
    dcp::RKBDepKavroElementEx e;
    e.kavroId = id;
    e.macAddress = mac;
    e.baseId = base;
    e.statusTime = time;
    e.kavroStatus = s;
    return e;
}

// The AddBase of "AddBase=B1/10.0.0.1//02:00:00:00:00:01/10.0.0.254/0".
dcp::RKBDepKavroBaseElement B1Element()
{
    dcp::RKBDepKavroBaseElement b;
    b.baseId = "B1";
    b.ipAddress = "10.0.0.1";
    b.macAddress = "02:00:00:00:00:01";
    b.gateway = "10.0.0.254";
    return b;
}

// Plays the hub that the database's engine connects to. The tests share one RKBDep engine, whose
// connection is accepted once and used from test to test, so hub and client belong to the suite
// and not to a single test.
class KavroMirrorTest : public KavroFileTest {
protected:
    static void SetUpTestSuite() { hub_ = new dcptest::EcpHubPeer(60010); }
    static void TearDownTestSuite()
    {
        delete client_;
        client_ = nullptr;
        delete hub_;
        hub_ = nullptr;
    }
    // Starts the database and brings the engine online behind the hub.
    void StartOnline()
    {
        KavroDB::start();
        ConnectHub();
    }
    static void ConnectHub()
    {
        // Only the first call does the handshake: accept the engine's connection, read its
        // subscription, answer with SetVersion for RKBDep version 1. The engine then comes online;
        // the loop allows it 3000 * 10 ms, or 30 s.
        if (client_ == nullptr) {
            client_ = hub_->Accept(10000).release();
            ASSERT_NE(client_, nullptr);
            dcp::ByteVector subscribe;
            ASSERT_TRUE(client_->Read(subscribe, 30000));
            ASSERT_TRUE(client_->Send(dcptest::MakeAdmin(dcp::EcpMessageId::SetVersion,
                                                         static_cast<dcp::u8>(dcp::ProtocolId::RKBDep), 1)));
            for (int i = 0; i < 3000 && !peerbroker::depMgr::engine()->IsOnline(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(peerbroker::depMgr::engine()->IsOnline());
        }
    }
    // The next message from the engine: its id and payload.
    static void Expect(RKBDepMessageId id, const dcp::DataElement *element)
    {
        dcp::EcpHeader h;
        dcp::ByteVector message;
        ASSERT_TRUE(client_->Read(h, message, 30000)) << "message " << static_cast<int>(id) << " missing";
        EXPECT_EQ(h.messageId, static_cast<dcp::u16>(id));
        // Without an element the payload stays empty, as for Refresh. Comparing encoded bytes
        // covers the fields an element encodes without naming them.
        dcp::ByteVector payload;
        if (element)
            element->Encode(payload);
        // The header takes the first 32 bytes of message, so the payload starts behind it.
        EXPECT_EQ(dcp::ByteVector(message.begin() + 32, message.end()), payload)
            << "message " << static_cast<int>(id);
    }
    static void ExpectNothing()
    {
        // Silence for 300 ms of real time passes as nothing sent; a message left unread by an
        // earlier step also fails here.
        dcp::ByteVector message;
        EXPECT_FALSE(client_->Read(message, 300)) << "unexpected message";
    }
    static void FromRecorder(RKBDepMessageId id, const dcp::DataElement &element, dcp::u64 uid = 77)
    {
        dcp::ByteVector payload;
        element.Encode(payload);
        ASSERT_TRUE(client_->Send(dcptest::MakeUser(static_cast<dcp::u8>(dcp::ProtocolId::RKBDep), 1,
                                                     static_cast<dcp::u16>(id), payload, kRecorderType, uid)));
    }
    static inline dcptest::EcpHubPeer *hub_ = nullptr;
    static inline dcptest::HubClient *client_ = nullptr;
};

// Has to run before any test that calls start, because the engine made there is shared by the
// tests that follow.
TEST_F(KavroMirrorTest, SendsWithoutEngineAreDropped)
{
    // First in the program: no engine yet.
    ASSERT_EQ(peerbroker::depMgr::engine(), nullptr);
    peerbroker::depMgr::send(RKBDepMessageId::Refresh);
    peerbroker::depMgr::send(RKBDepMessageId::DeleteBase, std::make_unique<dcp::StringElement>("x"));
    Load();
    KavroDB::AddBase(Base("B1"));
    EXPECT_TRUE(KavroDB::BaseExists("B1"));
}

TEST_F(KavroMirrorTest, RecorderSeesEveryChangeAndNothingElse)
{
    const time_t now = time(nullptr);
    const std::string old = LocalTime(now - 604801);
    // C2 is 604801 s old, one second over a week, so the load prunes it and it must not appear in
    // the dump at the end.
    root_.write(kDb, "AddBase=B1/10.0.0.1//02:00:00:00:00:01/10.0.0.254/0\n"
                     "AddKavro=C1/B1/02:00:00:00:00:21/0/" + Recent() + "\n"
                     "AddKavro=C2/B1/02:00:00:00:00:22/0/" + old + "\n");
    StartOnline();
    // The initial load sent nothing; its prune went out before the engine
    // was online. A known base added again: nothing.
    kdb::kavroBase b1 = Base("B1");
    b1.ipAddress = "10.9.9.9";
    KavroDB::AddBase(b1);
    ExpectNothing();

    kdb::kavroBase b2 = Base("B2", BaseStatus::Uploading);
    KavroDB::AddBase(b2);
    dcp::RKBDepKavroBaseElement be;
    be.baseId = "B2";
    be.ipAddress = "192.168.1.20";
    be.macAddress = "B2";
    be.gateway = "192.168.1.1";
    be.baseStatus = BaseStatus::Uploading;
    Expect(RKBDepMessageId::AddBase, &be);

    // An update for a camera the base does not have yet adds it, so the recorder gets AddKavroEx;
    // the empty last argument leaves its MAC address empty.
    KavroDB::UpdateKavro("C9", "B1", Status::Docked, Recent(), "");
    auto c9 = Cam("C9", "", "B1", Recent(), Status::Docked);
    Expect(RKBDepMessageId::AddKavroEx, &c9);
    KavroDB::UpdateKavroMac("C9", "02:00:00:00:00:99");
    c9.macAddress = "02:00:00:00:00:99";
    Expect(RKBDepMessageId::UpdateKavroEx, &c9);
    const std::string later = LocalTime(time(nullptr) - 60);
    KavroDB::UpdateKavroUsingMac("02:00:00:00:00:99", Status::Uploading, later);
    auto up = Cam("C9", "02:00:00:00:00:99", "B1", later, Status::Uploading);
    Expect(RKBDepMessageId::UpdateKavroEx, &up);
    // None of the four changes anything: C9 is already Uploading, no camera has the address ending
    // in AA, and B9 is not in the table.
    KavroDB::UpdateKavroUsingMac("02:00:00:00:00:99", Status::Uploading, "2020-01-01 10:02:00");
    KavroDB::UpdateKavroUsingMac("02:00:00:00:00:AA", Status::Docked, "2020-01-01 10:02:00");
    KavroDB::UpdateBase("B9", BaseStatus::UploadFailed);
    KavroDB::AddKavro({"C5", "", Status::Docked, "now"}, "B9");
    ExpectNothing();

    KavroDB::UpdateBase("B2", BaseStatus::UploadComplete);
    dcp::RKBDepKavroBaseUpdateElement bu;
    bu.baseId = "B2";
    bu.baseStatus = BaseStatus::UploadComplete;
    Expect(RKBDepMessageId::UpdateBase, &bu);
    KavroDB::DeleteKavro("C9", "B1");
    // A deletion names the camera by id and base alone; the other fields are empty and the status
    // is Offline.
    auto del = Cam("C9", "", "B1", "", Status::Offline);
    Expect(RKBDepMessageId::DeleteKavroEx, &del);
    // Deletions go out even for entries the table lacks: there has been no B7, nor a C3 on B1.
    KavroDB::DeleteBase("B7");
    dcp::StringElement db("B7");
    Expect(RKBDepMessageId::DeleteBase, &db);
    KavroDB::DeleteKavroPending("C3", "B1");
    auto pend = Cam("C3", "", "B1", "", Status::Offline);
    Expect(RKBDepMessageId::DeleteKavroEx, &pend);

    // sendDB: Refresh first, then each base and its cameras.
    KavroDB::DeleteBase("B2");
    dcp::StringElement db2("B2");
    Expect(RKBDepMessageId::DeleteBase, &db2);
    KavroDB::sendDB();
    Expect(RKBDepMessageId::Refresh, nullptr);
    const dcp::RKBDepKavroBaseElement b1e = B1Element();
    Expect(RKBDepMessageId::AddBase, &b1e);
    // C1 is all that remains on B1: C2 was pruned at load and C9 deleted above. It is Offline as
    // loaded, not Docked as in the file.
    auto c1 = Cam("C1", "02:00:00:00:00:21", "B1", Recent(), Status::Offline);
    Expect(RKBDepMessageId::AddKavroEx, &c1);
    ExpectNothing();
    EXPECT_FALSE(KavroDB::Kavros("B1").empty());
    KavroDB::stop();
}

TEST_F(KavroMirrorTest, RecorderChangesComeBackAndPeersGetTheDatabase)
{
    root_.write(kDb, "AddBase=B1/10.0.0.1//02:00:00:00:00:01/10.0.0.254/0\n"
                     "AddKavro=C1/B1/02:00:00:00:00:21/0/" + Recent() + "\n");
    StartOnline(); // the listener of the first start is replaced
    dcp::RKBDepTransferElement report;
    report.transferStatus = dcp::RKBDepTransferStatus::connectedToServer;
    report.eventCount = 3;
    report.rateKBps = 2500;
    report.rateKbps = 20000;
    report.tenthValue = 9;
    FromRecorder(RKBDepMessageId::TransferReport, report);
    dcp::RKBDepTransferElement back = report;
    // The rates are divided by 1000: 2500 is stored as 2.5, but the message holds whole numbers,
    // so 2 is echoed. 20000 gives 20 in both.
    back.rateKBps = 2;
    back.rateKbps = 20;
    Expect(RKBDepMessageId::TransferReport, &back);
    EXPECT_DOUBLE_EQ(KavroDB::TransferInfo().rateKBps, 2.5);
    EXPECT_DOUBLE_EQ(KavroDB::TransferInfo().rateKbps, 20.0);

    auto c7 = Cam("C7", "02:00:00:00:00:27", "B1", Recent(), Status::Associated);
    FromRecorder(RKBDepMessageId::AddKavroEx, c7);
    Expect(RKBDepMessageId::AddKavroEx, &c7);
    // A value that would break the file is not taken from the recorder.
    auto bad = Cam("C8", "02:00/00", "B1", Recent(), Status::Docked);
    FromRecorder(RKBDepMessageId::AddKavroEx, bad);
    ExpectNothing();
    // Leaves the listener time to take the bad camera in, so that a count of 2, C1 and C7, means
    // it was refused and not merely late.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(KavroDB::Kavros("B1").size(), 2u);

    // Announces a recorder and checks the dump by message ids: 8 is Refresh, 2 AddBase and 9
    // AddKavroEx, the latter once for C1 and once for C7.
    auto peerDetected = [](dcp::u64 uid) {
        ASSERT_TRUE(client_->Send(dcptest::MakeAdmin(dcp::EcpMessageId::PeerDetected,
                                                     static_cast<dcp::u8>(dcp::ProtocolId::RKBDep), 1,
                                                     kRecorderType, uid)));
        dcp::EcpHeader h;
        dcp::ByteVector m;
        std::vector<dcp::u16> ids;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(client_->Read(h, m, 30000)) << i;
            ids.push_back(h.messageId);
        }
        EXPECT_EQ(ids, (std::vector<dcp::u16>{8, 2, 9, 9}));
        ExpectNothing();
    };
    peerDetected(1001);
    // A listener started again still learns of the next peer.
    peerbroker::depMgr::callback([](dcp::ReceiveInfo<RKBDepMessageId> info, std::unique_ptr<dcp::DataElement> e) {
        KavroDB::ProcessCommand(info, std::move(e));
    });
    peerDetected(1002);
    EXPECT_TRUE(EndsWithLine(log_, "run: Peer detected, sending Kavro DB"));
    KavroDB::stop();
}

TEST_F(KavroMirrorTest, HardResetRefreshesTwiceRemovesTheFileAndForgetsTheOwnBase)
{
    root_.write(kDb, "AddBase=B1/10.0.0.1//02:00:00:00:00:01/10.0.0.254/0\n"
                     "AddKavro=C1/B1/02:00:00:00:00:21/3/" + Recent() + "\n");
    StartOnline();
    ASSERT_EQ(KavroDB::Kavros("B1").size(), 1u);
    ASSERT_TRUE(root_.exists(kDb));

    KavroDB::resetHard();
    // Its own Refresh, then the dump of an empty table: a second Refresh.
    Expect(RKBDepMessageId::Refresh, nullptr);
    Expect(RKBDepMessageId::Refresh, nullptr);
    ExpectNothing();
    EXPECT_TRUE(KavroDB::FullKavroDB().empty());
    EXPECT_FALSE(root_.exists(kDb));
    EXPECT_TRUE(EndsWithLine(log_, "resetHard: Kavro Database has been reset hard"));

    // The own base is gone: docking (and the upload that follows) change
    // nothing, send nothing and write no file.
    KavroDB::UpdateKavro("C1", "B1", Status::Docked, Recent(), "");
    KavroDB::UpdateKavro("C2", "B1", Status::Docked, Recent(), "");
    KavroDB::UpdateKavroUsingMac("02:00:00:00:00:21", Status::Uploading, Recent());
    ExpectNothing();
    EXPECT_TRUE(KavroDB::FullKavroDB().empty());
    EXPECT_FALSE(root_.exists(kDb));
    KavroDB::stop();
}

TEST_F(KavroMirrorTest, StopRightAfterStartLeavesNoWatchDog)
{
    // The manager and the listener reach their watchdogs' start only once
    // stop() has stopped those watchdogs.
    pbtest::StartAfterStop<KavroDBWatchDog> managerLate;
    pbtest::StartAfterStop<peerbroker::depMgrWatchDog> listenerLate;
    KavroDB::start();
    KavroDB::stop();
    // Both starts were indeed held back once; without that, the checks below would pass without
    // having met the case.
    EXPECT_EQ(managerLate.held(), 1);
    EXPECT_EQ(listenerLate.held(), 1);
    EXPECT_FALSE(KavroDBWatchDog::isRunning());
    EXPECT_FALSE(peerbroker::depMgrWatchDog::isRunning());
    EXPECT_EQ(log_.count("WatchDog thread started"), 0u);
    // What a broken stop left behind.
    KavroDBWatchDog::stop();
    peerbroker::depMgrWatchDog::stop();
}

// --- the channel watchdog on the virtual clock --------------------------------

class ChannelWatchDogTest : public KavroMirrorTest {
protected:
    // The handshake with the hub runs in real time, so the virtual clock goes in only after the
    // engine is online. The engine must be started first, since ConnectHub waits for its
    // connection.
    void SetUp() override
    {
        KavroMirrorTest::SetUp();
        peerbroker::depMgr::start(); // the engine, still without a listener
        ConnectHub();
        clock_ = std::make_unique<zel::VirtualClock>();
        zel::SetClock(clock_.get());
    }
    // Order matters: with the default clock back, no new sleep starts on the virtual one;
    // destroying that wakes the threads in it; only then can stop wait for them to end.
    void TearDown() override
    {
        zel::SetClock(nullptr);
        clock_.reset(); // wakes whatever still sleeps on it
        peerbroker::depMgr::stop();
        KavroMirrorTest::TearDown();
    }
    // Advances the clock by step until done holds, at most maxSteps times; sleepers is the number
    // of threads that have to wait on the clock before each step.
    void StepUntil(std::chrono::milliseconds step, int maxSteps, const std::function<bool()> &done,
                   size_t sleepers = 0)
    {
        pbtest::StepUntil(*clock_, step, maxSteps, done, sleepers);
    }
    std::unique_ptr<zel::VirtualClock> clock_;
};

TEST_F(ChannelWatchDogTest, BlockedCallbackIsReplacedAfterThirtySeconds)
{
    std::atomic<int> calls{0};
    // Only the first call blocks, for 40 s against the watchdog's 30 s limit; the calls after it
    // return at once.
    peerbroker::depMgr::callback([&](dcp::ReceiveInfo<RKBDepMessageId>, std::unique_ptr<dcp::DataElement>) {
        if (calls++ == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(40));
    });
    // The listener and its watchdog are the two; stepping before both sleep could move time past a
    // thread that has not started to wait.
    ASSERT_TRUE(clock_->WaitForSleepers(2, std::chrono::seconds(30)));
    dcp::RKBDepKavroBaseUpdateElement e;
    e.baseId = "B1";
    FromRecorder(RKBDepMessageId::UpdateBase, e);
    // the engine takes the message in real time: step (listener and
    // watchdog asleep each time) until the listener has it
    StepUntil(
        std::chrono::seconds(1), 1000,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return calls.load() == 1;
        },
        2);
    ASSERT_EQ(calls.load(), 1);
    const double gap = pbtest::SecondsUntilRestart(*clock_, log_, "depMgr thread stopped, restarting!",
                                                   peerbroker::depMgrWatchDog::lastPing(), 2);
    // Counted from the last ping: the restart must not come within the 30 s limit, and the upper
    // bound leaves the watchdog about a second to notice.
    EXPECT_GT(gap, 30.0);
    EXPECT_LE(gap, 31.1);
    // The replacement starts once the blocked pass has ended.
    EXPECT_EQ(log_.count("depMgr listener thread started"), 1u);
    pbtest::StepUntilLogged(*clock_, log_, "depMgr listener thread started", 2, 1);
    EXPECT_EQ(log_.count("depMgr listener thread started"), 2u);
    EXPECT_EQ(log_.count("depMgrWatchDog thread started"), 1u);
}

TEST_F(ChannelWatchDogTest, ClockStepsRestartNothing)
{
    peerbroker::depMgr::callback([](dcp::ReceiveInfo<RKBDepMessageId>, std::unique_ptr<dcp::DataElement>) {});
    ASSERT_TRUE(clock_->WaitForSleepers(2, std::chrono::seconds(30)));
    StepUntil(std::chrono::seconds(1), 5, [] { return false; });
    // Only the wall clock jumps. An hour is far beyond the 30 s limit, so a ping age taken from
    // wall time would cause a restart; the 40 steps after each jump give the watchdog time to act.
    clock_->SetWallTime(clock_->WallNow() + std::chrono::hours(1));
    StepUntil(std::chrono::seconds(1), 40, [] { return false; });
    clock_->SetWallTime(clock_->WallNow() - std::chrono::hours(1));
    StepUntil(std::chrono::seconds(1), 40, [] { return false; });
    EXPECT_EQ(log_.count("restarting!"), 0u);
    EXPECT_EQ(log_.count("depMgr listener thread started"), 1u);
}

} // namespace

namespace {

TEST_F(ChannelWatchDogTest, ManagerSavesAfterFiveMinutesAndIsRestartedWhenStalled)
{
    root_.write(kDb, "AddBase=B1/a//m/g/0\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");
    KavroDB::start();
    ASSERT_TRUE(clock_->WaitForSleepers(3, std::chrono::seconds(30)));
    ::unlink(root_.file(kDb).c_str());
    // The file was removed above, so its return marks the next save. 299 steps of one second stay
    // just below the 300 s interval, and the five that follow may cross it.
    StepUntil(std::chrono::seconds(1), 299, [&] { return root_.exists(kDb); }, 3);
    EXPECT_FALSE(root_.exists(kDb)) << "saved before 300 s";
    StepUntil(
        std::chrono::seconds(1), 5,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return root_.exists(kDb);
        },
        3);
    EXPECT_TRUE(root_.exists(kDb));

    // The manager stalls on the database lock past the next save: replaced.
    clock_->SetSettleTime(std::chrono::milliseconds(20));
    StepUntil(std::chrono::seconds(1), 3, [] { return false; });
    {
        // While this is held the manager cannot save. 340 steps cover the 300 s to the next save,
        // the 30 s limit and some margin.
        std::unique_lock<std::mutex> hold(KavroDB::dbLock);
        // (the manager blocked: two threads wait on the clock)
        StepUntil(
            std::chrono::seconds(1), 340, [&] { return log_.count("KavroDB thread stopped, restarting!") > 0; }, 2);
        EXPECT_EQ(log_.count("KavroDB thread stopped, restarting!"), 1u);
    }
    // (each step once the new manager waits on the clock too: a late one is
    // not taken for stalled)
    pbtest::StepUntilLogged(*clock_, log_, "Kavro Database manager thread started", 2, 4);
    EXPECT_EQ(log_.count("Kavro Database manager thread started"), 2u);
    // Clock first, as in TearDown: stop waits for threads that may still sleep on the virtual
    // clock, and destroying it wakes them.
    zel::SetClock(nullptr);
    clock_.reset();
    KavroDB::stop();
}

} // namespace

namespace {

TEST_F(ChannelWatchDogTest, StopDuringARestartOfTheManagerEndsEveryThread)
{
    root_.write(kDb, "AddBase=B1/a//m/g/0\nAddKavro=C1/B1/m1/0/" + Recent() + "\n");
    KavroDB::start();
    ASSERT_TRUE(clock_->WaitForSleepers(4)); // manager, listener, their watchdogs
    clock_->SetSettleTime(std::chrono::milliseconds(20));
    pbtest::JoinSignal<KavroDBWatchDog> joining;
    std::future<void> stopped;
    {
        // Five minutes on, the manager's save stalls on the database lock;
        // 30 s later the watchdog restarts it and waits for it to end.
        std::unique_lock<std::mutex> hold(KavroDB::dbLock);
        // The save interval follows the wall clock, so one jump of 301 s makes the save due. The
        // watchdog's 30 s do not, as ClockStepsRestartNothing shows, and have to be stepped
        // through.
        clock_->SetWallTime(clock_->WallNow() + std::chrono::seconds(301));
        StepUntil(std::chrono::seconds(1), 60, [&] { return log_.count("KavroDB thread stopped, restarting!") > 0; });
        ASSERT_EQ(log_.count("KavroDB thread stopped, restarting!"), 1u);
        // The stop comes while that restart is in progress.
        stopped = std::async(std::launch::async, [] { KavroDB::stop(); });
        // The lock is released only once stop is joining the old watchdog; that puts the stop
        // inside the running restart.
        ASSERT_TRUE(joining.wait(std::chrono::seconds(30)));
    }
    // The old manager ends; the restart starts a new one, which starts its
    // watchdog behind the stop that is joining the old.
    const bool ended = pbtest::AdvanceUntilReady(*clock_, stopped, std::chrono::seconds(30));
    // A future from std::async blocks in its destructor until the call returns. A stop that hangs
    // therefore has to be released here, or the failed ASSERT would hang as well.
    if (!ended) {
        zel::SetClock(nullptr);
        clock_.reset();
        KavroDBWatchDog::stop();
        stopped.wait();
    }
    ASSERT_TRUE(ended) << "KavroDB::stop() still blocked";
    EXPECT_FALSE(KavroDBWatchDog::isRunning());
    // Two managers ran, the first and its replacement, and both ended. The second one's attempt to
    // start a watchdog had no effect, so that thread started and stopped once.
    EXPECT_EQ(log_.count("Kavro Database manager thread started"), 2u);
    EXPECT_EQ(log_.count("Kavro Database manager thread stopped!"), 2u);
    EXPECT_EQ(log_.count("KavroDBWatchDog thread started"), 1u);
    EXPECT_EQ(log_.count("KavroDBWatchDog thread stopped!"), 1u);
    EXPECT_EQ(log_.count("KavroDBWatchDog stopped"), 1u);
}

} // namespace

// --- end to end: the recorder as a device of its own ---------------------------

namespace {

// The base (executive and the database's engine) and the in-car recorder
// (type 0x2001, its own executive and RKBDep engine) in two network
// namespaces joined by a veth link.
class KavroRecorderDeviceTest : public KavroFileTest {
protected:
    // The database's threads stop first, while both executives still exist; the recorder's engine
    // goes before its executive.
    void TearDown() override
    {
        KavroDB::stop();
        recorderEngine_.reset();
        recorder_.reset();
        base_.reset();
        KavroFileTest::TearDown();
    }
    // The next message the recorder's engine receives, checked against the
    // expected id and element (by their encoded bytes).
    void Expect(RKBDepMessageId id, const dcp::DataElement *expected)
    {
        dcp::ReceiveInfo<RKBDepMessageId> info{};
        std::unique_ptr<dcp::DataElement> element;
        ASSERT_EQ(recorderEngine_->Receive(info, element, 30000), dcp::Status::Success)
            << "message " << static_cast<int>(id) << " missing";
        EXPECT_EQ(info.messageId, id);
        EXPECT_EQ(info.srcDeviceType, static_cast<dcp::u16>(dcp::DeviceType::KAVROBase));
        EXPECT_EQ(info.srcUID, kBaseUid);
        dcp::ByteVector want, got;
        if (expected)
            expected->Encode(want);
        if (element)
            element->Encode(got);
        EXPECT_EQ(got, want) << "message " << static_cast<int>(id);
    }
    static constexpr dcp::u64 kBaseUid = 0x02000000BA5Eull;
    static constexpr dcp::u64 kRecorderUid = 0x020000002001ull;
    std::unique_ptr<dcp::ProtocolExecutive> base_;
    std::unique_ptr<dcp::ProtocolExecutive> recorder_;
    std::unique_ptr<dcp::RKBDepEngine> recorderEngine_;
};

TEST_F(KavroRecorderDeviceTest, RecorderInItsOwnNamespaceGetsTheDatabaseAndItsChanges)
{
    root_.write(kDb, "AddBase=B1/10.0.0.1//02:00:00:00:00:01/10.0.0.254/0\n"
                     "AddKavro=C1/B1/02:00:00:00:00:21/0/" + Recent() + "\n");
    zeltest::Netns baseNs, recorderNs;
    ASSERT_TRUE(baseNs.Ok() && recorderNs.Ok());
    ASSERT_TRUE(zeltest::LinkNamespaces(baseNs, "br0", "169.254.7.1", recorderNs, "eth0", "169.254.7.2"));
    // The database's engine and threads are made inside the base's namespace.
    baseNs.RunIn([this] {
        base_ = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{100, 200});
        KavroDB::start();
    });
    recorderNs.RunIn([this] {
        recorder_ = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{100, 200});
        recorderEngine_ = std::make_unique<dcp::RKBDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    });
    ASSERT_EQ(recorder_->SetSourceInfo(dcp::DeviceType::ZR8Core, kRecorderUid, false, {}, {}, dcp::ProtocolVersion::v1),
              dcp::Status::Success);
    ASSERT_EQ(base_->SetSourceInfo(dcp::DeviceType::KAVROBase, kBaseUid, true, {}, {}, dcp::ProtocolVersion::v1),
              dcp::Status::Success);

    // The recorder comes into reach: the whole database, Refresh first.
    Expect(RKBDepMessageId::Refresh, nullptr);
    const dcp::RKBDepKavroBaseElement b1 = B1Element();
    Expect(RKBDepMessageId::AddBase, &b1);
    auto c1 = Cam("C1", "02:00:00:00:00:21", "B1", Recent(), Status::Offline);
    Expect(RKBDepMessageId::AddKavroEx, &c1);
    EXPECT_TRUE(EndsWithLine(log_, "run: Peer detected, sending Kavro DB"));

    // A change on the base reaches it.
    KavroDB::UpdateKavro("C1", "B1", Status::Docked, Recent(), "");
    // C1 was Offline after the load, so Docked is a change; as the camera is known, it goes out as
    // UpdateKavroEx.
    c1.kavroStatus = Status::Docked;
    Expect(RKBDepMessageId::UpdateKavroEx, &c1);

    // Its transfer report is stored and echoed with the rates scaled down.
    dcp::RKBDepTransferElement report;
    report.transferStatus = dcp::RKBDepTransferStatus::connectedToServer;
    report.eventCount = 2;
    report.rateKBps = 2500;
    report.rateKbps = 20000;
    ASSERT_EQ(recorderEngine_->Send(RKBDepMessageId::TransferReport,
                                    std::make_unique<dcp::RKBDepTransferElement>(report), 0),
              dcp::Status::Success);
    dcp::RKBDepTransferElement echo = report;
    echo.rateKBps = 2;
    echo.rateKbps = 20;
    Expect(RKBDepMessageId::TransferReport, &echo);
    EXPECT_DOUBLE_EQ(KavroDB::TransferInfo().rateKBps, 2.5);

    // And nothing else.
    dcp::ReceiveInfo<RKBDepMessageId> info{};
    std::unique_ptr<dcp::DataElement> element;
    // The timeout is the expected result: 1.5 s without another message.
    EXPECT_EQ(recorderEngine_->Receive(info, element, 1500), dcp::Status::E_Timeout)
        << "unexpected message " << static_cast<int>(info.messageId);
}

} // namespace
