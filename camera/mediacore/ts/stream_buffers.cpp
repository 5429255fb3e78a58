/*
 * Stream buffer sizes and the prebuilt packetised-video buffers.
 */
#include "stream_buffers.h"

#include "ts_layout.h"
#include "video_params.h"

#include <string.h>

// Sizes the stream buffers and keeps the packet headers of the packetised-video buffers ready in
// advance. ZEL_bufPlan draws on the size functions to fill the plan of the queues.
// ZEL_tsVideoBufPrepare lays out a whole buffer, and ZEL_tsVideoBufRestore later rewrites just the
// headers in a given range. Both must get the same size, so that they agree on where the last
// whole block ends.
void frameHeaderGet(const uint8_t *buf, FrameHeader *h)
{
    memcpy(h, buf, sizeof *h);
}

void frameHeaderPut(uint8_t *buf, const FrameHeader *h)
{
    memcpy(buf, h, sizeof *h);
}

// Rounding down to 1024 drops at most 1023 of the 1136 bytes added, so the result stays above half
// the pixel count. For 1280x720: 460800 + 1136 = 461936, cut to 461824.
uint32_t ZEL_encodedBufSize(uint32_t qualityCode)
{
    int width = 0;
    int height = 0;
    getVideoResolution(qualityCode, &width, &height);
    uint32_t w = static_cast<uint32_t>(width) & ~15u;
    uint32_t h = static_cast<uint32_t>(height) & ~15u;
    return (w * h / 2 + 1136) & ~1023u;
}

uint32_t ZEL_encInputBufSize(uint32_t pitch, uint32_t height)
{
    return pitch * height * 2 + ZEL_BUF_HEADER_SIZE;
}

void ZEL_bufPlan(uint32_t qualityCode, uint32_t pitch, uint32_t height, zelBufPlan_t plan[ZEL_QUEUE_COUNT])
{
    uint32_t n = ZEL_encodedBufSize(qualityCode);
    plan[ZEL_Q_ENC_INPUT] = {"video encode input", "video encode input", ZEL_BUF_COUNT,
                             ZEL_encInputBufSize(pitch, height)};
    plan[ZEL_Q_JPEG_INPUT] = {"JPEG input", "JPEG input", ZEL_BUF_COUNT, ZEL_JPEG_IN_BUF_SIZE};
    plan[ZEL_Q_LVS_INPUT] = {"Lvs input", "LVS input", ZEL_BUF_COUNT, ZEL_LVS_IN_BUF_SIZE};
    plan[ZEL_Q_ES2TS_INPUT] = {"video ES 2 TS input", "video ES 2 TS input", ZEL_BUF_COUNT, n};
    plan[ZEL_Q_TSMUX_VIDEO] = {"video TS mux input", "video TS mux input", ZEL_BUF_COUNT, n};
    plan[ZEL_Q_TSMUX_AUDIO] = {"audio TS mux input", "audio TS mux input", ZEL_BUF_COUNT, ZEL_AUDIO_TS_BUF_SIZE};
}

uint32_t ZEL_tsVideoBlocks(uint32_t size)
{
    // Without the size check the unsigned subtraction would wrap to a huge block count.
    return size < ZEL_BUF_HEADER_SIZE ? 0 : (size - ZEL_BUF_HEADER_SIZE) / ZEL_TS_BLOCK_SIZE;
}

uint32_t ZEL_tsVideoBufPrepare(uint8_t *buf, uint32_t size)
{
    uint32_t blocks = ZEL_tsVideoBlocks(size);
    memset(buf, 0, size < ZEL_BUF_HEADER_SIZE ? size : static_cast<uint32_t>(ZEL_BUF_HEADER_SIZE));
    uint8_t *first = buf + ZEL_BUF_HEADER_SIZE;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t *block = first + b * ZEL_TS_BLOCK_SIZE;
        if (b > 0) {
            memcpy(block, first, ZEL_TS_BLOCK_SIZE);
            continue;
        }
        memset(block, 0, ZEL_TS_BLOCK_SIZE);
        // The other blocks are copies of this one, so the four-bit continuity counter runs on
        // across blocks only while ZEL_TS_BLOCK_PACKETS is a multiple of 16.
        for (unsigned c = 0; c < ZEL_TS_BLOCK_PACKETS; ++c)
            ts_put_header(block + c * TS_PACKET_SIZE, 0, TS_PID_VIDEO, 1, c);
    }
    return blocks;
}

void ZEL_tsVideoBufRestore(uint8_t *buf, uint32_t size, uint32_t offset, uint32_t bytes)
{
    const uint32_t end = ZEL_BUF_HEADER_SIZE + ZEL_tsVideoBlocks(size) * ZEL_TS_BLOCK_SIZE;
    if (offset < ZEL_BUF_HEADER_SIZE || (offset - ZEL_BUF_HEADER_SIZE) % TS_PACKET_SIZE)
        return;
    uint32_t slot = (offset - ZEL_BUF_HEADER_SIZE) / TS_PACKET_SIZE;
    // A packet covered only in part gets its header back too: 400 bytes restore three, at 0, 188
    // and 376 from offset.
    for (uint32_t at = offset; at < end && at - offset < bytes; at += TS_PACKET_SIZE, ++slot) {
        const uint8_t header[TS_HEADER_SIZE] = {TS_SYNC_BYTE, TS_PID_VIDEO >> 8, TS_PID_VIDEO & 0xFF,
                                                static_cast<uint8_t>(0x10 | (slot % ZEL_TS_BLOCK_PACKETS))};
        memcpy(buf + at, header, sizeof header);
    }
}
