// CargoSvcContext in process, with zelproc stand-ins for DockLinkSvc,
// StationSvc and PeerBroker and a manual clock: the mount handshake, the
// error report, the server announcement, the acknowledged REIDs and the
// progress reports without a session; then sessions against the scripted
// upload server (and the HTTP receiver), with undocks forced into a step
// through a FIFO standing for one of the camera's files or the step's end
// hook.
#include "cargosvc/CargoSvcContext.h"

#include "proto_test_util.h"
#include "transfer_peers.h"
#include "upload_server_peer.h"

#include "basecommon/CommonConstants.h"
#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace prototest;
using Msgs = std::vector<zeltest::FakeProc::Message>;
using Ints = std::vector<int32_t>;

namespace {

// Sent by the test behind the context's messages: once it arrived, so had
// they.
constexpr uint16_t kMarker = 999;

Ints IntsOf(const zeltest::FakeProc::Message &m)
{
    Ints v;
    for (size_t i = 0; i + 4 <= m.payload.size(); i += 4)
        v.push_back(static_cast<int32_t>(m.payload[i] | m.payload[i + 1] << 8 | m.payload[i + 2] << 16 |
                                         static_cast<uint32_t>(m.payload[i + 3]) << 24));
    return v;
}

std::string Entry(const zeltest::FakeProc::Message &m)
{
    std::string s = std::to_string(m.id);
    if (m.id == KAVRO_MASS_STORAGE_REQ || m.id == ERROR_ACTIVE || m.id == ERROR_CLEARED)
        s += ":" + std::to_string(m.payload.at(0));
    else if (m.id == KAVRO_UPLOAD_IN_PROGRESS)
        s += ":" + std::to_string(IntsOf(m).at(0)) + "," + std::to_string(IntsOf(m).at(1));
    else if (m.id == UPLOAD_SERVER_ADDRESS || m.id == KAVRO_MARK_FOR_DELETION)
        s += ":" + std::string(reinterpret_cast<const char *>(m.payload.data()));
    return s;
}

std::vector<std::string> Trace(const Msgs &msgs)
{
    std::vector<std::string> out;
    for (auto &m : msgs)
        out.push_back(Entry(m));
    return out;
}

std::vector<std::string> Trace(const zeltest::FakeProc &p)
{
    return Trace(p.Received());
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        LogClient::Instance()->Level(0xFFFFFFFF);
        zel::SetClock(&clock);
        ctx = std::make_unique<CargoSvcContext>();
    }
    void TearDown() override
    {
        ctx.reset();
        zel::SetClock(nullptr);
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    // Waits until dock_ holds n messages.
    std::vector<std::string> DockAfter(size_t n)
    {
        EXPECT_TRUE(dock.WaitReceived(n, 30000));
        return Trace(dock);
    }
    // Everything p received before a marker sent now, without the markers.
    Msgs Flush(const zeltest::FakeProc &p)
    {
        IPC_MessageQueue q(p.name(), true);
        EXPECT_TRUE(q.SendMsg(ZelMsgBase(kMarker), 0));
        const long want = ++markers_[p.name()];
        auto marked = [&p] {
            Msgs all = p.Received();
            return std::count_if(all.begin(), all.end(), [](const auto &m) { return m.id == kMarker; });
        };
        EXPECT_TRUE(zeltest::WaitUntil(10000, [&] { return marked() >= want; })) << p.name();
        Msgs out;
        for (auto &m : p.Received())
            if (m.id != kMarker)
                out.push_back(m);
        return out;
    }
    // The progress reports PeerBroker received so far.
    std::vector<Ints> Reports()
    {
        std::vector<Ints> out;
        for (auto &m : Flush(peer))
            if (m.id == UPLOAD_PROGRESS_ZR8)
                out.push_back(IntsOf(m));
        return out;
    }

    zel::ManualClock clock;
    zeltest::TempRoot root;
    zeltest::ZelProc dock{"DockLinkSvc"};
    zeltest::ZelProc station{"StationSvc"};
    zeltest::ZelProc peer{"PeerBroker"};
    std::unique_ptr<CargoSvcContext> ctx;

private:
    std::map<std::string, long> markers_;
};

TEST_F(ContextTest, MountHandshake)
{
    ctx->setIsDocked(true);
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState()) << "asks first";
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState()) << "then waits for the mount";
    ctx->requestKavroMount();
    ctx->setKavroMounted(KavroMountState::Mounted);
    EXPECT_TRUE(ctx->ensureCorrectKavroMountState());
    ctx->markSessionComplete(true);
    EXPECT_EQ(1, ctx->sessionResult());
    EXPECT_TRUE(ctx->ensureCorrectKavroMountState()) << "a completed session needs no storage";
    ctx->requestKavroMount();
    ctx->markSessionComplete(false);
    EXPECT_EQ(2, ctx->sessionResult());
    // A mount reported without a request is adopted, so that it is released.
    ctx->setKavroMounted(KavroMountState::MountedReadWrite);
    EXPECT_EQ(KavroMountState::MountedReadWrite, ctx->mountState());
    ctx->setIsDocked(false);
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState());
    EXPECT_EQ((std::vector<std::string>{"30:1", "30:0", "24:0,1", "30:1"}), DockAfter(4));
}

