// serialprobe, the base's end of the dock serial link, against usblinkd, the
// camera's, each a process: the tool's pty linked as "/dev/ttyACM0", the
// camera's as "/dev/ttyGS0" under the root, the two masters joined by a
// byte pump that keeps what went each way. The camera runs among fake
// lifecycled, panelctl, cardkeeper, radiolink and factlog; its module,
// mount, clock and power-off programs are recording stubs.
#include "serial_harness.h"
#include "usblinkd_process.h"

#include "zeltest/pty.h"

#include <sys/wait.h>
#include <termios.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace usbtest;
using zeltest::WaitUntil;
using Calls = std::vector<std::vector<std::string>>;

const std::string kKey64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One command word: serialprobe's arguments and the frame it must send.
struct Word {
    const char *label;
    std::vector<std::string> args;
    uint16_t command;
    std::string payload;
};

std::ostream &operator<<(std::ostream &os, const Word &w)
{
    return os << w.label;
}

class DockSerial : public ::testing::TestWithParam<Word>, protected UsbLinkdProcess {
protected:
    void SetUp() override
    {
        camera = zeltest::OpenRawPty();
        base = zeltest::OpenRawPty();
        ASSERT_GE(camera, 0);
        ASSERT_GE(base, 0);
        ASSERT_EQ(0, symlink(ptsname(base), root.file("/dev/ttyACM0").c_str()));
        pump = std::make_unique<zeltest::BytePump>(camera, base);
        ASSERT_NO_FATAL_FAILURE(PrepareCamera(kKeeper | kWifi, 0, ptsname(camera)));
        ASSERT_NO_FATAL_FAILURE(StartCamera());
        ASSERT_TRUE(life->Command("send usblinkd 32 -")); // MSG_BATT_FULL
    }
    void TearDown() override
    {
        probe.reset();
        StopCamera();
        pump.reset();
        close(camera);
        close(base);
    }

