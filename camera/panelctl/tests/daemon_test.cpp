// panelctl as a process among fake outside processes (isolated: fixed
// queue and segment names). The daemon runs with ZEL_TIME_SCALE, so its
// 100 ms passes and its timers run faster; the test moves SysTick by
// writing the microcontroller's file and reads the device journal.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel_process.h"

namespace {

TEST_F(PanelctlProcess, StartsReadyAndShutsDownInOrder)
{
    cfg(780, 60);  // buttonSleepTime
    cfg(784, 61);  // motionSleepTime
    cfg(788, 600); // buttonPowerOffTime
    cfg(792, 601); // motionPowerOffTime
    start();
    EXPECT_EQ("22 " + std::to_string(daemon->Pid()), commands().at(0)) << "the reset notice goes to this process";
    powerUp();
    EXPECT_TRUE(sentInOrder({"16 60", "17 61", "14 600", "15 601", "11 1", "6 1", "7 0", "5 0"}));

    send(MSG_PWR_DOWN);
    int ws = daemon->Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << daemon->Log();
    EXPECT_EQ(0, WEXITSTATUS(ws)) << daemon->Log();
    // sent before the exit; the stand-in takes it from its queue in its own time
    EXPECT_TRUE(waitReceived(*life, MSG_PROC_DONE, 1, 30000));
    EXPECT_EQ(1u, received(*life, MSG_PROC_DONE));
    EXPECT_NE(std::string::npos, daemon->Log().find(">>>Adding Run state: SHUT_DOWN"));
    EXPECT_TRUE(inOrder({"0 1", "16 60", "17 61", "14 600", "15 601"}, commands())) << join(commands());
    std::ifstream q("/dev/mqueue/panelctl");
    EXPECT_FALSE(q.good()) << "the queue is deleted";
}

TEST_F(PanelctlProcess, DockingCommandsAndTheForcedReturnToRunning)
{
    start();
    powerUp();
    boardFact("binary0", "1");
    size_t mark = commands().size();
    send(MSG_CFG_DONE);
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: DOCKED")) << daemon->Log();
    EXPECT_TRUE(sentInOrder({"4 0", "18 5"}, mark));

    mark = commands().size();
    boardFact("binary0", "0");
    ASSERT_TRUE(daemon->WaitLog("Forcing to RUNNING state")) << daemon->Log();
    ASSERT_TRUE(waitCommand("18 7", mark)) << join(commandsSince(mark));
}

TEST_F(PanelctlProcess, UndockingAfterALongChargeChecksTheBattery)
{
    boardFact("battery_mv", "3700");
    start();
    powerUp();
    boardFact("binary0", "1");
    send(MSG_CFG_DONE); // docked: the charge start is taken now
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: DOCKED")) << daemon->Log();

    setTick(kStartTick + 2 * 3600 * 2); // two hours: below the 14400 s threshold
    send(MSG_UNDOCKED);
    sync();
    EXPECT_EQ(0u, countLines(daemon->Log(), "start recharge error check thread"));

    send(MSG_CFG_DONE);
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: DOCKED\n")) << daemon->Log();
    sync();
    setTick(kStartTick + 2 * 3600 * 2 + 4 * 3600 * 2 + 2 * 61); // four hours and a minute of this charge
    const auto set = std::chrono::steady_clock::now();
    send(MSG_UNDOCKED);
    ASSERT_TRUE(daemon->WaitLog("start recharge error check thread...")) << daemon->Log();
    const long long realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set).count();
    // the charge began when the dock was taken, the tick running on from the
    // value set before it; the undock reads it running on from the new one
    // (ten times real time): about four hours and a minute
    std::smatch m;
    std::string log = daemon->Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("elapsed charge time \\(([0-9]+) sec\\)"))) << log;
    const unsigned long secs = std::stoul(m[1]);
    EXPECT_GT(secs, 14400u);
    EXPECT_LE(secs, 14461u + static_cast<unsigned long>(realMs * 10 / 1000 + 1));
    char hms[16];
    snprintf(hms, sizeof hms, "%02lu:%02lu:%02lu", secs / 3600, secs / 60 % 60, secs % 60);
    ASSERT_TRUE(daemon->WaitLog("UndockCheckCharge info: elapsed time(" + std::string(hms) + ")")) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("current/threshold = (3700/3850) mV")) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("ATTN!! Error: 700, abnormal count = 0, current/threshold = (3700/3850) mV"));
}

