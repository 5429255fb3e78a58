// The transport-stream multiplexer task (TsMux_Thread, declared in
// mediacore.h) and the steps it runs per message.
//
// For every packetised video frame the task assembles one chunk: PAT + PMT
// (every 2 x cadenceFps frames), PCR (every frame), telemetry (every
// cadenceFps / 2 frames), the subtitle display set (every cadenceFps
// frames), then the frame's video packets; the chunk goes in one write to
// the recording ring "ts", the pre-event ring or nowhere ("Frame
// lost!!!!"). Audio TS buffers go unchanged to the same destination and,
// while live view runs, to the live-view ring too.
//
// The preamble (everything before the video) is built in the assembly
// buffer. When the unused packet slots in front of the frame's first packet
// can hold it, it is copied there and the chunk is written straight from
// the frame's buffer, whose prebuilt headers are then put back; otherwise
// the video packets are copied after it in the assembly buffer.
//
// All the state is one MuxContext (tsMux), touched only by the task's own
// thread (tests and benchmarks: while the task waits idle).
#ifndef MEDIACORE_MUX_TASK_H
#define MEDIACORE_MUX_TASK_H

#include <cstdint>

#include <ipnc/osa.h>

#include "telemetry.h"
#include "ts_layout.h"

struct zelSubParams;

enum { MUX_BUF_SIZE = 0x8D000 };

// Where chunks and audio go: each takes bytes and returns 0, or a negative
// value when the destination refused them. The defaults write to the rings
// through the daemon's handles, read at each write (the loop opens and drops
// the pre-event ring while the task runs).
struct MuxOutputs {
    int (*recording)(const void *data, uint32_t length);
    int (*preEvent)(const void *data, uint32_t length);
    int (*liveView)(const void *data, uint32_t length);
};

// 1 while the last write of that kind to that destination failed.
struct MuxLossFlags {
    uint8_t recVideo, recAudio, preEvtVideo, preEvtAudio;
};

struct MuxContext {
    MuxOutputs out;
    // Subtitle state whose display set is copied in and whose label flags
    // are redrawn: the daemon's subParams (tests point it at their own);
    // null: no subtitles, and the mic and low-battery fields read 0. Set
    // before the task starts.
    zelSubParams *sub;

    uint8_t *buf;               // assembly buffer, MUX_BUF_SIZE bytes
    int16_t started;            // 1 once a key frame came since the start
    uint32_t frameCount;        // frames taken since the start
    uint64_t lastFrameTicks;    // time stamp of the previous frame; 0: none
    uint32_t cadenceFps;        // rate the cadences and the timing check follow
    uint32_t configuredFps;     // the configuration's rate at the start
    int frameHeight;            // lines of the configured resolution

    // Kept for the life of the process (the telemetry packet carries them).
    tsMuxCounters_t counters;
    MuxLossFlags lost;
    uint8_t lowBatShown;        // low-battery state last drawn
    // Table and PCR templates: their counters persist for the process.
    uint8_t pat[TS_PACKET_SIZE], pmt[TS_PACKET_SIZE], pcr[TS_PACKET_SIZE];
    bool templatesReady;
};

// The multiplexer task's context.
extern MuxContext tsMux;
// Times each handled frame and audio buffer (reset at each start).
extern OSA_PrfHndl tsMuxPrf;

// The per-message steps on tsMux (each acknowledges msg): one packetised
// video frame (ZEL_CMD_NEW_DATA) and one audio TS buffer (ZEL_CMD_NEW_AUDIO).
// 0, or -1 when no buffer could be taken or it had no description.
int VIDEO_streamTskRun(OSA_Msg *msg);
int AUDIO_streamTskRun(OSA_Msg *msg);

// The frame part of VIDEO_streamTskRun on a packetised buffer of size
// bytes: assemble, send, clean the buffer for reuse.
void muxVideoFrame(MuxContext &mux, uint8_t *buf, uint32_t size);

// Logs a late frame ("==> Late frame by ...") or "Dropped %u frames" for two
// successive frame time stamps (27 MHz ticks) at fps; last 0: first frame.
void checkFrameTiming(uint32_t fps, uint64_t ticks, uint64_t last);

// Redraws the subtitle regions of tsMux.sub whose vehicle input or
// low-battery state changed.
void checkForInputActions(void);

#endif
