// Encoders of the capture platform: H.264 and JPEG pictures, AAC-LC audio.
//
// ALG_sysInit starts the codec runtime (CERuntime_init) and opens the engine
// "alg_server" of Engine_config; encoders can be created only between
// ALG_sysInit and ALG_sysExit. Runs of algorithms of one engine group are
// serialised against each other, as the engine does.
//
// Pictures are semi-planar 4:2:0 (format 2): a luma plane with lineOffsetH
// bytes a line, then interleaved U V lines at half height. Input and output
// buffers must lie inside contiguous-memory blocks (OSA_cmemAlloc).
#ifndef IPNC_ALG_H
#define IPNC_ALG_H

#include <cstddef>
#include <cstdint>

#define ALG_DATA_FORMAT_YUV420 2
#define ALG_VID_CODEC_H264 0
#define ALG_VID_CODEC_JPEG 2
#define ALG_AUD_CODEC_AAC 1
#define ALG_AUD_FORMAT_RAW 0
#define ALG_AUD_FORMAT_ADTS 3

// Creation record of a picture encoder: 48 bytes, u16 fields unless said.
struct ALG_VidEncCreate {
    uint16_t codec;           // 0  ALG_VID_CODEC_*
    uint16_t dataFormat;      // 2  2 = semi-planar 4:2:0
    uint16_t width;           // 4  encoded size (even; 16..4096)
    uint16_t height;          // 6
    uint16_t offsetH;         // 8  input line offset, pixels (>= width)
    uint16_t offsetV;         // 10 input lines to the chroma plane (>= height)
    uint32_t bitrate;         // 12 bit/s; 0 with rate control: constant quantiser qpInit
    uint16_t rateControl;     // 16 1 = bit rate with a VBV, 0 = none
    uint16_t framerate;       // 18 fps
    uint32_t reserved20;      // 20
    uint16_t qValue;          // 24 JPEG quality 1..100
    uint16_t encodePreset;    // 26 0 default, 1 quality, 2 speed
    uint16_t reserved28;      // 28
    uint16_t keyFrameSeconds; // 30 seconds between key frames (0: 1)
    uint16_t framerateX1000;  // 32 fps x 1000 (0: framerate x 1000)
    uint16_t reserved34;      // 34
    uint16_t reserved36;      // 36
    uint16_t qpInit;          // 38
    uint16_t qpMin;           // 40
    uint16_t qpMax;           // 42
    uint16_t vbvPercent;      // 44 VBV buffer in percent of one second of bit rate (0: 100)
    uint16_t reserved46;      // 46
};
static_assert(sizeof(ALG_VidEncCreate) == 48, "48-byte creation record");
static_assert(offsetof(ALG_VidEncCreate, bitrate) == 12, "bit rate at byte 12");
static_assert(offsetof(ALG_VidEncCreate, qValue) == 24, "quality at byte 24");
static_assert(offsetof(ALG_VidEncCreate, framerateX1000) == 32, "rate x 1000 at byte 32");
static_assert(offsetof(ALG_VidEncCreate, qpInit) == 38, "quantisers at byte 38");
static_assert(offsetof(ALG_VidEncCreate, vbvPercent) == 44, "byte 44");

// One picture to encode. The picture's top-left corner is (startX, startY)
// of the input (startX even); chromaOffset is the byte offset of the chroma
// plane from inAddr (0: offsetH x offsetV).
struct ALG_VidEncRunIn {
    uint16_t startX;
    uint16_t startY;
    uint8_t *inAddr;
    uint8_t *outAddr;
    uint32_t outBufSize;   // 0: up to the end of the output's block
    uint32_t chromaOffset;
};

struct ALG_VidEncRunOut {
    uint32_t bytes;        // bytes written at outAddr (H.264: Annex B, headers before key frames)
    uint32_t isKeyFrame;   // 1 for a key frame (every JPEG)
};

// Returns a handle, or null for a bad record or outside ALG_sysInit.
void *ALG_vidEncCreate(const ALG_VidEncCreate *prm);
int ALG_vidEncRun(void *hndl, const ALG_VidEncRunIn *in, ALG_VidEncRunOut *out);
// H.264: changes the frame rate (x 1000, 1000..60000); the next picture is a
// key frame carrying the new rate.
int ALG_vidEncSetFramerate(void *hndl, uint32_t framerateX1000);
int ALG_vidEncDelete(void *hndl);

struct ALG_AudEncCreate {
    uint16_t codec;            // ALG_AUD_CODEC_AAC
    uint16_t outputFormat;     // ALG_AUD_FORMAT_ADTS or ALG_AUD_FORMAT_RAW
    uint16_t samplesPerFrame;  // 1024
    uint16_t numChannels;      // 1 or 2 (0: 1)
    uint32_t sampleRate;       // 8000..48000
    uint32_t bitrate;          // bit/s
};

// One frame of signed 16-bit samples (channels interleaved); fewer than
// samplesPerFrame are padded with silence.
struct ALG_AudEncRunIn {
    const void *inAddr;
    uint32_t inBytes;
    uint8_t *outAddr;
    uint32_t outBufSize;   // 0: up to the end of the output's block
};

struct ALG_AudEncRunOut {
    uint32_t bytes;        // encoded bytes (with the 7-byte ADTS header)
};

void *ALG_audEncCreate(const ALG_AudEncCreate *prm);
// The encoder works one frame behind its input: the first frame out is
// silence, primed at creation.
int ALG_audEncRun(void *hndl, const ALG_AudEncRunIn *in, ALG_AudEncRunOut *out);
int ALG_audEncDelete(void *hndl);

int ALG_sysInit(void);
int ALG_sysExit(void);

#endif
