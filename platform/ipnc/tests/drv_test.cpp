// Drivers: capture pacing and geometry, stop, the resizer, sensor registers
// and journal, audio pacing and tone, the 27 MHz clock.
#include "ipnc/drv.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Brings the drivers up and down around each test. The teardown ignores return codes on purpose,
// since a test may already have closed the capture or called DRV_exit itself, and it drops
// injected failures so that none reaches the next test.
class DrvTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DRV_init(), 0); }
    void TearDown() override
    {
        DRV_captureClose();
        DRV_exit();
        ipnc_inject_clear();
    }
};

TEST_F(DrvTest, CaptureDeliversThirtyFramesASecondAtTheConfiguredSize)
{
    // The rate and buffer count stay zero, which selects the defaults; the rate comes back in the
    // info block as 30.
    DRV_CaptureConfig cfg{};
    cfg.width = 1280;
    cfg.height = 720;
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    EXPECT_EQ(info.fps, 30);
    // The line offset is in bytes, two for each 4:2:2 pixel. 1280 is already a multiple of 32 and
    // needs no padding, unlike the 720 wide capture in the next test.
    EXPECT_EQ(info.lineOffset, 1280u * 2);
    EXPECT_EQ(info.dataFormat, DRV_DATA_FORMAT_YUV422);
    ASSERT_EQ(DRV_captureStart(), 0);

    std::vector<uint64_t> stamps;
    std::vector<uint32_t> numbers;
    std::vector<uint8_t> first, later;
    // until thirty frame times have passed by the sensor's own numbers
    auto t0 = Clock::now();
    // The loop counts by frame number and not by frames read, so a slow reader that misses some
    // still stops after the same stretch of sensor time. The empty check comes first because front
    // and back need an element.
    while (numbers.empty() || numbers.back() - numbers.front() < 30) {
        ASSERT_LT(Clock::now() - t0, std::chrono::seconds(30));
        int id;
        ASSERT_EQ(DRV_isifGetOutBuf(&id, 10000), 0);
        // The info block can be looked up only while the buffer is held, so everything needed from
        // it is read or copied before the buffer is put back.
        DRV_FrameInfo *f = DRV_isifGetOutBufInfo(id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->width, 1280u);
        EXPECT_EQ(f->height, 720u);
        EXPECT_EQ(f->size, 1280u * 2 * 720);
        EXPECT_NE(f->physAddr, 0u);
        EXPECT_LT(f->timeUsec, 1000000u);
        EXPECT_GT(f->timeSec, 1600000000u);
        stamps.push_back(f->timestamp);
        numbers.push_back(f->frameNum);
        if (stamps.size() == 1)
            first.assign(f->virtAddr, f->virtAddr + f->size);
        else
            later.assign(f->virtAddr, f->virtAddr + f->size); // the last one read
        ASSERT_EQ(DRV_isifPutOutBuf(id), 0);
    }
    // the sensor runs at 30 frames a second of real time, not faster (a
    // loaded machine only makes the reader later); a reader delayed by the
    // load may miss frames, which the frame numbers show
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Thirty intervals at 30 frames a second last one second, and the lower bound leaves a tenth
    // of slack. The upper bound is wide enough for a loaded machine.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 10.0);
    ASSERT_GE(stamps.size(), 2u);
    // Frame numbers up to 30 apart give at most 31 frames, first and last included; missed frames
    // only lower the number.
    EXPECT_LE(stamps.size(), 31u);
    // The expected tick difference is scaled by the gap in frame numbers. If one frame was missed,
    // the gap is 2 and the stamps must lie 1800000 ticks apart, give or take 2.
    for (size_t i = 1; i < stamps.size(); i++) {
        ASSERT_GT(numbers[i], numbers[i - 1]);
        // 27 MHz / 30: 900000 ticks a frame
        EXPECT_NEAR(double(stamps[i] - stamps[i - 1]), 900000.0 * (numbers[i] - numbers[i - 1]), 2.0) << i;
    }
    // the pattern moves
    ASSERT_EQ(first.size(), later.size());
    EXPECT_NE(first, later);

    // stop stops delivery
    ASSERT_EQ(DRV_captureStop(), 0);
    // The count is taken after the stop. The failing get waits 200 ms, about six frame times, so a
    // producer still running would have raised the count by the second check.
    uint32_t produced = DRV_captureFramesProduced();
    int id;
    EXPECT_NE(DRV_isifGetOutBuf(&id, 200), 0);
    EXPECT_EQ(DRV_captureFramesProduced(), produced);
    // Stopping a capture that is already stopped is an error, not a silent success.
    EXPECT_NE(DRV_captureStop(), 0);
}

