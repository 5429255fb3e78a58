// libstash against files under a temporary root, with a fake lifecycled
// that records MSG_ERROR. Runs isolated (fixed queue name).
#include "stash.h"

#include "cam_common.h"
#include "camcore.h"
#include "fakeproc/fakeproc.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using zeltest::FakeProc;
using zeltest::TempRoot;

const char *const kEe50 = "/sys/bus/i2c/devices/1-0050/eeprom";
const char *const kEe51 = "/sys/bus/i2c/devices/1-0051/eeprom";
const char *const kEe52 = "/sys/bus/i2c/devices/1-0052/eeprom";
const char *const kEe53 = "/sys/bus/i2c/devices/1-0053/eeprom";
const char *const kTickFile = "/var/zel/systick_file";
const char *const kSerial = "/var/zel/serial_number";
const char *const kMetrics = "/var/zel/metadata/metrics_systick";
const char *const kDevCfg = "/var/zel/device_config";
const char *const kSysfsTick = "/sys/bus/i2c/drivers/stm32/1-0042/systick";
constexpr size_t kEepromSize = 256;

// Shifts put the low byte first whatever the host's byte order: 5000 is 0x1388 and becomes 88 13
// 00 00.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A record of length n: a pattern of n - 4 bytes and its CRC-32.
Bytes record(size_t n, uint8_t seed)
{
    // n must be at least 4, since the size is unsigned and a smaller n would wrap to a huge
    // length. The bytes step by 13 and wrap at 256, so seed 7 gives 7, 20, 33, and a different
    // seed gives a different record.
    Bytes r(n - 4);
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(seed + 13 * i);
    Bytes crc = le32(static_cast<uint32_t>(crc32(0L, r.data(), static_cast<uInt>(r.size()))));
    r.insert(r.end(), crc.begin(), crc.end());
    return r;
}

Bytes tickRecord(uint32_t tick)
{
    Bytes r = le32(tick);
    Bytes crc = le32(static_cast<uint32_t>(crc32(0L, r.data(), 4)));
    r.insert(r.end(), crc.begin(), crc.end());
    return r;
}

std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

Bytes contents(const TempRoot &root, const char *path)
{
    std::string s = root.read(path);
    return Bytes(s.begin(), s.end());
}

// An erased EEPROM with rec at its start.
void eeprom(const TempRoot &root, const char *path, const Bytes &rec = {})
{
    // rec must fit in the 256 bytes, as std::copy does not check. The default empty rec leaves
    // every byte at 0xff, which is a device with nothing saved.
    Bytes dev(kEepromSize, 0xff);
    std::copy(rec.begin(), rec.end(), dev.begin());
    root.write(path, str(dev));
}

Bytes eepromHead(const TempRoot &root, const char *path, size_t n)
{
    Bytes dev = contents(root, path);
    return Bytes(dev.begin(), dev.begin() + static_cast<long>(std::min(n, dev.size())));
}

// GoogleTest builds a new fixture for each test, so the fake lifecycled and the count of messages
// already taken start afresh, while logging is started once for the suite. Each test makes its own
// TempRoot, in some tests one per case, so no saved record carries over.
class Stash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zel_start_logging("stash_test"); }
    // The MSG_ERROR values lifecycled got since the last call: at least
    // `expect` of them (some come from the library's own threads), and
    // every one the library sent before a marker the test sends now.
    std::vector<int32_t> newErrors(size_t expect = 0)
    {
        // Errors can come from another thread after the call under test has returned, so the
        // expected number is waited for first. With expect at 0 the condition holds at once, and
        // the marker alone draws the line.
        EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return life_.Received().size() >= seen_ + expect; }));
        EXPECT_EQ(0, send_msg("lifecycled", MSG_PING, nullptr, 0));
        const long marker = life_.WaitForId(MSG_PING, seen_);
        EXPECT_NE(-1, marker) << "the marker did not arrive";
        std::vector<int32_t> out;
        auto all = life_.Received();
        const size_t until = marker == -1 ? all.size() : static_cast<size_t>(marker);
        for (size_t i = seen_; i < until; ++i) {
            EXPECT_EQ(MSG_ERROR, all[i].id);
            int32_t v = 0;
            memcpy(&v, all[i].payload.data(), 4);
            out.push_back(v);
        }
        // Steps over the marker too. From seen_ 0, with two errors and the marker at index 2, two
        // values are returned and seen_ becomes 3.
        seen_ = marker == -1 ? all.size() : until + 1;
        return out;
    }
    FakeProc life_{"lifecycled"};
    size_t seen_ = 0;
};

