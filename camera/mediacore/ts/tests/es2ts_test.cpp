// Video packetiser: packet counts and adaptation fields, the PES header and
// private block, continuity counters through the prebuilt buffer, and
// frames that do not fit.
#include "es2ts.h"

#include "stream_buffers.h"
#include "zeltest/hex.h"
#include "zeltest/ts.h"
#include "ts_layout.h"

#include "zeltest/capture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

using zeltest::Bytes;

namespace {

const uint32_t kBufSize = 461824; // 1280 x 720 recording
// The packet area after the 128-byte header is cut into 3008-byte blocks of 16 packets. (461824 -
// 128) / 3008 gives 153 whole blocks, so 2448 slots, and the last 1472 bytes stay unused.
const uint32_t kRoomPackets = 153 * 16;
// In 27 MHz ticks. The odd 12345 makes the division by 300 leave a remainder, so the PTS check
// also covers rounding down: kTicks / 300 is 324000041.
const uint64_t kTicks = 27000000ull * 3600 + 12345; // one hour in
// Four different bytes, so a swapped byte order would show up in the private block.
const uint32_t kScore = 0x01020304;

// Shared setup: in_ holds an encoded frame, out_ receives its packets, and fresh_ is prepared like
// out_ and then left alone as the reference for untouched bytes.
class Es2Ts : public ::testing::Test {
protected:
    void SetUp() override
    {
        in_.reset(new uint8_t[kBufSize]);
        out_.reset(new uint8_t[kBufSize]); // exact sizes: an overrun is caught
        fresh_.reset(new uint8_t[kBufSize]);
        ZEL_tsVideoBufPrepare(out_.get(), kBufSize);
        ZEL_tsVideoBufPrepare(fresh_.get(), kBufSize);
        gps_ = gpsLocationData_t();
        gps_.timeAccuracyScore = kScore;
    }

    // An encoded frame of size bytes (a counting pattern) with its header.
    void Frame(uint32_t size, uint32_t key = 1, uint64_t ticks = kTicks)
    {
        // The two capture times have distinct bytes, so the PES check can tell which one was
        // written first.
        FrameHeader h = {};
        h.timestamp = ticks;
        h.captureTimeB = 0xB0B1B2B3;
        h.captureTimeA = 0xA0A1A2A3;
        h.frameCount = 77;
        h.width = 1280;
        h.height = 720;
        h.pitch = 1280;
        h.pitchHeight = 720;
        // The header declares the full size whatever the caller later passes as the buffer's size;
        // BadInputIsDropped depends on that to create a mismatch.
        h.bytes = size;
        h.keyFrame = key;
        // Clears the previous, possibly longer frame. Bytes after the frame are then 0, so 0xFF
        // found after a small frame in the output cannot have been copied from here.
        memset(in_.get(), 0, kBufSize);
        frameHeaderPut(in_.get(), &h);
        // i * 13 alone repeats every 256 bytes. Adding i / 251 breaks that period, so data copied
        // from 256 bytes too far on does not compare equal.
        for (uint32_t i = 0; i < size && i < kBufSize - 128; ++i)
            in_[128 + i] = static_cast<uint8_t>(i * 13 + i / 251);
    }

    // In a packetised buffer the header's pitch is the byte offset of the first packet and bytes
    // is the length of all its packets; the tests locate the output through these two fields.
    FrameHeader OutHeader() const
    {
        FrameHeader h;
        frameHeaderGet(out_.get(), &h);
        return h;
    }

    // Bytes of out that differ from a freshly prepared buffer outside
    // [from, to) and the 56-byte header.
    size_t ChangedOutside(size_t from, size_t to) const
    {
        // Starts right after the header, so the gap up to byte 128 and the unused tail of the
        // buffer are compared too.
        size_t n = 0;
        for (size_t i = ZEL_FRAME_HEADER_SIZE; i < kBufSize; ++i)
            if ((i < from || i >= to) && out_[i] != fresh_[i])
                ++n;
        return n;
    }

