// Code mappings with their fallbacks, bit rates, frame routing from the
// 30-per-second capture, the encoder's rate switch and the creation record.
#include "video_params.h"

#include "stream_buffers.h"
#include "zeltest/hex.h"
#include "zeltest/ts.h"

#include "cam_common.h"
#include "zeltest/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// Code 0 and the fallback both give 30 fps, so the error line in the log is what tells them apart.
// 0x10000 must fall back as well: the function compares the whole word and does not mask it to 0.
TEST(VideoParams, FrameRateCodes)
{
    static const struct {
        uint32_t code;
        int fps;
        bool fallback;
    } kCases[] = {{0, 30, false}, {1, 15, false}, {3, 10, false}, {4, 5, false},
                  {2, 30, true},  {5, 30, true},  {0x10000, 30, true}};
    for (const auto &c : kCases) {
        zeltest::ZlogCapture logs(true);
        EXPECT_EQ(c.fps, getVideoFrameRate(c.code)) << "code " << c.code;
        EXPECT_EQ(c.fallback, logs.contains("video frame rate not supported using 30 fps ")) << "code " << c.code;
        EXPECT_TRUE(logs.contains("video frame rate " + std::to_string(c.fps) + " fps "));
    }
}

// Codes 5 to 7 give the same size as the fallback, so again the log separates a known code from an
// unknown one.
TEST(VideoParams, ResolutionCodes)
{
    static const struct {
        uint32_t code;
        int width, height;
        bool fallback;
    } kCases[] = {{2, 720, 480, false},  {3, 720, 480, false},  {4, 720, 480, false}, {5, 1280, 720, false},
                  {6, 1280, 720, false}, {7, 1280, 720, false}, {0, 1280, 720, true}, {1, 1280, 720, true},
                  {8, 1280, 720, true}};
    for (const auto &c : kCases) {
        zeltest::ZlogCapture logs(true);
        // Zero is no valid size here, so an output the function failed to write would fail the
        // comparison.
        int w = 0, h = 0;
        getVideoResolution(c.code, &w, &h);
        EXPECT_EQ(c.width, w) << "code " << c.code;
        EXPECT_EQ(c.height, h) << "code " << c.code;
        EXPECT_EQ(c.fallback, logs.contains("video resolution not supported using default (1280 x 720) "));
        EXPECT_TRUE(logs.contains("video resolution (" + std::to_string(w) + " x " + std::to_string(h) + ") "));
    }
}

TEST(VideoParams, CodesComeFromTheLowHalfOfTheConfigWords)
{
    std::unique_ptr<configParams_t> cfg(new configParams_t());
    // The upper halves hold bits that must not leak into the code: 0xABCD0004 reads as 4 and
    // 0x00010001 as 1.
    cfg->videoQuality = 0xABCD0004;
    cfg->videoFrameRate = 0x00010001;
    EXPECT_EQ(4u, cfgVideoQualityCode(cfg.get()));
    EXPECT_EQ(1u, cfgVideoFrameRateCode(cfg.get()));
}

TEST(VideoParams, EncodersExpected)
{
    std::unique_ptr<configParams_t> cfg(new configParams_t());
    static const struct {
        uint8_t always;
        uint32_t preEvent;
        int16_t recStarted;
        // Any one of the three conditions is enough. recStarted counts when it is exactly 1, so
        // the last row, with 2, expects no encoder.
        int expected;
    } kCases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 30, 0, 1}, {0, 0, 1, 1}, {0, 0, 2, 0}};
    for (const auto &c : kCases) {
        // One config object serves all rows, so both fields are set again to keep a row from
        // inheriting the previous one.
        cfg->alwaysRecordToStorage = c.always;
        cfg->preEventSetting = c.preEvent;
        EXPECT_EQ(c.expected, VIDEO_encodersExpected(cfg.get(), c.recStarted))
            << int(c.always) << " " << c.preEvent << " " << c.recStarted;
    }
}

