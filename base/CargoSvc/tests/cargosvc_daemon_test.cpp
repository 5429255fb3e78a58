// CargoSvc as a process (its queue named after the program) in the test's
// own namespaces, with ZEL_TIME_SCALE shortening its waits: stand-ins for
// DockLinkSvc, StationSvc and PeerBroker on libzellib's queues, the scripted
// upload server and the HTTP receiver on loopback, host names from the
// test's hosts file, the service manager's socket and the rooted system log.
#include "proto_test_util.h"
#include "transfer_peers.h"
#include "upload_server_peer.h"

#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/Process.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace prototest;
using transfertest::HttpReceiver;
using Msgs = std::vector<zeltest::FakeProc::Message>;
using Ints = std::vector<int32_t>;

namespace {

constexpr long kTimeScale = 100;
constexpr uint16_t kMarker = 999; // a type no daemon sends
const char kOkResponse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<responses>"
    "<msg req=\"OK\" source=\"cam-old\" deviceType=\"1\" uid=\"old\"/>"
    "<msg req=\"OK\" source=\"cam-src\" time=\"2026-01-01T00:00:00Z\" configVersion=\"cfg-9\" "
    "protocolVersion=\"2.1\" maxSupportedProtocolVersion=\"2.3\" softwareVersion=\"4.1.0\" dvr=\"dvr-7\" "
    "deviceType=\"12\" uid=\"CAM0042\"/></responses>\n";

Ints IntsOf(const zeltest::FakeProc::Message &m)
{
    Ints v;
    for (size_t i = 0; i + 4 <= m.payload.size(); i += 4)
        v.push_back(static_cast<int32_t>(m.payload[i] | m.payload[i + 1] << 8 | m.payload[i + 2] << 16 |
                                         static_cast<uint32_t>(m.payload[i + 3]) << 24));
    return v;
}

std::string TextOf(const zeltest::FakeProc::Message &m)
{
    std::string t(m.payload.begin(), m.payload.end());
    return t.substr(0, t.find('\0'));
}

Msgs Of(const zeltest::FakeProc &p, int type)
{
    Msgs out;
    for (auto &m : p.Received())
        if (m.id == type)
            out.push_back(m);
    return out;
}

// The messages of p with their payload's first words: "30:1", "12", ...
std::vector<std::string> Trace(const zeltest::FakeProc &p, const std::vector<int> &types)
{
    std::vector<std::string> out;
    for (auto &m : p.Received()) {
        if (std::find(types.begin(), types.end(), m.id) == types.end())
            continue;
        std::string s = std::to_string(m.id);
        Ints v = IntsOf(m);
        if (m.id == KAVRO_MASS_STORAGE_REQ || m.id == ERROR_ACTIVE || m.id == ERROR_CLEARED)
            s += ":" + std::to_string(v.at(0));
        else if (m.id == KAVRO_UPLOAD_IN_PROGRESS)
            s += ":" + std::to_string(v.at(0)) + "," + std::to_string(v.at(1));
        else if (m.id == KAVRO_MARK_FOR_DELETION || m.id == UPLOAD_SERVER_ADDRESS)
            s += ":" + TextOf(m);
        out.push_back(s);
    }
    return out;
}

size_t Count(const std::vector<std::string> &v, const std::string &s)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

std::string Description(const std::vector<std::string> &files)
{
    std::string d = "<?xml version=\"1.0\"?>\n<event desiredStreamState=\"Routine\">\n <video><streams><stream>\n";
    for (auto &f : files)
        d += "  <file name=\"" + f + "\" filesize=\"2048\"/>\n";
    return d + " </stream></streams></video>\n</event>\n";
}

std::string Contents(const std::vector<std::string> &reids)
{
    std::string c = "<?xml version=\"1.0\"?>\n<contents><recording-events>\n";
    for (auto &r : reids)
        c += " <recording-event reid=\"" + r + "\" name=\"" + r + ".xml\" groupid=\"g\" part=\"1\" totalParts=\"1\" "
             "dvr=\"dvr-7\"/>\n";
    return c + "</recording-events></contents>\n";
}

class CargoSvcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        ASSERT_TRUE(transfertest::BindHosts("127.0.0.2 upload-a.test\n127.0.0.3 upload-b.test\n"));
        for (const char *d : {"/tmp", "/dev", "/var/zel/kavro/zel/protocol", "/var/zel/kavro/zel/firmware",
                              "/var/zel/kavro/zel/mfd"})
            ASSERT_TRUE(zeltest::MakeDirs(root_.path() + d));
        Responses(kOkResponse);
        Storage({});
        syslog_ = std::make_unique<zeltest::SyslogListener>();
        ASSERT_TRUE(syslog_->Ok());
        dock_ = std::make_unique<zeltest::ZelProc>("DockLinkSvc");
        station_ = std::make_unique<zeltest::ZelProc>("StationSvc");
        peer_ = std::make_unique<zeltest::ZelProc>("PeerBroker");
    }
    void TearDown() override
    {
        if (daemon_) {
            const std::string log = daemon_->Log();
            EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
            EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        }
        daemon_.reset();
        mq_unlink("/CargoSvc_queue");
    }

    void Responses(const std::string &text) { root_.write("/var/zel/kavro/zel/protocol/responses.xml", text); }
    // The camera's storage: events with their files.
    void Storage(const std::vector<std::pair<std::string, std::vector<std::string>>> &events)
    {
        std::vector<std::string> reids;
        for (auto &e : events) {
            reids.push_back(e.first);
            root_.write("/var/zel/kavro/zel/" + e.first + ".xml", Description(e.second));
            for (auto &f : e.second)
                root_.write("/var/zel/kavro/zel/" + f, transfertest::Pattern(2048));
        }
        root_.write("/var/zel/kavro/zel/zel-contents.xml", Contents(reids));
    }

    void Launch()
    {
        zeltest::LaunchOptions o;
        o.name = "CargoSvc";
        o.timeScale = kTimeScale;
        daemon_ = std::make_unique<zeltest::Daemon>(CARGOSVC_PATH, o);
        ASSERT_TRUE(daemon_->Started());
        ASSERT_TRUE(notify_.WaitFor("READY=1")) << daemon_->Log();
        ASSERT_TRUE(notify_.WaitFor("WATCHDOG=1")) << "the first pass is over";
    }
    void Send(const std::string &command) { ASSERT_TRUE(dock_->Command(command)); }
    // KAVRO_DOCKED, the server settings, then the camera's status.
    void Dock(const std::vector<std::string> &settings)
    {
        Send("send CargoSvc 1 -");
        for (auto &s : settings)
            Send(s);
        Send("sendint CargoSvc 34 1");
        Send("sendint CargoSvc 33 80");
        Send("sendint CargoSvc 35 40");
    }
    // The server runs the script; the daemon starts, docks with the primary
    // 127.0.0.2 and gets its mount.
    void Session(const Script &script, int limit)
    {
        ASSERT_TRUE(server_.Start(script.Text(limit)));
        Launch();
        Dock({"sendtext CargoSvc 3 127.0.0.2"});
        ASSERT_TRUE(DockGot("30:1"));
        Send("sendint CargoSvc 29 1");
    }
    bool Logged(const std::string &text, size_t count = 1, int ms = 30000)
    {
        return syslog_->WaitFor(text, ms, count);
    }
    // Waits until dock_ has count messages whose trace is entry.
    bool DockGot(const std::string &entry, size_t count = 1, int ms = 30000)
    {
        return zeltest::WaitUntil(ms, [&] { return Count(DockTrace(), entry) >= count; });
    }
    std::vector<std::string> DockTrace()
    {
        return Trace(*dock_, {UPLOAD_SERVER_ADDRESS, ERROR_ACTIVE, ERROR_CLEARED, UPLOAD_SERVER_AVAILABLE,
                              UPLOAD_SERVER_UNAVAILABLE, KAVRO_UPLOAD_IN_PROGRESS, KAVRO_MARK_FOR_DELETION,
                              KAVRO_UPLOAD_CRIT_DONE, KAVRO_MASS_STORAGE_REQ});
    }
    int Stop()
    {
        daemon_->Signal(SIGINT);
        return daemon_->Wait(20000);
    }
    // After an orderly end: the listeners and the dock have taken all the
    // daemon sent. Its last notification and last log line have arrived,
    // and a marker queued to the dock after its messages was recorded.
    void Drained()
    {
        ASSERT_TRUE(notify_.WaitFor("STOPPING=1")) << daemon_->Log();
        ASSERT_TRUE(Logged("[main]  : Shutting down")) << daemon_->Log();
        IPC_MessageQueue q(dock_->name(), true);
        ASSERT_TRUE(q.SendMsg(ZelMsgBase(kMarker), 0));
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !Of(*dock_, kMarker).empty(); }));
    }

    zeltest::TempRoot root_;
    zeltest::NotifyListener notify_;
    std::unique_ptr<zeltest::SyslogListener> syslog_;
    std::unique_ptr<zeltest::ZelProc> dock_, station_, peer_;
    std::unique_ptr<zeltest::Daemon> daemon_;
    UploadServer server_;
};

