// Buffer sizes of the six queues and the prebuilt packetised-video buffers.
#include "stream_buffers.h"

#include "ts_layout.h"

#include "zeltest/capture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

TEST(StreamBuffers, EncodedFrameSizeByQuality)
{
    // Sizes are rounded down to whole 1024s: 173936 becomes 169 * 1024 = 173056, and 461936
    // becomes 451 * 1024 = 461824.
    static const struct {
        uint32_t quality;
        uint32_t size;
    } kCases[] = {
        {2, 173056}, {4, 173056}, // 720 x 480 / 2 + 1136 = 173936, down to 1024s
        {5, 461824}, {7, 461824}, // 1280 x 720 / 2 + 1136 = 461936
        {0, 461824},              // unknown quality: the default resolution
    };
    zeltest::ZlogCapture logs(true);
    for (const auto &c : kCases)
        EXPECT_EQ(c.size, ZEL_encodedBufSize(c.quality)) << "quality " << c.quality;
}

TEST(StreamBuffers, PlanOfTheSixQueues)
{
    zeltest::ZlogCapture logs(true);
    // Only the first size follows pitch and height. The fourth and fifth follow the quality and
    // equal the encoded frame size, so a packetised frame gets no more room than the encoded one.
    // The other three are the same in both cases.
    static const struct {
        uint32_t quality, pitch, height;
        uint32_t sizes[ZEL_QUEUE_COUNT];
    } kCases[] = {
        {4, 736, 480, {706688, 73728, 368640, 173056, 173056, 3072}},   // 736 x 480 x 2 + 128
        {7, 1280, 720, {1843328, 73728, 368640, 461824, 461824, 3072}},
    };
    // Allocation and release have separate names for each queue. They differ only in the third,
    // "Lvs" against "LVS", and the comparison is exact, so the two tables cannot be merged.
    static const char *const kAlloc[] = {"video encode input", "JPEG input", "Lvs input", "video ES 2 TS input",
                                         "video TS mux input", "audio TS mux input"};
    static const char *const kFree[] = {"video encode input", "JPEG input", "LVS input", "video ES 2 TS input",
                                        "video TS mux input", "audio TS mux input"};
    for (const auto &c : kCases) {
        zelBufPlan_t plan[ZEL_QUEUE_COUNT];
        ZEL_bufPlan(c.quality, c.pitch, c.height, plan);
        for (int q = 0; q < ZEL_QUEUE_COUNT; ++q) {
            EXPECT_EQ(c.sizes[q], plan[q].size) << "quality " << c.quality << " queue " << q;
            // Each queue gets eight buffers, whatever the quality.
            EXPECT_EQ(8u, plan[q].count);
            EXPECT_STREQ(kAlloc[q], plan[q].allocName);
            EXPECT_STREQ(kFree[q], plan[q].freeName);
        }
    }
}

TEST(StreamBuffers, PacketisedBufferIsPrebuilt)
{
    zeltest::ZlogCapture logs(true);
    // Whole 3008-byte blocks after the 128-byte header: (173056 - 128) / 3008 gives 57. One byte
    // less than a block gives none, and so does a buffer shorter than the header.
    static const struct {
        uint32_t size;
        uint32_t blocks;
    } kCases[] = {{461824, 153}, {173056, 57}, {128 + 3008, 1}, {128 + 3007, 0}, {100, 0}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.size);
        // 0xAA differs from the zeros and headers that preparing writes, so untouched bytes can be
        // recognised.
        std::vector<uint8_t> buf(c.size + 16, 0xAA); // 16 guard bytes past the buffer
        EXPECT_EQ(c.blocks, ZEL_tsVideoBufPrepare(buf.data(), c.size));
        EXPECT_EQ(c.blocks, ZEL_tsVideoBlocks(c.size));
        // A buffer of 100 bytes is cleared only to its own end; clearing all 128 would run into
        // the guard bytes.
        size_t headerEnd = c.size < 128 ? c.size : 128;
        for (size_t i = 0; i < headerEnd; ++i)
            ASSERT_EQ(0, buf[i]) << "header byte " << i;
        for (uint32_t k = 0; k < c.blocks * 16; ++k) {
            const uint8_t *p = buf.data() + 128 + 188 * k;
            ASSERT_EQ(0x47, p[0]) << "packet " << k;
            // With the next byte this gives PID 0x101 and no unit start; the packetiser has to set
            // the start flag in a frame's first packet.
            ASSERT_EQ(0x01, p[1]) << "packet " << k;
            ASSERT_EQ(0x01, p[2]) << "packet " << k;
            // Payload only, with the slot number modulo 16 as counter. A block has 16 packets, so
            // every block repeats the same counters 0 to 15.
            ASSERT_EQ(0x10 | (k % 16), p[3]) << "packet " << k;
            for (int b = 4; b < 188; ++b)
                ASSERT_EQ(0, p[b]) << "packet " << k << " byte " << b;
        }
        // Covers the unused tail behind the last whole block as well as the guard bytes.
        for (size_t i = (c.size < 128 ? c.size : 128 + c.blocks * 3008); i < buf.size(); ++i)
            ASSERT_EQ(0xAA, buf[i]) << "byte " << i << " past the prebuilt blocks";
    }
}