TEST_F(ContextTest, ErrorReportsOncePerEpisodeAndOnlyWhileDocked)
{
    ctx->setUploadError();
    ctx->setIsDocked(true);
    ctx->setUploadError();
    ctx->setUploadError();
    ctx->undockedCleanup();
    ctx->setIsDocked(true);
    ctx->setUploadError();
    EXPECT_EQ((std::vector<std::string>{"4:1", "24:0,0", "13", "5:1", "4:1"}), DockAfter(5));
}

TEST_F(ContextTest, AnnouncesOnlyANewServerAddress)
{
    ctx->addServerIpAddress("10.1.1.1");
    ctx->updateConnectedServerIp("10.1.1.1", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.2", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.2", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.3", CargoSvcContext::UpdateIp::RecordOnly);
    ctx->updateConnectedServerIp("10.1.1.3", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.1", CargoSvcContext::UpdateIp::Announce);
    EXPECT_EQ((std::vector<std::string>{"3:10.1.1.2", "3:10.1.1.1"}), DockAfter(2));
    ASSERT_TRUE(peer.WaitReceived(2, 30000));
    EXPECT_EQ((std::vector<std::string>{"3:10.1.1.2", "3:10.1.1.1"}), Trace(peer));
}

TEST_F(ContextTest, ReidsAreAckedOncePerDock)
{
    ctx->setIsDocked(true);
    EXPECT_FALSE(ctx->markReidAcked("R1"));
    EXPECT_TRUE(ctx->markReidAcked("R1"));
    EXPECT_FALSE(ctx->markReidAcked("R2"));
    ctx->undockedCleanup();
    ctx->setIsDocked(false);
    EXPECT_FALSE(ctx->markReidAcked("R2"));
    ctx->setIsDocked(true);
    EXPECT_FALSE(ctx->markReidAcked("R1")) << "nothing of a dock survives the undock";
    EXPECT_FALSE(ctx->markReidAcked("R2")) << "nor what came while undocked";
}

TEST_F(ContextTest, ResponseFileReadsTheLastMsg)
{
    root.write("/r.xml", "<responses><msg uid=\"first\"/><msg req=\"OK\" source=\"s\" configVersion=\"c\" "
                         "softwareVersion=\"v\" dvr=\"d\" deviceType=\"12\" uid=\"u\"/></responses>");
    KavroResponses r;
    ASSERT_TRUE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r));
    EXPECT_EQ(12, r.deviceType);
    EXPECT_EQ("u", r.uid);
    EXPECT_EQ("s", r.source);
    EXPECT_EQ("c", r.configVersion);
    EXPECT_EQ("v", r.softwareVersion);
    EXPECT_EQ("d", r.dvr);
    root.write("/r.xml", "<responses><msg/></responses>");
    ASSERT_TRUE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r));
    EXPECT_EQ(0, r.deviceType) << "missing attributes read as empty";
    EXPECT_EQ("", r.uid);
    for (const char *bad : {"", "<responses/>", "garbage <"}) {
        root.write("/r.xml", bad);
        EXPECT_FALSE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r)) << bad;
    }
    EXPECT_FALSE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/missing.xml", r));
}