// Docking by host name: the mount waits for the whole status; the session
// announces itself, uploads, marks each acknowledged event and ends with
// (0, 1) and the release.
TEST_F(CargoSvcTest, DockingSequence)
{
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080));
    Storage({{"E1", {"e1a.ts", "e1b.ts"}}, {"E2", {}}});
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"e1a.ts\" path=\"http://upload-a.test:8080/up/e1a\"").Expect("FILE_COMPLETE");
    s.Req("\"GET_FILE\" file=\"e1b.ts\" path=\"http://upload-a.test:8080/up/e1b\"").Expect("FILE_COMPLETE");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E1\"").Expect("EVENT_XFER_ACK");
    s.Req("\"NEXT_EVENT\" reid=\"E2\"").Expect("EVENT");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E2\"").Expect("EVENT_XFER_ACK");
    s.Req("\"DONE\"").Idle(1);
    UploadServer server;
    ASSERT_TRUE(server.Start(s.Text(30)));
    Launch();

    Send("send CargoSvc 1 -");
    Send("sendtext CargoSvc 41 upload-a.test");
    Send("sendint CargoSvc 34 1");
    Send("sendint CargoSvc 33 80");
    ASSERT_TRUE(notify_.WaitFor("WATCHDOG=1", 30000, notify_.Count("WATCHDOG=1") + 20));
    EXPECT_TRUE(Of(*dock_, KAVRO_MASS_STORAGE_REQ).empty()) << "no mount before the storage percent";
    Send("sendint CargoSvc 35 40");
    ASSERT_TRUE(DockGot("30:1"));
    EXPECT_TRUE(Logged("Requesting KAVRO Mount"));
    Send("sendint CargoSvc 29 1");

    ASSERT_TRUE(DockGot("24:0,1")) << daemon_->Log();
    EXPECT_EQ(0, server.Wait(15000)) << server.Failure();
    const std::vector<std::string> expected{"30:1", "5:1", "24:1,1", "3:127.0.0.2", "12", "25:E1", "25:E2",
                                            "30:0", "24:0,1"};
    auto trace = DockTrace();
    ASSERT_GE(trace.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(trace.begin(), trace.begin() + 9)) << "then 13 at the server's close";
    EXPECT_EQ((std::vector<std::string>{"24:1,1", "24:0,1"}), Trace(*station_, {KAVRO_UPLOAD_IN_PROGRESS}));
    EXPECT_EQ((std::vector<std::string>{"24:1,1", "3:127.0.0.2", "24:0,1"}),
              Trace(*peer_, {UPLOAD_SERVER_ADDRESS, KAVRO_UPLOAD_IN_PROGRESS}));

    Msgs progress = Of(*peer_, UPLOAD_PROGRESS_ZR8);
    ASSERT_FALSE(progress.empty());
    bool sawEvents = false;
    for (auto &m : progress) {
        ASSERT_EQ(44u, m.payload.size()) << "eleven values";
        Ints v = IntsOf(m);
        if (v[1] == 2)
            sawEvents = true; // two events to upload
    }
    EXPECT_TRUE(sawEvents);

    auto got = server.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("cam-src", got[0].attr("source")) << "the last msg of the response file";
    EXPECT_EQ("CAM0042", got[0].attr("uid"));
    EXPECT_EQ("12", got[0].attr("deviceType"));
    for (auto &m : got)
        if (m.req() == "STATUS") {
            EXPECT_EQ("80", m.attr("batChargePct"));
            EXPECT_EQ("40", m.attr("freeStoragePct"));
        }
    auto puts = rx.Requests();
    ASSERT_EQ(2u, puts.size());
    EXPECT_EQ("/up/e1a", puts[0].target);
    EXPECT_EQ(2048, puts[1].length);
    EXPECT_EQ(0, Stop());
}