// Slots other packets were put into get their prebuilt headers back; the
// restore stays inside the range, on slot boundaries and inside the blocks.
TEST(StreamBuffers, RestoreRewritesTheHeadersOfTakenSlots)
{
    // 6244 bytes: slots 0 to 31 end at 6144, and the remaining 100 bytes cannot hold another
    // packet.
    const uint32_t size = 128 + 2 * 3008 + 100; // two blocks and a tail
    // A range from slot 30 over five slots brings back only 30 and 31, the last prebuilt ones. An
    // offset one byte off a slot, or one inside the header, restores nothing instead of being
    // rounded.
    static const struct {
        const char *what;
        uint32_t offset, bytes;
        uint32_t firstSlot, slots; // slots expected back
    } kCases[] = {
        {"one slot", 128 + 188 * 3, 188, 3, 1},
        {"across the blocks", 128 + 188 * 14, 188 * 4, 14, 4},
        {"from the first slot", 128, 188 * 2, 0, 2},
        {"past the prebuilt blocks", 128 + 188 * 30, 188 * 5, 30, 2},
        {"not on a slot", 128 + 188 * 3 + 1, 188, 0, 0},
        {"in the header", 0, 188, 0, 0},
        {"nothing", 128 + 188 * 5, 0, 0, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(size + 16, 0);
        ZEL_tsVideoBufPrepare(buf.data(), size);
        std::vector<uint8_t> prepared = buf;
        // packets of another PID over every slot, and over the tail
        for (uint32_t at = 128; at + 188 <= size; at += 188)
            ts_put_header(&buf[at], 1, TS_PID_PCR, 2, 0);
        // Snapshot after the overwrite: slots outside the range must still match it, which catches
        // a restore that rewrites too much.
        const std::vector<uint8_t> scribbled = buf;
        ZEL_tsVideoBufRestore(buf.data(), size, c.offset, c.bytes);
        for (uint32_t k = 0; 128 + 188 * (k + 1) <= size; ++k) {
            const uint8_t *p = &buf[128 + 188 * k];
            const bool back = k >= c.firstSlot && k < c.firstSlot + c.slots;
            // Only the 4-byte header is compared, against the prepared copy for slots expected
            // back and against the overwritten copy for the rest.
            const uint8_t *want = back ? &prepared[128 + 188 * k] : &scribbled[128 + 188 * k];
            ASSERT_EQ(0, memcmp(want, p, 4)) << "slot " << k << (back ? " restored" : " left alone");
        }
    }
}

TEST(StreamBuffers, FrameHeaderWords)
{
    uint8_t buf[ZEL_FRAME_HEADER_SIZE];
    // Each byte holds its own offset, so a decoded value shows where it was read: 0x27262524 comes
    // from bytes 36 to 39, lowest first, which is word 9.
    for (size_t i = 0; i < sizeof buf; ++i)
        buf[i] = static_cast<uint8_t>(i);
    FrameHeader h;
    frameHeaderGet(buf, &h);
    EXPECT_EQ(0x0706050403020100ull, h.timestamp);
    EXPECT_EQ(0x0b0a0908u, h.captureTimeB);   // word 2
    EXPECT_EQ(0x0f0e0d0cu, h.captureTimeA);   // word 3
    EXPECT_EQ(0x27262524u, h.pitch);          // word 9
    EXPECT_EQ(0x2f2e2d2cu, h.bytes);          // word 11
    EXPECT_EQ(0x33323130u, h.keyFrame);       // word 12
    // Written back through Put, word 11 covers bytes 44 to 47, with the low byte EF first and DE
    // last.
    h.bytes = 0xDEADBEEF;
    frameHeaderPut(buf, &h);
    EXPECT_EQ(0xEF, buf[44]);
    EXPECT_EQ(0xDE, buf[47]);
}

} // namespace