TEST_F(PanelctlProcess, RecordingCommands)
{
    start();
    powerUp();
    size_t mark = commands().size();
    recordingStart();
    ASSERT_TRUE(waitCommand("5 1", mark)) << "the record symbol blinks";
    ASSERT_TRUE(waitCommand("4 1", mark)) << "the backlight is lit";
    EXPECT_TRUE(sentInOrder({"7 1", "26 1"}, mark));

    mark = commands().size();
    send(MSG_REC_STOP);
    ASSERT_TRUE(daemon->WaitLog(">>>Clearing Run State: RECORDING")) << daemon->Log();
    sync();
    EXPECT_TRUE(sentInOrder({"7 0", "5 0", "26 0", "16 0", "17 0", "14 0", "15 0"}, mark));
    // the record symbol stays dark once the recording stopped: its worker
    // would light it again within 1.5 s, the LED's passes close 2 s
    mark = commands().size();
    ASSERT_TRUE(waitLedPasses(mark, 3)) << join(commandsSince(mark));
    EXPECT_EQ(0u, countOf(commandsSince(mark), "5 1")) << join(commandsSince(mark));
}

TEST_F(PanelctlProcess, MaxEventTimeWarnsThenStopsOnce)
{
    cfg(45740, 300); // maxEventTime: 600 ticks
    // SysTick runs on two a second from each value written: at scale 1 the
    // 10 ticks between 350 and the warning are 5 s of real time, against a
    // message's round trip after each write
    start("1");
    powerUp();
    recordingStart();
    // 120 s (240 ticks) before the limit: the warning, no stop yet
    for (int i = 0; i < 2; ++i) {
        setTick(kStartTick + 350);
        sync(); // the second answer: a pass after a write is over
    }
    EXPECT_EQ(std::string::npos, daemon->Log().find("Event Time warning expired")) << "not before 360 ticks";
    setTick(kStartTick + 365);
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: RECORDING_MAX_EVENT_TIME_WARNING\n")) << daemon->Log();
    EXPECT_NE(std::string::npos, daemon->Log().find("Event Time warning expired"));
    EXPECT_EQ(0u, received(*life, MSG_REC_STOP));

    setTick(kStartTick + 610);
    ASSERT_TRUE(waitReceived(*life, MSG_REC_STOP)) << daemon->Log();
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: RECORDING_MAX_EVENT_TIME_EXPIRED\n")) << daemon->Log();
    for (int i = 0; i < 10; ++i)
        sync(); // ten more passes
    EXPECT_EQ(1u, received(*life, MSG_REC_STOP)) << "exactly one stop";
    EXPECT_EQ(1u, countLines(daemon->Log(), "Event Time expired"));
}