// A KAVRO_DOCKED in the very first pass reaches only the global handlers:
// logged and lost. Messages a state does not take are logged and dropped.
TEST_F(CargoSvcTest, MessagesOutOfPlaceAreLoggedAndDropped)
{
    mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    mqd_t q = mq_open("/CargoSvc_queue", O_CREAT | O_WRONLY, 0644, &attr);
    ASSERT_NE(static_cast<mqd_t>(-1), q);
    ZelMsgBase docked(KAVRO_DOCKED);
    ASSERT_EQ(0, mq_send(q, reinterpret_cast<const char *>(docked.Bytes()), static_cast<size_t>(docked.length), 0));
    mq_close(q);
    Launch();
    EXPECT_TRUE(Logged("[0] Didn't handle msg of type KAVRO_DOCKED"));

    Send("sendtext CargoSvc 3 127.0.0.2");
    Send("sendint CargoSvc 33 80");
    Send("sendint CargoSvc 35 40");
    Send("send CargoSvc 77 -");
    EXPECT_TRUE(Logged("[1] Didn't handle msg of type UPLOAD_SERVER_ADDRESS"));
    EXPECT_TRUE(Logged("[1] Didn't handle msg of type KAVRO_CHARGE_PERCENT"));
    EXPECT_TRUE(Logged("[1] Didn't handle msg of type KAVRO_STORAGE_PERCENT"));
    EXPECT_TRUE(Logged("[1] Didn't handle msg of type MessageTypeInvalid"));

    // A charge state docks, but the values sent while undocked were lost:
    // nothing is mounted until all three arrive in Docked.
    Send("sendint CargoSvc 34 1");
    EXPECT_TRUE(Logged("System is docked. Transition there"));
    Send("sendint CargoSvc 33 80");
    Send("sendint CargoSvc 34 2");
    ASSERT_TRUE(notify_.WaitFor("WATCHDOG=1", 30000, notify_.Count("WATCHDOG=1") + 20));
    EXPECT_TRUE(Of(*dock_, KAVRO_MASS_STORAGE_REQ).empty());
    Send("sendint CargoSvc 35 40");
    EXPECT_TRUE(DockGot("30:1"));

    // A switch ends checkout for good; the second report changes nothing.
    Send("sendtext CargoSvc 28 169.254.0.9");
    Send("sendtext CargoSvc 28 169.254.0.9");
    ASSERT_TRUE(Logged("POEHUB Discovered.  Docked KAVROs will not be available for checkout"));
    // SHUTTING_DOWN ends the daemon whatever its value.
    Send("sendint CargoSvc 19 0");
    int ws = daemon_->Wait(20000);
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(0, WEXITSTATUS(ws));
    EXPECT_EQ(1u, syslog_->Count("POEHUB Discovered"));
    EXPECT_EQ(0u, syslog_->Count("Didn't handle msg of type DISCOVERED_POEHUB"));
    EXPECT_TRUE(Logged("Exiting dock state "));
}