    std::unique_ptr<uint8_t[]> in_, out_, fresh_;
    gpsLocationData_t gps_;
};

// One frame size with its starting counter and the packet layout expected from it.
struct SizeCase {
    uint32_t size;
    // Counter before the frame. It also selects the slot of the first packet, because prebuilt
    // slot k carries counter k % 16.
    uint8_t cc;
    uint32_t packets;
    int lastAf; // adaptation_field_length of the last packet, -1: none
};

// The first packet holds 153 bytes and later ones 184. 60000 - 153 = 59847 is 325 full packets and
// 47 bytes, so 327 packets, the last with an adaptation field of 183 - 47 = 136. With 520 bytes
// the last packet carries 183, which leaves room for the length byte alone, hence 0.
const SizeCase kSizes[] = {
    {1, 0, 1, -1},    {153, 3, 1, -1},   // the first packet alone
    {154, 0, 2, 182}, {337, 0, 2, -1},   // 153 + 184: exactly two
    {338, 0, 3, 182}, {338, 14, 3, 182}, // the counter wraps inside the frame
    {520, 9, 3, 0},   {153 + 184 * 10, 15, 11, -1},
    {60000, 7, 327, 136},
};

TEST_F(Es2Ts, PacketsOfAFrame)
{
    zeltest::ZlogCapture logs(true);
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(c.size);
        // ChangedOutside compares with fresh_, so packets left by the previous case would be
        // counted as stray writes.
        ZEL_tsVideoBufPrepare(out_.get(), kBufSize);
        Frame(c.size);
        uint8_t cc = c.cc;
        ASSERT_EQ(0, esToTsconvert(in_.get(), kBufSize, out_.get(), kBufSize, &cc, &gps_));
        // The call advances the counter by one per packet: 14 with 3 packets gives 17 % 16 = 1.
        EXPECT_EQ((c.cc + c.packets) % 16, cc);
        EXPECT_EQ(c.packets, esToTsPacketCount(c.size));

        FrameHeader h = OutHeader();
        // Starting in the slot whose prebuilt counter equals cc keeps the stream continuous
        // without renumbering. Counter 14 starts at 128 + 188 * 14 = 2760.
        const uint32_t first = 128 + 188 * c.cc;
        EXPECT_EQ(first, h.pitch);
        EXPECT_EQ(188 * c.packets, h.bytes);
        EXPECT_EQ(1u, h.keyFrame);
        EXPECT_EQ(kTicks, h.timestamp);
        EXPECT_EQ(0u, ChangedOutside(first, first + h.bytes)) << "bytes changed outside the frame's packets";

        const uint8_t *last = out_.get() + first + h.bytes - 188;
        // 0x10 in these bits means payload only; 0x30 means an adaptation field followed by
        // payload.
        if (c.lastAf < 0) {
            EXPECT_EQ(0x10, last[3] & 0x30);
        } else {
            EXPECT_EQ(0x30, last[3] & 0x30);
            EXPECT_EQ(c.lastAf, last[4]);
        }

        std::string error;
        auto units = zeltest::ts::GatherPes(out_.get() + first, h.bytes, TS_PID_VIDEO, &error);
        EXPECT_EQ("", error);
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(c.cc, units[0].firstCc);
        const Bytes &pes = units[0].bytes;
        // PES_packet_length is 0, which leaves the video unit unbounded. The header data length
        // 0x16 is 22: 5 bytes of PTS and 17 of extension. With the 9 bytes before them that makes
        // 31, leaving 184 - 31 = 153 bytes of the first packet for the frame.
        EXPECT_EQ("00 00 01 e0 00 00 84 81 16", zeltest::ToHex(pes.data(), 9));
        EXPECT_EQ((kTicks / 300 + 60000) & ((1ull << 33) - 1), ts_get_pts(pes.data() + 9));
        // After the A0 A1 mark come the accuracy score, two zero bytes, then captureTimeA before
        // captureTimeB, the reverse of their order in the frame header.
        EXPECT_EQ("00 a0 a1 01 02 03 04 00 00 a0 a1 a2 a3 b0 b1 b2 b3", zeltest::ToHex(pes.data() + 14, 17));
        const uint32_t esLen = c.size > 153 ? c.size : 153;
        ASSERT_EQ(31u + esLen, pes.size());
        EXPECT_EQ(0, memcmp(in_.get() + 128, pes.data() + 31, c.size)) << "elementary stream carried unchanged";
        for (uint32_t i = c.size; i < esLen; ++i)
            ASSERT_EQ(0xFF, pes[31 + i]) << "fill after a small frame";
        // The limit is inclusive: a frame of 153 bytes needs no fill but is still logged as small.
        EXPECT_EQ(c.size <= 153, logs.contains("small video frame " + std::to_string(c.size) + " bytes!!!"));
        logs.clear();
    }
}