// A busy record (events to upload): the rate is taken over the last 30
// samples, a sample at most once a second; a single sample leaves the rate
// as it was.
TEST_F(ContextTest, RateOverTheLastThirtySamples)
{
    auto record = std::make_shared<KavroUploadProgress>();
    record->eventCount = 1;
    record->uploadType = 2;
    record->rateKBPerS = 55;
    ctx->adoptProgressRecord(record);
    auto call = [&](int advanceMs, int kb) {
        clock.Advance(std::chrono::milliseconds(advanceMs));
        {
            std::lock_guard<std::mutex> g(ctx->progressLock());
            record->transferredKB = kb;
        }
        ctx->updateUploadProgress();
        std::lock_guard<std::mutex> g(ctx->progressLock());
        return record->rateKBPerS;
    };
    // Sample n at 2 s * n; 5800 KB arrive with sample 10 and no more after.
    const std::map<int, int> expected{{0, 55},   {1, 0},    {9, 0},    {10, 290}, {11, 264},
                                      {20, 145}, {29, 100}, {38, 100}, {39, 0}};
    for (int n = 0; n <= 39; n++) {
        const int rate = call(n ? 2000 : 0, n < 10 ? 0 : 5800);
        auto it = expected.find(n);
        if (it != expected.end())
            EXPECT_EQ(it->second, rate) << "sample " << n;
    }
    EXPECT_EQ(0, call(1000, 9999)) << "one second later: no sample, the rate stays";
    // The next sample pushes sample 10 out: (9999 - 5800) KB over 57.001 s.
    EXPECT_EQ(74, call(1, 9999));
}

// A busy progress is reported only with a new sample (so at most about
// once a second) when it changed, and unchanged only once more than 30 s
// passed since the last report.
TEST_F(ContextTest, BusyProgressReportsAreThrottled)
{
    auto record = std::make_shared<KavroUploadProgress>();
    record->eventCount = 2;
    record->uploadType = 2;
    ctx->adoptProgressRecord(record);
    auto call = [&](int advanceMs, int percent) {
        clock.Advance(std::chrono::milliseconds(advanceMs));
        {
            std::lock_guard<std::mutex> g(ctx->progressLock());
            record->filePercent = percent;
        }
        ctx->updateUploadProgress();
    };
    // The file's percent moves with every call, four calls a second: samples
    // at 0, 1.25, 2.5, 3.75 and 5 s, a report with each but the first.
    for (int i = 0; i <= 20; i++)
        call(i ? 250 : 0, i);
    std::vector<int> percents;
    for (const Ints &r : Reports())
        percents.push_back(r.at(9));
    EXPECT_EQ((std::vector<int>{5, 10, 15, 20}), percents);

    // Unchanged from here: the next report 32 s after the last (30 s is not
    // more than 30), then again 32 s later.
    std::vector<int> reportedAt;
    size_t before = Reports().size();
    for (int t = 2; t <= 70; t += 2) {
        call(2000, 20);
        const size_t now = Reports().size();
        if (now != before)
            reportedAt.push_back(t);
        before = now;
    }
    EXPECT_EQ((std::vector<int>{32, 64}), reportedAt);
}

// The progress is idle when it has neither events nor an upload type: then
// it is reported at every call; otherwise it waits for a sample.
TEST_F(ContextTest, IdleProgressIsReportedAtEveryCall)
{
    struct Row {
        int events, type;
        size_t reports;
    };
    const Row rows[] = {{0, 0, 3}, {1, 0, 0}, {0, 1, 0}, {0, 2, 0}, {3, 2, 0}};
    for (const Row &row : rows) {
        ctx = std::make_unique<CargoSvcContext>();
        const size_t before = Reports().size();
        auto record = std::make_shared<KavroUploadProgress>();
        record->eventCount = row.events;
        record->uploadType = row.type;
        ctx->adoptProgressRecord(record);
        // One sample at the first call, none after: the clock stands still.
        for (int i = 0; i < 3; i++)
            ctx->updateUploadProgress();
        EXPECT_EQ(row.reports, Reports().size() - before) << row.events << " events, type " << row.type;
    }
}