TEST_F(PanelctlProcess, BacklightKeyDuringTheWarningRearmsTheFullTime)
{
    // SysTick runs on from each value written, two a second of the daemon's
    // time: at a low scale the windows below last tens of seconds of real
    // time, and the tick the key was taken at is bounded by the real time
    // since the last write
    const int scale = 2;
    cfg(45740, 300);
    start(std::to_string(scale));
    powerUp();
    recordingStart();
    setTick(kStartTick + 380); // past the warning at 360, 110 s before the limit
    ASSERT_TRUE(daemon->WaitLog("Event Time warning expired")) << daemon->Log();

    const auto written = std::chrono::steady_clock::now();
    setTick(kStartTick + 400);
    send(MSG_BACKLIGHT_RELEASED);
    const std::string canceled = "Event time warning canceled. ";
    ASSERT_TRUE(daemon->WaitLog(canceled)) << daemon->Log();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
    const long ran = static_cast<long>(ms.count()) * 2 * scale / 1000 + 1; // ticks at most
    std::string log = daemon->Log();
    long limitSeconds = std::stol(log.substr(log.find(canceled) + canceled.size()));
    EXPECT_GE(limitSeconds, static_cast<long>((kStartTick + 400 + 600) / 2)) << "the full time from the key";
    EXPECT_LE(limitSeconds, static_cast<long>((kStartTick + 400 + 600 + ran) / 2 + 1)) << ms.count() << " ms";
    ASSERT_TRUE(daemon->WaitLog(">>>Clearing Run State: RECORDING_MAX_EVENT_TIME_WARNING_CANCELED")) << daemon->Log();

    // the old limit passes without a stop: past it, a warning, the expiry
    // and the stop would take three passes; the new limit warns 120 s
    // before it, 150 ticks (37 s here) after this write
    setTick(kStartTick + 610);
    for (int i = 0; i < 5; ++i)
        sync(); // each answer: the passes before it are over
    EXPECT_EQ(0u, received(*life, MSG_REC_STOP));
    EXPECT_EQ(1u, countLines(daemon->Log(), "Event Time warning expired"));
    // the new one counts from the key
    setTick(static_cast<uint32_t>(2 * limitSeconds + 1));
    ASSERT_TRUE(waitReceived(*life, MSG_REC_STOP)) << daemon->Log();
    EXPECT_EQ(2u, countLines(daemon->Log(), "Event Time warning expired"));
}

TEST_F(PanelctlProcess, HostConnectionBlinksExactlyFiveTimes)
{
    start();
    powerUp();
    pause(200);
    size_t mark = commands().size();
    send(MSG_GOTO_MASS_STORAGE_MODE);
    // after the fifth blink's "7 0" the thread's next pass, where a sixth
    // blink would begin, is an idle one: a second "7 0" in a row
    std::vector<std::string> after;
    ASSERT_TRUE(WaitUntil(30000, [&] {
        after = commandsSince(mark);
        size_t darkAfterLast = 0;
        for (const auto &c : after) {
            if (c == "7 1")
                darkAfterLast = 0;
            else if (c == "7 0")
                ++darkAfterLast;
        }
        return countOf(after, "7 1") >= 5 && darkAfterLast >= 2;
    })) << join(after);
    EXPECT_EQ(5u, countOf(after, "7 1")) << join(after);
}

TEST_F(PanelctlProcess, FatRepairWatchdog)
{
    start("10000"); // 10800 s in about a second
    send(MSG_REPAIR_FAT);
    send(MSG_REPAIR_FAT_DONE);
    pause(2500);
    EXPECT_EQ(0u, received(*life, MSG_ERROR)) << "a repair that ends in time raises nothing";
    EXPECT_NE(0, access((root() + "/var/zel/.bad_fat").c_str(), F_OK));

    send(MSG_REPAIR_FAT);
    ASSERT_TRUE(waitReceived(*life, MSG_ERROR)) << daemon->Log();
    std::vector<uint8_t> code;
    for (const auto &m : life->Received())
        if (m.id == MSG_ERROR)
            code = m.payload;
    EXPECT_EQ((std::vector<uint8_t>{38, 0, 0, 0}), code);
    EXPECT_EQ(0, access((root() + "/var/zel/.bad_fat").c_str(), F_OK)) << "the marker is left";
}

TEST_F(PanelctlProcess, MicrocontrollerResetRefreshesTheOutputs)
{
    start();
    sendInt(MSG_STORAGE, 42);
    sync();
    std::string first = commands().at(0);
    ASSERT_EQ(0u, first.rfind("22 ", 0));
    pid_t pid = static_cast<pid_t>(std::stol(first.substr(3)));
    size_t mark = commands().size();
    ASSERT_EQ(0, kill(pid, SIGIO));
    ASSERT_TRUE(daemon->WaitLog("STM32 reset. Update SD icons")) << daemon->Log();
    ASSERT_TRUE(sentInOrder({"11 1", "8 42", "9 1"}, mark));
    sync(); // still running
    EXPECT_EQ(-1, daemon->Wait(0));
}