TEST_F(Es2Ts, CountersRunOnFromFrameToFrameAndWrap)
{
    zeltest::ZlogCapture logs(true);
    uint8_t cc = 0;
    // Each frame fits in one packet, so frame i must land in slot i. The null GPS pointer is
    // accepted here.
    for (int i = 0; i < 16; ++i) {
        Frame(100, 0);
        ASSERT_EQ(0, esToTsconvert(in_.get(), kBufSize, out_.get(), kBufSize, &cc, nullptr));
        EXPECT_EQ(128u + 188u * i, OutHeader().pitch);
        esToTsRelease(out_.get(), kBufSize);
    }
    EXPECT_EQ(0, cc) << "16 one-packet frames bring the counter back";

    // A stream of frames of mixed sizes: each starts where the last ended.
    static const uint32_t kStream[] = {5000, 337, 338, 153, 154, 20000, 1};
    // 5000 bytes take 28 packets, so the counter goes from 11 to 39 % 16 = 7 and the next frame
    // starts in slot 7, although the previous one ended far beyond it.
    uint8_t c = 11;
    for (uint32_t size : kStream) {
        Frame(size);
        ASSERT_EQ(0, esToTsconvert(in_.get(), kBufSize, out_.get(), kBufSize, &c, nullptr));
        FrameHeader h = OutHeader();
        std::string error;
        auto units = zeltest::ts::GatherPes(out_.get() + h.pitch, h.bytes, TS_PID_VIDEO, &error);
        EXPECT_EQ("", error) << size;
        ASSERT_EQ(1u, units.size());
        esToTsRelease(out_.get(), kBufSize);
    }
    // Released: every packet header is back to its prebuilt bytes.
    for (uint32_t k = 0; k < kRoomPackets; ++k)
        ASSERT_EQ(0, memcmp(out_.get() + 128 + 188 * k, fresh_.get() + 128 + 188 * k, 4)) << "packet " << k;
    // An empty frame counts as no packets, not as one filled packet.
    EXPECT_EQ(0u, esToTsPacketCount(0));
}

// The packetised frame is larger than the encoded one (4 header bytes per
// 184 and the counter's offset): a large key frame must not run past the
// buffer; it is dropped whole and logged.
TEST_F(Es2Ts, FrameThatDoesNotFitIsDropped)
{
    // Both the size and the starting slot count. 153 + 184 * 2442 bytes need 2443 packets, which
    // from slot 5 end exactly at slot 2448. A full 2448-packet frame fits from counter 0 but not
    // from 1.
    static const struct {
        uint32_t size;
        uint8_t cc;
        bool fits;
    } kCases[] = {
        {153 + 184 * (kRoomPackets - 6), 5, true},      // ends on the last prebuilt packet
        {153 + 184 * (kRoomPackets - 6) + 1, 5, false}, // one byte more
        {153 + 184 * (kRoomPackets - 1), 0, true},      // the whole buffer from counter 0
        {153 + 184 * (kRoomPackets - 1), 1, false},
        {kBufSize - 128, 0, false},                     // an encoded frame filling its own buffer
        {kBufSize - 128, 15, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.size);
        zeltest::ZlogCapture logs(true);
        ZEL_tsVideoBufPrepare(out_.get(), kBufSize);
        Frame(c.size);
        uint8_t cc = c.cc;
        int r = esToTsconvert(in_.get(), kBufSize, out_.get(), kBufSize, &cc, &gps_);
        if (c.fits) {
            ASSERT_EQ(0, r);
            FrameHeader h = OutHeader();
            // 461824 - 1472 = 460352, the same as 128 + 2448 * 188.
            EXPECT_EQ(kBufSize - (kBufSize - 128) % 3008, h.pitch + h.bytes) << "ends at the prebuilt end";
            const uint8_t *last = out_.get() + h.pitch + h.bytes - 188;
            // Both fitting sizes fill their last packet, so its payload starts right after the
            // 4-byte header and equals the frame's last 184 bytes.
            EXPECT_EQ(0, memcmp(in_.get() + 128 + c.size - 184, last + 4, 184));
        } else {
            EXPECT_EQ(-1, r);
            // With the counter unmoved, the next accepted frame continues the stream without a
            // gap.
            EXPECT_EQ(c.cc, cc) << "counter kept";
            EXPECT_EQ(0, memcmp(out_.get(), fresh_.get(), kBufSize)) << "nothing written";
            EXPECT_TRUE(logs.contains("Frame too big for its TS buffer, dropping video frame"));
        }
    }
}

