// mediacore as a process among fake outside processes (isolated: fixed queue
// names). The daemon runs with MEDIACORE_NO_RT=1 and ZEL_TIME_SCALE=10, so
// its 100 ms loop passes take 10 ms.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zelsys/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::Daemon;
using zeltest::FakeProc;
using zeltest::ReadFile;
using zeltest::WaitUntil;
using Bytes = std::vector<uint8_t>;

std::string root()
{
    const char *r = getenv("ZEL_ROOT");
    return r ? r : "";
}

std::string hex(const Bytes &b)
{
    if (b.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// mediacore as a process under a name: no real-time priority, time ten
// times as fast.
zeltest::LaunchOptions asMediacore(const std::string &name = "mediacore", std::vector<std::string> args = {},
                                   const zeltest::LaunchOptions::Env &env = {})
{
    zeltest::LaunchOptions o;
    o.name = name;
    o.args = std::move(args);
    o.timeScale = 10;
    o.env = {{"MEDIACORE_NO_RT", "1"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

// The power modes written so far, in order.
std::vector<std::string> powerModes()
{
    std::vector<std::string> out;
    std::ifstream in(root() + "/run/camcore/journal");
    std::string line;
    const std::string key = "mediacore setStrValue /sys/power/zel/mode ";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0)
            out.push_back(line.substr(key.size()));
    }
    return out;
}

std::vector<FakeProc::Message> withId(const FakeProc &p, int id)
{
    std::vector<FakeProc::Message> out;
    for (auto &m : p.Received())
        if (m.id == id)
            out.push_back(m);
    return out;
}

bool waitId(const FakeProc &p, int id, size_t count = 1, int timeoutMs = 30000)
{
    return WaitUntil(timeoutMs, [&] { return withId(p, id).size() >= count; });
}

Bytes int32le(int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

Bytes nameWithNul(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

void makePowerDir()
{
    std::string d = root() + "/sys";
    mkdir(d.c_str(), 0755);
    d += "/power";
    mkdir(d.c_str(), 0755);
    d += "/zel";
    mkdir(d.c_str(), 0755);
}

class MediacoreProcess : public ::testing::Test {
protected:
    void SetUp() override { makePowerDir(); }

    // Sends a message to the daemon from lifecycled.
    void send(int id, const Bytes &payload)
    {
        ASSERT_TRUE(life->Command("send mediacore " + std::to_string(id) + " " + hex(payload)));
    }
    void sendInt(int id, int32_t value)
    {
        ASSERT_TRUE(life->Command("sendint mediacore " + std::to_string(id) + " " + std::to_string(value)));
    }
    void cfg(int offset, const std::string &type, long value)
    {
        ASSERT_TRUE(settings->Command("cfg " + std::to_string(offset) + " " + type + " " + std::to_string(value)));
    }
    // Starts the daemon and waits for its ready message.
    void start(const zeltest::LaunchOptions::Env &env = {})
    {
        daemon = std::make_unique<Daemon>(MEDIACORE_PATH, asMediacore("mediacore", {}, env));
        ASSERT_TRUE(waitId(*life, MSG_PROC_RDY)) << daemon->Log();
    }
    // Ends the daemon with MSG_PWR_DOWN; its exit status.
    int powerDown()
    {
        EXPECT_TRUE(life->Command("sendint mediacore 13 0"));
        int ws = daemon->Wait();
        EXPECT_TRUE(WIFEXITED(ws)) << ws;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }

    std::unique_ptr<FakeProc> life = std::make_unique<FakeProc>("lifecycled");
    std::unique_ptr<FakeProc> card = std::make_unique<FakeProc>("cardkeeper");
    std::unique_ptr<FakeProc> radio = std::make_unique<FakeProc>("radiolink");
    std::unique_ptr<FakeProc> settings = std::make_unique<FakeProc>("settingsd");
    std::unique_ptr<Daemon> daemon;
};

TEST(MediacoreOptions, UnknownOptionPrintsUsageAndEnds255)
{
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {{{"--bogus"}}, {{"-x"}}, {{"--background=1"}}};
    for (const auto &c : cases) {
        Daemon d(MEDIACORE_PATH, asMediacore("mediacore", c.args));
        int ws = d.Wait();
        ASSERT_TRUE(WIFEXITED(ws)) << c.args[0];
        EXPECT_EQ(255, WEXITSTATUS(ws)) << c.args[0];
        EXPECT_NE(std::string::npos, d.Log().find("mediacore usage:\n\t--background\n\t\trun in background\n"))
            << d.Log();
    }
}

TEST_F(MediacoreProcess, ReadyPingAndPowerDown)
{
    start();
    EXPECT_EQ(nameWithNul("mediacore"), withId(*life, MSG_PROC_RDY)[0].payload);
    ASSERT_FALSE(powerModes().empty());
    EXPECT_EQ("sd", powerModes()[0]);
    // start-up order up to the queue
    std::string log = daemon->Log();
    size_t mm = log.find("DM365MM_init..."), drv = log.find("DRV_init..."), alg = log.find("ALG_sysInit...");
    size_t sensor = log.find("Sensor configuration complete..."), audio = log.find("Checking audio input...");
    ASSERT_NE(std::string::npos, audio) << log;
    EXPECT_LT(mm, drv);
    EXPECT_LT(drv, alg);
    EXPECT_LT(alg, sensor);
    EXPECT_LT(sensor, audio);

    sendInt(MSG_PING, 0);
    ASSERT_TRUE(waitId(*life, MSG_PING_RESP));
    EXPECT_EQ(nameWithNul("mediacore"), withId(*life, MSG_PING_RESP)[0].payload);

    EXPECT_EQ(0, powerDown()) << daemon->Log();
    EXPECT_TRUE(waitId(*life, MSG_PROC_DONE));
    log = daemon->Log();
    EXPECT_NE(std::string::npos, log.find("Terminating ")) << log;
    EXPECT_NE(std::string::npos, log.find("ALG_sysExit...")) << log;
    EXPECT_NE(std::string::npos, log.find("DM365MM_exit...")) << log;
}

TEST_F(MediacoreProcess, QueueFailureReportsError100AndKeepsRunning)
{
    // a process name too long to name a queue
    Daemon d(MEDIACORE_PATH, asMediacore(std::string(251, 'm')));
    ASSERT_TRUE(d.WaitLog("Could not start IPC!!!")) << d.Log();
    EXPECT_NE(std::string::npos, d.Log().find("cannot create RX Q"));
    ASSERT_TRUE(waitId(*life, MSG_ERROR));
    EXPECT_EQ(int32le(CAM_ERR_IPC_NOT_STARTED), withId(*life, MSG_ERROR)[0].payload);
    EXPECT_TRUE(withId(*life, MSG_PROC_RDY).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(-1, d.Wait(0)) << "the loop runs without a queue";
    // a terminating signal ends it with the signal number as status
    d.Signal(SIGTERM);
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(SIGTERM, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, d.Log().find("exiting program, exitCode: ")) << d.Log();
}

TEST(MediacoreSubscriptions, SensorStatesReachTheirReceiversInOrder)
{
    makePowerDir();
    // a two-piece board; only lifecycled runs, so the sends to panelctl and
    // cardkeeper fail and log, in the order of the subscriptions
    std::string board = root() + "/run/camcore/board";
    std::string cmd = "mkdir -p " + board;
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ofstream(board + "/variant") << "16";
    FakeProc life("lifecycled");
    Daemon d(MEDIACORE_PATH, asMediacore());
    ASSERT_TRUE(waitId(life, MSG_PROC_RDY)) << d.Log();
    ASSERT_TRUE(life.Command("sendint mediacore 150 1"));
    ASSERT_TRUE(waitId(life, MSG_SENSOR_DISCONNECTED)) << d.Log();
    EXPECT_EQ(int32le(0), withId(life, MSG_SENSOR_DISCONNECTED)[0].payload);
    std::string log = d.Log();
    size_t panel = log.find("cannot open queue of panelctl for message 151");
    size_t card = log.find("cannot open queue of cardkeeper for message 151");
    ASSERT_NE(std::string::npos, panel) << log;
    ASSERT_NE(std::string::npos, card) << log;
    EXPECT_LT(panel, card);
    EXPECT_EQ(std::string::npos, log.find("factlog for message 151"));
}

TEST_F(MediacoreProcess, PowerModeFollowsTheStates)
{
    cfg(45724, "u32", 5); // 1280x720: "hd" while running
    start();
    struct Step {
        int id;
        Bytes payload;
        std::vector<std::string> modes; // written by this message, in order
    };
    const Bytes event = pattern(345);
    const Step steps[] = {
        {MSG_DOCKED, int32le(0), {"standby", "usb"}},           // nothing runs: stop writes standby
        {MSG_PWR_UP, int32le(0), {"standby"}},                  // undocks; on demand, idle: not started
        {MSG_DOCKED, int32le(0), {"standby", "usb"}},
        {MSG_UNDOCKED, int32le(0), {"standby"}},
        {MSG_REC_START, event, {"standby", "hd"}},              // started
        {MSG_REC_START, event, {}},                             // already running
        {MSG_ERROR, int32le(276), {}},                          // not a storage error
        {MSG_ERROR, int32le(277), {"standby"}},                 // storage error: stopped
        {MSG_UNDOCKED, int32le(0), {"standby"}},                // attempt, skipped while the error stands
        {MSG_ERROR_CLEARED, int32le(278), {"standby", "hd"}},   // recording: started again
        {MSG_SYS_SLEEP, int32le(0), {"standby", "standby"}},    // stopped, then sleep
        {MSG_SYS_WAKEUP, int32le(0), {"standby", "hd"}},        // recording goes on
        {MSG_DENY_ENCODE, int32le(0), {"standby", "usb"}},
        {MSG_UNDOCKED, int32le(0), {}},                         // still denied: refused before writing
        {MSG_ALLOW_ENCODE, int32le(0), {"standby", "hd"}},
        {MSG_REC_STOP, event, {"standby"}},                     // on demand: stopped
    };
    size_t expected = powerModes().size();
    for (const auto &s : steps) {
        send(s.id, s.payload);
        expected += s.modes.size();
        // a ping after each message: its answer marks the message handled
        size_t pings = withId(*life, MSG_PING_RESP).size();
        sendInt(MSG_PING, 0);
        ASSERT_TRUE(waitId(*life, MSG_PING_RESP, pings + 1)) << camMsgName(s.id) << daemon->Log();
        auto modes = powerModes();
        ASSERT_EQ(expected, modes.size()) << camMsgName(s.id);
        std::vector<std::string> last(modes.end() - static_cast<long>(s.modes.size()), modes.end());
        EXPECT_EQ(s.modes, last) << camMsgName(s.id);
    }
    // docking and denial each told lifecycled the writes are done
    EXPECT_EQ(3u, withId(*life, MSG_PROC_WRT_DONE).size());
    EXPECT_NE(std::string::npos, daemon->Log().find("Encoding still denied, keep mediacore disabled!"));
    EXPECT_NE(std::string::npos, daemon->Log().find("mediacore already running..."));
    // recording start and stop went on to cardkeeper: the 345-byte record,
    // then a stop without payload; the stop, sent last, arrives behind the
    // starts
    const long stop = card->WaitForId(MSG_REC_STOP);
    ASSERT_NE(-1, stop) << daemon->Log();
    EXPECT_TRUE(card->Received()[static_cast<size_t>(stop)].payload.empty());
    auto starts = withId(*card, MSG_REC_START);
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(event, starts[0].payload);
    // a thumbnail request reaches the capture task only while it runs
    size_t pings = withId(*life, MSG_PING_RESP).size();
    sendInt(MSG_CREATE_JPG_THUMBNAIL, 0);
    sendInt(MSG_PING, 0);
    ASSERT_TRUE(waitId(*life, MSG_PING_RESP, pings + 1));
    EXPECT_EQ(std::string::npos, daemon->Log().find("Requesting JPEG..."));
    send(MSG_REC_START, event);
    sendInt(MSG_CREATE_JPG_THUMBNAIL, 0);
    EXPECT_TRUE(daemon->WaitLog("Requesting JPEG..."));
    EXPECT_EQ(0, powerDown()) << daemon->Log();
}

TEST_F(MediacoreProcess, ForwardsExactlyWhatArrived)
{
    start();
    struct Case {
        int id;
        Bytes payload;
        FakeProc *to;
        Bytes forwarded;
    };
    Bytes shortEvent = pattern(10);
    Bytes paddedEvent = shortEvent;
    paddedEvent.resize(345, 0);
    Bytes longEvent = pattern(400);
    Bytes longStart = longEvent;
    longStart.resize(345);
    Bytes target = pattern(23);
    Bytes shortTarget = pattern(5);
    Bytes paddedTarget = shortTarget;
    paddedTarget.resize(23, 0);
    const Case cases[] = {
        {MSG_REC_START, shortEvent, card.get(), paddedEvent},          // record padded with zeros
        {MSG_REC_START, longEvent, card.get(), longStart},             // the record's 345 bytes
        {MSG_GRP_EVT_INFO, pattern(345), card.get(), pattern(345)},    // as it arrived
        {MSG_GRP_EVT_INFO, longEvent, card.get(), longEvent},
        {MSG_GRP_EVT_INFO, shortEvent, card.get(), paddedEvent},
        {MSG_START_LIVE_STREAMING, target, radio.get(), target},
        {MSG_STOP_LIVE_STREAMING, {}, radio.get(), {}},
        {MSG_START_LIVE_STREAMING, shortTarget, radio.get(), paddedTarget},
    };
    for (const auto &c : cases) {
        // the audio task's microphone state reaches radiolink in its own
        // time: wait for the forwarded id past the last one seen
        size_t before = c.to->Received().size();
        send(c.id, c.payload);
        long at = c.to->WaitForId(c.id, before);
        ASSERT_NE(-1, at) << camMsgName(c.id) << daemon->Log();
        auto got = c.to->Received()[static_cast<size_t>(at)];
        EXPECT_EQ(c.forwarded, got.payload) << camMsgName(c.id) << " of " << c.payload.size();
    }
    // a second start while live view runs, and a stop while it does not, are
    // not forwarded
    send(MSG_START_LIVE_STREAMING, target);
    send(MSG_STOP_LIVE_STREAMING, {});
    send(MSG_STOP_LIVE_STREAMING, {});
    size_t pings = withId(*life, MSG_PING_RESP).size();
    sendInt(MSG_PING, 0);
    ASSERT_TRUE(waitId(*life, MSG_PING_RESP, pings + 1));
    // the stop forwarded meanwhile reaches radiolink's stand-in in its own
    // time, behind a start forwarded by mistake
    ASSERT_TRUE(waitId(*radio, MSG_STOP_LIVE_STREAMING, 2, 30000));
    EXPECT_EQ(2u, withId(*radio, MSG_START_LIVE_STREAMING).size());
    EXPECT_EQ(2u, withId(*radio, MSG_STOP_LIVE_STREAMING).size());
    EXPECT_EQ(0, powerDown());
}

TEST_F(MediacoreProcess, UnhandledIdsAreNamedWithinTheTable)
{
    start();
    struct Case {
        int id;
        const char *line;
    };
    const Case cases[] = {
        {MSG_EVT_DONE, "IPC message MSG_EVT_DONE not supported "},
        {MSG_SENSOR_CONNECTED, "IPC message MSG_SENSOR_CONNECTED not supported "},
        {MSG_METADATA_SIM_BATT_ABNORMAL, "IPC message MSG_METADATA_SIM_BATT_ABNORMAL not supported "},
        {170, "IPC message unknown id 170 not supported "},
        {255, "IPC message unknown id 255 not supported "},
    };
    for (const auto &c : cases) {
        sendInt(c.id, 0);
        EXPECT_TRUE(daemon->WaitLog(c.line)) << c.line;
    }
    // storage errors other than 277 and 278 change nothing
    sendInt(MSG_ERROR, 276);
    sendInt(MSG_ERROR_CLEARED, 279);
    EXPECT_EQ(0, powerDown());
}

TEST_F(MediacoreProcess, MuteIsAnsweredOnlyWhileAudioIsLive)
{
    FakeProc panel("panelctl");
    start();
    struct Case {
        uint8_t preEventAudio;
        uint32_t preEvent;
        uint8_t toStorage;
        bool answered;
    };
    const Case cases[] = {
        {0, 0, 0, false}, {1, 0, 0, false}, {1, 0, 1, true},           {0, 0, 1, false},
        {1, 10, 0, true}, {0, 10, 0, false}, {1, 0x80000000u, 0, false}, // the setting is tested as signed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.preEventAudio) + " " + std::to_string(c.preEvent) + " " +
                     std::to_string(c.toStorage));
        cfg(513, "u8", c.preEventAudio);
        cfg(516, "u32", c.preEvent);
        cfg(45732, "u8", c.toStorage);
        size_t before = panel.Received().size();
        size_t pings = withId(*life, MSG_PING_RESP).size();
        sendInt(MSG_MUTE_AUDIO, 0);
        sendInt(MSG_UNMUTE_AUDIO, 0);
        sendInt(MSG_PING, 0);
        ASSERT_TRUE(waitId(*life, MSG_PING_RESP, pings + 1));
        // panelctl is a process of its own: its copy may land after the ping answer
        if (c.answered) {
            ASSERT_TRUE(WaitUntil(30000, [&] { return panel.Received().size() >= before + 2; }));
        } else {
            // whatever mediacore sent it is in its queue ahead of a ping sent now
            ASSERT_TRUE(life->Command("send panelctl " + std::to_string(MSG_PING) + " -"));
            ASSERT_GE(panel.WaitForId(MSG_PING, before), 0);
        }
        auto got = panel.Received();
        if (c.answered) {
            ASSERT_EQ(before + 2, got.size());
            EXPECT_EQ(MSG_AUDIO_MUTED, got[before].id);
            EXPECT_EQ(MSG_AUDIO_UNMUTED, got[before + 1].id);
            EXPECT_EQ(int32le(0), got[before].payload);
        } else {
            EXPECT_EQ(MSG_PING, got[before].id) << "nothing ahead of the ping";
        }
    }
    // a recording makes audio live whatever the settings
    cfg(513, "u8", 0);
    cfg(516, "u32", 0);
    cfg(45732, "u8", 0);
    send(MSG_REC_START, pattern(345));
    sendInt(MSG_MUTE_AUDIO, 0);
    ASSERT_TRUE(waitId(panel, MSG_AUDIO_MUTED, 3));
    EXPECT_EQ(0, powerDown());
}

TEST_F(MediacoreProcess, DebugMessagesAreLogged)
{
    start();
    Bytes gps(32, 0);
    gps[0] = 1;
    gps[1] = 0;
    gps[2] = 'N';
    gps[3] = 51;
    gps[4] = 30;
    gps[5] = 0x39; // 12345
    gps[6] = 0x30;
    gps[7] = 'W';
    gps[8] = 0;
    gps[9] = 7;
    gps[10] = 0x0a; // 10
    struct Step {
        int id;
        Bytes payload;
        const char *line; // "" none
    };
    const Step steps[] = {
        {MSG_GPS_DATA, gps, ""},                                   // debug off: no line
        {MSG_MEDIACORE_GPS_DBG, int32le(1), ""},
        {MSG_GPS_DATA, gps, "Gps: ZR8 Locked  N51 30.12345 W000 07.0010"},
        {MSG_EXTERNAL_INPUT_ACTION, {2, 0, 0, 0, 1, 0, 0, 0}, "processExternalInputEvents Type: 2, Action: 1"},
        {MSG_EXTERNAL_INPUT_ACTION, {9, 0, 0, 0, 1, 0, 0, 0}, "Unknown external input event (9)"},
        {MSG_MEDIACORE_EXTRA_DEBUG, int32le(0x9), "MSG_MEDIACORE_EXTRA_DEBUG: 9"},
        {MSG_SENSOR_RESET, {}, "In Reset()"},
    };
    for (const auto &s : steps) {
        send(s.id, s.payload);
        if (*s.line) {
            EXPECT_TRUE(daemon->WaitLog(s.line)) << s.line << daemon->Log();
        }
    }
    // sensor register and power debug messages reach the driver
    struct Driver {
        int id;
        Bytes payload;
        const char *journal;
    };
    const Driver driver[] = {
        {MSG_SENSOR_POKE, {0x12, 0x30, 0x56, 0x04, 0x10, 2}, "DRV_i2cPoke dev=0x10 0x3012=0x0456"},
        {MSG_SENSOR_PEEK, {0x12, 0x30, 0x10, 2, 1}, "DRV_i2cPeek dev=0x10 0x3012=0x0456"},
        {MSG_SENSOR_POWER, int32le(1), "DRV_powerUp"},
        {MSG_SENSOR_POWER, int32le(0), "DRV_powerDown"},
    };
    for (const auto &d : driver) {
        send(d.id, d.payload);
        EXPECT_TRUE(WaitUntil(30000, [&] {
            return ReadFile(root() + "/run/ipnc/journal").find(d.journal) != std::string::npos;
        })) << d.journal << "\n" << ReadFile(root() + "/run/ipnc/journal");
    }
    std::string log = daemon->Log();
    size_t first = log.find("Gps: ");
    EXPECT_EQ(std::string::npos, log.find("Gps: ", first + 1)) << "one GPS line: debug was off for the first record";
    EXPECT_EQ(0, powerDown());
}

TEST_F(MediacoreProcess, StartUpFaultsAreReported)
{
    cfg(45724, "u32", 3);
    struct Case {
        const char *fail;          // platform calls failing at start
        const char *line;          // logged
        std::vector<int32_t> errors; // MSG_ERROR codes to lifecycled, in order
        bool pipelineStarts;       // a recording start brings the pipeline up
        std::vector<int32_t> cleared; // MSG_ERROR_CLEARED codes after the recording start
        int status;                // at power-down
    };
    // the steps after a failure still run: without drivers the sensor
    // cannot be programmed either (35)
    const Case cases[] = {
        {"DM365MM_init", "DM365MM_init()", {100}, false, {}, 1}, // and its close fails at the end
        {"DRV_init", "DRV_init()", {100, 35}, false, {}, 0},
        {"ALG_sysInit", "ALG_sysInit()", {100, 35}, false, {}, 0},
        {"DRV_imgsZelRegSet", "DRV_imgsZelRegSet()", {35}, false, {}, 0},
        {"DRV_audioOpen", "checkAudioInput() -19", {36}, true, {36}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        life.reset(); // its queue goes with it: a fresh one for each case
        life = std::make_unique<FakeProc>("lifecycled");
        start({{"IPNC_FAIL", std::string(c.fail) + ":1"}});
        EXPECT_NE(std::string::npos, daemon->Log().find(c.line)) << daemon->Log();
        std::vector<int32_t> errors;
        for (auto &m : withId(*life, MSG_ERROR))
            errors.push_back(static_cast<int32_t>(m.payload[0] | m.payload[1] << 8));
        EXPECT_EQ(c.errors, errors);
        // the daemon answers whatever failed
        size_t modes = powerModes().size();
        send(MSG_REC_START, pattern(345));
        sendInt(MSG_PING, 0);
        ASSERT_TRUE(waitId(*life, MSG_PING_RESP));
        auto after = powerModes();
        ASSERT_GT(after.size(), modes);
        EXPECT_EQ(c.pipelineStarts ? "sd" : "standby", after.back());
        std::vector<int32_t> cleared;
        for (auto &m : withId(*life, MSG_ERROR_CLEARED))
            cleared.push_back(static_cast<int32_t>(m.payload[0] | m.payload[1] << 8));
        EXPECT_EQ(c.cleared, cleared);
        EXPECT_EQ(c.status, powerDown()) << daemon->Log();
    }
}

TEST_F(MediacoreProcess, MicrophoneCheckRaisesAndClearsError36)
{
    cfg(45724, "u32", 3);
    struct Case {
        const char *fail;             // microphone reads failing, from the start
        std::vector<int32_t> errors;  // MSG_ERROR codes, at start and recording start
        std::vector<int32_t> cleared; // MSG_ERROR_CLEARED codes
        const char *line;             // logged at the recording start ("" none)
    };
    // the check reads up to five blocks, at start and again when a recording
    // starts after a failure
    const Case cases[] = {
        {"DRV_audioRead:4:0", {}, {}, ""},
        {"DRV_audioRead:5:0", {36}, {36}, "... successful!"},
        {"DRV_audioRead:10", {36, 36}, {}, "... failed! (-5)"},
    };
    auto codes = [](const std::vector<FakeProc::Message> &msgs) {
        std::vector<int32_t> out;
        for (auto &m : msgs)
            out.push_back(static_cast<int32_t>(m.payload[0] | m.payload[1] << 8));
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        life.reset();
        life = std::make_unique<FakeProc>("lifecycled");
        card.reset();
        card = std::make_unique<FakeProc>("cardkeeper");
        start({{"IPNC_FAIL", c.fail}});
        const size_t from = life->Received().size();
        send(MSG_REC_START, pattern(345));
        sendInt(MSG_PING, 0);
        // the recording start's error or clearance goes to lifecycled ahead
        // of the ping's answer
        ASSERT_NE(-1, life->WaitForId(MSG_PING_RESP, from)) << daemon->Log();
        ASSERT_TRUE(waitId(*card, MSG_REC_START)) << daemon->Log();
        EXPECT_EQ(c.errors, codes(withId(*life, MSG_ERROR))) << daemon->Log();
        EXPECT_EQ(c.cleared, codes(withId(*life, MSG_ERROR_CLEARED)));
        std::string log = daemon->Log();
        EXPECT_EQ(!c.errors.empty(), log.find("checkAudioInput() ") != std::string::npos) << log;
        if (*c.line) {
            EXPECT_NE(std::string::npos, log.find("Trying to recover from previous mic error...")) << log;
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        }
        EXPECT_EQ(0, powerDown()) << daemon->Log();
    }
}

// ffprobe's first value of each entry of the first stream of a kind.
std::map<std::string, std::string> probeStream(const std::string &file, const std::string &entries)
{
    std::string out;
    EXPECT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=" + entries, "-of", "default=noprint_wrappers=1", file},
                                 &out));
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            kv.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return kv;
}

TEST_F(MediacoreProcess, LiveViewStreamAndThumbnailsFromTheCamera)
{
    cfg(45724, "u32", 3);
    start();
    const std::string lvs = root() + "/lvs.ts";
    ASSERT_TRUE(radio->Command("autodrain lvs " + lvs));
    send(MSG_START_LIVE_STREAMING, pattern(23)); // on demand: the pipeline starts for it
    ASSERT_TRUE(waitId(*radio, MSG_START_LIVE_STREAMING)) << daemon->Log();
    // two requests, two pictures
    std::vector<std::string> thumbs;
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto created = [&] {
            std::string log = daemon->Log();
            size_t n = 0;
            for (size_t at = log.find("JPEG thumbnail created ...("); at != std::string::npos;
                 at = log.find("JPEG thumbnail created ...(", at + 1))
                ++n;
            return n;
        };
        size_t before = created();
        sendInt(MSG_CREATE_JPG_THUMBNAIL, 0);
        ASSERT_TRUE(WaitUntil(30000, [&] { return created() > before; })) << daemon->Log();
        thumbs.push_back(root() + "/thumb" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(radio->Command("drain jpg " + thumbs.back()));
    }
    EXPECT_NE(ReadFile(thumbs[0]), ReadFile(thumbs[1])) << "two pictures of the moving scene";
    for (const auto &t : thumbs) {
        auto kv = probeStream(t, "codec_name,width,height");
        EXPECT_EQ("mjpeg", kv["codec_name"]) << t;
        EXPECT_EQ("256", kv["width"]);
        EXPECT_EQ("144", kv["height"]);
    }
    // about four seconds of live view
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    sendInt(MSG_STOP_LIVE_STREAMING, 0);
    ASSERT_TRUE(waitId(*radio, MSG_STOP_LIVE_STREAMING)) << daemon->Log();
    auto kv = probeStream(lvs, "codec_name,width,height,nb_read_frames,avg_frame_rate");
    EXPECT_EQ("h264", kv["codec_name"]);
    EXPECT_EQ("576", kv["width"]);
    EXPECT_EQ("320", kv["height"]);
    EXPECT_GE(std::atoi(kv["nb_read_frames"].c_str()), 8);
    // five pictures a second (a loaded machine may drop a captured frame)
    double num = 0, den = 0;
    ASSERT_EQ(2, sscanf(kv["avg_frame_rate"].c_str(), "%lf/%lf", &num, &den)) << kv["avg_frame_rate"];
    EXPECT_NEAR(5.0, num / den, 0.5) << kv["avg_frame_rate"];
    EXPECT_EQ(0, powerDown());
}

// The live process whose command is name (this test's own pid namespace):
// its pid, or -1.
pid_t processNamed(const std::string &name)
{
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ..."
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) == name && stat[close + 2] != 'Z')
            found = pid;
    }
    closedir(d);
    return found;
}

// With the syslog sink, in the background (standard error closed), a fatal
// signal's stack and exit lines reach the system log as every other line.
TEST_F(MediacoreProcess, FatalSignalLinesReachTheSystemLogInTheBackground)
{
    mkdir((root() + "/etc").c_str(), 0755);
    std::ofstream(root() + "/etc/zlog.conf") << "sink = syslog\n";
    zeltest::SyslogListener syslog;
    Daemon parent(MEDIACORE_PATH, asMediacore("mediacore", {"--background"}));
    ASSERT_TRUE(waitId(*life, MSG_PROC_RDY)) << parent.Log();
    const int ws = parent.Wait();
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the parent ends once detached: " << ws;
    const pid_t pid = processNamed("mediacore");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(syslog.WaitFor("startUp: DM365MM_init...")) << "the daemon's lines go to the system log";
    ASSERT_EQ(0, kill(pid, SIGSEGV));
    ASSERT_TRUE(syslog.WaitFor("exitProgram: exiting program, exitCode: Segmentation fault(11)"));
    EXPECT_TRUE(WaitUntil(30000, [&] { return processNamed("mediacore") < 0; }));
    size_t frames = 0;
    for (const auto &l : syslog.Lines()) {
        if (l.text.find(" showProcBacktrace: 0x") == std::string::npos)
            continue;
        ++frames;
        EXPECT_EQ(LOG_USER | LOG_ERR, l.priority) << l.text;
        EXPECT_EQ(0u, l.text.find("[mediacore] ERROR ")) << l.text;
    }
    EXPECT_GE(frames, 2u);
    EXPECT_EQ(std::string::npos, parent.Log().find("exiting program")) << parent.Log();
}

// GPS record n of a moving position: every byte the telemetry and subtitle
// readers take changes from one record to the next.
Bytes gpsRecord(int n)
{
    Bytes g(32, 0);
    g[0] = 1;
    g[2] = 'N';
    g[3] = static_cast<uint8_t>(50 + n % 2);
    g[4] = static_cast<uint8_t>(n % 60);
    g[5] = static_cast<uint8_t>(n * 37);
    g[6] = static_cast<uint8_t>((n * 37) >> 8 & 0x27);
    g[7] = 'W';
    g[8] = static_cast<uint8_t>(n % 2);
    g[9] = static_cast<uint8_t>(59 - n % 60);
    g[10] = static_cast<uint8_t>(n * 11);
    g[11] = static_cast<uint8_t>((n * 11) >> 8 & 0x27);
    for (int i = 28; i < 32; ++i)
        g[i] = static_cast<uint8_t>(n + i);
    return g;
}

// The daemon recording with live view while GPS records arrive every 50 ms
// and the performance report runs: both streams are written and the daemon
// ends with status 0 (under ThreadSanitizer a report changes the status).
TEST_F(MediacoreProcess, RecordingWithLiveViewWhileGpsArrivesEvery50ms)
{
    cfg(45724, "u32", 3);
    start();
    const std::string rec = root() + "/recording.ts", lvs = root() + "/lvs.ts";
    ASSERT_TRUE(card->Command("autodrain ts " + rec));
    ASSERT_TRUE(radio->Command("autodrain lvs " + lvs));
    sendInt(MSG_MEDIACORE_PERF, 1);
    send(MSG_REC_START, pattern(345));
    ASSERT_TRUE(waitId(*card, MSG_REC_START)) << daemon->Log();
    send(MSG_START_LIVE_STREAMING, pattern(23));
    ASSERT_TRUE(waitId(*radio, MSG_START_LIVE_STREAMING)) << daemon->Log();
    const auto t0 = std::chrono::steady_clock::now();
    auto next = t0;
    int records = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4)) {
        send(MSG_GPS_DATA, gpsRecord(records++));
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
    }
    EXPECT_GE(records, 60);
    sendInt(MSG_STOP_LIVE_STREAMING, 0);
    send(MSG_REC_STOP, {});
    ASSERT_TRUE(waitId(*card, MSG_REC_STOP)) << daemon->Log();
    EXPECT_EQ(0, powerDown()) << daemon->Log();
    const std::string log = daemon->Log();
    EXPECT_EQ(std::string::npos, log.find("ThreadSanitizer")) << log;
    EXPECT_NE(std::string::npos, log.find(" CAPTURE  |")) << "the report ran meanwhile";
    EXPECT_TRUE(WaitUntil(30000, [&] { return ReadFile(rec).size() >= 100 * 188; }));
    EXPECT_TRUE(WaitUntil(30000, [&] { return ReadFile(lvs).size() >= 10 * 188; }));
}

TEST_F(MediacoreProcess, BoardTypeFourLeavesTheSensorToTheHead)
{
    std::string board = root() + "/run/camcore/board";
    std::string cmd = "mkdir -p " + board;
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ofstream(board + "/type") << "4";
    start();
    // no direct sensor start, and no pipeline while the head is not connected
    send(MSG_REC_START, pattern(345));
    sendInt(MSG_PING, 0);
    ASSERT_TRUE(waitId(*life, MSG_PING_RESP));
    EXPECT_EQ("standby", powerModes().back());
    EXPECT_EQ(0, powerDown());
    std::string log = daemon->Log();
    for (const char *absent : {"DRV_init...", "Checking audio input...", "ALG_sysExit...", "DRV_exit..."})
        EXPECT_EQ(std::string::npos, log.find(absent)) << absent;
    EXPECT_NE(std::string::npos, log.find("DM365MM_exit...")) << log;
}

} // namespace