// The base rate for the quality is divided by 30 / fps in whole numbers: quality 7 at 5 fps gives
// 5000000 / 6 = 833333.
TEST(VideoParams, BitRateByQualityAndRate)
{
    static const struct {
        uint32_t quality, rate;
        uint32_t bps;
        // True when the quality code is unknown. An unknown rate code logs a different error, so
        // the row {2, 7} stays false although its rate fell back to 30 fps.
        bool fallback;
    } kCases[] = {
        {2, 0, 1000000, false}, {3, 0, 1500000, false}, {4, 0, 2000000, false}, {5, 0, 3000000, false},
        {6, 0, 4000000, false}, {7, 0, 5000000, false}, {4, 1, 1000000, false}, // 15 fps: half
        {7, 4, 833333, false},                                                   // 5 fps: a sixth
        {3, 3, 500000, false},                                                   // 10 fps: a third
        {1, 0, 5000000, true},  {9, 1, 2500000, true},                           // default base
        {2, 7, 1000000, false},                                                  // unknown rate: 30 fps
    };
    for (const auto &c : kCases) {
        zeltest::ZlogCapture logs(true);
        EXPECT_EQ(c.bps, getCodecBitrate(c.quality, c.rate)) << "quality " << c.quality << " rate " << c.rate;
        EXPECT_EQ(c.fallback, logs.contains("Codec bitrate not supported using default 5000000 bps "));
        EXPECT_TRUE(logs.contains("Codec bitrate " + std::to_string(c.bps) + " bps "));
    }
}

// The skip is the number of frames dropped between two encoded ones, 30 / fps - 1. Rates of 0, -1
// and 60 lie outside the capture range and must give 0, with no division by zero and no negative
// result turned into a huge unsigned one.
TEST(VideoParams, EncoderSkip)
{
    static const struct {
        int fps;
        uint32_t skip;
    } kCases[] = {{30, 0}, {15, 1}, {10, 2}, {5, 5}, {0, 0}, {-1, 0}, {60, 0}};
    for (const auto &c : kCases)
        EXPECT_EQ(c.skip, VIDEO_encoderSkip(c.fps)) << c.fps << " fps";
}

// One row: a run of captured frames and the consumers each one reached
// ("E" encoder, "L" live view, "T" thumbnail, "." none; "EL" both).
struct RouteCase {
    const char *name;
    int fps, height;
    int encodersExpected;
    const char *lvs;      // live view per frame ('1'/'0'), the last repeats
    // Position in the string is the frame index; an empty string means no request.
    const char *thumbAt;  // frames where a thumbnail request arrives ('T')
    const char *routes;   // expected, one group per frame, space-separated
    // Value videoCaptureCount must reach by the end of the run, which equals the number of groups
    // containing E.
    uint32_t encoderFrames;
};

// In the row where live view stops, frames 0 to 7 run with a skip of 1 and encode frames 1, 3, 5
// and 7. From frame 8 the skip is 0 and the four remaining frames are all encoded, 8 in total. In
// the row with a thumbnail under live view, the request arrives at frame 5, which live view takes,
// so frame 6 carries it.
const RouteCase kRoutes[] = {
    {"15 fps encodes every second frame", 15, 480, 1, "0", "", ". E . E . E . E . E . E", 6},
    {"10 fps every third", 10, 720, 1, "0", "", ". . E . . E . . E . . E", 4},
    {"5 fps every sixth", 5, 720, 1, "0", "", ". . . . . E . . . . . E", 2},
    {"30 fps every frame", 30, 480, 1, "0", "", "E E E E E E", 6},
    {"live view every sixth frame", 30, 480, 1, "1", "", "E E E E E EL E E E E E EL", 12},
    {"720p30: live view halves the encoder, stopping restores it", 30, 720, 1, "111111110000", "",
     ". E . E . EL . E E E E E", 8},
    {"720p15 keeps its rate under live view", 15, 720, 1, "1", "", ". E . E . EL . E . E . EL", 6},
    {"on demand with only live view: no encoder frames", 30, 720, 0, "1", "", ". . . . . L . . . . . L", 0},
    {"thumbnail waits for a frame that is not live view", 30, 480, 1, "1", ".....T", "E E E E E EL ET", 7},
    {"thumbnail without live view", 30, 480, 0, "0", "T", "T", 0},
};