TEST_F(DrvTest, AWaitingGetFailsWhenTheCaptureStops)
{
    DRV_CaptureConfig cfg{};
    cfg.width = 720;
    cfg.height = 480;
    // At two frames a second the next frame is about 500 ms away, so the stop 50 ms later normally
    // finds the waiter blocked and not holding a new frame.
    cfg.fps = 2;
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    // 720 pixels are padded to 736, the next multiple of 32, before doubling to bytes.
    EXPECT_EQ(info.lineOffset, 736u * 2);
    ASSERT_EQ(DRV_captureStart(), 0);
    int id;
    ASSERT_EQ(DRV_isifGetOutBuf(&id, 10000), 0);
    ASSERT_EQ(DRV_isifPutOutBuf(id), 0);
    // Starting from the success value means the last check can pass only if the thread stored a
    // failure. The value is read after join, so the two threads do not race on it.
    int rc = 0;
    // A timeout of -1 waits without limit, so only a frame or the stop can end this call; if the
    // stop did not wake it, join would hang.
    std::thread waiter([&] { rc = DRV_isifGetOutBuf(&id, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(DRV_captureStop(), 0);
    waiter.join();
    EXPECT_NE(rc, 0);
}

TEST_F(DrvTest, FramesArriveWhileTheCallerHoldsEveryBufferAreDropped)
{
    DRV_CaptureConfig cfg{};
    cfg.width = 320;
    cfg.height = 240;
    cfg.fps = 60;
    // With just two buffers, taking two frames leaves the producer nothing to write to.
    cfg.numBuf = 2;
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    ASSERT_EQ(DRV_captureStart(), 0);
    int a, b;
    ASSERT_EQ(DRV_isifGetOutBuf(&a, 30000), 0);
    ASSERT_EQ(DRV_isifGetOutBuf(&b, 30000), 0);
    // The stamps are saved now because the info of a is gone once that buffer is put back, and the
    // record of taken frames is compared with them later.
    const uint64_t stampA = DRV_isifGetOutBufInfo(a)->timestamp, stampB = DRV_isifGetOutBufInfo(b)->timestamp;
    // the producer goes on while both are held: its frames are dropped
    const auto t0 = Clock::now();
    // Polling for the drop count, with a 30 second limit, keeps the test independent of how fast
    // the machine runs.
    while (DRV_captureFramesDropped() < 3u && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(DRV_captureFramesDropped(), 3u);
    EXPECT_EQ(DRV_isifGetOutBufInfo(a)->id, static_cast<uint32_t>(a));
    ASSERT_EQ(DRV_isifPutOutBuf(a), 0);
    EXPECT_NE(DRV_isifPutOutBuf(a), 0) << "put twice";
    EXPECT_EQ(DRV_isifGetOutBufInfo(a), nullptr) << "not held";
    int c;
    EXPECT_EQ(DRV_isifGetOutBuf(&c, 30000), 0);
    // At least three frames were dropped after b. If b was frame n, then n+1 to n+3 are lost and c
    // is n+4 or later.
    EXPECT_GT(DRV_isifGetOutBufInfo(c)->frameNum, DRV_isifGetOutBufInfo(b)->frameNum + 2);
    // the frames taken, without the dropped ones between them
    EXPECT_EQ(ipnc_capture_taken(), (std::vector<uint64_t>{stampA, stampB, DRV_isifGetOutBufInfo(c)->timestamp}));
    // a new opening starts a new record
    ASSERT_EQ(DRV_captureClose(), 0);
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    EXPECT_TRUE(ipnc_capture_taken().empty());
}

TEST_F(DrvTest, CaptureOpenRefusesBadConfigurations)
{
    // The columns are width, height, rate, buffer count and data format. A row spoils one property
    // of an otherwise valid 720x480 setup, apart from the small size, which lowers both
    // dimensions.
    static const struct {
        const char *what;
        DRV_CaptureConfig cfg;
    } kCases[] = {
        {"odd width", {721, 480, 30, 4, 0, {}}},   {"odd height", {720, 481, 30, 4, 0, {}}},
        {"too small", {32, 32, 30, 4, 0, {}}},     {"too large", {8192, 480, 30, 4, 0, {}}},
        {"rate above 60", {720, 480, 61, 4, 0, {}}}, {"one buffer", {720, 480, 30, 1, 0, {}}},
        {"nine buffers", {720, 480, 30, 9, 0, {}}}, {"planar format", {720, 480, 30, 4, 2, {}}},
    };
    DRV_CaptureInfo info{};
    for (const auto &c : kCases)
        EXPECT_NE(DRV_captureOpen(&c.cfg, &info), 0) << c.what;
    // Zeros for the rate and the buffer count ask for the defaults, 30 and 4. This open also shows
    // that the refused ones above left nothing open, since a second open fails.
    DRV_CaptureConfig ok{720, 480, 0, 0, 0, {}};
    ASSERT_EQ(DRV_captureOpen(&ok, &info), 0);
    EXPECT_EQ(info.fps, 30);
    EXPECT_EQ(info.numBuf, 4);
    EXPECT_NE(DRV_captureOpen(&ok, &info), 0) << "opened twice";
    ASSERT_EQ(DRV_captureClose(), 0);
    // The driver is shut down early to test an open without it. The teardown's own close and exit
    // then have nothing to do, and their results are not checked.
    ASSERT_EQ(DRV_exit(), 0);
    EXPECT_NE(DRV_captureOpen(&ok, &info), 0) << "without DRV_init";
}

TEST_F(DrvTest, ResizerScalesACapturedFrameIntoSemiPlanarOutputs)
{
    DRV_CaptureConfig cfg{};
    cfg.width = 1280;
    cfg.height = 720;
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    ASSERT_EQ(DRV_captureStart(), 0);
    int id;
    ASSERT_EQ(DRV_isifGetOutBuf(&id, 10000), 0);
    DRV_FrameInfo *f = DRV_isifGetOutBufInfo(id);
    ASSERT_NE(f, nullptr);

    const uint32_t pitch = 1280;
    // The 4:2:0 picture needs 1280 x 720 x 3/2 = 1382400 bytes after the 128 byte offset, so the
    // block has room to spare. The second needs 276480 of its 368640.
    auto *enc = static_cast<uint8_t *>(OSA_cmemAlloc(pitch * 720 * 2 + 128, 32));
    auto *lvs = static_cast<uint8_t *>(OSA_cmemAlloc(368640, 32));
    ASSERT_TRUE(enc && lvs);
    // Filling the block beforehand lets the test see whether the resizer writes into the 128 bytes
    // ahead of the picture.
    memset(enc, 0xAA, pitch * 720 * 2 + 128);
    DRV_ReszRunPrm prm{};
    prm.inVirtAddr = f->virtAddr;
    prm.inWidth = static_cast<uint16_t>(f->width);
    prm.inHeight = static_cast<uint16_t>(f->height);
    // The resizer takes the line offset in pixels, while the capture info gives it in bytes; 2560
    // bytes become 1280 pixels. Passing the bytes would make it step two lines at a time.
    prm.inLineOffset = static_cast<uint16_t>(info.lineOffset / 2);
    prm.inFormat = DRV_DATA_FORMAT_YUV422;
    // The chroma offset is left at zero, which places the chroma plane directly after the luma
    // plane; the checks below look for it there.
    prm.out[0] = DRV_ReszOut{1, DRV_DATA_FORMAT_YUV420, 1280, 720, 1280, 0, 0, enc + 128};
    prm.out[1] = DRV_ReszOut{1, DRV_DATA_FORMAT_YUV420, 576, 320, 576, 0, 0, lvs + 128};
    prm.sharpness = 10;
    // 50 is the neutral brightness: the bars keep their luma of 235 and 16. Each step above it
    // adds one, as the second run shows.
    prm.brightness = 50;
    ASSERT_EQ(DRV_reszRun(&prm), 0);
    // bytes before the picture are untouched
    EXPECT_EQ(enc[127], 0xAA);
    // left edge is the white bar, right edge the black one, at any line
    // away from the moving stripe and square
    static const struct {
        uint8_t *pic;
        uint32_t w, h;
    } kOuts[] = {{enc + 128, 1280, 720}, {lvs + 128, 576, 320}};
    for (const auto &o : kOuts) {
        // The line next to the last, 718 or 318, stays clear of the moving parts of the pattern.
        uint32_t y = o.h - 2;
        EXPECT_EQ(o.pic[y * o.w + 1], 235) << o.w;
        EXPECT_EQ(o.pic[y * o.w + o.w - 2], 16) << o.w;
        // Semi-planar chroma has half as many lines as luma, with U and V bytes alternating in
        // lines of the full width. U sits at even positions, so x is made even: 160 + 80 = 240 for
        // width 1280, and 72 + 36 = 108 for 576.
        const uint8_t *chroma = o.pic + o.w * o.h;
        // yellow bar (second of eight): U 16, V 146
        uint32_t x = (o.w / 8 + o.w / 16) & ~1u;
        EXPECT_EQ(chroma[(o.h / 2 - 1) * o.w + x], 16) << o.w;
        EXPECT_EQ(chroma[(o.h / 2 - 1) * o.w + x + 1], 146) << o.w;
    }
    // brightness moves luma
    prm.out[1].enable = 0;
    prm.brightness = 60;
    ASSERT_EQ(DRV_reszRun(&prm), 0);
    EXPECT_EQ(enc[128 + 718 * pitch + 1278], 26);
    // The frame stays held until here because both resizer runs read straight from its buffer.
    ASSERT_EQ(DRV_isifPutOutBuf(id), 0);
    OSA_cmemFree(enc);
    OSA_cmemFree(lvs);
}

TEST_F(DrvTest, ResizerRefusesPicturesOutsideContiguousMemoryAndBadGeometry)
{
    // Both blocks fit their pictures exactly, 64 x 64 x 2 = 8192 bytes in and 32 x 32 x 3/2 = 1536
    // out. One more input line, or a width of 34 (1632 bytes), is then already too much.
    auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(64 * 2 * 64, 32));
    auto *out = static_cast<uint8_t *>(OSA_cmemAlloc(32 * 32 * 3 / 2, 32));
    static uint8_t plain[64 * 64 * 2];
    ASSERT_TRUE(in && out);
    // Builds a fresh valid request for each case, so that one case's damage cannot carry over into
    // the next.
    auto base = [&] {
        DRV_ReszRunPrm p{};
        p.inVirtAddr = in;
        p.inWidth = 64;
        p.inHeight = 64;
        p.inLineOffset = 64;
        p.inFormat = DRV_DATA_FORMAT_YUV422;
        p.out[0] = DRV_ReszOut{1, DRV_DATA_FORMAT_YUV420, 32, 32, 32, 0, 0, out};
        return p;
    };
    DRV_ReszRunPrm ok = base();
    // The unspoiled request has to work; otherwise the refusals below would prove nothing about
    // the field they change.
    ASSERT_EQ(DRV_reszRun(&ok), 0);
    // The cases are plain function pointers, which only lambdas without captures convert to. That
    // is why plain has static storage: it can be named without being captured.
    static const struct {
        const char *what;
        void (*spoil)(DRV_ReszRunPrm &);
    } kCases[] = {
        {"no output", [](DRV_ReszRunPrm &p) { p.out[0].enable = 0; }},
        {"output larger than its block", [](DRV_ReszRunPrm &p) { p.out[0].width = p.out[0].lineOffset = 34; }},
        {"line offset below width", [](DRV_ReszRunPrm &p) { p.out[0].lineOffset = 30; }},
        {"odd output height", [](DRV_ReszRunPrm &p) { p.out[0].height = 31; }},
        {"chroma over luma", [](DRV_ReszRunPrm &p) { p.out[0].chromaOffset = 100; }},
        {"output format 4:2:2", [](DRV_ReszRunPrm &p) { p.out[0].format = DRV_DATA_FORMAT_YUV422; }},
        {"input past its block", [](DRV_ReszRunPrm &p) { p.inHeight = 65; }},
        {"input format unknown", [](DRV_ReszRunPrm &p) { p.inFormat = 7; }},
        {"input outside contiguous memory", [](DRV_ReszRunPrm &p) { p.inVirtAddr = plain; }},
        {"brightness above 100", [](DRV_ReszRunPrm &p) { p.brightness = 101; }},
    };
    for (const auto &c : kCases) {
        DRV_ReszRunPrm p = base();
        c.spoil(p);
        EXPECT_NE(DRV_reszRun(&p), 0) << c.what;
    }
    OSA_cmemFree(in);
    OSA_cmemFree(out);
}

// Mode 4 rounds up, taking 719x479 to 720x480 and leaving sizes that already fit. Modes 1, 2 and 3
// add 32x32, 32x16 and 64x32, and mode 0 adds nothing. An unknown mode fails and must leave both
// values as they were.
TEST(DrvPad, PaddingModes)
{
    static const struct {
        int mode;
        uint16_t w, h, outW, outH;
        int rc;
    } kCases[] = {{4, 1280, 720, 1280, 720, 0}, {4, 720, 480, 720, 480, 0}, {4, 719, 479, 720, 480, 0},
                  {0, 640, 360, 640, 360, 0},   {1, 640, 360, 672, 392, 0}, {2, 640, 360, 672, 376, 0},
                  {3, 640, 360, 704, 392, 0},   {5, 640, 360, 640, 360, -1}, {-1, 640, 360, 640, 360, -1}};
    for (const auto &c : kCases) {
        uint16_t w = c.w, h = c.h;
        EXPECT_EQ(DRV_imgWidthHeightPad(c.mode, &w, &h), c.rc) << c.mode;
        EXPECT_EQ(w, c.outW) << c.mode;
        EXPECT_EQ(h, c.outH) << c.mode;
    }
}

TEST(DrvSensor, RegistersPeekPokeAndPowerAreJournalled)
{
    // The temporary root receives the journal file that is compared at the end. Clearing the
    // journal first removes entries left by earlier tests in the same process.
    zeltest::TempRoot root;
    ipnc_journal_clear();
    // A call refused because the driver is down leaves no journal line: the expected list starts
    // with DRV_init and has no trace of this poke.
    EXPECT_NE(DRV_i2cPoke(0x10, 5, 0x41, 1), 0) << "before DRV_init";
    ASSERT_EQ(DRV_init(), 0);
    ASSERT_EQ(DRV_imgsZelRegSet(), 0);
    EXPECT_EQ(ipnc_i2c_value(DRV_IMGS_I2C_ADDR, 0x034C), 1280);
    EXPECT_EQ(DRV_i2cPeek(0x034E, DRV_IMGS_I2C_ADDR, 2, 1), 720);
    ASSERT_EQ(DRV_i2cPoke(0x0010, 0x1234, 0x41, 2), 0);
    // A one-byte poke keeps the low byte, so 0x1234 is stored and journalled as 0x34.
    ASSERT_EQ(DRV_i2cPoke(0x0011, 0x1234, 0x41, 1), 0);
    // A peek of several registers returns the first value, while the journal lists them all. The
    // second register holds 0x34 but is printed as 0x0034, because the access width is two bytes.
    EXPECT_EQ(DRV_i2cPeek(0x0010, 0x41, 2, 2), 0x1234);
    EXPECT_EQ(DRV_i2cPeek(0x0011, 0x41, 1, 1), 0x34);
    EXPECT_EQ(DRV_i2cPeek(0x0020, 0x41, 1, 1), 0) << "never written";
    ASSERT_EQ(DRV_powerUp(), 0);
    EXPECT_EQ(ipnc_sensor_powered(), 1);
    ASSERT_EQ(DRV_powerDown(), 0);
    EXPECT_EQ(ipnc_sensor_powered(), 0);
    ASSERT_EQ(DRV_imgsZelRegReset(), 0);
    ASSERT_EQ(DRV_exit(), 0);
    EXPECT_NE(DRV_exit(), 0) << "not initialised";

    // The list is exact in order and text. Reading through ipnc_i2c_value or ipnc_sensor_powered
    // adds no line, and neither does the refused second DRV_exit.
    const std::vector<std::string> want = {
        "DRV_init",
        "DRV_imgsZelRegSet",
        "DRV_i2cPeek dev=0x10 0x034e=0x02d0",
        "DRV_i2cPoke dev=0x41 0x0010=0x1234",
        "DRV_i2cPoke dev=0x41 0x0011=0x34",
        "DRV_i2cPeek dev=0x41 0x0010=0x1234 0x0011=0x0034",
        "DRV_i2cPeek dev=0x41 0x0011=0x34",
        "DRV_i2cPeek dev=0x41 0x0020=0x00",
        "DRV_powerUp",
        "DRV_powerDown",
        "DRV_imgsZelRegReset",
        "DRV_exit",
    };
    EXPECT_EQ(ipnc_journal(), want);
    std::string file;
    for (const auto &l : want)
        file += l + "\n";
    EXPECT_EQ(root.read("/run/ipnc/journal"), file);
}

TEST(DrvSensor, BadI2cArgumentsAreRefused)
{
    ASSERT_EQ(DRV_init(), 0);
    // A peek returns the register value, so errors have to be negative to be told apart from data.
    // In the last row two registers starting at 0xFFFF would run past the 16-bit register space.
    static const struct {
        const char *what;
        uint16_t reg;
        uint8_t dev, bytes, count;
    } kPeeks[] = {{"device 0", 0, 0, 1, 1},         {"device above 0x7f", 0, 0x80, 1, 1},
                  {"three-byte value", 0, 0x41, 3, 1}, {"no registers", 0, 0x41, 1, 0},
                  {"seventeen registers", 0, 0x41, 1, 17}, {"past the register space", 0xFFFF, 0x41, 1, 2}};
    for (const auto &c : kPeeks)
        EXPECT_LT(DRV_i2cPeek(c.reg, c.dev, c.bytes, c.count), 0) << c.what;
    EXPECT_NE(DRV_i2cPoke(0, 1, 0, 1), 0);
    EXPECT_NE(DRV_i2cPoke(0, 1, 0x41, 0), 0);
    EXPECT_NE(DRV_i2cPoke(0, 1, 0x41, 4), 0);
    DRV_exit();
}

// Counts sign changes between neighbouring samples. Zero counts as positive, so -5, 0, 3 gives one
// crossing and not two. Fewer than two samples give 0.
int ZeroCrossings(const int16_t *s, size_t n)
{
    int z = 0;
    for (size_t i = 1; i < n; i++)
        if ((s[i - 1] < 0) != (s[i] < 0))
            z++;
    return z;
}

TEST(DrvAudio, ReadsTenPeriodsOfToneInRealTime)
{
    DRV_AudioHndl h;
    // The fields are device, rate, channels, period in frames, input and streaming flag, in the
    // order the refusal table further down varies them.
    DRV_AudioConfig cfg{0, 48000, 1, 1024, 0, 1};
    ASSERT_EQ(DRV_audioOpen(&h, &cfg), 0);
    EXPECT_NE(DRV_audioOpen(&h, &cfg), 0) << "open twice";
    std::vector<int16_t> all;
    int16_t buf[1024];
    auto t0 = Clock::now();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(DRV_audioRead(&h, buf, 1024), 1024);
        all.insert(all.end(), buf, buf + 1024);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // 10 x 1024 / 48000 s = 213 ms: paced, not faster (a loaded machine
    // only adds; the bound catches a period wrong by its unit)
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 10000);
    // 1 kHz: two crossings a millisecond, 213 ms of samples
    EXPECT_NEAR(ZeroCrossings(all.data(), all.size()), 427, 4);
    // The tone peaks at 8192. One cycle is 48 samples at this rate, so some sample falls close to
    // the peak.
    EXPECT_NEAR(*std::max_element(all.begin(), all.end()), 8192, 10);
    // A read longer than the configured period is refused outright and not cut to 1024.
    EXPECT_EQ(DRV_audioRead(&h, buf, 1025), -EINVAL);
    EXPECT_EQ(DRV_audioClose(&h), 0);
    EXPECT_LT(DRV_audioRead(&h, buf, 1024), 0) << "closed";
    EXPECT_LT(DRV_audioClose(&h), 0);
}

TEST(DrvAudio, AReaderFarBehindTheStreamGetsAnOverrun)
{
    // With streaming on, a late read returns 0 to report the overrun; with it off, the same read
    // simply delivers a full period.
    static const struct {
        uint16_t streaming;
        int afterPause;
    } kCases[] = {{1, 0}, {0, 256}};
    for (const auto &c : kCases) {
        DRV_AudioHndl h;
        DRV_AudioConfig cfg{0, 48000, 1, 256, 0, c.streaming};
        ASSERT_EQ(DRV_audioOpen(&h, &cfg), 0);
        int16_t buf[256];
        ASSERT_EQ(DRV_audioRead(&h, buf, 256), 256);
        // 8 periods of 256 frames are 43 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(DRV_audioRead(&h, buf, 256), c.afterPause) << c.streaming;
        // The overrun is reported once, and the stream then continues with full periods without
        // being reopened.
        EXPECT_EQ(DRV_audioRead(&h, buf, 256), 256);
        DRV_audioClose(&h);
    }
}

TEST(DrvAudio, OpenRefusesBadParameterBlocks)
{
    static const struct {
        const char *what;
        DRV_AudioConfig cfg;
    } kCases[] = {{"device 1", {1, 48000, 1, 1024, 0, 1}},     {"rate 50000", {0, 50000, 1, 1024, 0, 1}},
                  {"rate 4000", {0, 4000, 1, 1024, 0, 1}},     {"no channels", {0, 48000, 0, 1024, 0, 1}},
                  {"three channels", {0, 48000, 3, 1024, 0, 1}}, {"period 32", {0, 48000, 1, 32, 0, 1}},
                  {"line input", {0, 48000, 1, 1024, 1, 1}},    {"streaming 2", {0, 48000, 1, 1024, 0, 2}}};
    for (const auto &c : kCases) {
        DRV_AudioHndl h;
        EXPECT_LT(DRV_audioOpen(&h, &c.cfg), 0) << c.what;
        // A refused open leaves the handle without an implementation, so nothing remains to be
        // closed.
        EXPECT_EQ(h.impl, nullptr);
    }
}

TEST(DrvClock, TicksAt27MHz)
{
    uint64_t a, b;
    // The start is taken before the first tick reading and the end after the second, so the
    // measured time covers the whole tick interval and can serve as its upper bound. The extra 27
    // ticks make up for the microsecond lost when the duration is truncated.
    auto t0 = Clock::now();
    ASSERT_EQ(DRV_clkGetTicks(&a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(DRV_clkGetTicks(&b), 0);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // 27 ticks a microsecond: at least the 100 ms slept, at most what passed
    EXPECT_GE(b - a, 2700000u);
    EXPECT_LE(b - a, uint64_t(us) * 27 + 27);
    EXPECT_NE(DRV_clkGetTicks(nullptr), 0);
}

} // namespace

namespace {

// A capture task in the pipeline's shape: frames are taken and given back
// until the wait fails.
std::atomic<int> gFramesSeen{0};
// Set by the task after its loop and read by the test thread, hence atomic. It shows that the body
// returned on its own path.
std::atomic<int> gCaptureEnded{0};

int CaptureBody(OSA_Task *tsk, OSA_Msg *msg)
{
    // The acknowledgement comes before the loop because the sender waits for it; after the loop it
    // would leave the test blocked while frames keep arriving.
    OSA_tskAckOrFreeMsg(msg, 0);
    tsk->state = OSA_TSK_RUNNING;
    int id;
    // There is no stop flag: the loop ends only when the get fails, so whoever deletes the task
    // depends on the pending wait being broken.
    while (DRV_isifGetOutBuf(&id, OSA_TIMEOUT_FOREVER) == 0) {
        gFramesSeen++;
        DRV_isifPutOutBuf(id);
    }
    gCaptureEnded = 1;
    return 0;
}

TEST_F(DrvTest, ACaptureTaskWaitingForAFrameEndsOnDelete)
{
    DRV_CaptureConfig cfg{640, 480, 1, 0, 0, {}};  // one frame a second
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    const auto started = Clock::now();
    ASSERT_EQ(DRV_captureStart(), 0);
    OSA_Task task;
    // The counters are reset before the task exists, so its own writes cannot be overwritten.
    gFramesSeen = 0;
    gCaptureEnded = 0;
    ASSERT_EQ(OSA_tskCreate(&task, CaptureBody, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, 770, nullptr, OSA_MSG_WAIT_ACK), 0);
    // The acknowledgement shows that the body has started; this pause gives it time to reach the
    // wait for a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    ASSERT_EQ(OSA_tskDelete(&task), OSA_OK);
    const auto deleted = Clock::now();
    // Checked right after the delete, so the delete must not return before the body has finished.
    EXPECT_EQ(gCaptureEnded.load(), 1);
    // the wait has no end of its own (a frame a second keeps it going)
    EXPECT_LT(deleted - t0, std::chrono::seconds(30));
    // the first frame comes a second after the start: a delete over before
    // it ended the wait with no frame seen (on a loaded machine that got
    // there later, a frame may legitimately have come first)
    if (deleted - started < std::chrono::milliseconds(900)) {
        EXPECT_EQ(gFramesSeen.load(), 0);
    }
}

} // namespace
