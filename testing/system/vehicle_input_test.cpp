// A vehicle input travels from the switch to the camera's recording: the
// switch's VehicleIoSvc (its input device played through a FIFO) reports
// the lights to the switch's DCP manager (played by the test), which
// carries them as DRP VehicleStatus to the camera's peerlink; peerlink asks
// lifecycled (a stand-in that starts the recording at once) for a
// recording and tells mediacore, whose telemetry packets then carry the
// input. Camera and switch run in namespaces of their own, joined by a veth
// pair (the camera's "usb0").
#include "vehicle_peer.h"

#include "zeltest/ts.h"

#include <sys/wait.h>

namespace {

using namespace systest;

constexpr uint64_t kSwitchUid = 0x0000000000004002ull;
constexpr uint64_t kCamUid = 0x001122334455ull; // from the camera's MAC
constexpr uint16_t kTelemetryPid = 0x104;
constexpr uint32_t kLightsFlag = 0x0800; // telemetry flags word

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The telemetry's runs of packets with and without the lights' flag in the
// recording so far (whole packets; a first run without it dropped: packets
// before the input reached mediacore). Empty when unreadable.
std::vector<bool> lightRuns(const std::string &recording, std::string *error = nullptr)
{
    std::string ts = zeltest::ReadFile(recording);
    ts.resize(ts.size() / 188 * 188);
    std::string e;
    auto packets = zeltest::ts::PacketsOf(reinterpret_cast<const uint8_t *>(ts.data()), ts.size(), kTelemetryPid, &e);
    if (error)
        *error = e;
    std::vector<bool> flagged;
    if (!e.empty())
        return flagged;
    for (const auto &p : packets) {
        if (!p.unitStart || p.payloadStart != 4)
            continue;
        const bool on = (be32(p.data + 52) & kLightsFlag) != 0;
        if (flagged.empty() || flagged.back() != on)
            flagged.push_back(on);
    }
    if (!flagged.empty() && !flagged.front())
        flagged.erase(flagged.begin());
    return flagged;
}

class VehicleInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cam.dev.Ok() && sw.Ok());
        ASSERT_TRUE(zeltest::LinkNamespaces(cam.dev.Net(), "usb0", "169.254.58.2", sw.Net(), "eth0", "169.254.58.1"));
        const std::string root = getenv("ZEL_ROOT");
        zeltest::MakeDirs(root + "/sys/bus/i2c/drivers/stm32/1-0042");
        std::ofstream(root + "/sys/bus/i2c/drivers/stm32/1-0042/systick") << 1000;
        for (const char *d : {"/var/zel", "/sys/power/zel", "/sys/bus/i2c/drivers/sensor-fpga/1-0041", "/usr/share/fonts"})
            zeltest::MakeDirs(root + d);
        ASSERT_EQ(0, system(("cp " + std::string(FONTS_DIR) + "/*.bmp " + root + "/usr/share/fonts/").c_str()));
        switchRoot = freshDir("switch");
        ASSERT_FALSE(switchRoot.empty());
        zeltest::MakeDirs(switchRoot + "/dev/input");
    }
    void TearDown() override
    {
        if (HasFailure())
            logs.Print();
    }

    Logs logs;
    Camera cam{logs};
    zeltest::Device sw;
    std::string switchRoot;
};