// Undocking while a file transfer hangs: the main loop goes on (watchdog
// at its pace), the undock's messages go out at once; SIGINT then ends the
// daemon with READY, WATCHDOG and STOPPING in order.
TEST_F(CargoSvcTest, UndockMidTransferKeepsTheLoopRunning)
{
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[{\"stall\": 60}]"));
    Storage({{"E1", {"big.ts"}}});
    root_.write("/var/zel/kavro/zel/big.ts", transfertest::Pattern(4 << 20));
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"big.ts\" path=\"http://127.0.0.2:8080/up/big\"").Idle(20);
    Session(s, 30);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return rx.Connections() >= 1; })) << daemon_->Log();
    ASSERT_TRUE(Logged("asked us to upload [big.ts]"));

    const size_t before = notify_.Count("WATCHDOG=1");
    auto t0 = std::chrono::steady_clock::now();
    Send("send CargoSvc 2 -");
    // the transfer hangs for a minute: a loop held up by it would answer
    // none of these within 20 s, however loaded the machine
    ASSERT_TRUE(DockGot("24:0,0", 1, 20000)) << daemon_->Log();
    ASSERT_TRUE(DockGot("5:1", 2, 20000));
    ASSERT_TRUE(DockGot("13", 1, 20000));
    ASSERT_TRUE(DockGot("30:0", 1, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_TRUE(notify_.WaitFor("WATCHDOG=1", 30000, before + 50)) << "the loop runs on during the transfer";
    EXPECT_TRUE(Logged("Exiting dock state "));
    EXPECT_EQ(1u, Count(DockTrace(), "30:1")) << "no new mount request after the undock";
    Msgs progress = Of(*peer_, UPLOAD_PROGRESS_ZR8);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Ints(11, 0), IntsOf(progress.back())) << "an idle progress after the undock";

    rx.Stop(); // the transfer fails, the teardown ends
    int ws = Stop();
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(0, WEXITSTATUS(ws));
    Drained();
    // sent before the exit; the listener takes it on its own thread
    EXPECT_TRUE(notify_.WaitFor("STOPPING=1"));
    auto n = notify_.Messages();
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ("READY=1", n.front());
    EXPECT_EQ("STOPPING=1", n.back());
    for (size_t i = 1; i + 1 < n.size(); i++)
        EXPECT_EQ("WATCHDOG=1", n[i]);
    EXPECT_TRUE(Logged("Shutting down"));
}