TEST_F(Es2Ts, BadInputIsDropped)
{
    // The sizes passed in set the limits, not the real allocations: 1127 - 128 leaves 999 bytes
    // for a frame declared as 1000, and 128 + 3007 is one byte short of a first block.
    static const struct {
        const char *name;
        uint32_t size;
        uint32_t inSize;
        uint32_t outSize;
        const char *log;
    } kCases[] = {
        {"count past its buffer", 1000, 1127, kBufSize, "encoded frame of 1000 bytes passes its 999-byte buffer"},
        {"empty frame", 0, kBufSize, kBufSize, "empty video frame, dropping it"},
        {"output without blocks", 100, kBufSize, 128 + 3007, "Frame too big for its TS buffer"},
        {"input shorter than a header", 10, 100, kBufSize, "no buffer to packetise into"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::ZlogCapture logs(true);
        Frame(c.size);
        uint8_t cc = 4;
        EXPECT_EQ(-1, esToTsconvert(in_.get(), c.inSize, out_.get(), c.outSize, &cc, &gps_));
        EXPECT_EQ(4, cc);
        EXPECT_TRUE(logs.contains(c.log));
        // Compares the header as well. out_ is prepared only in SetUp, so each case also relies on
        // the earlier ones having written nothing.
        EXPECT_EQ(0, memcmp(out_.get(), fresh_.get(), kBufSize));
    }
}

// Arguments of one call to the copy function, with row, pitches and row count as it received them.
struct CopyCall {
    void *dst;
    const void *src;
    uint32_t row, srcPitch, rows, dstPitch;
};
// At namespace scope because RecordingCopy is a plain function and has no other way to reach the
// test's state. The test must clear it before each round.
std::vector<CopyCall> copyCalls;
int copyResult = 0;

// Stands in for the copy engine. When told to fail it returns before touching dst, so any correct
// data in the output was put there by other means.
int RecordingCopy(void *dst, const void *src, uint32_t row, uint32_t srcPitch, uint32_t rows, uint32_t dstPitch)
{
    // Recorded before the result is looked at, so failing calls are counted too.
    copyCalls.push_back({dst, src, row, srcPitch, rows, dstPitch});
    if (copyResult != 0)
        return copyResult;
    for (uint32_t i = 0; i < rows; ++i)
        memcpy(static_cast<uint8_t *>(dst) + i * dstPitch, static_cast<const uint8_t *>(src) + i * srcPitch, row);
    return 0;
}

TEST_F(Es2Ts, FullPacketsMoveInOneStridedCopy)
{
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        copyCalls.clear();
        copyResult = result;
        ZEL_tsVideoBufPrepare(out_.get(), kBufSize);
        // The first packet's 153 bytes, five full packets, and 20 bytes for a stuffed last packet.
        // Only the five full ones are expected in the recorded call.
        Frame(153 + 184 * 5 + 20);
        uint8_t cc = 2;
        ASSERT_EQ(0, esToTsconvert(in_.get(), kBufSize, out_.get(), kBufSize, &cc, &gps_, RecordingCopy));
        // Holds for the failing round too: the copy function is not tried again.
        ASSERT_EQ(1u, copyCalls.size());
        const CopyCall &call = copyCalls[0];
        // The frame starts in slot 2, so the first full packet is slot 3 and its payload begins at
        // 128 + 188 * 3 + 4.
        EXPECT_EQ(out_.get() + 128 + 188 * 2 + 188 + 4, call.dst);
        EXPECT_EQ(in_.get() + 128 + 153, call.src);
        EXPECT_EQ(184u, call.row);
        EXPECT_EQ(184u, call.srcPitch);
        EXPECT_EQ(5u, call.rows);
        // Writing 184-byte rows 188 bytes apart steps over the prebuilt 4-byte header of each
        // packet.
        EXPECT_EQ(188u, call.dstPitch);
        std::string error;
        FrameHeader h = OutHeader();
        auto units = zeltest::ts::GatherPes(out_.get() + h.pitch, h.bytes, TS_PID_VIDEO, &error);
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(0, memcmp(in_.get() + 128, units[0].bytes.data() + 31, 153 + 184 * 5 + 20))
            << "a failing copy engine falls back to the CPU";
    }
}

} // namespace
