// Drivers of the capture platform: sensor and I2C, sensor power, the image
// capture interface, the resizer, audio input and the 27 MHz clock.
//
// This machine has none of that hardware: capture delivers a moving test
// pattern at the configured rate, audio a 1 kHz tone, both paced in real time
// on the steady clock. Sensor, I2C and power calls act on a register model
// and are recorded in the journal (ipnc/inject.h).
//
// Results are 0 on success and negative on failure unless said otherwise.
// Capture, sensor register and I2C calls and the resizer need DRV_init;
// audio, power and the clock do not.
#ifndef IPNC_DRV_H
#define IPNC_DRV_H

#include <cstddef>
#include <cstdint>

// Pixel data formats.
#define DRV_DATA_FORMAT_YUV422 1   // interleaved U Y V Y, 2 bytes a pixel
#define DRV_DATA_FORMAT_YUV420 2   // semi-planar: luma plane, then interleaved U V at half height

// I2C address of the image sensor in the register model.
#define DRV_IMGS_I2C_ADDR 0x10

int DRV_init(void);
int DRV_exit(void);

// Programs the sensor's register set (journal "DRV_imgsZelRegSet").
int DRV_imgsZelRegSet(void);
// Re-programs it after a link reset; non-zero when the serial link is not
// found (only when injected here).
int DRV_imgsZelRegReset(void);

// Reads count registers (1..16) of valueBytes (1 or 2) each from device
// devAddr (1..0x7f) starting at reg. Returns the first value read (>= 0) or
// a negative value for bad arguments. Unwritten registers read 0. Every value
// read is journalled.
int DRV_i2cPeek(uint16_t reg, uint8_t devAddr, uint8_t valueBytes, uint8_t count);
// Writes value (valueBytes 1 or 2; a 1-byte write keeps the low byte) to
// register reg of device devAddr.
int DRV_i2cPoke(uint16_t reg, uint16_t value, uint8_t devAddr, uint8_t valueBytes);

int DRV_powerUp(void);
int DRV_powerDown(void);

// 27 MHz tick count of the steady clock (the clock of frame time stamps).
int DRV_clkGetTicks(uint64_t *ticks);

// Size the capture needs for a picture of *width x *height in a padding mode:
// mode 0 and 4 keep the size, 1 to 3 add the noise-filter margins (32x32,
// 32x16, 64x32). Both are then rounded up to even. Fails for another mode.
int DRV_imgWidthHeightPad(int mode, uint16_t *width, uint16_t *height);

// ---------------------------------------------------------------- capture

struct DRV_CaptureConfig {
    uint16_t width;       // picture size (even, 64..4096 x 64..4096)
    uint16_t height;
    uint16_t fps;         // frames per second, 1..60 (0: 30)
    uint16_t numBuf;      // driver buffers, 2..8 (0: 4)
    uint16_t dataFormat;  // 0 or DRV_DATA_FORMAT_YUV422
    uint16_t reserved[3];
};

struct DRV_CaptureInfo {
    uint16_t width;
    uint16_t height;
    uint16_t fps;
    uint16_t numBuf;
    uint16_t dataFormat;  // DRV_DATA_FORMAT_YUV422
    uint16_t reserved;
    uint32_t lineOffset;  // bytes a line: width rounded up to 32 pixels, 2 bytes each
};

// Description of one captured frame. The offsets of timestamp and the two
// time words are fixed.
struct DRV_FrameInfo {
    uint32_t id;          // buffer id
    uint32_t frameNum;    // frame number since the capture started
    uint32_t width;
    uint32_t height;
    uint64_t timestamp;   // byte 16: 27 MHz ticks at capture
    uint32_t timeSec;     // byte 24: wall-clock seconds at capture
    uint32_t timeUsec;    // byte 28: microseconds within that second
    uint32_t lineOffset;  // bytes a line
    uint32_t size;        // bytes of the frame
    uint8_t *virtAddr;
    uintptr_t physAddr;
};
static_assert(offsetof(DRV_FrameInfo, timestamp) == 16, "timestamp at byte 16");
static_assert(offsetof(DRV_FrameInfo, timeSec) == 24, "time word A at byte 24");
static_assert(offsetof(DRV_FrameInfo, timeUsec) == 28, "time word B at byte 28");