    // Starts serialprobe and waits until its line is set (its input then
    // flushed), so that the camera's first enquiry reaches it whole.
    void startProbe(const std::vector<std::string> &args)
    {
        zeltest::LaunchOptions o;
        o.args = args;
        probe = std::make_unique<zeltest::Daemon>(SERIALPROBE_PATH, o);
        ASSERT_TRUE(probe->Started());
        ASSERT_TRUE(WaitUntil(30000, [&] {
            termios tio;
            return tcgetattr(base, &tio) == 0 && tio.c_cc[VMIN] == 8 && (tio.c_cflag & CREAD);
        })) << probe->Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

    int camera = -1, base = -1;
    std::unique_ptr<zeltest::BytePump> pump;
    std::unique_ptr<zeltest::Daemon> probe;
};

TEST_P(DockSerial, DateExchangeThenTheCommandIsAcknowledged)
{
    const Word &w = GetParam();
    startProbe(w.args);
    ASSERT_TRUE(life->Command("send usblinkd 69 -")); // MSG_GOTO_SERIAL_MODE
    int ws = probe->Wait(30000);
    ASSERT_TRUE(WIFEXITED(ws)) << probe->Log() << log();
    EXPECT_EQ(0, WEXITSTATUS(ws)) << probe->Log();

    // what the tool sent: the date frame, then the command's
    std::vector<Frame> sent;
    ASSERT_TRUE(WaitUntil(30000, [&] { return pump->FromB().size() >= 2 * kFrameHeaderSize + 20; }));
    const std::string toCamera = pump->FromB();
    ASSERT_TRUE(ParseFrames(toCamera, sent)) << "unframed bytes from the tool";
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(SET_DATE_TIME, sent[0].command);
    ASSERT_EQ(20u, sent[0].payload.size()) << sent[0].payload;
    EXPECT_EQ(20, static_cast<uint8_t>(toCamera[6]) | static_cast<uint8_t>(toCamera[7]) << 8);
    uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(sent[0].payload.data()), 20));
    EXPECT_EQ(crc, static_cast<uint32_t>(static_cast<uint8_t>(toCamera[8]) | static_cast<uint8_t>(toCamera[9]) << 8 |
                                         static_cast<uint8_t>(toCamera[10]) << 16) |
                       static_cast<uint32_t>(static_cast<uint8_t>(toCamera[11])) << 24);
    EXPECT_EQ(Data(w.command, w.payload), sent[1]);

    // what the camera sent: enquiries until it heard the base, then one
    // acknowledgement for each frame (an enquiry already on its way when
    // the base spoke may still pass)
    std::vector<Frame> heard;
    ASSERT_TRUE(WaitUntil(30000, [&] {
        heard.clear();
        ParseFrames(pump->FromA(), heard);
        return std::count(heard.begin(), heard.end(), Ack()) >= 2;
    })) << log();
    ASSERT_TRUE(ParseFrames(pump->FromA(), heard = {})) << "unframed bytes from the camera";
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(SERIAL_ENQ, heard[0].kind);
    heard.erase(std::remove_if(heard.begin(), heard.end(), [](const Frame &f) { return f.kind == SERIAL_ENQ; }),
                heard.end());
    EXPECT_EQ((std::vector<Frame>{Ack(), Ack()}), heard);
    EXPECT_TRUE(daemon_->LogHas("sending auto-ACK for command: SET_DATE_TIME (0x8001)")) << log();
    EXPECT_TRUE(daemon_->LogHas("sending auto-ACK for command: " + std::string(getSerialCommand(w.command))));

    // the date and time reached the camera's clock
    ASSERT_TRUE(waitCalls("hwclock", 1)) << log();
    EXPECT_EQ((Calls{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}), stubs.Calls("hwclock"));
    long long set = std::stoll(root.read("/run/zel-clock-set"));
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(now - set), 30) << "the base's clock reached the camera";

    // and the command took effect
    switch (w.command) {
    case GO_TO_MASS_STORAGE:
    case GO_TO_COMPOSITE:
        EXPECT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE)) << log();
        if (w.command == GO_TO_COMPOSITE) {
            EXPECT_TRUE(waitMsg(*keeper, MSG_READY_TO_STAGE));
        }
        break;
    case ASSOCIATE_WIFI:
        ASSERT_TRUE(waitMsg(*radio, MSG_WIFI_ASSOCIATE)) << log();
        EXPECT_EQ(bytes(w.payload + '\0'), at(*radio, MSG_WIFI_ASSOCIATE)[0].payload);
        break;
    case EVT_MFD:
        ASSERT_TRUE(waitMsg(*life, MSG_EVENT_MFD)) << log();
        EXPECT_EQ(bytes(w.payload + '\0'), at(*life, MSG_EVENT_MFD)[0].payload);
        break;
    case SHUT_DOWN:
        ASSERT_TRUE(waitCalls("poweroff", 1)) << log();
        EXPECT_EQ((Calls{{}}), stubs.Calls("poweroff"));
        break;
    }
    if (w.command != SHUT_DOWN) {
        EXPECT_TRUE(stubs.Calls("poweroff").empty());
    }

    // the tool printed the exchange as it went
    const std::string out = probe->Log();
    EXPECT_NE(std::string::npos, out.find("WAITING FOR KAVRO:")) << out;
    EXPECT_NE(std::string::npos, out.find("serial payload header\n0x8001\n0x0014\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Words, DockSerial,
    ::testing::Values(Word{"none", {}, GO_TO_MASS_STORAGE, ""},
                      Word{"mass_storage", {"mass_storage"}, GO_TO_MASS_STORAGE, ""},
                      Word{"composite", {"composite"}, GO_TO_COMPOSITE, ""},
                      Word{"wifi", {"wifi", "station", kKey64}, ASSOCIATE_WIFI, "station," + kKey64},
                      Word{"upload", {"upload", "1", "4", "20", "80"}, EVT_MFD, "1,4,20,80"},
                      Word{"shutdown", {"shutdown"}, SHUT_DOWN, ""}),
    [](const ::testing::TestParamInfo<Word> &i) { return std::string(i.param.label); });

} // namespace