// SIGINT while docked: TERMINATE through the own queue, the exit callback
// of Docked, then STOPPING and status 0.
TEST_F(CargoSvcTest, SigintFromDocked)
{
    Launch();
    Dock({});
    ASSERT_TRUE(DockGot("30:1"));
    int ws = Stop();
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(0, WEXITSTATUS(ws));
    Drained();
    EXPECT_TRUE(Logged("Switching to shutting down"));
    auto lines = syslog_->Messages();
    auto at = [&](const std::string &needle) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(needle) != std::string::npos)
                return i;
        return lines.size();
    };
    EXPECT_LT(at("Switching to shutting down"), at("Shutting down upload ... "));
    EXPECT_LT(at("Shutting down upload ... "), at("Exiting dock state "));
    EXPECT_LT(at("Exiting dock state "), at("[main]  : Shutting down"));
    EXPECT_LT(at("[main]  : Shutting down"), lines.size());
    EXPECT_EQ("STOPPING=1", notify_.Messages().back());
    auto trace = DockTrace();
    EXPECT_EQ(1u, Count(trace, "30:0")) << "the exit callback releases the mount";
    EXPECT_EQ(1u, Count(trace, "13"));
}

// A tunnel file of older firmware, its client services without the server
// check lines, is brought up to them before the daemon is ready, and
// stunnel restarted if it runs; the rest of the file stays as it was.
TEST_F(CargoSvcTest, StartUpBringsAnOlderTunnelFileUpToTheChecks)
{
    zeltest::StubDir stubs;
    stubs.Add("systemctl");
    unsetenv("CARGOSVC_TUNNEL_CAFILE");
    const std::string head = "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n\npid = /run/stunnel.pid\n"
                             "foreground = no\n";
    const std::string upload = "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5001\nconnect = 10.0.0.5:5002\n";
    const std::string http = "[httpdata]\nclient = yes\naccept = 127.0.0.1:9045\nconnect = 10.0.0.5:9145\n";
    root_.write("/etc/stunnel/stunnel.conf", head + upload + "\n" + http + "\n");
    Launch();
    const std::string check = "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckIP = 10.0.0.5\n";
    EXPECT_EQ(root_.read("/etc/stunnel/stunnel.conf"), head + upload + check + "\n" + http + check + "\n");
    EXPECT_EQ(stubs.Calls("systemctl"), (std::vector<std::vector<std::string>>{{"try-restart", "stunnel"}}));
    EXPECT_TRUE(Logged("Stunnel configuration brought up to the server checks"));
}

// A failed begin (nobody at the primary) waits 30 s, then takes the
// secondary.
TEST_F(CargoSvcTest, FailedBeginWaitsAndTakesTheNextServer)
{
    Script s;
    s.Greeting().Idle(1);
    UploadServer server;
    ASSERT_TRUE(server.Start(s.Text(30)));
    Launch();
    Send("send CargoSvc 1 -");
    Send("sendtext CargoSvc 3 127.0.0.3");
    Send("sendtext CargoSvc 40 127.0.0.2");
    Send("sendint CargoSvc 34 1");
    Send("sendint CargoSvc 33 80");
    Send("sendint CargoSvc 35 40");
    ASSERT_TRUE(DockGot("30:1"));
    Send("sendint CargoSvc 29 1");
    ASSERT_TRUE(DockGot("13"));
    auto failed = std::chrono::steady_clock::now();
    EXPECT_TRUE(Logged("Unable to connect to server: [127.0.0.3]"));
    EXPECT_TRUE(Logged("Could not begin upload protocol to 127.0.0.3"));
    ASSERT_TRUE(DockGot("12")) << daemon_->Log();
    auto elapsed = std::chrono::steady_clock::now() - failed;
    EXPECT_GE(elapsed, std::chrono::milliseconds(30000 / kTimeScale - 50)) << "30 s on the daemon's clock";
    EXPECT_EQ(0, server.Wait(15000)) << server.Failure();
    const std::vector<std::string> expected{"30:1", "30:0", "24:0,0", "13", "30:1", "5:1", "30:0", "24:0,1",
                                            "3:127.0.0.2", "12"};
    auto trace = DockTrace();
    ASSERT_GE(trace.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(trace.begin(), trace.begin() + 10));
    EXPECT_EQ(0, Stop());
}

