// Metrics files from metadata written by the daemon's own writer: the
// period, entry rules, the per-file limit, damaged input, and whole runs
// into the metrics directory (checked by xmllint).
#include "factlog.h"

#include "camcore.h"
#include "ezxml.h"
#include "stash.h"
#include "zelsys/runner.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::vector<std::string>>;

class Metrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_start_logging("factlog");
        fd = -1;
        openMtdFile(&fd);
        ASSERT_GT(fd, 0);
    }
    void TearDown() override { closeMtdFile(&fd); }

    void record(uint32_t tick, const std::function<void(MtdPacket &)> &fill)
    {
        MtdPacket p;
        fill(p);
        mtdState_t s;
        s.sysTick = tick;
        writeMtdFile(fd, &p, &s);
    }
    Bytes image()
    {
        Bytes b;
        FILE *f = fopen(root.file(kMetadataFile).c_str(), "rb");
        int c;
        while (f && (c = fgetc(f)) != EOF)
            b.push_back(static_cast<uint8_t>(c));
        if (f)
            fclose(f);
        return b;
    }
    std::vector<MetricsFileText> run(uint32_t start, uint32_t current, uint32_t perFile = 20000)
    {
        Bytes b = image();
        return metricsFromImage(b.data(), b.size(), start, current, state, perFile);
    }
    // (sysTick, name, value) of each logEntry.
    static Entries entries(const std::string &xml)
    {
        Entries out;
        std::string copy = xml;
        ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
        for (ezxml_t e = ezxml_child(doc, "logEntry"); e; e = e->next_same)
            out.push_back({ezxml_attr(e, "sysTick"), ezxml_attr(e, "name"), ezxml_attr(e, "value")});
        ezxml_free(doc);
        return out;
    }
    static std::string attr(const std::string &xml, const char *name)
    {
        std::string copy = xml;
        ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
        const char *v = ezxml_attr(doc, name);
        std::string out = v ? v : "-";
        ezxml_free(doc);
        return out;
    }

    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
    mtdState_t state;
    int fd;
};

TEST_F(Metrics, PeriodAndEntryRules)
{
    record(900, [](MtdPacket &p) { writeTimeItem(&p, 1700000000); writeSimpleItem(&p, 0x28); });
    record(1000, [](MtdPacket &p) { writeSimpleItem(&p, 0x27); });
    record(1002, [](MtdPacket &p) {
        writeBatteryVoltItem(&p, 4100);
        reportButtonActivity(&p, 1, 0);
        writeSimpleItem(&p, 0x46);
    });
    record(1004, [](MtdPacket &p) {
        writeBatteryVoltItem(&p, 4100);
        writeSimpleItem(&p, 0x46);
        writeErrorItem(&p, 36);
        writeRatfItem(&p, 1700000000, 1700000300);
    });
    auto files = run(1001, 1004);
    ASSERT_EQ(1u, files.size());
    // 1000 and earlier only set the base time; the time runs from it
    EXPECT_EQ((Entries{{"1002", "batteryVoltage_mV", "4100"},
                       {"1002", "recording", "on"},
                       {"1004", "error", "36;No microphone input;;warning;"},
                       {"1004", "ratf", "2023-11-14T22:13:20Z;2023-11-14T22:18:20Z"}}),
              entries(files[0].xml));
    EXPECT_EQ("1001", attr(files[0].xml, "start_sysTick"));
    EXPECT_EQ("1004", attr(files[0].xml, "end_sysTick"));
    EXPECT_NE(std::string::npos, files[0].xml.find("timestamp=\"2023-11-14T22:14:11Z\" name=\"batteryVoltage_mV\""))
        << "base time plus half the ticks since it";
}

TEST_F(Metrics, RunEndsAtTheCurrentTickWithoutLosingTheNextRecord)
{
    record(10, [](MtdPacket &p) { writeSimpleItem(&p, 0x27); });
    record(20, [](MtdPacket &p) { writeSimpleItem(&p, 0x28); });
    auto files = run(1, 15);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(10u, files[0].endTick) << "the last tick included, not the one that ended the run";
    EXPECT_EQ("10", attr(files[0].xml, "end_sysTick"));
    // the next run, from the saved tick + 1, still gets the record at 20
    files = run(files[0].endTick + 1, 30);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ((Entries{{"20", "notifyBatteryFull", "1"}}), entries(files[0].xml));
}

TEST_F(Metrics, PerFileLimitAndStatesPerFile)
{
    record(10, [](MtdPacket &p) { writeSimpleItem(&p, 0x46); writeSimpleItem(&p, 0x27); writeSimpleItem(&p, 0x28); });
    record(12, [](MtdPacket &p) { writeSimpleItem(&p, 0x46); writeSimpleItem(&p, 0x1B); });
    record(14, [](MtdPacket &p) { writeSimpleItem(&p, 0x1B); });
    auto files = run(1, 100, 2);
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ(3u, entries(files[0].xml).size()) << "the record that reached the limit is kept whole";
    EXPECT_EQ(10u, files[0].endTick);
    // a new file reports each state again on its first occurrence
    EXPECT_EQ((Entries{{"12", "recording", "on"}, {"12", "mute", "on"}}), entries(files[1].xml));
    EXPECT_EQ("10", attr(files[1].xml, "start_sysTick"));
    EXPECT_EQ((Entries{{"14", "mute", "on"}}), entries(files[2].xml));
    // within one file the same state twice gives one entry
    files = run(1, 100);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(4u, entries(files[0].xml).size());
}

