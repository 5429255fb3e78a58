// StationSvcCli, CargoSvcCli and PeerBrokerCli against the real daemons,
// each a process at ZEL_TIME_SCALE 100 among libzellib queue stand-ins:
// commands whose effect the daemon shows (a stub it runs, lines in the
// rooted system log, messages to a stand-in, its device database file).
#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zeltest::RunTool;
using Calls = std::vector<std::vector<std::string>>;

std::string tool(const std::string &name)
{
    return std::string(TOOL_DIR) + "/" + name;
}

// Lines of the system log from the program (ident "name[pid]") holding text.
size_t said(const zeltest::SyslogListener &log, const std::string &ident, const std::string &text)
{
    size_t n = 0;
    for (auto &l : log.Lines())
        n += l.ident.compare(0, ident.size() + 1, ident + "[") == 0 && l.text.find(text) != std::string::npos;
    return n;
}

std::string dump(const zeltest::SyslogListener &log)
{
    std::string out;
    for (auto &l : log.Lines())
        out += "<" + std::to_string(l.priority) + "> " + l.ident + ": " + l.text + "\n";
    return out;
}

class CliAgainstDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(syslog.Ok()); }
    void TearDown() override
    {
        if (daemon) {
            daemon->Signal(SIGINT);
            int ws = daemon->Wait(30000);
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << daemon->Log();
            const std::string log = daemon->Log();
            EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
            EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        }
    }
    void launch(const std::string &path, const std::string &name)
    {
        zeltest::LaunchOptions o;
        o.name = name;
        o.timeScale = 100;
        daemon = std::make_unique<zeltest::Daemon>(path, o);
        ASSERT_TRUE(daemon->Started());
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    zeltest::SyslogListener syslog;
    zeltest::NotifyListener notify;
    std::unique_ptr<zeltest::Daemon> daemon;
};

// "zr8 <addr>": StationSvc takes the recorder as its time source and runs
// the time-server script with the address.
TEST_F(CliAgainstDaemon, StationSvcCliZr8SetsTheTimeServer)
{
    stubs.Add("systemctl");
    stubs.Add("cfg_timeserver.sh");
    stubs.Add("upgrade.sh");
    zeltest::MakeDirs(root.path() + "/tmp");
    zeltest::ZelProc dockLink("DockLinkSvc"), peerBroker("PeerBroker");
    launch(STATIONSVC_PATH, "StationSvc");
    ASSERT_TRUE(syslog.WaitFor("Running Version: 1-4-0-37")) << daemon->Log();
    // a message taken before the first pass is lost: probe until one is
    // turned down in Running
    std::unique_ptr<IPC_MessageQueue> queue;
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
        queue = std::make_unique<IPC_MessageQueue>("StationSvc", true);
        if (!queue->IsOpen())
            return false;
        queue->SendMsg(ZelMsgBase(UPLOAD_SERVER_AVAILABLE), SEND_NONE);
        return syslog.WaitFor("[1] Didn't handle msg of type UPLOAD_SERVER_AVAILABLE", 300);
    }));

    auto r = RunTool(tool("StationSvcCli"), {"zr8", "169.254.3.4"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_TRUE(syslog.WaitFor("Discovered a DVR at 169.254.3.4")) << daemon->Log();
    EXPECT_EQ(1u, said(syslog, "StationSvc", "Discovered a DVR at 169.254.3.4")) << dump(syslog);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !stubs.Calls("cfg_timeserver.sh").empty(); }));
    EXPECT_EQ((Calls{{"169.254.3.4"}}), stubs.Calls("cfg_timeserver.sh"));
}

