// The metadata file format: CRC-8, the header, records, packet slots, state
// items, and event files (renamed or extracted from the main file).
#include "factlog.h"

#include "camcore.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

Bytes fileBytes(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
}

class Format : public ::testing::Test {
protected:
    void SetUp() override { zel_start_logging("factlog"); }
    // Writes one packet stamped with tick to the main file.
    void record(int fd, uint32_t tick, const std::function<void(MtdPacket &)> &fill)
    {
        MtdPacket p;
        fill(p);
        mtdState_t s;
        s.sysTick = tick;
        writeMtdFile(fd, &p, &s);
    }
    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
};

TEST(Crc8, CheckValue)
{
    const char *text = "123456789";
    EXPECT_EQ(0x0B, Crc8Metrics(reinterpret_cast<const uint8_t *>(text), 9));
}

TEST_F(Format, NewMainFileHeaderAndRecord)
{
    int fd = -1;
    openMtdFile(&fd);
    ASSERT_GT(fd, 0);
    record(fd, 10000, [](MtdPacket &p) { writeSimpleItem(&p, 0x28); });
    closeMtdFile(&fd);
    EXPECT_EQ(-1, fd);
    Bytes b = fileBytes(root.file(kMetadataFile));
    ASSERT_EQ(kMtdHeaderLen + 8, b.size());
    const std::string header =
        "66 5D 53 31 83 45 02 08 03 05 04 82 05 82 07 82 08 82 09 83 0A 09 0B 82 0C 82 0D 82 0E 82 10 82 12 87 13 02 "
        "14 82 15 09 1B 01 1C 01 1D 01 1E 01 1F 01 22 82 25 03 27 01 28 01 29 82 2A 02 2B 82 2C 01 2D 03 2E 82 2F 02 "
        "34 01 35 01 36 01 37 01 38 01 39 01 3A 01 3B 01 3C 01 3D 01 3E 01 3F 01 40 01 41 01 42 01 43 01 44 01 45 01 "
        "46 01 47 01 4A 01 4B 01 4C 01 4D 01 4E 01 4F 01 54 02 59 04 5A 01 5B 01 91 0A 94 02 C0 03 D1 02 E0 83 E1 02 "
        "00";
    EXPECT_EQ(header, hex(Bytes(b.begin(), b.begin() + kMtdHeaderLen)));
    EXPECT_EQ("80 10 27 00 00 01 28 46", hex(Bytes(b.begin() + kMtdHeaderLen, b.end())));

    // reopened: appended to, header not written again
    openMtdFile(&fd);
    EXPECT_TRUE(log.contains("Not writing to the beginning of file"));
    record(fd, 10002, [](MtdPacket &p) { writeSimpleItem(&p, 0x27); });
    closeMtdFile(&fd);
    EXPECT_EQ(kMtdHeaderLen + 16, fileBytes(root.file(kMetadataFile)).size());
}

TEST_F(Format, PacketSlotsAndContinuationRecords)
{
    MtdPacket p;
    Bytes a(100, 0x27), b(200, 0x28), c(50, 0x1F);
    addToCurrentPacket(&p, a.data(), 100);
    addToCurrentPacket(&p, b.data(), 200);
    addToCurrentPacket(&p, c.data(), 50);
    EXPECT_EQ(150, p.used[0]);
    EXPECT_EQ(200, p.used[1]);
    EXPECT_EQ(0, p.used[2]);

    int fd = open(root.file("/evt.mtd").c_str(), O_RDWR | O_CREAT, 0644);
    mtdState_t s;
    s.sysTick = 7;
    writeMtdFile(fd, &p, &s);
    close(fd);
    Bytes out = fileBytes(root.file("/evt.mtd"));
    ASSERT_EQ(size_t(6 + 150 + 1 + 2 + 200 + 1), out.size());
    EXPECT_EQ(0x80, out[0]);
    EXPECT_EQ(150, out[5]);
    EXPECT_EQ(Crc8Metrics(out.data(), 156), out[156]);
    EXPECT_EQ(0x82, out[157]);
    EXPECT_EQ(200, out[158]);
    EXPECT_EQ(Crc8Metrics(out.data() + 157, 202), out[359]);

    // sixteen full slots: one more item is dropped and logged, the rest kept
    MtdPacket full;
    for (int i = 0; i < 16; ++i)
        addToCurrentPacket(&full, b.data(), 200);
    addToCurrentPacket(&full, a.data(), 100);
    EXPECT_TRUE(log.contains("metadata 100 bytes "));
    addToCurrentPacket(&full, c.data(), 50);
    EXPECT_EQ(250, full.used[0]);
}