// Sessions against the scripted upload server at 127.0.0.2.
class DockSessionTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *d : {"/var/zel/kavro/zel/protocol", "/var/zel/kavro/zel/mfd"})
            ASSERT_TRUE(zeltest::MakeDirs(root.path() + d));
        root.write(kavro::kKavroResponses, kResponses);
        ctx->setStepEndHook([this] { StepEnded(); });
        ctx->setExchangeHook([this] { HoldIfArmed(Point::Exchange); });
    }
    void TearDown() override
    {
        Release();
        // A begin still held at a FIFO gets its end of file.
        if (!gate.empty()) {
            int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        ContextTest::TearDown();
    }

    static constexpr const char *kResponses =
        "<?xml version=\"1.0\"?>\n<responses><msg req=\"OK\" source=\"cam\" deviceType=\"12\" uid=\"CAM1\" "
        "configVersion=\"c\" softwareVersion=\"s\" dvr=\"d\"/></responses>\n";

    // The camera's contents list: one event, E1.
    std::string Contents() const
    {
        return "<?xml version=\"1.0\"?>\n<contents><recording-events>\n <recording-event reid=\"E1\" "
               "name=\"E1.xml\" groupid=\"g\" part=\"1\" totalParts=\"1\" dvr=\"d\"/>\n"
               "</recording-events></contents>\n";
    }
    // E1 with one file of fileSize bytes.
    void Storage(size_t fileSize)
    {
        root.write(kavro::kKavroContents, Contents());
        root.write("/var/zel/kavro/zel/E1.xml",
                   "<event desiredStreamState=\"Routine\"><video><streams><stream><file name=\"a.ts\" filesize=\"" +
                       std::to_string(fileSize) + "\"/></stream></streams></video></event>\n");
        root.write("/var/zel/kavro/zel/a.ts", transfertest::Pattern(fileSize));
    }
    // Docked with the primary server, the whole status and the mount
    // (asked for by the context itself).
    void Dock()
    {
        ctx->setIsDocked(true);
        ctx->addServerIpAddress("127.0.0.2");
        ctx->updateChargeState(KavroChargeState::Charging);
        ctx->updateChargePercent(80);
        ctx->updateStoragePercent(40);
        ctx->setKavroMounted(KavroMountState::Mounted);
    }
    // What the daemon does on KAVRO_UNDOCKED.
    void Undock()
    {
        ctx->undockedCleanup();
        ctx->setIsDocked(false);
    }
    // Passes of the main loop until ok (at most 20 s).
    bool PassUntil(const std::function<bool()> &ok)
    {
        return zeltest::WaitUntil(20000, [&] {
            ctx->executeUploadStateMachine();
            return ok();
        });
    }

    // Where a step can be held: before an exchange of its client, at its end.
    enum class Point { None, Exchange, End };

    // The step end hook: counts the steps; holds the one armed.
    void StepEnded()
    {
        {
            std::lock_guard<std::mutex> l(hookLock_);
            ended_++;
            hookCv_.notify_all();
        }
        HoldIfArmed(Point::End);
    }
    // Holds the first step that comes to the armed point until the test
    // releases it.
    void HoldIfArmed(Point point)
    {
        std::unique_lock<std::mutex> l(hookLock_);
        if (armed_ != point)
            return;
        armed_ = Point::None;
        held_ = true;
        hookCv_.notify_all();
        hookCv_.wait(l, [this] { return released_; });
        held_ = false;
    }
    void Arm(Point point)
    {
        std::lock_guard<std::mutex> l(hookLock_);
        armed_ = point;
        released_ = false;
    }
    void ArmStepEnd() { Arm(Point::End); }
    bool Held()
    {
        std::lock_guard<std::mutex> l(hookLock_);
        return held_;
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> l(hookLock_);
        return hookCv_.wait_for(l, std::chrono::seconds(20), [this] { return held_; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> l(hookLock_);
        released_ = true;
        hookCv_.notify_all();
    }
    bool WaitEnded(int count)
    {
        std::unique_lock<std::mutex> l(hookLock_);
        return hookCv_.wait_for(l, std::chrono::seconds(20), [&] { return ended_ >= count; });
    }

    UploadServer server;
    std::string gate; // a FIFO in place of one of the camera's files

private:
    std::mutex hookLock_;
    std::condition_variable hookCv_;
    Point armed_ = Point::None;
    bool held_ = false, released_ = true;
    int ended_ = 0;
};

// An undock just after a step took its last look at the request to drop
// the client still drops it: the connection closes, nothing of the dock is
// left for the next one.
TEST_F(DockSessionTest, UndockAsAStepEndsDropsTheClient)
{
    ASSERT_TRUE(server.Start(Script().ExpectClose().Text(30)));
    Storage(2048);
    Dock();
    ArmStepEnd();
    ctx->executeUploadStateMachine(); // the begin
    ASSERT_TRUE(WaitHeld());
    ASSERT_TRUE(ctx->uploadProtocolActive()) << "connected";
    Undock();
    Release();
    EXPECT_EQ(0, server.Wait(15000)) << server.Failure() << "the client closes the connection";
    EXPECT_TRUE(zeltest::WaitUntil(10000, [&] { return !ctx->uploadProtocolActive(); }));
    const std::vector<std::string> expected{"30:1", "5:1", "24:1,1", "12", "30:0", "24:0,0", "13", "5:1"};
    EXPECT_EQ(expected, Trace(Flush(dock)));
}

// An undock during an exchange: the server's acknowledgement of E1 is read
// after the camera left. Nothing of it is kept or sent: no deletion mark
// goes to DockLinkSvc behind the undock's messages, and E1 is not counted
// as acknowledged, so that the next dock uploads it again.
TEST_F(DockSessionTest, UndockDuringAnExchangeKeepsNothingOfIt)
{
    const std::string ackGate = root.path() + "/ack-gate";
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.WaitFile(ackGate).Req("\"EVENT_XFER_COMPLETE\" reid=\"E1\"").Note("acked").ExpectClose();
    ASSERT_TRUE(server.Start(s.Text(30)));
    Storage(2048);
    Dock();
    auto has = [](const std::vector<std::string> &all, const std::string &one) {
        return std::find(all.begin(), all.end(), one) != all.end();
    };
    ASSERT_TRUE(PassUntil([&] { return has(Reqs(server.Received()), "EVENT"); })) << server.Failure();
    // The next exchange is held before it reads; the acknowledgement is
    // sent meanwhile, and the camera leaves.
    Arm(Point::Exchange);
    ASSERT_TRUE(PassUntil([&] { return Held(); }));
    root.write("/ack-gate", "");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return has(server.Lines(), "#acked"); })) << server.Failure();
    Undock();
    Release();
    EXPECT_EQ(0, server.Wait(15000)) << server.Failure() << "the client closes the connection";

    const std::vector<std::string> expected{"30:1", "5:1", "24:1,1", "12", "30:0", "24:0,0", "13", "5:1"};
    EXPECT_EQ(expected, Trace(Flush(dock)));
    ctx->setIsDocked(true); // the next dock
    EXPECT_FALSE(ctx->markReidAcked("E1")) << "E1 is uploaded again";
}

