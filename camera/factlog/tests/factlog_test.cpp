// factlog as a process among fake lifecycled and offloadd (isolated: fixed
// queue names). ZEL_TIME_SCALE=20 makes its 500 ms passes 25 ms. The test
// sets SysTick through the stand-in's sysfs file and the configuration
// through fakeproc's cfg command.
#include "cam_common.h"
#include "factlog.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using Bytes = std::vector<uint8_t>;

using zeltest::WaitUntil;

std::string hexOf(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s.empty() ? "-" : s;
}

class Factlog : public ::testing::Test {
protected:
    void SetUp() override
    {
        tick(1000);
        life = std::make_unique<FakeProc>("lifecycled");
        offload = std::make_unique<FakeProc>("offloadd");
        ASSERT_TRUE(life->Command("cfg 44668 text OFFICER 7"));
        ASSERT_TRUE(life->Command("cfg 46272 text 3.1.0.9"));
        ASSERT_TRUE(life->Command("cfg 48130 text AB12-12345"));
        ASSERT_TRUE(life->Command("cfg 822 text http://server/metrics"));
        start();
    }
    void TearDown() override
    {
        daemon_.reset();
    }
    void start()
    {
        zeltest::LaunchOptions o;
        o.name = "factlog";
        o.timeScale = 20;
        daemon_ = std::make_unique<zeltest::Daemon>(FACTLOG_PATH, o);
        ASSERT_TRUE(life->WaitReceived(1)) << "no MSG_PROC_RDY";
    }
    std::string log() const { return daemon_->Log(); }
    bool waitLog(const std::string &needle, int timeoutMs = 30000) const
    {
        return WaitUntil(timeoutMs, [&] { return log().find(needle) != std::string::npos; });
    }
    void tick(uint32_t t)
    {
        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", std::to_string(t) + "\n");
        ticked_ = std::chrono::steady_clock::now();
    }
    long long realMsSinceTick() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ticked_).count();
    }
    void send(int id, const std::string &hex = "-")
    {
        ASSERT_TRUE(life->Command("send factlog " + std::to_string(id) + " " + hex));
    }
    // Waits until everything sent before is handled and flushed: a ping is
    // answered as it is taken, and the pass flushes after it; the second
    // ping, sent once the first is answered, is taken in a later pass.
    void settle()
    {
        for (int i = 0; i < 2; ++i) {
            size_t before = count(*life, MSG_PING_RESP);
            send(MSG_PING);
            ASSERT_TRUE(WaitUntil(30000, [&] { return count(*life, MSG_PING_RESP) > before; }));
        }
    }
    static size_t count(FakeProc &p, int id)
    {
        size_t n = 0;
        for (auto &m : p.Received())
            n += m.id == id;
        return n;
    }
    Bytes file(const std::string &devicePath) const
    {
        std::string s = root.read(devicePath);
        return Bytes(s.begin(), s.end());
    }
    // Whether an item sequence occurs in a file's bytes.
    bool holds(const std::string &devicePath, const Bytes &seq) const
    {
        Bytes b = file(devicePath);
        return std::search(b.begin(), b.end(), seq.begin(), seq.end()) != b.end();
    }
    // The item codes of a metadata file, in order: records walked by their
    // lengths, items by the dictionary's sizes (a fixed size, or 0x80 + the
    // header bytes whose last one is the length), so that a tick, CRC or
    // time byte never counts as a code.
    static Bytes itemCodes(const Bytes &b)
    {
        uint8_t size[256] = {};
        for (size_t i = 2; i + 1 < sizeof mtdDictionary && mtdDictionary[i] != 0; i += 2)
            size[mtdDictionary[i]] = mtdDictionary[i + 1];
        Bytes codes;
        size_t pos = kMtdHeaderLen;
        while (pos + 2 <= b.size()) {
            const bool first = b[pos] == 0x80;
            if (!first && b[pos] != 0x82)
                break;
            const size_t head = first ? 6 : 2;
            if (pos + head > b.size())
                break;
            const size_t n = b[pos + head - 1];
            const size_t end = std::min(b.size(), pos + head + n);
            for (size_t i = pos + head; i < end;) {
                const uint8_t code = b[i], sz = size[code];
                codes.push_back(code);
                if (sz == 0)
                    break; // not in the dictionary: the rest of the record is unreadable
                const size_t h = sz & 0x7F;
                i += (sz & 0x80) ? (i + h <= end ? h + b[i + h - 1] : end - i) : sz;
            }
            pos += head + n + 1;
        }
        return codes;
    }
    bool exited(int *status, int timeoutMs = 30000)
    {
        *status = daemon_->Wait(timeoutMs);
        return *status != -1;
    }
    static std::string le32(uint32_t v)
    {
        Bytes b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)};
        return hexOf(b);
    }

    zeltest::TempRoot root;
    std::unique_ptr<FakeProc> life, offload;
    std::unique_ptr<zeltest::Daemon> daemon_;
    std::chrono::steady_clock::time_point ticked_;
};

