// The transport-stream multiplexer task (TsMux_Thread, declared in
// mediacore.h) and the steps it runs per message.
//
// For every packetised video frame the task assembles one chunk in muxBuf:
// PAT + PMT (every 2 x cadenceFps frames), PCR (every frame), telemetry
// (every cadenceFps / 2 frames), the subtitle display set (every cadenceFps
// frames), then the frame's video packets; the chunk goes to the recording
// ring "ts", the pre-event ring or nowhere ("Frame lost!!!!"). Audio TS
// buffers go unchanged to the same destination and, while live view runs,
// to the live-view ring too. Only the task's own thread touches its state.
#ifndef MEDIACORE_MUX_TASK_H
#define MEDIACORE_MUX_TASK_H

#include <cstdint>

#include <ipnc/osa.h>

struct zelSubParams;

enum { MUX_BUF_SIZE = 0x8D000 };

// Subtitle state whose display set the multiplexer copies in and whose
// label flags it redraws: the daemon's subParams (tests point it at their
// own); null: no subtitles, and the mic and low-battery fields read 0. Set
// before the task starts.
extern zelSubParams *muxSubParams;

// Counters kept for the life of the process (the telemetry packet carries
// the first three).
extern uint32_t videoFramesMuxed, audioFramesMuxed, subtitleSetsMuxed;
// Times each handled frame and audio buffer (reset at each start).
extern OSA_PrfHndl tsMuxPrf;

// The per-message steps (each acknowledges msg): one packetised video frame
// (ZEL_CMD_NEW_DATA) and one audio TS buffer (ZEL_CMD_NEW_AUDIO). 0, or -1
// when no buffer could be taken or it had no description.
int VIDEO_streamTskRun(OSA_Msg *msg);
int AUDIO_streamTskRun(OSA_Msg *msg);

// The frame part of VIDEO_streamTskRun on a packetised buffer of size
// bytes: assemble, send, clean the buffer for reuse. Only from the task's
// thread, or from another while the task waits idle (benchmarks).
void muxVideoFrame(uint8_t *buf, uint32_t size);

// Logs a late frame ("==> Late frame by ...") or "Dropped %u frames" for two
// successive frame time stamps (27 MHz ticks) at fps; last 0: first frame.
void checkFrameTiming(uint32_t fps, uint64_t ticks, uint64_t last);

// Redraws the subtitle regions whose vehicle input or low-battery state
// changed.
void checkForInputActions(void);

// The rate the cadences and the timing check follow now.
uint32_t muxCadenceFps(void);

#endif