// -d then -u: CargoSvc docks and undocks, each logged once.
TEST_F(CliAgainstDaemon, CargoSvcCliDocksAndUndocks)
{
    ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
    for (const char *d : {"/tmp", "/dev", "/var/zel/kavro/zel/protocol", "/var/zel/kavro/zel/firmware",
                          "/var/zel/kavro/zel/mfd"})
        ASSERT_TRUE(zeltest::MakeDirs(root.path() + d));
    zeltest::ZelProc dockLink("DockLinkSvc"), station("StationSvc"), peerBroker("PeerBroker");
    launch(CARGOSVC_PATH, "CargoSvc");
    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon->Log();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1")) << "the first pass is over";

    auto r = RunTool(tool("CargoSvcCli"), {"-d"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_TRUE(syslog.WaitFor("Docking")) << daemon->Log();
    r = RunTool(tool("CargoSvcCli"), {"-u"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_TRUE(syslog.WaitFor("Exiting dock state")) << daemon->Log();
    ASSERT_TRUE(syslog.WaitFor("Undocking"));
    EXPECT_EQ(1u, said(syslog, "CargoSvc", "Docking")) << dump(syslog);
    EXPECT_EQ(1u, said(syslog, "CargoSvc", "Undocking"));
    EXPECT_EQ(0u, syslog.Count("Didn't handle msg")) << "both taken in their states";
    mq_unlink("/CargoSvc_queue");
}

// PeerBrokerCli: "List" stays in the tool; the debug sub-commands, a
// docking and database commands reach PeerBroker; "Shutdown" ends it after
// its unanswered handshake with the switch.
TEST_F(CliAgainstDaemon, PeerBrokerCliDrivesPeerBroker)
{
    ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
    const std::string mac = "02:00:00:00:57:01";
    root.write("/sys/class/net/br0/address", mac + "\n");
    for (const char *d : {"/tmp", "/dev", "/var/zel/persist"})
        ASSERT_TRUE(zeltest::MakeDirs(root.path() + d));
    stubs.Add("poweroff");
    zeltest::ZelProc station("StationSvc"), cargo("CargoSvc"), dockLink("DockLinkSvc");
    launch(PEERBROKER_PATH, "PeerBroker");
    // a burst of system-log lines at start may overrun the listener: its
    // run state is known from the passes (WATCHDOG=1 each; the second
    // enters it)
    ASSERT_TRUE(notify.WaitFor("READY=1", 30000)) << dump(syslog);
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 30000, 3)) << dump(syslog);
    auto run = [&](const std::vector<std::string> &args) {
        auto r = RunTool(tool("PeerBrokerCli"), args);
        EXPECT_EQ(0, r.status) << args[0] << ": " << r.out;
        return r.out;
    };
    // the priority of the one line from ident holding text, -1 without one
    auto severity = [&](const std::string &ident, const std::string &text) {
        int found = -1;
        for (auto &l : syslog.Lines())
            if (l.ident.compare(0, ident.size() + 1, ident + "[") == 0 && l.text.find(text) != std::string::npos)
                found = found == -1 ? (l.priority & 7) : -2;
        return found;
    };

    // the tool's own line, on its output and in the system log
    EXPECT_NE(std::string::npos, run({"List"}).find("Deprecated by KavroDB"));
    ASSERT_TRUE(syslog.WaitFor("Deprecated by KavroDB")) << dump(syslog);
    EXPECT_EQ(1u, said(syslog, "PeerBrokerCli", "Deprecated by KavroDB")) << dump(syslog);

    run({"Topology"});
    ASSERT_TRUE(syslog.WaitFor("Topology: ")) << dump(syslog);
    EXPECT_EQ(5, severity("PeerBroker", "Topology: ")) << "CNF\n" << dump(syslog);

    // shutdown states as if from the recorder and the switch: StationSvc
    // hears "now" from the recorder as 2 and the cancel as 1, pending not
    run({"DppShutdown", "zr8", "now"});
    run({"DppShutdown", "poehub", "pending"});
    run({"DppShutdown", "poehub", "cancel"});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return station.Received().size() >= 2; })) << dump(syslog);
    EXPECT_TRUE(syslog.WaitFor("Ignoring Shutdown Pending message")) << dump(syslog);
    std::vector<int32_t> states;
    for (const auto &m : station.Received()) {
        EXPECT_EQ(SHUTDOWN_PENDING_STATUS, m.id);
        int32_t v = 0;
        if (m.payload.size() >= 4)
            memcpy(&v, m.payload.data(), 4);
        states.push_back(v);
    }
    EXPECT_EQ((std::vector<int32_t>{2, 1}), states);

    // the docked camera, then one added and the first deleted by database
    // commands, each saved to the database file
    const std::string db = root.path() + "/var/zel/persist/kavro.db";
    auto holds = [&](const std::string &line) { return zeltest::ReadFile(db).find(line) != std::string::npos; };
    run({"Dock", "D4100001"});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return holds("AddKavro=D4100001/" + mac + "//0/"); }))
        << zeltest::ReadFile(db) << dump(syslog);
    EXPECT_TRUE(syslog.WaitFor("Kavro Docked Serial#: D4100001")) << dump(syslog);
    EXPECT_TRUE(holds("AddBase=" + mac + "/")) << zeltest::ReadFile(db);
    run({"KavroDBCommand", "AddKavro=D4100002/" + mac + "/0a:0b:0c:0d:0e:0f/0/now"});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return holds("AddKavro=D4100002/" + mac + "/0a:0b:0c:0d:0e:0f/0/"); }))
        << zeltest::ReadFile(db);
    run({"KavroDBCommand", "DeleteKavro=D4100001/" + mac});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !holds("D4100001"); })) << zeltest::ReadFile(db);
    EXPECT_TRUE(holds("AddKavro=D4100002/")) << zeltest::ReadFile(db);

    // removed (or saved empty after that)
    run({"Reset"});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !holds("Add"); })) << zeltest::ReadFile(db);
    EXPECT_TRUE(syslog.WaitFor("Kavro Database has been reset hard")) << dump(syslog);

    // no switch acknowledges: four waits of 15 s, then "poweroff"
    run({"Shutdown"});
    int ws = daemon->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << dump(syslog);
    // logged before the exit; the listener takes the lines on its own thread
    EXPECT_TRUE(syslog.WaitFor("Exhausted all retries")) << dump(syslog);
    EXPECT_EQ(1u, said(syslog, "PeerBroker", "Switching to shutting down")) << dump(syslog);
    EXPECT_EQ(1u, said(syslog, "PeerBroker", "Exhausted all retries")) << dump(syslog);
    EXPECT_EQ((Calls{{}}), stubs.Calls("poweroff"));
    EXPECT_EQ(0u, said(syslog, "PeerBroker", "Didn't handle msg")) << dump(syslog);
    mq_unlink("/PeerBroker_queue");
}

} // namespace