TEST_F(Stash, EachRecordIsWrittenToEveryLocationAndReadBack)
{
    // One row per record type: its save and get calls, its length with the CRC, and each place a
    // save must reach. MfgData is the row with two places, so it shows that one save fills both.
    struct Kind {
        const char *name;
        int (*save)(void *);
        int (*get)(void *);
        size_t length;
        std::vector<const char *> locations;
    };
    const Kind kinds[] = {
        {"Prefs", PersistSavePrefs, PersistGetPrefs, STASH_PREFS_LEN, {kEe51}},
        {"MfgData", PersistSaveMfgData, PersistGetMfgData, STASH_MFGDATA_LEN, {kEe52, kSerial}},
        {"DevStatus", PersistSaveDevStatus, PersistGetDevStatus, STASH_DEVSTATUS_LEN, {kEe53}},
        {"MetricsSysTick", PersistSaveMetricsSysTick, PersistGetMetricsSysTick, STASH_METRICS_SYSTICK_LEN, {kMetrics}},
        {"DevCfg", PersistSaveDevCfg, PersistGetDevCfg, STASH_DEVCFG_LEN, {kDevCfg}},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        TempRoot root;
        // An EEPROM has to exist before the save, as it is written in place. For a plain file only
        // its directory is made, /var/zel for /var/zel/device_config, and the save has to create
        // the file.
        for (const char *loc : k.locations) {
            if (strncmp(loc, "/sys/", 5) == 0)
                eeprom(root, loc);
            else
                zeltest::MakeDirs(root.path() + std::string(loc).substr(0, std::string(loc).rfind('/')));
        }
        Bytes want = record(k.length, 7);
        Bytes rec = want;
        std::fill(rec.end() - 4, rec.end(), 0x5a); // the caller's CRC bytes are overwritten
        ASSERT_EQ(0, k.save(rec.data()));
        // The save works on the caller's buffer: it puts the computed CRC over the 0x5a bytes, so
        // rec ends up equal to want.
        EXPECT_EQ(want, rec);
        for (const char *loc : k.locations) {
            if (strncmp(loc, "/sys/", 5) == 0) {
                Bytes dev = contents(root, loc);
                ASSERT_EQ(kEepromSize, dev.size()) << loc << ": written in place";
                EXPECT_EQ(want, Bytes(dev.begin(), dev.begin() + static_cast<long>(k.length))) << loc;
                EXPECT_EQ(Bytes(kEepromSize - k.length, 0xff), Bytes(dev.begin() + static_cast<long>(k.length), dev.end()));
            } else {
                EXPECT_EQ(want, contents(root, loc)) << loc;
                EXPECT_FALSE(root.exists(std::string(loc) + ".tmp"));
            }
        }
        Bytes got(k.length, 0);
        EXPECT_EQ(1, k.get(got.data()));
        EXPECT_EQ(want, got);
    }
    EXPECT_TRUE(newErrors().empty());
}

TEST_F(Stash, InvalidCopiesAreSkippedAndNeverRepairedFromLaterOnes)
{
    TempRoot root;
    zeltest::ZlogCapture logs(true);
    // erased EEPROM first, valid file second
    Bytes mfg = record(STASH_MFGDATA_LEN, 3);
    eeprom(root, kEe52);
    root.write(kSerial, str(mfg));
    Bytes got(STASH_MFGDATA_LEN);
    EXPECT_EQ(1, PersistGetMfgData(got.data()));
    EXPECT_EQ(mfg, got);
    EXPECT_EQ(Bytes(kEepromSize, 0xff), contents(root, kEe52)) << "erased copy left as it was";

    // CRC mismatch in the file, valid EEPROM second
    Bytes bad = tickRecord(1000);
    // Turns the tick 1000 into 1001 (low byte e8 to e9) while the stored CRC is still that of
    // 1000, so the two no longer match.
    bad[0] ^= 1;
    root.write(kTickFile, str(bad));
    eeprom(root, kEe50, tickRecord(2000));
    Bytes tick(8);
    // Read through the location list and not through PersistGetSysTick, which would also add a
    // step to the tick and write the sysfs file.
    EXPECT_EQ(1, persistReadData(tick.data(), tickFileLocations, 8));
    EXPECT_EQ(tickRecord(2000), tick);
    EXPECT_EQ(bad, contents(root, kTickFile));
    EXPECT_TRUE(logs.contains("/var/zel/systick_file Data size = 4 crc = 0x"));

    // nothing valid anywhere
    unlink((root.path() + kSerial).c_str());
    EXPECT_EQ(0, PersistGetMfgData(got.data()));
    // Erased bytes are 0xff in the data as well as in the CRC, and such a record counts as nothing
    // saved, not as one that only lacks its CRC.
    eeprom(root, kEe53);
    Bytes status(STASH_DEVSTATUS_LEN);
    EXPECT_EQ(0, PersistGetDevStatus(status.data()));
    // a file shorter than the record is not valid
    Bytes whole = record(STASH_DEVCFG_LEN, 1);
    root.write(kDevCfg, str(Bytes(whole.begin(), whole.begin() + 6)));
    Bytes cfg(STASH_DEVCFG_LEN);
    EXPECT_EQ(0, PersistGetDevCfg(cfg.data()));
}

