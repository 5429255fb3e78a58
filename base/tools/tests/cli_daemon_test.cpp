// StationSvcCli and CargoSvcCli against the real daemons, each a process at
// ZEL_TIME_SCALE 100 among libzellib queue stand-ins: one command each whose
// effect the daemon shows (a stub it runs, lines in the rooted system log).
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
            int ws = daemon->Wait(20000);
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
    ASSERT_TRUE(zeltest::WaitUntil(10000, [&] {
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
    ASSERT_TRUE(zeltest::WaitUntil(5000, [&] { return !stubs.Calls("cfg_timeserver.sh").empty(); }));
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

} // namespace