TEST_F(PanelctlProcess, DockCheckWarnsOfLowBatteryOncePerRun)
{
    boardFact("low_battery", "1");
    startPeers();
    start();
    send(MSG_DOCK_CHECK);
    sync();
    send(MSG_DOCK_CHECK);
    sync();
    for (const char *name : {"factlog", "mediacore", "offloadd", "usblinkd"}) {
        drain(peer(name));
        EXPECT_EQ(1u, received(peer(name), MSG_BATT_LOW)) << name;
    }
    EXPECT_EQ(1u, countLines(daemon->Log(), "Battery warning mode"));
}

TEST_F(PanelctlProcess, StorageHysteresisAndTheLimitLine)
{
    start(); // run top STARTING_UP: the percent is shown at once
    size_t mark = commands().size();
    sendInt(MSG_STORAGE, 97);
    sync();
    ASSERT_TRUE(waitCommand("8 97", mark));
    // a blinking worker would darken the symbol 1 s after it began
    size_t passes = commands().size();
    ASSERT_TRUE(waitLedPasses(passes, 3)) << join(commandsSince(passes));
    EXPECT_EQ(0u, countOf(commandsSince(mark), "9 0")) << "no blinking below 98 %";

    mark = commands().size();
    sendInt(MSG_STORAGE, 98);
    ASSERT_TRUE(waitCommand("9 0", mark)) << "the card symbol blinks at 98 %";
    sendInt(MSG_STORAGE, 99);
    sync();

    sendInt(MSG_STORAGE, 97);
    sync(); // the blinking worker is joined before the answer
    mark = commands().size();
    // one still running would darken the symbol within 2 s; the LED ends a
    // blink of its own first (one "7 0"), then passes once a second
    ASSERT_TRUE(waitLedPasses(mark, 5)) << join(commandsSince(mark));
    std::vector<std::string> after = commandsSince(mark);
    EXPECT_EQ(0u, countOf(after, "9 0")) << "blinking stopped: " << join(after);
    std::vector<std::string> all = commands();
    std::string lastCard;
    for (const auto &c : all)
        if (c.rfind("9 ", 0) == 0)
            lastCard = c;
    EXPECT_EQ("9 1", lastCard) << "the symbol is left lit";

    sendInt(MSG_STORAGE, 150);
    sendInt(MSG_STORAGE, 160);
    sync();
    EXPECT_EQ(1u, countLines(daemon->Log(), "Limiting sdPercent to 100%. calculated 150"));
    EXPECT_EQ(0u, countLines(daemon->Log(), "calculated 160")) << "the line is said once";
    sendInt(MSG_STORAGE, 90);
    sendInt(MSG_STORAGE, 170);
    sync();
    EXPECT_EQ(1u, countLines(daemon->Log(), "Limiting sdPercent to 100%. calculated 170")) << "re-armed at 97 % or less";
    EXPECT_GE(countOf(commands(), "8 100"), 2u);
}

TEST_F(PanelctlProcess, BadInputIsLoggedAndDropped)
{
    cfg(47812, 0); // no maxTsFiles
    start();
    size_t mark = commands().size();
    sendInt(MSG_STORAGE, 5);
    send(MSG_STO_PARAMS);
    send(200);
    sync();
    EXPECT_TRUE(waitCommand("8 0", mark)) << join(commandsSince(mark));
    EXPECT_EQ(1u, countLines(daemon->Log(), "IPC message 'MSG_STO_PARAMS' not supported "));
    EXPECT_EQ(1u, countLines(daemon->Log(), "IPC message 'unknown id 200' not supported "));
    EXPECT_EQ(-1, daemon->Wait(0)) << "still running";
}