TEST_F(Stash, UnwrittenCrcIsReplacedWithTheComputedOne)
{
    struct Case {
        const char *location;
        int (*get)(void *);
        size_t length;
    };
    const Case cases[] = {
        {kDevCfg, PersistGetDevCfg, STASH_DEVCFG_LEN},
        {kEe53, PersistGetDevStatus, STASH_DEVSTATUS_LEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        TempRoot root;
        zeltest::ZlogCapture logs(true);
        Bytes valid = record(c.length, 9);
        Bytes unset = valid;
        // Only the CRC field is 0xff; the data is real. That sets this record apart from an erased
        // device, which a read must turn down.
        std::fill(unset.end() - 4, unset.end(), 0xff);
        if (strncmp(c.location, "/sys/", 5) == 0)
            eeprom(root, c.location, unset);
        else
            root.write(c.location, str(unset));
        Bytes got(c.length);
        EXPECT_EQ(1, c.get(got.data()));
        EXPECT_EQ(valid, got);
        EXPECT_EQ(valid, eepromHead(root, c.location, c.length)) << "repaired where it lies";
        EXPECT_TRUE(logs.contains(std::string(c.location) + " CRC field uninitialized replacing CRC with computed one"));
    }
    EXPECT_TRUE(newErrors().empty());
}

TEST_F(Stash, UnreachableEepromsRaiseErrorOneExactlyWhereExpected)
{
    struct Case {
        const char *what;
        std::function<void(const TempRoot &)> setup;
        std::function<int()> op;
        int result;
        size_t errors;
    };
    // Static, so the lambdas can use it without a capture. It has to hold the longest record that
    // a case reads or saves.
    static Bytes buf(STASH_MFGDATA_LEN);
    // A failed save returns -1 in each of these rows, but only MfgData and Prefs also raise an
    // error; DevStatus and DevCfg do not. On reads an absent EEPROM raises one even when a later
    // location then succeeds, while an absent metrics file raises none.
    const Case cases[] = {
        {"read MfgData, EEPROM missing, file valid",
         [](const TempRoot &r) { r.write(kSerial, str(record(STASH_MFGDATA_LEN, 1))); },
         [] { return PersistGetMfgData(buf.data()); }, 1, 1},
        {"read MfgData, EEPROM valid: the file is not opened",
         [](const TempRoot &r) { eeprom(r, kEe52, record(STASH_MFGDATA_LEN, 1)); },
         [] { return PersistGetMfgData(buf.data()); }, 1, 0},
        {"read DevStatus, EEPROM missing", [](const TempRoot &) {},
         [] { return PersistGetDevStatus(buf.data()); }, 0, 1},
        {"read Prefs, EEPROM missing", [](const TempRoot &) {}, [] { return PersistGetPrefs(buf.data()); }, 0, 1},
        {"read MetricsSysTick, file missing", [](const TempRoot &) {},
         [] { return PersistGetMetricsSysTick(buf.data()); }, 0, 0},
        {"read SysTick record, both missing", [](const TempRoot &) {},
         [] { return persistReadData(buf.data(), tickFileLocations, 8); }, 0, 1},
        {"write DevStatus, EEPROM missing", [](const TempRoot &) {},
         [] { return PersistSaveDevStatus(buf.data()); }, -1, 0},
        {"write MfgData, EEPROM missing", [](const TempRoot &r) { zeltest::MakeDirs(r.path() + "/var/zel"); },
         [] { return PersistSaveMfgData(buf.data()); }, -1, 1},
        {"write Prefs, EEPROM missing", [](const TempRoot &) {}, [] { return PersistSavePrefs(buf.data()); }, -1, 1},
        {"write DevCfg, directory missing", [](const TempRoot &) {},
         [] { return PersistSaveDevCfg(buf.data()); }, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        c.setup(root);
        std::fill(buf.begin(), buf.end(), 0);
        EXPECT_EQ(c.result, c.op());
        std::vector<int32_t> errors = newErrors(c.errors);
        // Parentheses give c.errors copies of the value, and an empty vector for 0, so one error
        // too many fails just as one too few does.
        EXPECT_EQ(std::vector<int32_t>(c.errors, CAM_ERR_RECORD_LOCATION), errors);
    }
    // the other locations are still written
    TempRoot root;
    zeltest::MakeDirs(root.path() + "/var/zel");
    Bytes mfg = record(STASH_MFGDATA_LEN, 4);
    EXPECT_EQ(-1, PersistSaveMfgData(mfg.data()));
    EXPECT_EQ(mfg, contents(root, kSerial));
    EXPECT_EQ(std::vector<int32_t>{1}, newErrors(1));
}

TEST_F(Stash, SysTickIsRestoredWithTheStepOrFromTheEpoch)
{
    // The epoch is local midnight, so the zone is fixed before mktime is used; otherwise the
    // elapsed time would depend on the machine's own setting.
    setenv("TZ", "America/Chicago", 1);
    tzset();
    struct tm t = {};
    t.tm_year = 2014 - 1900;
    t.tm_mon = 7;
    t.tm_mday = 15;
    t.tm_min = 1;
    t.tm_isdst = -1;
    const time_t oneMinuteIn = mktime(&t); // 2014-08-15 00:01 local
    const time_t hourBefore = oneMinuteIn - 3660;

    // An empty file means no tick file is made, and an empty ee means an erased EEPROM. rc is 0
    // for a restored tick, -1 for the fallback to the epoch and -2 when there is no sysfs file to
    // write, in which case written is null.
    struct Case {
        const char *what;
        Bytes file, ee;
        time_t now;
        bool sysfs;
        int rc;
        const char *written;
    };
    // Each restore adds a step of 200 ticks, so 1000 becomes 1200. One minute after the epoch is
    // 60 seconds at two ticks a second, so 120 + 200 = 320; before the epoch the elapsed part
    // counts as 0, which leaves 200. 0xffffffa0 is 96 short of 2^32, so adding 200 wraps to 104.
    const Case cases[] = {
        {"saved 1000 in the file", tickRecord(1000), {}, oneMinuteIn, true, 0, "1200"},
        {"saved only in the EEPROM", {}, tickRecord(77), oneMinuteIn, true, 0, "277"},
        {"nothing saved, one minute after the epoch", {}, {}, oneMinuteIn, true, -1, "320"},
        {"nothing saved, clock before the epoch", {}, {}, hourBefore, true, -1, "200"},
        {"wraps past 2^32", tickRecord(0xffffffa0u), {}, oneMinuteIn, true, 0, "104"},
        {"no microcontroller file", tickRecord(1000), {}, oneMinuteIn, false, -2, nullptr},
    };
    zel::ManualClock clock;
    // The clock is set for the whole process, so it has to be taken out again before this local
    // object goes away. The loop uses only EXPECT checks, so a failed one does not skip that step.
    zel::SetClock(&clock);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        zeltest::ZlogCapture logs(true);
        if (!c.file.empty())
            root.write(kTickFile, str(c.file));
        eeprom(root, kEe50, c.ee);
        if (c.sysfs)
            root.write(kSysfsTick, "0");
        clock.SetWallTime(std::chrono::system_clock::from_time_t(c.now));
        EXPECT_EQ(c.rc, PersistGetSysTick());
        if (c.written) {
            EXPECT_EQ(c.written, root.read(kSysfsTick));
        }
        EXPECT_EQ(c.rc == -1, logs.contains("No valid systick found. Systick set to Bluefinch epoch of 8/15/2014"));
        if (!c.sysfs) {
            EXPECT_TRUE(logs.contains("Unable to open sysfs systick file"));
        }
        EXPECT_EQ(c.file, root.exists(kTickFile) ? contents(root, kTickFile) : Bytes()) << "the record is not rewritten";
    }
    zel::SetClock(nullptr);
    unsetenv("TZ");
    tzset();
    newErrors();
}

TEST_F(Stash, SysTickIsSavedToTheFileOrBothLocations)
{
    TempRoot root;
    zeltest::MakeDirs(root.path() + "/var/zel");
    eeprom(root, kEe50);
    root.write(kSysfsTick, "5000\n");
    // With 1 only the file is written; with 0, further down, the EEPROM is written as well.
    EXPECT_EQ(0, PersistSaveSysTick(1));
    EXPECT_EQ(tickRecord(5000), contents(root, kTickFile));
    EXPECT_EQ(Bytes(kEepromSize, 0xff), contents(root, kEe50)) << "file only";
    root.write(kSysfsTick, "4294967295");
    EXPECT_EQ(0, PersistSaveSysTick(0));
    EXPECT_EQ(tickRecord(4294967295u), contents(root, kTickFile));
    EXPECT_EQ(tickRecord(4294967295u), eepromHead(root, kEe50, 8));
    unlink((root.path() + kSysfsTick).c_str());
    EXPECT_EQ(-2, PersistSaveSysTick(0));
    EXPECT_TRUE(newErrors().empty());
}

TEST_F(Stash, FailedWritesAreReportedAndKeepTheOldRecord)
{
    TempRoot root;
    zeltest::ZlogCapture logs(true);
    Bytes old = record(STASH_DEVCFG_LEN, 1);
    root.write(kDevCfg, str(old));
    // no temporary file can be made (no descriptor left): the record in
    // place survives and nothing is left beside it
    struct rlimit was;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    struct rlimit none = was;
    // With the soft limit at 0 each new open fails, while descriptors already open keep working.
    // The hard limit stays as it was, so the soft one can be raised again.
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    Bytes fresh = record(STASH_DEVCFG_LEN, 2);
    // The result is kept and the limit put back before anything is checked, since the checks have
    // to open files themselves.
    const int saved = PersistSaveDevCfg(fresh.data());
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
    EXPECT_EQ(-1, saved);
    EXPECT_EQ(old, contents(root, kDevCfg));
    Bytes got(STASH_DEVCFG_LEN);
    EXPECT_EQ(1, PersistGetDevCfg(got.data()));
    EXPECT_EQ(old, got);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(root.path() + "/var/zel"))
        if (e.is_regular_file())
            names.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"device_config"}, names);

    // an EEPROM that takes no bytes: the write's own result counts
    zeltest::MakeDirs(root.path() + "/sys/bus/i2c/devices/1-0053");
    // /dev/full can be opened but each write to it fails with ENOSPC, so this reaches the failed
    // write and not a failed open.
    ASSERT_EQ(0, symlink("/dev/full", (root.path() + kEe53).c_str()));
    Bytes status = record(STASH_DEVSTATUS_LEN, 5);
    EXPECT_EQ(-1, PersistSaveDevStatus(status.data()));
    EXPECT_TRUE(logs.contains("Unable to write /sys/bus/i2c/devices/1-0053/eeprom"));
    EXPECT_TRUE(newErrors().empty()) << "opened, so no location error";
}

// Two processes saving one record at once: every save succeeds and the
// record read back is one of the two whole.
TEST_F(Stash, ConcurrentSavesOfOneRecordDoNotCorruptEachOther)
{
    TempRoot root;
    root.write(kDevCfg, "");
    Bytes mine = record(STASH_DEVCFG_LEN, 3), theirs = record(STASH_DEVCFG_LEN, 4);
    constexpr int kSaves = 200;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < kSaves; ++i)
            failed += PersistSaveDevCfg(theirs.data()) != 0;
        // _exit runs no destructors, so the child does not tear down the TempRoot and the fake
        // process that the parent still uses.
        _exit(failed ? 1 : 0);
    }
    int failed = 0;
    for (int i = 0; i < kSaves; ++i)
        failed += PersistSaveDevCfg(mine.data()) != 0;
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, failed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's saves failed";
    Bytes got(STASH_DEVCFG_LEN);
    EXPECT_EQ(1, PersistGetDevCfg(got.data()));
    // Which save came last is not fixed, so either record is accepted; a mix of the two would
    // match neither.
    EXPECT_TRUE(got == mine || got == theirs);
}

} // namespace
