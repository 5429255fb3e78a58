/*
 * Stream buffers of the capture pipeline: the FrameHeader every capture,
 * encoded and packetised video buffer starts with, the sizes and counts of
 * the six buffer queues, and the one-time preparation of packetised-video
 * buffers.
 *
 * The queues themselves (contiguous memory and the task layer's buffer
 * queues) belong to the daemon; this module only says how big each buffer
 * is and what its bytes hold. Buffers are process memory shared between
 * the pipeline threads and the DMA engines of the same process, never a
 * wire or file format.
 */
#ifndef MEDIATS_STREAM_BUFFERS_H
#define MEDIATS_STREAM_BUFFERS_H

#include <stddef.h>
#include <stdint.h>

enum {
    ZEL_BUF_HEADER_SIZE = 128,       /* picture or data starts here */
    ZEL_FRAME_HEADER_SIZE = 56,      /* FrameHeader: 14 u32 words */
    ZEL_BUF_COUNT = 8,               /* buffers in every queue */
    ZEL_JPEG_IN_BUF_SIZE = 73728,
    ZEL_LVS_IN_BUF_SIZE = 368640,
    ZEL_AUDIO_TS_BUF_SIZE = 3072,
    ZEL_TS_BLOCK_PACKETS = 16,       /* one prebuilt packet per counter value */
    ZEL_TS_BLOCK_SIZE = 16 * 188,    /* 3008 */
    ZEL_QUEUE_COUNT = 6,
};

/* Header at byte 0 of a video buffer (words of the frame's trip through the
 * pipeline). Read and write it with frameHeaderGet / frameHeaderPut. */
struct FrameHeader {
    uint64_t timestamp;     /* words 0-1: 27 MHz ticks from the capture driver */
    uint32_t captureTimeB;  /* word 2: capture driver's time word B */
    uint32_t captureTimeA;  /* word 3: capture driver's time word A */
    uint32_t frameCount;    /* word 4: capture frame count */
    uint32_t offsetH;       /* word 5: picture offset in the buffer (0) */
    uint32_t offsetV;       /* word 6 */
    uint32_t width;         /* word 7: captured width */
    uint32_t height;        /* word 8: captured height */
    uint32_t pitch;         /* word 9: capture line pitch; packetised: offset of the first TS packet */
    uint32_t pitchHeight;   /* word 10: captured height again */
    uint32_t bytes;         /* word 11: encoded bytes; packetised: bytes of TS packets */
    uint32_t keyFrame;      /* word 12: 1 = key frame */
    uint32_t unused;        /* word 13 */
};
static_assert(sizeof(FrameHeader) == ZEL_FRAME_HEADER_SIZE, "FrameHeader is 56 bytes");
static_assert(offsetof(FrameHeader, captureTimeB) == 8, "word 2");
static_assert(offsetof(FrameHeader, pitch) == 36, "word 9");
static_assert(offsetof(FrameHeader, bytes) == 44, "word 11");
static_assert(offsetof(FrameHeader, keyFrame) == 48, "word 12");

void frameHeaderGet(const uint8_t *buf, FrameHeader *h);
void frameHeaderPut(uint8_t *buf, const FrameHeader *h);

/* One buffer queue: its texts in the allocation and release logs ("Allocating
 * %s buffers: %d of size %d bytes ", "Freeing %s buffers..."), its count and
 * the size of each buffer. */
struct zelBufPlan_t {
    const char *allocName;
    const char *freeName;
    uint32_t count;
    uint32_t size;
};

/* Queue indices in allocation order. */
enum {
    ZEL_Q_ENC_INPUT = 0,
    ZEL_Q_JPEG_INPUT,
    ZEL_Q_LVS_INPUT,
    ZEL_Q_ES2TS_INPUT,
    ZEL_Q_TSMUX_VIDEO,
    ZEL_Q_TSMUX_AUDIO,
};

/* Encoded and packetised video buffers: N = (W x H / 2 + 1136) rounded down
 * to a multiple of 1024, W and H being the resolution of the quality code
 * rounded down to multiples of 16. */
uint32_t ZEL_encodedBufSize(uint32_t qualityCode);
/* Encoder input: pitch x height x 2 + 128. */
uint32_t ZEL_encInputBufSize(uint32_t pitch, uint32_t height);
/* Fills the six rows, in ZEL_Q_* order, for the quality code and the
 * capture geometry (pitch and padded height). */
void ZEL_bufPlan(uint32_t qualityCode, uint32_t pitch, uint32_t height, zelBufPlan_t plan[ZEL_QUEUE_COUNT]);

/* Prebuilt blocks in a packetised-video buffer of size bytes. */
uint32_t ZEL_tsVideoBlocks(uint32_t size);
/* Prepares a packetised-video buffer once: from byte 128, as many 3008-byte
 * blocks as fit, each 16 packets with header 47 01 01 1c (c = 0..15) and a
 * zero payload; the header is zeroed. Returns the number of blocks. */
uint32_t ZEL_tsVideoBufPrepare(uint8_t *buf, uint32_t size);
/* Rewrites the prebuilt headers of the packet slots in [offset, offset +
 * bytes) of such a buffer after other packets were put there (offset at a
 * slot; slots outside the prebuilt blocks are left alone). Payloads are not
 * restored: the packetiser writes every payload byte of the packets it
 * uses. */
void ZEL_tsVideoBufRestore(uint8_t *buf, uint32_t size, uint32_t offset, uint32_t bytes);

#endif