// A session error that persists fails every step: nine failures keep the
// connection, the tenth drops it and moves to the next server.
TEST_F(CargoSvcTest, TenthProtocolErrorSwitchesServer)
{
    Storage({{"E1", {"a.ts"}}});
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"a.ts\" path=\"http://127.0.0.2:9/nobody\"").ExpectClose();
    Session(s, 60);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(DockGot("13", 1, 30000)) << daemon_->Log();
    EXPECT_EQ(0, server_.Wait(15000)) << server_.Failure() << "the tenth failure closes the connection";

    auto trace = DockTrace();
    auto unavailable = std::find(trace.begin(), trace.end(), "13");
    EXPECT_EQ(10, std::count(trace.begin(), unavailable, "30:0")) << ::testing::PrintToString(trace);
    EXPECT_EQ(1u, Count(trace, "4:1")) << "one ERROR_ACTIVE per episode";
    EXPECT_EQ(1u, Count(trace, "24:0,0"));
    EXPECT_TRUE(Logged("Error executing upload protocol")); // (read on the listener's thread)
    EXPECT_EQ(1u, syslog_->Count("Error executing upload protocol"));
    EXPECT_TRUE(Logged("Resetting upload client after state machine returned"));

    // The status must arrive again before anything else happens.
    ASSERT_TRUE(notify_.WaitFor("WATCHDOG=1", 30000, notify_.Count("WATCHDOG=1") + 50));
    EXPECT_EQ(trace.size(), DockTrace().size());
    EXPECT_EQ(0, Stop());
}

// A frame too large whose body stops coming: the skip stalls for the read
// time-out (10 s, a tenth of a second at the test's scale), the connection
// is dropped as after any transmission error, and with the status sent
// again the session begins at the next server.
TEST_F(CargoSvcTest, StalledSkipDropsTheConnectionAndReconnects)
{
    Storage({{"E1", {"a.ts"}}});
    const std::string frame = FrameOf(std::string(200000, 'p'));
    Script s;
    s.Greeting().Raw(frame.substr(0, 1000)).ExpectClose();
    UploadServer second;
    ASSERT_TRUE(second.Start(Script("127.0.0.3").Greeting().Text(60)));
    ASSERT_TRUE(server_.Start(s.Text(60)));
    Launch();
    Dock({"sendtext CargoSvc 3 127.0.0.2", "sendtext CargoSvc 40 127.0.0.3"});
    ASSERT_TRUE(DockGot("30:1"));
    Send("sendint CargoSvc 29 1");
    ASSERT_TRUE(Logged("ERROR_TRANSMISSION_ERR with Socket buffer size was insufficient for the message"))
        << daemon_->Log();
    ASSERT_TRUE(Logged("ERROR_TRANSMISSION_ERR with Socket error [" + std::to_string(ETIMEDOUT) + "]"))
        << daemon_->Log();
    EXPECT_EQ(0, server_.Wait(15000)) << server_.Failure() << "the connection was dropped";
    ASSERT_TRUE(DockGot("13")) << "the server counts as unavailable";

    Send("sendint CargoSvc 34 1");
    Send("sendint CargoSvc 33 80");
    Send("sendint CargoSvc 35 40");
    EXPECT_EQ(0, second.Wait(30000)) << second.Failure() << daemon_->Log();
    EXPECT_TRUE(DockGot("3:127.0.0.3"));
    EXPECT_EQ(0, Stop());
}

// A response file that is not XML, or holds no msg: both ERR lines, the
// session ends (0, 0), the next server is tried after 30 s.
class BadResponseFile : public CargoSvcTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(BadResponseFile, EndsTheBeginAndRetriesTheNextServer)
{
    Responses(GetParam());
    Launch();
    Dock({"sendtext CargoSvc 3 127.0.0.2", "sendtext CargoSvc 40 127.0.0.3"});
    ASSERT_TRUE(DockGot("30:1"));
    Send("sendint CargoSvc 29 1");
    const std::string path = root_.path() + "/var/zel/kavro/zel/protocol/responses.xml";
    ASSERT_TRUE(Logged("Unable to parse [" + path + "]"));
    EXPECT_TRUE(Logged("Unable to parse responses.xml file"));
    EXPECT_TRUE(Logged("Could not begin upload protocol to 127.0.0.2"));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(Logged("Could not begin upload protocol to 127.0.0.3"));
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(30000 / kTimeScale - 50));
    auto trace = DockTrace();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"30:1", "30:0", "24:0,0", "13"}),
              std::vector<std::string>(trace.begin(), trace.begin() + 4));
    EXPECT_EQ(0u, Count(trace, "12"));
    EXPECT_EQ(0, Stop());
}

