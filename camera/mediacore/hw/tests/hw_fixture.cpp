/*
 * Gives the hardware tests a simulated board whose activity can be read back as text. Stub hooks
 * write their names to a journal and return results that a test may override, while sensor
 * attributes and board facts are plain files under a temporary root. Sleeps go to the same
 * journal, so a test can check the order of calls and waits together. A test usually sets its
 * inputs, calls Mark, runs the code and compares the lines that Journal returns.
 */
#include "hw_fixture.h"

#include <map>
#include <sstream>

namespace hwtest {

namespace {

// Keyed by the journal name, such as DRV_init, not by the hook's field name. It outlives a single
// test, so SetUp empties it.
std::map<std::string, int> g_results;

// The call is journaled even when it is set to fail.
int result(const char *hook, int def)
{
    camcoreJournal("%s", hook);
    auto it = g_results.find(hook);
    return it == g_results.end() ? def : it->second;
}

int drvInit() { return result("DRV_init", 0); }
int drvExit() { return result("DRV_exit", 0); }
int algSysInit() { return result("ALG_sysInit", 0); }
int imgsRegSet() { return result("DRV_imgsZelRegSet", 0); }
int imgsRegReset() { return result("DRV_imgsZelRegReset", 0); }
int powerUp() { return result("DRV_powerUp", 0); }
int powerDown() { return result("DRV_powerDown", 0); }
int startEncoders() { return result("startEncoders", 0); }
void reportFatal() { result("reportFatalInitError", 0); }
// Defaults to 1 because configureSensor takes anything lower as a missing microphone.
int checkAudio() { return result("checkAudioInput", 1); }
int frameRate(int code)
{
    static const int rates[] = {30, 15, 30, 10, 5};
    return code >= 0 && code < 5 ? rates[code] : 30;
}
// Scales the 30 fps base rate down by the frame rate: quality 4 with code 1 is 2000000 / (30 / 15)
// = 1000000. Qualities outside 2 to 7 use 5000000.
int bitrate(int quality, int code)
{
    static const int base[] = {1000000, 1500000, 2000000, 3000000, 4000000, 5000000};
    int b = quality >= 2 && quality <= 7 ? base[quality - 2] : 5000000;
    return b / (30 / frameRate(code));
}
void localeIsUK(uint8_t uk)
{
    camcoreJournal("localeIsUK %u", uk);
}

const char *const kAttrs[] = {"sensor_config", "sensor_channel", "green_screen", "live_audio", "cable_interrupt"};

} // namespace

void SetHookResult(const std::string &hook, int r)
{
    g_results[hook] = r;
}

void ResetHooks()
{
    g_results.clear();
}

void WireHooks(MediaHwOps &ops)
{
    ops.drvInit = drvInit;
    ops.drvExit = drvExit;
    ops.algSysInit = algSysInit;
    ops.imgsRegSet = imgsRegSet;
    ops.imgsRegReset = imgsRegReset;
    ops.powerUp = powerUp;
    ops.powerDown = powerDown;
    ops.startEncoders = startEncoders;
    ops.reportFatalInitError = reportFatal;
    ops.checkAudioInput = checkAudio;
    ops.getVideoFrameRate = frameRate;
    ops.getCodecBitrate = bitrate;
    ops.localeIsUK = localeIsUK;
}

void JournalClock::SleepFor(std::chrono::milliseconds d)
{
    camcoreJournal("sleep %lld", static_cast<long long>(d.count()));
    // The base class still handles the sleep on the manual clock.
    ManualClock::SleepFor(d);
}

void HwTest::SetUp()
{
    // The root comes first, since the attribute files below are written into it.
    root_ = std::make_unique<zeltest::TempRoot>();
    zel_start_logging("mediacore");
    log_ = std::make_unique<zeltest::ZlogCapture>(true);
    zel::SetClock(&clock_);
    ResetHooks();
    for (const char *a : kAttrs)
        SetAttr(a, "0");
    root_->write(SENSOR_LINK_RESET_GPIO, "1");
    root_->write("/sys/power/zel/mode", "sd");
    cfg_ = std::make_unique<configParams_t>();
    memset(cfg_.get(), 0, sizeof(configParams_t));
    s_.cfg = cfg_.get();
    WireHooks(s_.ops);
    // A global that would otherwise carry the previous test's head into this one.
    sensorType = 0;
}

void HwTest::TearDown()
{
    // The global clock points at a member of this fixture and must be detached before the fixture
    // is destroyed.
    zel::SetClock(nullptr);
    log_.reset();
    zel_stop_logging();
    root_.reset();
}

std::vector<std::string> HwTest::Journal(const std::string &prefix) const
{
    const std::string path = "/run/camcore/journal";
    std::istringstream in(root_->exists(path) ? root_->read(path) : "");
    std::vector<std::string> lines;
    size_t n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        // Lines counted by the last Mark are skipped but still numbered, so the index stays in
        // step with the file.
        if (n < mark_)
            continue;
        size_t sp = l.find(' ');
        // Drops the first word of the line before the prefix is compared; a line without a space
        // is kept whole.
        std::string text = sp == std::string::npos ? l : l.substr(sp + 1);
        if (text.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(text);
    }
    return lines;
}

// Remembers the current line count instead of truncating the file. A journal not yet created
// counts as empty.
void HwTest::Mark()
{
    const std::string path = "/run/camcore/journal";
    std::istringstream in(root_->exists(path) ? root_->read(path) : "");
    mark_ = 0;
    for (std::string l; std::getline(in, l);)
        ++mark_;
}

std::string HwTest::Attr(const std::string &name) const
{
    return root_->read(SENSOR_FPGA_DIR + name);
}

void HwTest::SetAttr(const std::string &name, const std::string &value) const
{
    root_->write(SENSOR_FPGA_DIR + name, value);
}

void HwTest::SetBoard(const std::string &fact, const std::string &value) const
{
    root_->write("/run/camcore/board/" + fact, value);
}

} // namespace hwtest