TEST(PanelctlOptions, OnlyTheLongOptions)
{
    for (const char *arg : {"-b", "-s", "--verbose"}) {
        zeltest::Daemon d(PANELCTL_PATH, launch("panelctl", {arg}));
        int ws = d.Wait();
        ASSERT_TRUE(WIFEXITED(ws)) << arg;
        EXPECT_EQ(255, WEXITSTATUS(ws)) << arg;
        EXPECT_NE(std::string::npos, d.Log().find("panelctl usage:\n\t--background\n\t\trun in background\n"
                                                  "\t--standalone\n\t\trun without other ZEL apps\n"))
            << d.Log();
    }
}

TEST(PanelctlOptions, StandaloneRunsWithoutQueue)
{
    zeltest::Daemon d(PANELCTL_PATH, launch("panelctl", {"--standalone"}, {{"ZEL_TIME_SCALE", "10"}}));
    ASSERT_TRUE(d.WaitLog("Runing panelctl in standalone mode")) << d.Log();
    ASSERT_TRUE(d.WaitLog(">>>Adding Run state: STARTING_UP")) << d.Log();
    EXPECT_NE(0, access("/dev/mqueue/panelctl", F_OK));
    EXPECT_EQ(std::string::npos, d.Log().find("Could not start IPC"));
    d.Signal(SIGTERM);
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << d.Log();
    EXPECT_EQ(SIGTERM, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, d.Log().find("exiting program, exitCode: Terminated(15)")) << d.Log();
}

TEST(PanelctlOptions, QueueFailureIsReported)
{
    FakeProc life("lifecycled");
    const std::string name(251, 'p');
    zeltest::Daemon d(PANELCTL_PATH, launch(name, {}, {{"ZEL_TIME_SCALE", "10"}}));
    ASSERT_TRUE(d.WaitLog("Could not start IPC!!!")) << d.Log();
    EXPECT_NE(std::string::npos, d.Log().find("cannot create RX Q"));
    ASSERT_TRUE(life.WaitReceived(1));
    auto m = life.Received().at(0);
    EXPECT_EQ(MSG_ERROR, m.id);
    EXPECT_EQ((std::vector<uint8_t>{100, 0, 0, 0}), m.payload);
    // still there two seconds of its clock after the report: its idle LED
    // thread passed three times more
    size_t mark = commands(name).size();
    ASSERT_TRUE(waitLedPasses(mark, 3, name)) << d.Log();
    EXPECT_EQ(-1, d.Wait(0)) << "the loop runs on without a queue";
}

} // namespace

namespace {

// In the background the process that runs is not the one started: the
// reset notice must name the daemonised one.
TEST(PanelctlOptions, BackgroundDaemonAnnouncesItsOwnProcess)
{
    struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MSGQUEUE, &r);
    setTick(kStartTick);
    FakeProc life("lifecycled");
    zeltest::Daemon d(PANELCTL_PATH, launch("panelctl", {"--background"}, {{"ZEL_TIME_SCALE", "10"}}));
    ASSERT_TRUE(waitReceived(life, MSG_PROC_RDY)) << d.Log();
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(0, WEXITSTATUS(ws)) << "the starting process leaves";
    std::vector<std::string> pids;
    for (const auto &c : commands())
        if (c.rfind("22 ", 0) == 0)
            pids.push_back(c.substr(3));
    ASSERT_EQ(2u, pids.size());
    pid_t running = static_cast<pid_t>(std::stol(pids[1]));
    EXPECT_NE(pids[0], pids[1]);
    size_t mark = commands().size();
    ASSERT_EQ(0, kill(running, SIGIO));
    EXPECT_TRUE(WaitUntil(30000, [&] { return countOf(commandsSince(mark), "11 1") > 0; }))
        << join(commandsSince(mark)) << d.Log();
    kill(running, SIGKILL);
}

} // namespace