INSTANTIATE_TEST_SUITE_P(Files, BadResponseFile,
                         ::testing::Values("this is not < xml", "<?xml version=\"1.0\"?>\n<responses><other/></responses>\n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return i.index == 0 ? std::string("NotXml") : std::string("NoMsg");
                         });

// UPDATE_SOFTWARE: read-write mount or rejection, the package checked and
// unpacked with tar, the camera's command line, and the refused names.
TEST_F(CargoSvcTest, SoftwareUpdate)
{
    const std::string pkgDir = transfertest::TempDir("packages");
    const std::string work = transfertest::TempDir("pkgwork");
    ASSERT_TRUE(transfertest::WriteFile(work + "/rootfs.tar", transfertest::Pattern(1200000, 3)));
    ASSERT_TRUE(transfertest::WriteFile(work + "/manifest.xml", "<Packages version=\"1-2-3-4\"/>\n"));
    std::string out;
    ASSERT_EQ(0, Process::SpawnProcess({"tar", "cf", pkgDir + "/good.tar", "-C", work, "rootfs.tar", "manifest.xml"}, out));
    ASSERT_EQ(0, Process::SpawnProcess({"tar", "cf", pkgDir + "/nomanifest.tar", "-C", work, "rootfs.tar"}, out));
    ASSERT_TRUE(transfertest::WriteFile(pkgDir + "/small.tar", "tiny"));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[]", pkgDir));

    const std::string name = "pkg with blanks;$(x).tar";
    auto update = [&](const std::string &url, const std::string &file) {
        return "\"UPDATE_SOFTWARE\" path=\"http://127.0.0.2:8080/" + url + "\" file=\"" + file + "\"";
    };
    Script s;
    s.Greeting();
    s.Req(update("good.tar", name)).Expect("SOFTWARE_UPDATE_ERROR"); // never read-write
    s.Pause(1.5).Req(update("good.tar", name)).Expect("SOFTWARE_UPDATE_CONFIRM");
    s.Req(update("nomanifest.tar", "other.tar")).Expect("SOFTWARE_UPDATE_ERROR");
    s.Req(update("small.tar", name)).Expect("SOFTWARE_UPDATE_ERROR");
    s.Req(update("good.tar", "dir/..")).Expect("SOFTWARE_UPDATE_ERROR");
    s.Req(update("good.tar", "dir/")).Expect("SOFTWARE_UPDATE_ERROR");
    s.Req(update("good.tar", ".")).Expect("SOFTWARE_UPDATE_ERROR");
    s.Req("\"UPDATE_CONFIGURATION\" message=\"x\"").Expect("CONFIGURATION_UPDATE_ERROR").Idle(0.5);
    // An earlier command file, with a second name the test keeps open to it.
    root_.write("/var/zel/kavro/zel/protocol/commands.xml", "earlier");
    ASSERT_EQ(0, link(root_.file("/var/zel/kavro/zel/protocol/commands.xml").c_str(),
                      root_.file("/var/zel/kavro/zel/protocol/commands.prev").c_str()));
    Session(s, 60);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(DockGot("30:2", 1)) << daemon_->Log();
    ASSERT_TRUE(Logged("KAVRO did not mount read/write.  Update aborted"));
    ASSERT_TRUE(DockGot("30:0", 2)) << "released after the rejection";
    Send("sendint CargoSvc 29 2");
    EXPECT_EQ(0, server_.Wait(30000)) << server_.Failure() << daemon_->Log();

    auto got = Reqs(server_.Received());
    std::vector<std::string> answers;
    for (auto &r : got)
        if (r.find("UPDATE") != std::string::npos)
            answers.push_back(r);
    EXPECT_EQ((std::vector<std::string>{"SOFTWARE_UPDATE_ERROR", "SOFTWARE_UPDATE_CONFIRM", "SOFTWARE_UPDATE_ERROR",
                                        "SOFTWARE_UPDATE_ERROR", "SOFTWARE_UPDATE_ERROR", "SOFTWARE_UPDATE_ERROR",
                                        "SOFTWARE_UPDATE_ERROR", "CONFIGURATION_UPDATE_ERROR"}),
              answers);

    EXPECT_EQ("<msg req=\"UPDATE_SOFTWARE\" protocolVersion=\"2.1\" path=\"zel/firmware\" file=\"rootfs.tar\"/>",
              root_.read("/var/zel/kavro/zel/protocol/commands.xml"));
    EXPECT_EQ("earlier", root_.read("/var/zel/kavro/zel/protocol/commands.prev"))
        << "the command file is replaced whole, never rewritten in place";
    EXPECT_FALSE(root_.exists("/var/zel/kavro/zel/protocol/commands.xml.tmp"));
    EXPECT_EQ(transfertest::Pattern(1200000, 3), root_.read("/var/zel/kavro/zel/firmware/rootfs.tar"));
    EXPECT_TRUE(root_.exists("/var/zel/kavro/zel/firmware/manifest.xml"));
    EXPECT_FALSE(root_.exists("/var/zel/kavro/zel/tmp_firmware"));
    const std::string download = root_.path() + "/tmp/" + name;
    EXPECT_TRUE(Logged("Executing tar [tar tf " + download + " rootfs.tar manifest.xml]"));
    EXPECT_TRUE(Logged("Provided upgrade tarball only has ["));
    EXPECT_TRUE(Logged("Unable to download [http://127.0.0.2:8080/small.tar]"));
    EXPECT_FALSE(root_.exists("/tmp/" + name)) << "every download is deleted";
    EXPECT_FALSE(root_.exists("/tmp/other.tar")) << "the first request's name is kept";
    EXPECT_TRUE(Logged("Invalid package name [dir/..]"));
    EXPECT_TRUE(Logged("UpdateConfig [x]"));

    // Each checked request asked for a read-write mount and released it;
    // the refused names asked for nothing.
    auto trace = DockTrace();
    EXPECT_EQ(4u, Count(trace, "30:2")) << ::testing::PrintToString(trace);
    auto firstRw = std::find(trace.begin(), trace.end(), "30:2");
    EXPECT_EQ(4, std::count(firstRw, trace.end(), "30:0"));
    EXPECT_EQ(0, Stop());
    zeltest::RemoveTree(pkgDir);
    zeltest::RemoveTree(work);
}

