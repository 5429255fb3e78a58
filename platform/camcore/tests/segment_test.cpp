// Shared-memory segments between this process and a fakeproc peer. Runs
// isolated: the segment names are fixed.
#include "cam_common.h"
#include "camcore.h"
#include "fakeproc/fakeproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using zeltest::FakeProc;

// A file that is missing or not yet written gives an empty result rather than an error, so callers
// can poll the size or simply compare.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The i >> 8 term makes each block of 256 bytes differ from the one before; i * 31 alone would
// repeat. With seed 1, b[0] is 1, b[1] is 32 and b[256] is 2. Different seeds keep chunks apart,
// so lost or swapped chunks show up.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

TEST(CamcoreSegments, ConfigFieldsWrittenByOneProcessAreSeenByAnother)
{
    FakeProc settings("settingsd");
    // Each case gives the peer's command, the byte offset it writes and the bytes expected there.
    // Numbers are stored low byte first, so 0x10005 reads 05 00 01 00. Text takes the rest of the
    // line, blank included, and ends with a NUL.
    static const struct {
        const char *command;
        size_t offset;
        Bytes bytes;
    } cases[] = {
        {"cfg 515 u8 1", 515, {1}},
        {"cfg 516 u32 30", 516, {30, 0, 0, 0}},
        {"cfg 45192 u32 7", 45192, {7, 0, 0, 0}},
        {"cfg 45724 u32 0x10005", 45724, {5, 0, 1, 0}},
        {"cfg 1084 text UNIT 9", 1084, {'U', 'N', 'I', 'T', ' ', '9', 0}},
        {"cfg 48392 u32 4294967295", 48392, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto &c : cases)
        ASSERT_TRUE(settings.Command(c.command)) << c.command;
    // Mapped only after the peer has written, so opening an existing segment must not reset its
    // contents.
    configParams_t *cfg = open_cfg_shared_mem();
    ASSERT_NE(nullptr, cfg);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(cfg);
    for (const auto &c : cases)
        EXPECT_EQ(c.bytes, Bytes(raw + c.offset, raw + c.offset + c.bytes.size())) << c.command;
    // The same values read through the named fields tie the struct layout to the raw offsets
    // checked above.
    EXPECT_EQ(1, cfg->covertMode);
    EXPECT_EQ(30u, cfg->preEventSetting);
    EXPECT_EQ(7u, cfg->sensorLedBrightness);
    EXPECT_EQ(5, cfg->videoQuality & 0xffff);
    EXPECT_STREQ("UNIT 9", cfg->deviceId);

    // and back: a field this process writes is what the peer's next write sits beside
    cfg->sensorType = 3;
    // The peer has to change only the four bytes it addresses. If it wrote back a copy of the
    // whole record, the sensorType set here would be lost.
    ASSERT_TRUE(settings.Command("cfg 47812 u32 12"));
    EXPECT_EQ(3u, cfg->sensorType);
    EXPECT_EQ(12u, cfg->maxTsFiles);
    EXPECT_FALSE(settings.Command("cfg 48650 u32 1") && raw[48650] == 1) << "past the record is refused";
    close_cfg_shared_mem();
}

TEST(CamcoreSegments, StreamRingCarriesBytesInOrderAcrossTheWrap)
{
    FakeProc card("cardkeeper");
    std::string out = card.dir() + "/ts.bin";
    int h = open_ts_shared_mem();
    ASSERT_GE(h, 0);
    // The segment can outlive a process, so unread bytes from earlier use would otherwise come out
    // ahead of this stream.
    ASSERT_EQ(0, cleanTsSharedMem(h));
    Bytes sent;
    // 3 x 3 MiB through an 8 MiB ring, drained between writes: wraps once
    for (int i = 0; i < 3; ++i) {
        Bytes chunk = pattern(3u << 20, static_cast<uint8_t>(i));
        ASSERT_EQ(0, writeTsSharedMem(h, chunk.data(), static_cast<uint32_t>(chunk.size())));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        // Emptying the ring each time makes room: 9 MiB would not fit in 8. The third chunk starts
        // at 6 MiB, so its last 1 MiB lands at the start of the ring. Each drain adds to the same
        // file, which ends up holding all three chunks.
        ASSERT_TRUE(card.Command("drain ts " + out));
    }
    EXPECT_TRUE(readFile(out) == sent) << "stream differs after " << readFile(out).size() << " bytes";
    close_ts_shared_mem();
}

TEST(CamcoreSegments, FullRingRefusesAndCleanDropsUnreadBytes)
{
    FakeProc radio("radiolink");
    std::string out = radio.dir() + "/lvs.bin";
    int h = open_lvs_shared_mem();
    ASSERT_GE(h, 0);
    Bytes big = pattern(1u << 20, 1); // exactly the ring's capacity
    // All of the capacity can be used; no byte is kept free to tell a full ring from an empty one.
    ASSERT_EQ(0, writeLvsSharedMem(h, big.data(), static_cast<uint32_t>(big.size())));
    uint8_t one = 7;
    // A write that does not fit is refused, and unread bytes are not overwritten. The pre-event
    // ring below behaves the other way.
    EXPECT_GT(0, writeLvsSharedMem(h, &one, 1)) << "full";
    ASSERT_EQ(0, cleanLvsSharedMem(h));
    Bytes tail = pattern(188, 9);
    ASSERT_EQ(0, writeLvsSharedMem(h, tail.data(), static_cast<uint32_t>(tail.size())));
    ASSERT_TRUE(radio.Command("drain lvs " + out));
    EXPECT_EQ(tail, readFile(out)) << "only what followed the clean";
    // The write functions check the handle, and one ring's handle is not accepted by another
    // ring's function.
    EXPECT_GT(0, writeLvsSharedMem(h + 1, tail.data(), 1)) << "wrong handle";
    EXPECT_GT(0, writeTsSharedMem(h, tail.data(), 1)) << "lvs handle on ts";
    close_lvs_shared_mem();
}

TEST(CamcoreSegments, AutodrainFollowsAContinuousStream)
{
    FakeProc card("cardkeeper");
    std::string out = card.dir() + "/ts.bin";
    ASSERT_TRUE(card.Command("autodrain ts " + out));
    int h = open_ts_shared_mem();
    Bytes sent;
    for (int i = 0; i < 200; ++i) {
        Bytes chunk = pattern(188 * 7, static_cast<uint8_t>(i));
        // A refused write must store nothing, because the whole chunk is sent again; a part kept
        // from the first try would appear twice in the file.
        while (writeTsSharedMem(h, chunk.data(), static_cast<uint32_t>(chunk.size())) != 0)
            usleep(1000);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    // Autodrain gives no sign when it has caught up, so the file size is polled, with 2000 pauses
    // of 2 ms at most.
    for (int i = 0; i < 2000 && readFile(out).size() < sent.size(); ++i)
        usleep(2000);
    EXPECT_TRUE(readFile(out) == sent);
    close_ts_shared_mem();
}

TEST(CamcoreSegments, PreEventRingKeepsTheLatestBytes)
{
    FakeProc card("cardkeeper");
    uint8_t *hdr = static_cast<uint8_t *>(open_preevt_shared_mem(1000));
    ASSERT_NE(nullptr, hdr);
    uint8_t data = 0;
    // The length in the header is still zero, so there is no ring to write into.
    EXPECT_GT(0, writePreEvtSharedMem(hdr, &data, 1)) << "no ring length yet";
    const uint32_t len = 188 * 10;
    // The user of the segment sets up the header, not the open call: the ring length goes into the
    // first four bytes, and byte 12 and bytes 16 to 19 start at zero.
    memcpy(hdr, &len, 4);
    memset(hdr + 12, 0, 1);
    memset(hdr + 16, 0, 4);
    Bytes sent;
    // 15 packets make 2820 bytes for a ring of 1880. Every write succeeds, and packets 0 to 4 are
    // overwritten, which leaves 5 to 14.
    for (int i = 0; i < 15; ++i) {
        Bytes packet = pattern(188, static_cast<uint8_t>(i));
        ASSERT_EQ(0, writePreEvtSharedMem(hdr, packet.data(), 188));
        sent.insert(sent.end(), packet.begin(), packet.end());
    }
    Bytes tooBig(len + 1);
    // The refusal must also leave the ring as it was, since the drain below still expects the last
    // ten packets.
    EXPECT_GT(0, writePreEvtSharedMem(hdr, tooBig.data(), len + 1)) << "larger than the ring";
    std::string out = card.dir() + "/preevt.bin";
    ASSERT_TRUE(card.Command("drain preevt " + out));
    EXPECT_TRUE(Bytes(sent.end() - len, sent.end()) == readFile(out)) << "the last ten packets, oldest first";
    close_preevt_shared_mem();
}

TEST(CamcoreSegments, ThumbnailIsReadWhole)
{
    FakeProc card("cardkeeper");
    Bytes jpg = pattern(9000, 3);
    ASSERT_EQ(0, writeJpgSharedMem(0, jpg.data(), static_cast<uint32_t>(jpg.size())));
    Bytes tooBig(CAM_JPG_MAX_BYTES + 1);
    // One byte over the limit is refused, and the 9000-byte picture written before must survive,
    // because the drain that follows reads it.
    EXPECT_GT(0, writeJpgSharedMem(0, tooBig.data(), static_cast<uint32_t>(tooBig.size())));
    std::string out = card.dir() + "/thumb.jpg";
    ASSERT_TRUE(card.Command("drain jpg " + out));
    EXPECT_TRUE(jpg == readFile(out));
}

} // namespace
