/*
 * Video packetiser (encoded frame to transport-stream packets).
 */
#include "es2ts.h"

#include "camcore.h"
#include "stream_buffers.h"
#include "ts_layout.h"

#include <string.h>

namespace {

// Packed 184-byte rows written 188 apart fill successive payloads and step over the 4-byte
// prebuilt header between them.
int copyRows(void *dst, const void *src, uint32_t rowLength, uint32_t srcPitch, uint32_t rows, uint32_t dstPitch)
{
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    if (rowLength == TS_PAYLOAD_SIZE) {
        // a fixed length the compiler copies inline, without a call per row
        for (uint32_t i = 0; i < rows; ++i)
            memcpy(d + static_cast<size_t>(i) * dstPitch, s + static_cast<size_t>(i) * srcPitch, TS_PAYLOAD_SIZE);
        return 0;
    }
    for (uint32_t i = 0; i < rows; ++i)
        memcpy(d + static_cast<size_t>(i) * dstPitch, s + static_cast<size_t>(i) * srcPitch, rowLength);
    return 0;
}

} // namespace

// The first packet also holds the PES header, so it takes only 153 bytes: 1500 bytes leave 1347,
// which is 7 full payloads and 59 bytes over, 9 packets in all.
uint32_t esToTsPacketCount(uint32_t esBytes)
{
    if (esBytes == 0)
        return 0;
    if (esBytes <= TS_VIDEO_FIRST_ES_BYTES)
        return 1;
    uint32_t rest = esBytes - TS_VIDEO_FIRST_ES_BYTES;
    return 1 + rest / TS_PAYLOAD_SIZE + (rest % TS_PAYLOAD_SIZE ? 1 : 0);
}

int esToTsconvert(const uint8_t *in, uint32_t inSize, uint8_t *out, uint32_t outSize, uint8_t *cc,
                  const gpsLocationData_t *gps, tsStridedCopy_t copy)
{
    if (!in || !out || !cc || inSize < ZEL_BUF_HEADER_SIZE || outSize < ZEL_BUF_HEADER_SIZE) {
        zlog_error(cat, "no buffer to packetise into");
        return -1;
    }
    FrameHeader h;
    frameHeaderGet(in, &h);
    const uint32_t size = h.bytes;
    // The size check above keeps this subtraction from wrapping, and no sum with the untested byte
    // count can overflow.
    if (size > inSize - ZEL_BUF_HEADER_SIZE) {
        zlog_error(cat, "encoded frame of %u bytes passes its %u-byte buffer, dropping it", size,
                   inSize - ZEL_BUF_HEADER_SIZE);
        return -1;
    }
    if (size == 0) {
        zlog_warn(cat, "empty video frame, dropping it");
        return -1;
    }

    const uint32_t c = *cc & 0x0F;
    const uint32_t packets = esToTsPacketCount(size);
    const uint32_t room = ZEL_tsVideoBlocks(outSize) * ZEL_TS_BLOCK_PACKETS;
    // Testing room < c first keeps room - c from wrapping. Nothing has been written yet, so a drop
    // here leaves out and *cc as they were.
    if (room < c || packets > room - c) {
        zlog_warn(cat, "Frame too big for its TS buffer, dropping video frame (%u bytes in %u packets > %u)", size,
                  packets, room > c ? room - c : 0);
        return -1;
    }

    // The slot must match the counter already in its header: c = 14 starts at 128 + 188 x 14 =
    // 2760, and 9 packets leave *cc at 23 mod 16 = 7.
    const uint32_t first = ZEL_BUF_HEADER_SIZE + TS_PACKET_SIZE * c;
    uint8_t *p = out + first;
    const uint8_t *es = in + ZEL_BUF_HEADER_SIZE;
    // The template goes in first because it covers the PTS and private block that the next calls
    // fill in.
    memcpy(p + TS_HEADER_SIZE, ts_video_pes_template(), TS_PAYLOAD_SIZE);
    p[1] |= 0x40;
    set_pts_value(p, ts_pts_from_ticks(h.timestamp));
    set_epoch_time_private_data(p + TS_VIDEO_PRIVATE_OFFSET, h.captureTimeB, h.captureTimeA,
                                gps ? gps->timeAccuracyScore : 0);

    if (size > TS_VIDEO_FIRST_ES_BYTES) {
        memcpy(p + TS_VIDEO_FIRST_ES_OFFSET, es, TS_VIDEO_FIRST_ES_BYTES);
        const uint32_t rest = size - TS_VIDEO_FIRST_ES_BYTES;
        const uint32_t full = rest / TS_PAYLOAD_SIZE;
        const uint32_t last = rest % TS_PAYLOAD_SIZE;
        const uint8_t *src = es + TS_VIDEO_FIRST_ES_BYTES;
        uint8_t *dst = p + TS_PACKET_SIZE + TS_HEADER_SIZE;
        if (full) {
            // A failed copy may have written some rows; the fallback rewrites them all.
            if (!copy || copy(dst, src, TS_PAYLOAD_SIZE, TS_PAYLOAD_SIZE, full, TS_PACKET_SIZE) != 0)
                copyRows(dst, src, TS_PAYLOAD_SIZE, TS_PAYLOAD_SIZE, full, TS_PACKET_SIZE);
        }
        // When the rest is an exact multiple of 184, the last full packet ends the frame and needs
        // no adaptation field.
        if (last) {
            uint8_t *pkt = p + TS_PACKET_SIZE * (1 + full);
            memcpy(ts_set_stuffing(pkt, last), src + static_cast<size_t>(full) * TS_PAYLOAD_SIZE, last);
        }
    } else {
        zlog_warn(cat, "small video frame %u bytes!!!", size);
        memcpy(p + TS_VIDEO_FIRST_ES_OFFSET, es, size);
    }

    // esToTsRelease finds the packets through these two fields, so they must survive until the
    // buffer is released.
    FrameHeader o = h;
    o.pitch = first;
    o.bytes = TS_PACKET_SIZE * packets;
    frameHeaderPut(out, &o);
    *cc = static_cast<uint8_t>((c + packets) & 0x0F);
    return 0;
}

void esToTsRelease(uint8_t *out, uint32_t outSize)
{
    FrameHeader h;
    frameHeaderGet(out, &h);
    const uint32_t end = ZEL_BUF_HEADER_SIZE + ZEL_tsVideoBlocks(outSize) * ZEL_TS_BLOCK_SIZE;
    // A freshly prepared buffer has a zeroed header and stops at the first test. Checking pitch
    // against end comes before the subtraction so that it cannot wrap.
    if (h.bytes == 0 || h.bytes % TS_PACKET_SIZE || h.pitch < ZEL_BUF_HEADER_SIZE || h.pitch > end ||
        h.bytes > end - h.pitch)
        return;
    out[h.pitch + 1] &= static_cast<uint8_t>(~0x40);
    // With pitch 2760 and 1692 bytes, the last packet starts at 4264. Clearing the bit changes
    // nothing if that packet had no stuffing.
    out[h.pitch + h.bytes - TS_PACKET_SIZE + 3] &= static_cast<uint8_t>(~0x20);
}