TEST_F(Factlog, PowerUpWritesHeaderSnapshotAndPowerOn)
{
    send(MSG_BATT_FULL); // before power-up: kept until the file opens
    send(MSG_PWR_UP);
    settle();
    Bytes b = file(kMetadataFile);
    ASSERT_GT(b.size(), kMtdHeaderLen);
    EXPECT_EQ(Bytes(magicNumber, magicNumber + 4), Bytes(b.begin(), b.begin() + 4));
    EXPECT_EQ(Bytes(mtdDictionary, mtdDictionary + sizeof mtdDictionary), Bytes(b.begin() + 4, b.begin() + kMtdHeaderLen));
    EXPECT_EQ(0x80, b[kMtdHeaderLen]);
    // the power-on record's tick: the SysTick runs on from 1000, two a
    // second of the daemon's scaled time, from the daemon's first read
    uint32_t first;
    memcpy(&first, &b[kMtdHeaderLen + 1], 4);
    EXPECT_GE(first, 1000u);
    EXPECT_LE(first, 1000u + static_cast<uint32_t>(2 * 20 * realMsSinceTick() / 1000 + 1));
    EXPECT_TRUE(holds(kMetadataFile, {0x28})) << "the item that came before the file opened";
    EXPECT_TRUE(holds(kMetadataFile, {0x05, 9, 'O', 'F', 'F', 'I', 'C', 'E', 'R', ' ', '7'}));
    EXPECT_TRUE(holds(kMetadataFile, {0x09, 1, 7, '3', '.', '1', '.', '0', '.', '9'}));
    EXPECT_TRUE(holds(kMetadataFile, {0x40})) << "system power on";

    // repeated connected gives one item; a repeated vehicle input gives two
    send(MSG_BACKEND_CONNECTED);
    send(MSG_BACKEND_CONNECTED);
    send(MSG_EXTERNAL_INPUT_ACTION, le32(2) + le32(1));
    send(MSG_EXTERNAL_INPUT_ACTION, le32(2) + le32(1));
    settle();
    const Bytes codes = itemCodes(file(kMetadataFile));
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 0x4C)) << hexOf(codes);
    EXPECT_EQ(2, std::count(codes.begin(), codes.end(), 0x36)) << hexOf(codes);

    send(MSG_PWR_DOWN);
    int status = 0;
    ASSERT_TRUE(exited(&status)) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0x41, file(kMetadataFile)[file(kMetadataFile).size() - 2]) << "the last flush holds power off";
}

TEST_F(Factlog, DockingWaitsForThePendingEvent)
{
    send(MSG_PWR_UP);
    tick(2000);
    send(MSG_REC_START);
    settle();
    // the SysTick runs on from 2000 (two a second of the daemon's scaled
    // time): the temporary file is named after the tick the start saw
    std::string tmp;
    for (uint32_t t = 2000; t < 2100 && tmp.empty(); ++t)
        if (root.exists("/var/zel/tmp" + std::to_string(t) + ".mtd"))
            tmp = "/var/zel/tmp" + std::to_string(t) + ".mtd";
    ASSERT_FALSE(tmp.empty());
    tick(2100);
    send(MSG_REC_STOP);
    send(MSG_DOCKED);
    settle();
    EXPECT_EQ(0u, count(*life, MSG_PROC_WRT_DONE)) << "state 2: waiting for the event";
    // the event is named: the temporary file is renamed
    std::string name = "evt-1.mtd";
    std::string payload = le32(2000) + le32(2100) + hexOf(Bytes(name.begin(), name.end())) + "00";
    send(MSG_MTD_NAME, payload);
    send(MSG_EVT_DONE);
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*life, MSG_PROC_WRT_DONE) == 1; })) << log();
    EXPECT_TRUE(root.exists("/var/zel/evt-1.mtd"));
    EXPECT_FALSE(root.exists(tmp));
    EXPECT_TRUE(holds("/var/zel/evt-1.mtd", {0x46})) << "recording on in the event file";
    EXPECT_TRUE(holds("/var/zel/evt-1.mtd", {0x47}));
    EXPECT_TRUE(holds(kMetadataFile, {0x4A})) << "dock on before the close";

    // state 3: a name extracts from the closed main file; undock reopens
    std::string second = "evt-2.mtd";
    send(MSG_MTD_NAME, le32(1500) + le32(1800) + hexOf(Bytes(second.begin(), second.end())) + "00");
    settle();
    EXPECT_TRUE(root.exists("/var/zel/evt-2.mtd"));
    send(MSG_DOCKED);
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*life, MSG_PROC_WRT_DONE) == 2; }));
    send(MSG_UNDOCKED);
    settle();
    EXPECT_TRUE(holds(kMetadataFile, {0x4B}));
}

