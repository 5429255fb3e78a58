/*
 * Video parameters of the capture pipeline: the configuration's quality and
 * frame-rate codes mapped to a resolution, a frame rate and a bit rate; the
 * per-frame routing of the 30 frames a second the sensor delivers to the
 * encoder, live view and thumbnail; the encoder's frame-rate switch while
 * live view runs; the encoded window inside a captured picture; and the
 * 48-byte encoder creation record.
 *
 * The mapping functions log the value they chose (and at error level when
 * they fell back to the default) through the process's log category.
 */
#ifndef MEDIATS_VIDEO_PARAMS_H
#define MEDIATS_VIDEO_PARAMS_H

#include <stdint.h>

struct configParams_t;
struct FrameHeader;

enum {
    VIDEO_CAPTURE_FPS = 30,
    VIDEO_LVS_SKIP = 5,          /* one frame in six goes to live view */
    VIDEO_LVS_WIDTH = 576,
    VIDEO_LVS_HEIGHT = 320,
    VIDEO_LVS_FPS = 5,
    VIDEO_LVS_BITRATE = 300000,
    VIDEO_THUMB_WIDTH = 256,
    VIDEO_THUMB_HEIGHT = 144,
    VIDEO_ENC_CREATE_SIZE = 48,
};

/* The quality and frame-rate codes: the low 16 bits of the configuration's
 * words at bytes 45724 and 45728. */
uint32_t cfgVideoQualityCode(const configParams_t *cfg);
uint32_t cfgVideoFrameRateCode(const configParams_t *cfg);

/* 0 -> 30, 1 -> 15, 3 -> 10, 4 -> 5 frames per second; any other code 30. */
int getVideoFrameRate(uint32_t code);
/* 2, 3, 4 -> 720x480; 5, 6, 7 -> 1280x720; any other code 1280x720. */
void getVideoResolution(uint32_t code, int *width, int *height);
/* Bits per second: 1, 1.5, 2, 3, 4, 5 Mbit/s for quality 2..7 (else 5),
 * divided by 30 / fps of the frame-rate code. */
uint32_t getCodecBitrate(uint32_t qualityCode, uint32_t frameRateCode);

/* Encoder skip at a frame rate: 30 / fps - 1 (0 at 30, 1 at 15, 2 at 10, 5
 * at 5); 0 for a rate outside 1..30. */
uint32_t VIDEO_encoderSkip(int fps);

/* Which consumers take one captured frame. */
struct captureRoute_t {
    uint8_t encoder;    /* output 1: recording resolution, encoder-input queue */
    uint8_t liveView;   /* output 2: 576x320, live-view-input queue */
    uint8_t thumbnail;  /* output 2: 256x144, thumbnail-input queue */
};

/* The capture task's skip counters (one per capture task). */
struct captureSchedule_t {
    int fps;                    /* configured rate */
    int height;                 /* recording height */
    uint8_t encSkip;            /* frames skipped between encoder frames */
    uint8_t encCount;
    uint8_t lvsCount;
    int16_t thumbRequest;       /* set by a JPEG request; clear it once the buffer is taken */
    uint32_t videoCaptureCount; /* frames handed to the encoder */
};

/* Whether the encoders are expected to run: the always-record setting or
 * the pre-event setting is on, or a recording runs (recStarted 1). */
int VIDEO_encodersExpected(const configParams_t *cfg, int16_t recStarted);

void VIDEO_captureScheduleInit(captureSchedule_t *s, int fps, int height);
/* Routes the next captured frame. encodersExpected: a recording runs, the
 * always-record setting or pre-event buffering is on. At 720 lines and 30
 * fps live view halves the encoder's rate. An encoder frame adds one to
 * videoCaptureCount. A thumbnail is routed only on a frame that does not go
 * to live view, while thumbRequest is set. */
captureRoute_t VIDEO_captureScheduleNext(captureSchedule_t *s, int encodersExpected, int lvsRunning);

/* The encoder's frame-rate switch at 720 lines and 30 fps: with live view
 * running the encoder goes to 15 fps, without it back to 30. *marker holds
 * the rate the encoder was last set to (start it at the configured rate).
 * Returns the new rate when it must change now (logging "Changing frame
 * rate to %u fps..."), else 0. */
uint32_t VIDEO_encoderRateSwitch(uint32_t *marker, int lvsRunning, int height, int fps);

/* Top-left corner of the encoded width16 x height16 window centred in the
 * captured picture of h (x even); 0 where the picture is smaller. */
void VIDEO_encodeStart(const FrameHeader *h, uint32_t width16, uint32_t height16, uint32_t *x, uint32_t *y);

/* The three encoders that share the creation record. */
enum videoEncKind { VIDEO_ENC_MAIN = 0, VIDEO_ENC_THUMBNAIL = 1, VIDEO_ENC_LIVE_VIEW = 2 };

/* Fills the 48-byte creation record (little-endian u16 fields, u32 at 12
 * and 20) for one encoder. The main encoder takes width and height (rounded
 * down to multiples of 16 here), the capture pitch and height, its bit rate
 * and frame rate; the other two have fixed values and ignore them. */
void VIDEO_encCreateRecord(uint8_t rec[VIDEO_ENC_CREATE_SIZE], videoEncKind kind, uint32_t width, uint32_t height,
                           uint32_t pitch, uint32_t pitchHeight, uint32_t bitrate, uint32_t fps);

#endif
