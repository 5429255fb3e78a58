// Audio, thumbnail and live-view tasks: their steps and state, for the
// control loop's microphone check and for tests. The task bodies themselves
// (AUDIO_Thread, JPEG_Thread, LVS_Thread) are declared in mediacore.h.
#ifndef MEDIACORE_AV_TASKS_H
#define MEDIACORE_AV_TASKS_H

#include "mediacore.h"

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------------ audio

enum {
    AUDIO_SAMPLE_RATE = 48000,
    AUDIO_FRAME_SAMPLES = 1024,             // one block, one AAC frame
    AUDIO_BLOCK_BYTES = 2048,               // 1024 mono 16-bit samples
    AUDIO_BITRATE = 96000,
    AUDIO_CHECK_READS = 5,
    AUDIO_CHECK_RETRY_MS = 30,
};

// One-time configuration of the audio task: 0, the driver's open error, or
// -1 (buffers or encoder). What was set up stays until releaseAudio.
int AUDIO_config(void);
// One frame: read, choose microphone or silence, encode, packetise into a
// buffer of the audio TS queue and hand it to the multiplexer. 0 (also after
// an overrun), a queue error, or -1 on a read or encode error. After a
// read without samples it waits one frame period before returning.
int AUDIO_audioTskRun(void);
// Closes the driver, frees the buffers, deletes the encoder.
void releaseAudio(void);

// The audio task keeps subParams.mic (relaxed atomic stores): 1 while
// microphone samples are encoded, 0 while silence is; each change is
// published (MSG_MIC_STATE_CHANGED) and told to the multiplexer
// (ZEL_CMD_AUD_CHANGE), which redraws the label.
// Continuity counter of the audio PID (low 4 bits used), kept across starts.
extern uint8_t audioTsCc;
extern OSA_PrfHndl audioPrf;

// A buffer of the audio TS queue: a native u32 byte count, then that many
// bytes of 188-byte packets.
enum { AUDIO_TS_COUNT_BYTES = 4 };

// -------------------------------------------------------------- thumbnail

enum {
    JPEG_WIDTH = 256,
    JPEG_HEIGHT = 144,
    JPEG_CHROMA_OFFSET = 0x9000,
    JPEG_QUALITY = 95,
    JPEG_OUT_BUF_SIZE = 0x12000,
};

// Creates the encoder: 0, or -1.
int JPEG_config(void);
// One picture from the thumbnail-input queue into the "jpg" segment: 0, or
// -1 when no picture could be taken.
int JPEG_TskRun(void);
extern OSA_PrfHndl jpegPrf;

// -------------------------------------------------------------- live view

enum {
    LVS_WIDTH = 576,
    LVS_HEIGHT = 320,
    LVS_FPS = 5,
    LVS_BITRATE = 300000,
    LVS_BUF_SIZE = 0x5A000,      // encoded frame, and the chunk written per picture
    LVS_TABLE_PERIOD = 10,       // PAT and PMT every 10th picture
};

// The live-view stream's own templates and video counter.
struct lvsTsState_t {
    uint8_t pat[188];
    uint8_t pmt[188];
    uint8_t pcr[188];
    uint8_t videoCc;             // low 4 bits
};
// Fresh templates with counters 0.
void lvsTsStateInit(lvsTsState_t *s);

// Packetises one encoded picture of F bytes, time stamp T (27 MHz ticks),
// the n-th picture handled: PAT and PMT when n is a multiple of 10, a PCR
// packet, then the video PES (PES_packet_length F + 8, or 0 when that does
// not fit 16 bits). Returns the chunk length; 0 for a picture of 170 bytes
// or less ("Encoded frame too small!!!"); -1 when the chunk would not fit
// room bytes (the picture is dropped and no counter moves).
long EStoTS(lvsTsState_t *s, uint8_t *chunk, size_t room, const uint8_t *frame, uint32_t F, uint64_t T, uint32_t n);

// Creates the encoder: 0, or -1.
int LVS_config(void);
// One picture from the live-view-input queue into the "lvs" segment: 0, or
// -1 when no picture could be taken.
int LVS_TskRun(void);
// Pictures the live-view task was told about since the process started.
extern SharedWord<uint32_t> lvsFramesHandled;

#endif