// The letters come in the fixed order E, T, L, and a frame nobody takes becomes a dot, so no group
// is empty and the number of spaces gives the number of frames.
std::string Group(const captureRoute_t &r)
{
    std::string s;
    if (r.encoder)
        s += "E";
    if (r.thumbnail)
        s += "T";
    if (r.liveView)
        s += "L";
    return s.empty() ? "." : s;
}

TEST(VideoCaptureSchedule, RoutesFromTheThirtyFrameCapture)
{
    for (const RouteCase &c : kRoutes) {
        SCOPED_TRACE(c.name);
        captureSchedule_t s;
        VIDEO_captureScheduleInit(&s, c.fps, c.height);
        const std::string want = c.routes;
        // Groups are separated by single spaces, so 5 spaces mean 6 frames.
        const size_t frames = static_cast<size_t>(std::count(want.begin(), want.end(), ' ')) + 1;
        const std::string lvs = c.lvs;
        const std::string thumbAt = c.thumbAt;
        std::string got;
        for (size_t f = 0; f < frames; ++f) {
            // Past the end of the string its last character applies, so lvs must hold at least one
            // character: size() - 1 would wrap on an empty one.
            int live = lvs[f < lvs.size() ? f : lvs.size() - 1] == '1';
            // The request is set before the frame is scheduled, so that same frame may already
            // serve it.
            if (f < thumbAt.size() && thumbAt[f] == 'T')
                s.thumbRequest = 1;
            captureRoute_t r = VIDEO_captureScheduleNext(&s, c.encodersExpected, live);
            // The scheduler reads the request but leaves it set; without this reset, later frames
            // without live view would be routed to the thumbnail too.
            if (r.thumbnail)
                s.thumbRequest = 0; // the task clears it once the buffer is taken
            got += (f ? " " : "") + Group(r);
        }
        EXPECT_EQ(want, got);
        EXPECT_EQ(c.encoderFrames, s.videoCaptureCount);
    }
}

// Counts totals where the table above checks positions. At 720p30 live view halves the encoder to
// 15 per second, while at 480 lines the encoder keeps 30.
TEST(VideoCaptureSchedule, RatesOverOneSecond)
{
    static const struct {
        int fps, height, lvs;
        unsigned encoder, liveView;
    } kCases[] = {{30, 720, 0, 30, 0}, {30, 720, 1, 15, 5}, {15, 480, 0, 15, 0}, {15, 480, 1, 15, 5},
                  {10, 480, 1, 10, 5}, {5, 720, 0, 5, 0},   {30, 480, 1, 30, 5}};
    for (const auto &c : kCases) {
        captureSchedule_t s;
        VIDEO_captureScheduleInit(&s, c.fps, c.height);
        unsigned enc = 0, lv = 0;
        // 300 frames are ten seconds of capture. The cycles of 1, 2, 3 and 6 frames all divide
        // 300, so the totals are exactly ten times the rate per second, with no partial cycle.
        for (int f = 0; f < 300; ++f) {
            captureRoute_t r = VIDEO_captureScheduleNext(&s, 1, c.lvs);
            enc += r.encoder;
            lv += r.liveView;
        }
        EXPECT_EQ(c.encoder * 10, enc) << c.fps << " fps " << c.height << " lines, live view " << c.lvs;
        EXPECT_EQ(c.liveView * 10, lv) << c.fps << " fps " << c.height << " lines, live view " << c.lvs;
    }
}