TEST_F(Factlog, PowerDownWaitsForThePendingEvent)
{
    send(MSG_PWR_UP);
    send(MSG_RATF, le32(1700000000) + le32(1700000060));
    send(MSG_PWR_DOWN);
    settle();
    int status = 0;
    EXPECT_FALSE(exited(&status, 300)) << "state 4 waits";
    send(MSG_EVT_DONE);
    ASSERT_TRUE(exited(&status)) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(holds(kMetadataFile, {0x15, 0x00, 0xF1, 0x53, 0x65, 0x3C, 0xF1, 0x53, 0x65}));
    // sent before the exit; the stand-in takes it from its queue in its own time
    EXPECT_TRUE(WaitUntil(30000, [&] { return count(*life, MSG_PROC_DONE) == 1; }));
    EXPECT_EQ(1u, count(*life, MSG_PROC_DONE));
}

TEST_F(Factlog, MetricsThroughTheDaemon)
{
    send(MSG_PWR_UP);
    settle();
    send(MSG_METRICS_MAX_ENTRIES_PER_FILE, le32(2));
    tick(1010);
    const auto ticked = std::chrono::steady_clock::now();
    send(MSG_BATT_LOW);
    settle();
    send(MSG_METRICS_START);
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*offload, MSG_METRICS_FILE_READY) >= 2; })) << log();
    auto ready = offload->Received();
    const FakeProc::Message *last = nullptr;
    for (auto &m : ready)
        if (m.id == MSG_METRICS_FILE_READY)
            last = &m;
    ASSERT_NE(nullptr, last);
    ASSERT_EQ(260u, last->payload.size());
    uint32_t endTick;
    memcpy(&endTick, last->payload.data(), 4);
    // the SysTick runs on from 1010, two a second of the daemon's scaled time
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ticked).count();
    EXPECT_LE(endTick, 1010u + static_cast<uint32_t>(2 * 20 * realMs / 1000 + 1));
    EXPECT_EQ(0, strncmp(reinterpret_cast<const char *>(last->payload.data() + 4), "/var/zel/metadata/metrics/metrics_", 34));
    EXPECT_TRUE(root.exists("/var/zel/metadata/metrics/metrics_0.xml"));
}

TEST_F(Factlog, BadPayloadsAreBoundedAndLogged)
{
    send(MSG_PWR_UP);
    // a text without its NUL, a short transfer-station record, a short GPS record
    send(MSG_WIFI_SSID, hexOf(Bytes(10, 'A')));
    send(MSG_XFR_CONFIG_COMPLETE, "01");
    send(MSG_GPS_DATA, "01");
    send(MSG_SYS_SHUTDOWN, le32(9));
    settle();
    EXPECT_TRUE(holds(kMetadataFile, {0x0D, 10, 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'}));
    std::string unknown = "Unknown shutdown reason (9)!";
    Bytes item = {0x29, static_cast<uint8_t>(unknown.size())};
    item.insert(item.end(), unknown.begin(), unknown.end());
    EXPECT_TRUE(holds(kMetadataFile, item));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("text without its NUL"));
    EXPECT_NE(std::string::npos, l.find("MSG_XFR_CONFIG_COMPLETE: payload of 1 bytes, 144 expected"));
    EXPECT_NE(std::string::npos, l.find("MSG_GPS_DATA: payload of 1 bytes"));
    // still running
    settle();
}

} // namespace