// A member that cannot be moved into the firmware directory (a directory
// of the manifest's name stands there): the update is rejected, nothing of
// the package is left there or staged, and no command is written, so the
// camera is never told to install a package that is not all in place.
TEST_F(CargoSvcTest, SoftwareUpdateWithAMemberThatCannotBeMoved)
{
    const std::string pkgDir = transfertest::TempDir("packages");
    const std::string work = transfertest::TempDir("pkgwork");
    ASSERT_TRUE(transfertest::WriteFile(work + "/rootfs.tar", transfertest::Pattern(1200000, 3)));
    ASSERT_TRUE(transfertest::WriteFile(work + "/manifest.xml", "<Packages version=\"1-2-3-4\"/>\n"));
    std::string out;
    ASSERT_EQ(0, Process::SpawnProcess({"tar", "cf", pkgDir + "/good.tar", "-C", work, "rootfs.tar", "manifest.xml"}, out));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[]", pkgDir));
    root_.write("/var/zel/kavro/zel/firmware/manifest.xml/kept", "kept");

    Script s;
    s.Greeting();
    s.Req("\"UPDATE_SOFTWARE\" path=\"http://127.0.0.2:8080/good.tar\" file=\"good.tar\"")
        .Expect("SOFTWARE_UPDATE_ERROR");
    ASSERT_TRUE(server_.Start(s.Text(60)));
    Launch();
    Dock({"sendtext CargoSvc 3 127.0.0.2"});
    ASSERT_TRUE(DockGot("30:1"));
    Send("sendint CargoSvc 29 2"); // read-write before the session begins
    EXPECT_EQ(0, server_.Wait(30000)) << server_.Failure() << daemon_->Log();

    std::vector<std::string> answers;
    for (auto &r : Reqs(server_.Received()))
        if (r.find("UPDATE") != std::string::npos)
            answers.push_back(r);
    EXPECT_EQ(std::vector<std::string>{"SOFTWARE_UPDATE_ERROR"}, answers);
    EXPECT_TRUE(Logged("Unable to move [" + root_.path() + "/var/zel/kavro/zel/tmp_firmware/manifest.xml]"));
    EXPECT_FALSE(root_.exists("/var/zel/kavro/zel/protocol/commands.xml"));
    EXPECT_FALSE(root_.exists("/var/zel/kavro/zel/firmware/rootfs.tar"));
    EXPECT_EQ("kept", root_.read("/var/zel/kavro/zel/firmware/manifest.xml/kept"));
    EXPECT_FALSE(root_.exists("/var/zel/kavro/zel/tmp_firmware"));
    EXPECT_FALSE(root_.exists("/tmp/good.tar"));
    EXPECT_EQ(0, Stop());
    zeltest::RemoveTree(pkgDir);
    zeltest::RemoveTree(work);
}

} // namespace
