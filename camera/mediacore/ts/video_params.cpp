/*
 * Video parameters: code mappings, capture routing, encoder rate switch and
 * the encoder creation record.
 */
#include "video_params.h"

#include "cam_common.h"
#include "camcore.h"
#include "stream_buffers.h"

#include <stddef.h>
#include <string.h>

namespace {

struct RateRow {
    uint32_t code;
    int fps;
};
// All rates divide 30 without remainder, which the bit rate division and the frame skip rely on.
// Code 2 has no row and takes the fallback.
const RateRow kFrameRates[] = {{0, 30}, {1, 15}, {3, 10}, {4, 5}};

struct ResolutionRow {
    uint32_t code;
    int width;
    int height;
};
const ResolutionRow kResolutions[] = {
    {2, 720, 480}, {3, 720, 480}, {4, 720, 480}, {5, 1280, 720}, {6, 1280, 720}, {7, 1280, 720},
};
const int kDefaultWidth = 1280;
const int kDefaultHeight = 720;

struct BitrateRow {
    uint32_t code;
    uint32_t bps;
};
// Rates for the full 30 fps; getCodecBitrate scales them down for slower streams.
const BitrateRow kBitrates[] = {
    {2, 1000000}, {3, 1500000}, {4, 2000000}, {5, 3000000}, {6, 4000000}, {7, 5000000},
};
const uint32_t kDefaultBitrate = 5000000;

/* Encoder creation record columns: main, thumbnail, live view. */
struct EncColumn {
    uint16_t codec;
    uint16_t rateControl;   /* byte 16 */
    uint16_t quality;       /* byte 24 */
    uint16_t field26;
    uint16_t field30;
    uint16_t qpInit, qpMin, qpMax;
    uint16_t field44;
};
// Indexed by videoEncKind, so the rows must stay in the order of that enum's values.
const EncColumn kEncColumns[] = {
    /* main */ {0, 1, 0, 2, 2, 28, 1, 51, 100},
    /* thumbnail */ {2, 0, 95, 0, 0, 0, 0, 0, 0},
    /* live view */ {0, 1, 0, 2, 2, 28, 1, 51, 100},
};

/* The row of a code table for code, or NULL. */
template <typename Row, size_t N> const Row *findRow(const Row (&rows)[N], uint32_t code)
{
    // A linear search that deduces the table's size, so rows can be added freely. Choosing a
    // fallback for NULL is left to the caller.
    for (const Row &r : rows)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Stores the low 16 bits, low byte first, one byte at a time, so neither the host's byte order nor
// the alignment of rec matters.
void put16(uint8_t *rec, unsigned at, uint32_t v)
{
    rec[at] = static_cast<uint8_t>(v);
    rec[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *rec, unsigned at, uint32_t v)
{
    put16(rec, at, v & 0xFFFF);
    put16(rec, at + 2, v >> 16);
}

} // namespace

uint32_t cfgVideoQualityCode(const configParams_t *cfg)
{
    return cfg->videoQuality & 0xFFFF;
}

uint32_t cfgVideoFrameRateCode(const configParams_t *cfg)
{
    return cfg->videoFrameRate & 0xFFFF;
}

// Expects a code already reduced by cfgVideoFrameRateCode; leftover upper bits would find no row.
// The result is 30, 15, 10 or 5, never 0.
int getVideoFrameRate(uint32_t code)
{
    const RateRow *row = findRow(kFrameRates, code);
    int fps = row ? row->fps : VIDEO_CAPTURE_FPS;
    if (!row)
        zlog_error(cat, "video frame rate not supported using %d fps ", fps);
    zlog_info(cat, "video frame rate %d fps ", fps);
    return fps;
}

void getVideoResolution(uint32_t code, int *width, int *height)
{
    const ResolutionRow *row = findRow(kResolutions, code);
    *width = row ? row->width : kDefaultWidth;
    *height = row ? row->height : kDefaultHeight;
    if (!row)
        zlog_error(cat, "video resolution not supported using default (%d x %d) ", *width, *height);
    zlog_info(cat, "video resolution (%d x %d) ", *width, *height);
}

uint32_t getCodecBitrate(uint32_t qualityCode, uint32_t frameRateCode)
{
    const BitrateRow *row = findRow(kBitrates, qualityCode);
    uint32_t base = row ? row->bps : kDefaultBitrate;
    if (!row)
        zlog_error(cat, "Codec bitrate not supported using default %d bps ", static_cast<int>(kDefaultBitrate));
    // This also logs the frame rate. Its result is a safe divisor: rate code 3 gives 10 fps, so
    // 1500000 becomes 1500000 / 3 = 500000.
    int fps = getVideoFrameRate(frameRateCode);
    uint32_t bps = base / static_cast<uint32_t>(VIDEO_CAPTURE_FPS / fps);
    zlog_notice(cat, "Codec bitrate %d bps ", static_cast<int>(bps));
    return bps;
}

// Number of frames to drop before one is encoded: 15 fps gives 1, 5 fps gives 5. Rates outside 1
// to 30 drop none.
uint32_t VIDEO_encoderSkip(int fps)
{
    if (fps < 1 || fps > VIDEO_CAPTURE_FPS)
        return 0;
    return static_cast<uint32_t>(VIDEO_CAPTURE_FPS / fps - 1);
}

// Without a config the answer rests on recStarted alone, which must be exactly 1.
int VIDEO_encodersExpected(const configParams_t *cfg, int16_t recStarted)
{
    return (cfg && (cfg->alwaysRecordToStorage != 0 || cfg->preEventSetting != 0)) || recStarted == 1;
}

// Clears the counters and any pending thumbnail request along with them, so requests have to be
// set after this call.
void VIDEO_captureScheduleInit(captureSchedule_t *s, int fps, int height)
{
    memset(s, 0, sizeof *s);
    s->fps = fps;
    s->height = height;
    s->encSkip = static_cast<uint8_t>(VIDEO_encoderSkip(fps));
}

// Call once per captured frame. Encoder and live view count separately, and a counter keeps its
// value while its consumer is off, so it resumes where it stopped.
captureRoute_t VIDEO_captureScheduleNext(captureSchedule_t *s, int encodersExpected, int lvsRunning)
{
    captureRoute_t route = {0, 0, 0};
    if (encodersExpected) {
        // Full-rate 720p is halved while live view runs and restored afterwards. Slower rates have
        // a skip of their own that must not be changed, hence the test on fps.
        if (s->height == 720 && s->fps == VIDEO_CAPTURE_FPS) {
            if (lvsRunning && s->encSkip == 0)
                s->encSkip = 1;
            else if (!lvsRunning && s->encSkip == 1)
                s->encSkip = 0;
        }
        // With a skip of 1 the first frame raises the count and the second is encoded. Testing for
        // less-than also copes with a skip that has just dropped to 0.
        if (s->encCount < s->encSkip) {
            ++s->encCount;
        } else {
            s->encCount = 0;
            ++s->videoCaptureCount;
            route.encoder = 1;
        }
    }
    if (lvsRunning) {
        if (s->lvsCount < VIDEO_LVS_SKIP) {
            ++s->lvsCount;
        } else {
            s->lvsCount = 0;
            route.liveView = 1;
        }
    }
    // The thumbnail may share a frame with the encoder but not with live view. The request stays
    // set until the caller clears it, so it waits for the next suitable frame.
    if (s->thumbRequest && !route.liveView)
        route.thumbnail = 1;
    return route;
}

// Returns the new rate to apply, or 0 for no change. The marker remembers the last rate, so
// calling this for every frame reports a change once. The condition matches the one for halving in
// VIDEO_captureScheduleNext, and the two must stay in step.
uint32_t VIDEO_encoderRateSwitch(uint32_t *marker, int lvsRunning, int height, int fps)
{
    if (height != 720 || fps != VIDEO_CAPTURE_FPS)
        return 0;
    uint32_t want;
    if (lvsRunning) {
        if (*marker == VIDEO_CAPTURE_FPS / 2)
            return 0;
        want = VIDEO_CAPTURE_FPS / 2;
    } else {
        if (*marker != VIDEO_CAPTURE_FPS / 2)
            return 0;
        want = VIDEO_CAPTURE_FPS;
    }
    zlog_notice(cat, "Changing frame rate to %u fps...", want);
    *marker = want;
    return want;
}

void VIDEO_encodeStart(const FrameHeader *h, uint32_t width16, uint32_t height16, uint32_t *x, uint32_t *y)
{
    // The comparison keeps the unsigned subtraction from wrapping when the frame is smaller than
    // the window.
    uint32_t dx = h->width > width16 ? (h->width - width16) / 2 : 0;
    uint32_t dy = h->height > height16 ? (h->height - height16) / 2 : 0;
    *x = (h->offsetH + dx) & ~1u;
    *y = h->offsetV + dy;
}

void VIDEO_encCreateRecord(uint8_t rec[VIDEO_ENC_CREATE_SIZE], videoEncKind kind, uint32_t width, uint32_t height,
                           uint32_t pitch, uint32_t pitchHeight, uint32_t bitrate, uint32_t fps)
{
    // Bytes 20 to 23, 28, 29 and 34 to 37 get no value below and stay 0.
    memset(rec, 0, VIDEO_ENC_CREATE_SIZE);
    // Any other kind is treated as main, which keeps the table index in range.
    if (kind != VIDEO_ENC_THUMBNAIL && kind != VIDEO_ENC_LIVE_VIEW)
        kind = VIDEO_ENC_MAIN;
    const EncColumn &col = kEncColumns[kind];
    if (kind == VIDEO_ENC_THUMBNAIL) {
        width = pitch = VIDEO_THUMB_WIDTH;
        height = pitchHeight = VIDEO_THUMB_HEIGHT;
        bitrate = 0;
        fps = 0;
    } else if (kind == VIDEO_ENC_LIVE_VIEW) {
        width = pitch = VIDEO_LVS_WIDTH;
        height = pitchHeight = VIDEO_LVS_HEIGHT;
        bitrate = VIDEO_LVS_BITRATE;
        fps = VIDEO_LVS_FPS;
    } else {
        // Rounds down to multiples of 16, so 730 x 486 becomes 720 x 480. The pitch values are
        // passed on unrounded.
        width &= ~15u;
        height &= ~15u;
    }
    put16(rec, 0, col.codec);
    put16(rec, 2, 2); /* semi-planar 4:2:0 */
    put16(rec, 4, width);
    put16(rec, 6, height);
    put16(rec, 8, pitch);
    put16(rec, 10, pitchHeight);
    put32(rec, 12, bitrate);
    put16(rec, 16, col.rateControl);
    put16(rec, 18, fps);
    put16(rec, 24, col.quality);
    put16(rec, 26, col.field26);
    put16(rec, 30, col.field30);
    // The field has 16 bits, so 30 fps fits as 30000 and 65 fps is the highest whole rate that
    // does.
    put16(rec, 32, fps * 1000);
    put16(rec, 38, col.qpInit);
    put16(rec, 40, col.qpMin);
    put16(rec, 42, col.qpMax);
    put16(rec, 44, col.field44);
}