// An undock while the begin waits for one of the camera's files (a FIFO
// here): the begin adopts nothing after it. No connection is made or kept,
// and the undock's (0, 0) stays the last upload state StationSvc hears.
class UndockDuringBegin : public DockSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UndockDuringBegin, AdoptsNothingAfterTheUndock)
{
    const bool afterConnect = GetParam(); // the contents list, else the response file
    ASSERT_TRUE(server.Start(Script().ExpectClose().Text(30)));
    Storage(2048);
    gate = root.path() + (afterConnect ? kavro::kKavroContents : kavro::kKavroResponses);
    const std::string content = afterConnect ? Contents() : kResponses;
    ASSERT_EQ(0, unlink(gate.c_str()));
    ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
    Dock();
    ctx->executeUploadStateMachine(); // the begin, held at the gate
    int fd = -1;
    ASSERT_TRUE(zeltest::WaitUntil(20000, [&] { return (fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    Undock();
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    ASSERT_TRUE(WaitEnded(1));
    EXPECT_TRUE(zeltest::WaitUntil(10000, [&] { return !ctx->uploadProtocolActive(); }));
    if (afterConnect)
        EXPECT_EQ(0, server.Wait(15000)) << server.Failure() << "the client closes the connection";

    std::vector<std::string> expected{"30:1", "30:0", "24:0,0", "13", "5:1"};
    if (afterConnect)
        expected.insert(expected.begin() + 1, "5:1"); // connected before the undock
    EXPECT_EQ(expected, Trace(Flush(dock)));
    EXPECT_EQ(std::vector<std::string>{"24:0,0"}, Trace(Flush(station)));
    for (const std::string &e : Trace(Flush(peer)))
        EXPECT_NE("24:1,1", e);
}

INSTANTIATE_TEST_SUITE_P(Gates, UndockDuringBegin, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("AfterConnect") : std::string("BeforeConnect");
                         });

// A file transfer writes the progress record while the main thread reports
// it (ThreadSanitizer checks that both hold its lock): the report of the
// running transfer carries the upload type the transfer set.
TEST_F(DockSessionTest, ProgressOfARunningTransfer)
{
    transfertest::HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[{\"stall\": 60}]"));
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"a.ts\" path=\"http://127.0.0.2:8080/up/a\"").Idle(30);
    ASSERT_TRUE(server.Start(s.Text(40)));
    Storage(1 << 20);
    Dock();
    ASSERT_TRUE(PassUntil([&] { return rx.Connections() >= 1; }));
    std::vector<Ints> reports;
    ASSERT_TRUE(zeltest::WaitUntil(20000, [&] {
        clock.Advance(std::chrono::seconds(2));
        ctx->executeUploadStateMachine();
        reports = Reports();
        return !reports.empty() && reports.back().at(10) == 2;
    }));
    EXPECT_EQ(1, reports.back().at(1)) << "one event";
    rx.Stop(); // the transfer fails, the client can go
    Undock();
}

} // namespace