// One capture exists at a time; a second open fails until it is closed.
int DRV_captureOpen(const DRV_CaptureConfig *cfg, DRV_CaptureInfo *info);
// Starts delivering frames; fails when not open or already started.
int DRV_captureStart(void);
// Stops delivery: waiting gets fail, frames not yet taken are dropped.
// Frames held by the caller stay valid until put back or the close.
int DRV_captureStop(void);
int DRV_captureClose(void);
// Takes the oldest delivered frame. timeout: ms, 0 or -1 (wait as long as
// needed). Fails on time-out, when the capture is stopped, and when the
// calling task is being deleted.
int DRV_isifGetOutBuf(int *bufId, int timeout);
// Description of a frame the caller holds, null otherwise.
DRV_FrameInfo *DRV_isifGetOutBufInfo(int bufId);
// Gives a held frame back to the driver.
int DRV_isifPutOutBuf(int bufId);
// Frames the capture produced since it was opened (delivered or dropped
// because the caller held every buffer), and frames dropped.
uint32_t DRV_captureFramesProduced(void);
uint32_t DRV_captureFramesDropped(void);

// ---------------------------------------------------------------- resizer

struct DRV_ReszOut {
    uint16_t enable;      // 0: output absent
    uint16_t format;      // DRV_DATA_FORMAT_YUV420
    uint16_t width;
    uint16_t height;
    uint16_t lineOffset;  // pixels a line (>= width)
    uint16_t reserved;
    uint32_t chromaOffset;  // bytes from virtAddr to the chroma plane; 0: lineOffset x height
    uint8_t *virtAddr;    // first luma byte
};

// One pass of the resizer: the input picture scaled into up to two outputs.
// Input and output pictures must lie inside contiguous-memory blocks
// (OSA_cmemAlloc or capture buffers).
struct DRV_ReszRunPrm {
    uint8_t *inVirtAddr;
    uint16_t inWidth;
    uint16_t inHeight;
    uint16_t inLineOffset;  // pixels a line
    uint16_t inFormat;      // DRV_DATA_FORMAT_YUV422 or DRV_DATA_FORMAT_YUV420
    DRV_ReszOut out[2];
    uint16_t sharpness;     // 0..100, accepted; the scaler does not sharpen
    uint16_t brightness;    // 1..100: luma moves by brightness - 50; 0 and 50 are neutral
};

// Fails when no output is enabled, for sizes of 0, a line offset below the
// width, an unknown format, or a picture outside contiguous memory.
int DRV_reszRun(DRV_ReszRunPrm *prm);

// ------------------------------------------------------------------ audio

// Twelve bytes of 16-bit fields.
struct DRV_AudioConfig {
    uint16_t deviceId;         // 0
    uint16_t sampleRate;       // 8000..48000
    uint16_t numChannels;      // 1 or 2
    uint16_t framesPerPeriod;  // 64..4096
    uint16_t inputSource;      // 0 microphone
    uint16_t streaming;        // 1: the stream runs from the open and a reader
                               // more than 8 periods late gets an overrun (0);
                               // 0: every read starts a fresh period
};
static_assert(sizeof(DRV_AudioConfig) == 12, "12-byte audio parameter block");

struct DRV_AudioImpl;
struct DRV_AudioHndl {
    DRV_AudioImpl *impl = nullptr;
};

// Fails for a bad configuration or an open handle.
int DRV_audioOpen(DRV_AudioHndl *hndl, const DRV_AudioConfig *cfg);
// Reads frames (at most framesPerPeriod) of signed 16-bit samples, channels
// interleaved, blocking until they are due. Returns the frames read, 0 after
// an overrun, negative on error.
int DRV_audioRead(DRV_AudioHndl *hndl, void *buf, uint32_t frames);
int DRV_audioClose(DRV_AudioHndl *hndl);

#endif
