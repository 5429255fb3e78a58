// healthmon as a process among a fake lifecycled (isolated: fixed queue
// names), reading a "/proc" tree under the root; fw_printenv is a stub.
// ZEL_TIME_SCALE=50 makes its 10 s task run every 200 ms.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Limit of waits that end as soon as their condition holds (a loaded
// machine can be slow).
constexpr int kWait = 30000;

using zeltest::FakeProc;

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string meminfo(const std::string &memFree, const std::string &inactive, bool buffers = true)
{
    return "MemTotal:         125000 kB\nMemFree:          " + memFree + " kB\nMemAvailable:      90000 kB\n" +
           (buffers ? "Buffers:            1234 kB\n" : "") + "Cached:             5678 kB\n" +
           "Active:            40000 kB\nInactive:         " + inactive + " kB\n";
}

class Healthmon : public ::testing::Test {
protected:
    void SetUp() override
    {
        life = std::make_unique<FakeProc>("lifecycled");
        root.write("/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
        root.write("/proc/uptime", "300.5 1.0\n");
        root.write("/proc/loadavg", "0.50 0.25 0.12 1/10 99\n");
        root.write("/proc/5/cmdline", std::string("/usr/bin/factlog\0-b", 19));
        root.write("/proc/5/statm", "100 20 0\n");
        root.write("/proc/5/stat", "5 factlog S 1 5 5 0 -1 0 0 0 0 0 9000 1000 0 0 20 0 1 0 100 1000 20\n");
    }
    void start(const std::string &printenv, int status = 0)
    {
        stubs.Add("fw_printenv", status, printenv);
        zeltest::LaunchOptions o;
        o.name = "healthmon";
        o.timeScale = 50;
        daemon = std::make_unique<zeltest::Daemon>(HEALTHMON_PATH, o);
        ASSERT_TRUE(life->WaitReceived(1, kWait)) << daemon->Log();
        ASSERT_EQ(MSG_PROC_RDY, life->Received()[0].id);
    }
    // Replaces a file whole, as the kernel shows it.
    void replace(const std::string &devicePath, const std::string &text)
    {
        root.write(devicePath + ".new", text);
        ASSERT_EQ(0, rename(root.file(devicePath + ".new").c_str(), root.file(devicePath).c_str()));
    }
    size_t hogLines() const { return count(daemon->Log(), "Highest memory"); }
    // Waits until n more 10 s tasks have run.
    void waitTasks(size_t n)
    {
        size_t target = hogLines() + n;
        ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return hogLines() >= target; })) << daemon->Log();
    }
    // The low-memory lines once the current file has surely been read.
    size_t lowAfterReplace(const std::string &text)
    {
        replace("/proc/meminfo", text);
        waitTasks(1); // a task may have read the old file
        size_t low = count(daemon->Log(), "Low memory");
        waitTasks(2);
        return count(daemon->Log(), "Low memory") - low;
    }
    void powerDown()
    {
        ASSERT_TRUE(life->Command("send healthmon 13 -"));
        int ws = daemon->Wait();
        ASSERT_TRUE(WIFEXITED(ws)) << daemon->Log();
        EXPECT_EQ(0, WEXITSTATUS(ws));
        EXPECT_NE(std::string::npos, daemon->Log().find("healthmon exits"));
        // after PROC_RDY (index 0), whatever else came before it
        EXPECT_NE(-1, life->WaitForId(MSG_PROC_DONE, 1, kWait));
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::unique_ptr<FakeProc> life;
    std::unique_ptr<zeltest::Daemon> daemon;
};

TEST_F(Healthmon, EnabledReadsMeminfoUnderTheRoot)
{
    root.write("/proc/meminfo", meminfo("20000", "15999"));
    start("ENABLE_HEALTHMON=\n");
    ASSERT_TRUE(daemon->WaitLog("Proc last sec (%)", kWait)) << daemon->Log(); // the first tick's last line
    std::string log = daemon->Log();
    EXPECT_NE(std::string::npos, log.find("Low memory: 36862976 bytes remaining")) << log;
    EXPECT_NE(std::string::npos, log.find("System processor usage (%), User: 10, System: 10, Idle: 70, IOwait: 10"));
    EXPECT_NE(std::string::npos, log.find("Highest CPU usage: 33 percent used by the /usr/bin/factlog")) << log;
    EXPECT_NE(std::string::npos, log.find("Proc last sec (%)"));
    EXPECT_EQ(std::string::npos, log.find("healthmon is disabled"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"ENABLE_HEALTHMON"}}), stubs.Calls("fw_printenv"));

    EXPECT_EQ(0u, lowAfterReplace(meminfo("20000", "16000"))) << "36000 kB is not low";
    EXPECT_EQ(0u, lowAfterReplace(meminfo("100", "100", false))) << "no Buffers: line, no report";
    EXPECT_EQ(2u, lowAfterReplace(meminfo("100", "100")));
    // malformed text skips the samples, the daemon goes on
    replace("/proc/stat", "cpu garbage\n");
    replace("/proc/meminfo", std::string(5000, 'M'));
    replace("/proc/5/stat", "5 (a b) S");
    replace("/proc/loadavg", "x\n");
    waitTasks(2);
    powerDown();
}

TEST_F(Healthmon, DisabledOnlyAnswers)
{
    root.write("/proc/meminfo", meminfo("20000", "15999"));
    start("", 1);
    ASSERT_TRUE(daemon->WaitLog("healthmon is disabled", kWait));
    ASSERT_TRUE(life->Command("send healthmon 81 -"));
    ASSERT_NE(-1, life->WaitForId(MSG_PING_RESP, 1, kWait));
    ASSERT_TRUE(life->Command("send healthmon 12 -"));
    EXPECT_TRUE(daemon->WaitLog("IPC message 'MSG_PWR_UP' not supported ", kWait));
    EXPECT_EQ(0u, hogLines());
    EXPECT_EQ(0u, count(daemon->Log(), "Low memory"));
    powerDown();
}

TEST_F(Healthmon, QueueFailureEndsFatal)
{
    stubs.Add("fw_printenv", 0, "ENABLE_HEALTHMON=1\n");
    zeltest::LaunchOptions longName;
    longName.name = std::string(251, 'h'); // too long for a queue name
    zeltest::Daemon d(HEALTHMON_PATH, longName);
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << d.Log();
    EXPECT_EQ(255, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, d.Log().find("Could not start IPC!!!"));
    EXPECT_NE(std::string::npos, d.Log().find("exiting program, exitCode: FATAL(-1)")) << d.Log();
    ASSERT_TRUE(life->WaitReceived(1, kWait));
    EXPECT_EQ(MSG_ERROR, life->Received()[0].id);
    EXPECT_EQ((std::vector<uint8_t>{100, 0, 0, 0}), life->Received()[0].payload);
}

} // namespace