TEST_F(Metrics, DamagedInputIsReportedAndPassedOver)
{
    record(10, [](MtdPacket &p) { writeSimpleItem(&p, 0x27); });
    closeMtdFile(&fd);
    Bytes b = image();
    b.back() ^= 0xFF; // wrong CRC
    // unknown record kinds, an unknown item code, a deprecated record, a cut item
    const Bytes junk = {0x55, 0x81, 0x84};
    b.insert(b.end(), junk.begin(), junk.end());
    const Bytes bad = {0x80, 20, 0, 0, 0, 3, 0x28, 0x77, 0x27};
    b.insert(b.end(), bad.begin(), bad.end());
    b.push_back(Crc8Metrics(bad.data(), bad.size()));
    const Bytes cut = {0x80, 30, 0, 0, 0, 3, 0x28, 0x04, 9};
    b.insert(b.end(), cut.begin(), cut.end());
    b.push_back(Crc8Metrics(cut.data(), cut.size()));
    b.push_back(0x80); // a half-written last record
    auto files = metricsFromImage(b.data(), b.size(), 1, 100, state, 20000);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ((Entries{{"10", "notifyBatteryLow", "1"}, {"20", "notifyBatteryFull", "1"}, {"30", "notifyBatteryFull", "1"}}),
              entries(files[0].xml));
    for (const char *line : {"Corrupt Metadata", "unknown packet type: 85", "packet type 129 has been deprecated",
                             "TAG_UNKNOWN 119", "Problem parsing 77", "Invalid Metadata 4"})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(Metrics, WholeRunsIntoTheMetricsDirectory)
{
    configParams_t cfg = {};
    cfg.deviceType = 4;
    strcpy(cfg.softwareVersion, "3.1 <beta> & \"x\"");
    cfgSharedMemory = &cfg;
    strcpy(g_currStateSnapShot.serialNumber, "AB12-12345");
    g_currStateSnapShot.slotId = 3;
    record(10, [](MtdPacket &p) { writeTimeItem(&p, 1700000000); writeSimpleItem(&p, 0x27); });
    record(20, [](MtdPacket &p) { writeTextItem(&p, 0x05, "Officer \"Dibble\" <1>"); });
    g_currStateSnapShot.sysTick = 20;
    ASSERT_EQ(0, GenerateMetrics());
    std::string first = root.read("/var/zel/metadata/metrics/metrics_0.xml");
    ASSERT_EQ(0u, first.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<deviceMetrics"));
    EXPECT_EQ(0, zel::RunProgram({"xmllint", "--noout", root.file("/var/zel/metadata/metrics/metrics_0.xml")}));
    // attributes in order, optional ones only when set
    const char *order[] = {"deviceType=\"4\"", "start_sysTick=\"1\"", "current_sysTick=\"20\"", "timestamp=",
                           "timezone=", "deviceIp=", "version=", "configVersion=", "serial=\"AB12-12345\"",
                           "deviceUid=\"00:00:00:00:00:00\"", "vehicle=", "officer=", "storageCapacity_kB=",
                           "slotId=\"3\"", "batteryId=\"AB12-12345\"", "batteryInfo=", "end_sysTick=\"20\""};
    size_t at = 0;
    for (const char *a : order) {
        size_t next = first.find(a, at);
        ASSERT_NE(std::string::npos, next) << a << "\n" << first;
        at = next;
    }
    EXPECT_EQ(std::string::npos, first.find("badgeId="));
    // the same text the library's pretty printer gives the document
    std::string body = first.substr(39), copy = body;
    ezxml_t parsed = ezxml_parse_str(&copy[0], copy.size());
    char *again = ezxml_toxml(ezxml_pretty(parsed));
    EXPECT_EQ(body, again);
    free(again);
    ezxml_free(parsed);

    // a second run does not overwrite the file still waiting for its upload
    record(30, [](MtdPacket &p) { writeSimpleItem(&p, 0x28); });
    g_currStateSnapShot.sysTick = 30;
    uint8_t saved[STASH_METRICS_SYSTICK_LEN] = {20};
    PersistSaveMetricsSysTick(saved);
    ASSERT_EQ(0, GenerateMetrics());
    EXPECT_EQ(first, root.read("/var/zel/metadata/metrics/metrics_0.xml"));
    EXPECT_EQ((Entries{{"30", "notifyBatteryFull", "1"}}),
              entries(root.read("/var/zel/metadata/metrics/metrics_1.xml").substr(39)));
    // nothing new: no file is left behind
    saved[0] = 30;
    PersistSaveMetricsSysTick(saved);
    ASSERT_EQ(0, GenerateMetrics());
    EXPECT_FALSE(root.exists("/var/zel/metadata/metrics/metrics_2.xml"));
    cfgSharedMemory = nullptr;
}

TEST_F(Metrics, MissingMetadataFileEndsTheRun)
{
    closeMtdFile(&fd);
    unlink(root.file(kMetadataFile).c_str());
    EXPECT_EQ(-1, GenerateMetrics());
    EXPECT_TRUE(log.contains("Could not open metadata file"));
    EXPECT_FALSE(root.exists("/var/zel/metadata/metrics"));
}

} // namespace