TEST_F(VehicleInput, LightsStartARecordingAndMarkItsTelemetry)
{
    const std::string recording = scratch() + "/recording.ts";
    // the camera: lights start a recording at once; remote start allowed
    cam.StartPeers({"lifecycled", "cardkeeper", "settingsd", "panelctl", "radiolink", "factlog", "fixtrack"});
    cam.Cfg("48094 text 00:11:22:33:44:55");
    cam.Cfg("48392 u32 3");
    cam.Cfg("1084 text CAM-58");
    cam.Cfg("44668 text OFFICER 58");
    cam.Cfg("45724 u32 3");
    cam.Cfg("45728 u32 1");
    cam.Cfg("796 u8 1");
    cam.Cfg("798 u8 1");
    cam.Cfg("808 u32 0");
    FakeProc &life = cam.peer("lifecycled");
    FakeProc &keeper = cam.peer("cardkeeper");
    // lifecycled answers a remote start with the recording's start
    ASSERT_TRUE(life.Command("on 113 send mediacore 18 -"));
    ASSERT_TRUE(keeper.Command("autodrain ts " + recording));

    zeltest::LaunchOptions media;
    media.env = {{"MEDIACORE_NO_RT", "1"}};
    zeltest::Daemon &mediacore = cam.Start("mediacore", MEDIACORE_PATH, media);
    zeltest::Daemon &peerlink = cam.Start("peerlink", PEERLINK_PATH);
    ASSERT_TRUE(waitReceived(life, MSG_PROC_RDY, 2)) << mediacore.Log() << peerlink.Log();
    ASSERT_TRUE(life.Command("sendint mediacore 12 0"));
    cam.Send("peerlink", MSG_PWR_UP);
    cam.Send("peerlink", MSG_WIFI_CONNECTED);

    // the switch: its manager, then VehicleIoSvc reading the FIFO
    VehiclePeer manager(sw, kSwitchUid);
    ASSERT_TRUE(manager.Ok());
    ASSERT_TRUE(manager.Start());
    const std::string fifoPath = switchRoot + "/dev/input/event0";
    ASSERT_EQ(0, mkfifo(fifoPath.c_str(), 0600));
    int fifo = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    zeltest::LaunchOptions io;
    io.name = "VehicleIoSvc";
    io.root = switchRoot;
    io.timeScale = 20; // its 15 s hold-back of the first report: 0.75 s
    std::unique_ptr<zeltest::Daemon> vehicleIo;
    sw.Spawn([&] { vehicleIo = std::make_unique<zeltest::Daemon>(VEHICLEIO_PATH, io); });
    logs.Add("VehicleIoSvc", *vehicleIo);
    ASSERT_TRUE(manager.Detected(kCamUid)) << peerlink.Log();
    auto key = [&](int code, int value) {
        std::string line = "K " + std::to_string(code) + " " + std::to_string(value) + "\n";
        ASSERT_EQ(static_cast<ssize_t>(line.size()), write(fifo, line.data(), line.size()));
    };

    // lights on: debounced at the switch, a status to the camera, a
    // recording there
    key(112, 1);
    ASSERT_TRUE(waitReceived(keeper, MSG_REC_START)) << peerlink.Log();
    ASSERT_TRUE(mediacore.WaitLog("processExternalInputEvents Type: 1, Action: 1")) << mediacore.Log();
    EXPECT_EQ(1u, received(life, MSG_REMOTE_REC_STARTED));
    EXPECT_TRUE(peerlink.WaitLog("Lights(T), Siren(F), Aux(F), Brakes(F)")) << peerlink.Log();
    ASSERT_TRUE(WaitUntil(30000, [&] { return !lightRuns(recording).empty(); }))
        << "the flag in the recording";

    // lights off: the recording goes on without the flag
    key(112, 0);
    ASSERT_TRUE(mediacore.WaitLog("processExternalInputEvents Type: 1, Action: 2")) << mediacore.Log();
    ASSERT_TRUE(WaitUntil(30000, [&] { return lightRuns(recording).size() >= 2; })) << "the flag's end in the recording";
    ASSERT_TRUE(life.Command("send mediacore 19 -"));
    ASSERT_TRUE(waitReceived(keeper, MSG_REC_STOP));
    ASSERT_TRUE(life.Command("sendint mediacore 13 0"));
    int ws = mediacore.Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    close(fifo);
    cam.Send("peerlink", MSG_PWR_DOWN);
    ws = peerlink.Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;

    // one remote start only (whatever peerlink sent is in lifecycled's queue
    // ahead of a ping sent now); the switch reported lights on, then off
    const size_t from = life.Received().size();
    ASSERT_TRUE(keeper.Command("send lifecycled " + std::to_string(MSG_PING) + " -"));
    ASSERT_GE(life.WaitForId(MSG_PING, from), 0);
    EXPECT_EQ(1u, received(life, MSG_REMOTE_REC_STARTED));
    std::vector<bool> lights;
    for (const auto &v : manager.Relayed())
        if (lights.empty() || lights.back() != v.lights)
            lights.push_back(v.lights);
    if (!lights.empty() && !lights.front())
        lights.erase(lights.begin()); // the state at start
    EXPECT_EQ((std::vector<bool>{true, false}), lights);

    // the telemetry: a run of packets with the lights' flag, then without
    const std::string ts = zeltest::ReadFile(recording);
    ASSERT_GT(ts.size(), 188u * 100);
    std::string error;
    auto packets = zeltest::ts::PacketsOf(reinterpret_cast<const uint8_t *>(ts.data()), ts.size(), kTelemetryPid, &error);
    ASSERT_TRUE(error.empty()) << error;
    for (const auto &p : packets)
        if (p.unitStart && p.payloadStart == 4)
            EXPECT_EQ(0u, be32(p.data + 52) & 0x4600) << "brakes, siren and aux stayed off";
    EXPECT_EQ((std::vector<bool>{true, false}), lightRuns(recording, &error)) << error;
    if (getenv("SHOW_LOGS"))
        logs.Print();

    // nothing of either device outlives the test
    vehicleIo.reset();
    cam.Stop();
    EXPECT_FALSE(cam.dev.Busy());
    EXPECT_FALSE(sw.Busy());
}

} // namespace