// The marker carries the current rate between calls, and a result of 0 means nothing to change.
// Repeating the same live view state must therefore give 0 after the first change; the steps hold
// two switches to 15 and one back to 30, which the log counts confirm.
TEST(VideoEncoderRate, SwitchesOnceEachWayAt720p30)
{
    zeltest::ZlogCapture logs(true);
    uint32_t marker = 30;
    static const struct {
        int lvs;
        uint32_t result;
    } kSteps[] = {{0, 0}, {1, 15}, {1, 0}, {1, 0}, {0, 30}, {0, 0}, {1, 15}};
    for (const auto &s : kSteps)
        EXPECT_EQ(s.result, VIDEO_encoderRateSwitch(&marker, s.lvs, 720, 30));
    EXPECT_EQ(15u, marker);
    EXPECT_EQ(2u, logs.count("Changing frame rate to 15 fps..."));
    EXPECT_EQ(1u, logs.count("Changing frame rate to 30 fps..."));

    static const struct {
        int height, fps;
    } kNever[] = {{480, 30}, {720, 15}, {720, 10}};
    for (const auto &n : kNever) {
        uint32_t m = static_cast<uint32_t>(n.fps);
        EXPECT_EQ(0u, VIDEO_encoderRateSwitch(&m, 1, n.height, n.fps));
        EXPECT_EQ(0u, VIDEO_encoderRateSwitch(&m, 0, n.height, n.fps));
        EXPECT_EQ(static_cast<uint32_t>(n.fps), m);
    }
}

TEST(VideoEncodeWindow, CentredAndEven)
{
    // Half the surplus goes on each side and x is then rounded down to even. A width of 722 leaves
    // 1, which becomes 0; offset 3 with no surplus becomes 2. y is not rounded: offset 2 plus (736
    // - 720) / 2 gives 10.
    static const struct {
        uint32_t offH, offV, width, height, w16, h16, x, y;
    } kCases[] = {
        {0, 0, 1280, 720, 1280, 720, 0, 0}, {0, 0, 722, 488, 720, 480, 0, 4}, {0, 0, 724, 480, 720, 480, 2, 0},
        {3, 2, 1280, 736, 1280, 720, 2, 10}, {0, 0, 700, 400, 720, 480, 0, 0}, // smaller than the window
    };
    for (const auto &c : kCases) {
        FrameHeader h = {};
        h.offsetH = c.offH;
        h.offsetV = c.offV;
        h.width = c.width;
        h.height = c.height;
        // No row expects 99, so an output left unwritten is caught.
        uint32_t x = 99, y = 99;
        VIDEO_encodeStart(&h, c.w16, c.h16, &x, &y);
        EXPECT_EQ(c.x, x) << c.width << "x" << c.height;
        EXPECT_EQ(c.y, y) << c.width << "x" << c.height;
    }
}

// The expected bytes are little-endian: d0 02 is 720 and 98 3a is 15000, the frame rate times
// 1000. Thumbnail and live view pass the same arguments as the main encoder but must ignore them
// in favour of their own fixed sizes and rates.
TEST(VideoEncoderRecord, ThreeColumns)
{
    static const struct {
        videoEncKind kind;
        const char *bytes;
    } kCases[] = {
        {VIDEO_ENC_MAIN, // 730x486 rounds to 720x480; pitch 736; 1 Mbit/s at 15 fps
         "00 00 02 00 d0 02 e0 01 e0 02 e6 01 40 42 0f 00 01 00 0f 00 00 00 00 00"
         " 00 00 02 00 00 00 02 00 98 3a 00 00 00 00 1c 00 01 00 33 00 64 00 00 00"},
        {VIDEO_ENC_THUMBNAIL,
         "02 00 02 00 00 01 90 00 00 01 90 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 5f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {VIDEO_ENC_LIVE_VIEW,
         "00 00 02 00 40 02 40 01 40 02 40 01 e0 93 04 00 01 00 05 00 00 00 00 00"
         " 00 00 02 00 00 00 02 00 88 13 00 00 00 00 1c 00 01 00 33 00 64 00 00 00"},
    };
    for (const auto &c : kCases) {
        uint8_t rec[VIDEO_ENC_CREATE_SIZE];
        // The fill differs from zero, so the comparison also proves that the function clears the
        // bytes it has no value for.
        memset(rec, 0xEE, sizeof rec);
        VIDEO_encCreateRecord(rec, c.kind, 730, 486, 736, 486, 1000000, 15);
        EXPECT_EQ("", zeltest::HexDiff(zeltest::FromHex(c.bytes), rec, sizeof rec)) << "kind " << c.kind;
    }
}

} // namespace