TEST_F(Format, StateItemsOnlyOnChange)
{
    MtdPacket p;
    mtdState_t s;
    reportStateData(0x46, &s, &p); // recording on
    reportStateData(0x46, &s, &p);
    reportStateData(0x47, &s, &p);
    reportStateData(0x99, &s, &p);
    EXPECT_EQ(2, p.used[0]);
    EXPECT_EQ(0x46, p.data[0][0]);
    EXPECT_EQ(0x47, p.data[0][1]);
    EXPECT_TRUE(log.contains("internal error, invalid tag"));

    // a snapshot: 0x03 first, every state, then temperature and battery
    MtdPacket snap;
    s.states[ST_DOCK] = 1;
    strcpy(s.timeZone, "UTC");
    writeStateSnapshot(&snap, &s);
    Bytes items(snap.data[0], snap.data[0] + snap.used[0]);
    EXPECT_EQ(0x03, items[0]);
    EXPECT_EQ(0x02, items[5]);
    EXPECT_EQ((Bytes{0x04, 3, 'U', 'T', 'C'}), Bytes(items.begin() + 13, items.begin() + 18));
    EXPECT_EQ((Bytes{0xE1, 0, 0xD1, 0}), Bytes(items.end() - 4, items.end()));
    EXPECT_EQ(0x4A, items[items.size() - 4 - 16 + 3]) << "dock on";
}

// A main file with snapshots at 1000, 4000 and 6000 and plain records
// between them.
class Extraction : public Format {
protected:
    void SetUp() override
    {
        Format::SetUp();
        int fd = -1;
        openMtdFile(&fd);
        mtdState_t s;
        for (uint32_t tick : {1000u, 2000u, 4000u, 5000u, 5500u, 6000u, 7000u}) {
            bool snapshot = tick == 1000 || tick == 4000 || tick == 6000;
            offsets[tick] = fileBytes(root.file(kMetadataFile)).size();
            record(fd, tick, [&](MtdPacket &p) {
                if (snapshot)
                    writeStateSnapshot(&p, &s);
                else
                    writeSimpleItem(&p, 0x28);
            });
        }
        closeMtdFile(&fd);
        main = fileBytes(root.file(kMetadataFile));
    }
    std::map<uint32_t, size_t> offsets;
    Bytes main;
};

TEST_F(Extraction, Ranges)
{
    size_t start, end;
    mtdExtractRange(main.data(), main.size(), 5000, 5500, &start, &end);
    EXPECT_EQ(offsets[4000], start) << "the last snapshot at or before the start";
    EXPECT_EQ(main.size(), end) << "through the first plain record after the stop";
    mtdExtractRange(main.data(), main.size(), 5000, 0, &start, &end);
    EXPECT_EQ(offsets[4000], start);
    EXPECT_EQ(main.size(), end);
    mtdExtractRange(main.data(), main.size(), 500, 2500, &start, &end);
    EXPECT_EQ(offsets[1000], start) << "no snapshot before the start: from the first record";
    EXPECT_EQ(offsets[5500], end);
    mtdExtractRange(main.data(), main.size(), 6500, 9000, &start, &end);
    EXPECT_EQ(offsets[6000], start);
    EXPECT_EQ(main.size(), end) << "no record past the stop: to the end";
}

TEST_F(Extraction, NamedEventExtractedOrRenamed)
{
    // no temporary file: extracted, closed with a stop tick
    EXPECT_EQ(-1, createEvtMtdFile(5000, 5500, "evt1.mtd", 0));
    Bytes evt = fileBytes(root.file("/var/zel/evt1.mtd"));
    Bytes want(main.begin(), main.begin() + kMtdHeaderLen);
    want.insert(want.end(), main.begin() + offsets[4000], main.end());
    EXPECT_EQ(hex(want), hex(evt));

    // a temporary file in flight: renamed, the open descriptor kept
    std::string tmp = createTmpMtd();
    root.write(tmp, "temporary");
    EXPECT_EQ(42, createEvtMtdFile(5000, 0, "evt2.mtd", 42));
    EXPECT_EQ("temporary", root.read("/var/zel/evt2.mtd"));
    EXPECT_FALSE(root.exists(tmp));
    EXPECT_EQ(0u, tmpMtdDepth());

    // names leaving /var/zel/ are refused
    EXPECT_EQ(7, createEvtMtdFile(5000, 5500, "../../etc/passwd", 7));
    EXPECT_EQ(7, createEvtMtdFile(5000, 5500, "/etc/x", 7));
    EXPECT_FALSE(root.exists("/etc"));
}

TEST_F(Format, TemporaryNamesInRecordingOrder)
{
    std::string a = createTmpMtd();
    std::string b = createTmpMtd();
    EXPECT_NE(a, b) << "two recordings within one tick";
    EXPECT_TRUE(log.contains("Pushed onto the queue, 1 deep"));
    EXPECT_EQ(a, popTmpMtd());
    EXPECT_EQ(b, popTmpMtd());
    EXPECT_EQ("", popTmpMtd());
    EXPECT_TRUE(log.contains("No temporary event XML in flight"));
}

} // namespace
