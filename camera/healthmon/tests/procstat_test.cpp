// healthmon's "/proc" parsers and its tasks against a "/proc" tree under a
// temporary root, in process, with the log captured.
#include "camcore.h"
#include "camcore_services.h"
#include "healthmon.h"
#include "procstat.h"
#include "zeltest/capture.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the statistics parsers on literal text and then the periodic tasks on a made-up process
// tree. Where a parser splits its text in place, the tests hand it a writable copy. The Tasks
// fixture writes the tree under a temporary root and captures the log; its tests call ProcessTasks
// once per tick and judge it by the logged lines. Counters and tick position carry over between
// calls, so resetHealthState has to run before a test that expects a first tick.
std::string meminfo(const std::string &memFree, const std::string &inactive, bool buffers = true)
{
    return "MemTotal:         125000 kB\nMemFree:          " + memFree + " kB\nMemAvailable:      90000 kB\n" +
           (buffers ? "Buffers:            1234 kB\n" : "") + "Cached:             5678 kB\nSwapCached:            0 kB\n" +
           "Active:            40000 kB\nInactive:         " + inactive + " kB\n";
}

// The arguments land in the blank-separated fields 14, 15 and 22, from which the share is
// computed. The name is one word, since a blank in it would move the later fields. The times are
// clock ticks, 100 to the second in these tests.
std::string pidStat(long long utime, long long stime, long long start)
{
    return "42 prog S 1 42 42 0 -1 4194560 10 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
           " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 50\n";
}

TEST(Procstat, MeminfoTaggedValues)
{
    struct Case {
        const char *text;
        const char *tag;
        bool found;
        uint32_t value;
    };
    static const Case kCases[] = {
        {"MemFree:   123 kB\n", "MemFree:", true, 123},
        {"MemFree:123 kB", "MemFree:", true, 123},
        {"MemFree:   123", "MemFree:", false, 0},      // no blank after the number
        {"MemFree:   ", "MemFree:", false, 0},         // nothing after the tag
        {"Cached: 5 kB", "MemFree:", false, 0},        // no tag
        {"MemFree: abc kB", "MemFree:", false, 0},     // not a number
        {"MemFree: 99999999999 kB", "MemFree:", false, 0},
        {"SwapCached: 7 kB\nCached: 9 kB", "Cached:", true, 7}, // the first occurrence, as a substring
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        // Preset to a value that no case expects, so the check for 0 shows that a failed search
        // writes the value.
        uint32_t v = 77;
        EXPECT_EQ(c.found, GetMeminfoTaggedValue(c.text, c.tag, &v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(Procstat, LowMemoryBoundary)
{
    struct Case {
        std::string text;
        int low;
    };
    // 20000 + 15999 = 35999 is one below the limit and 20000 + 16000 = 36000 is on it, which fixes
    // the comparison as strictly below. The short text holds the four tags in 56 bytes, so its
    // length is what refuses it. Two numbers at the 32-bit maximum must not add up to something
    // that looks low.
    const Case kCases[] = {
        {meminfo("20000", "15999"), 1}, // 35999 kB
        {meminfo("20000", "16000"), 0}, // 36000 kB
        {meminfo("0", "0"), 1},
        {meminfo("20000", "15999", false), 0}, // no Buffers: line
        {"MemFree: 1 kB\nInactive: 1 kB\nCached: 1 kB\nBuffers: 1 kB\n", 0}, // shorter than 101 bytes
        {meminfo("4294967295", "4294967295"), 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        MemInfo m{};
        EXPECT_EQ(c.low, ParseLowMemory(c.text.c_str(), c.text.size(), &m));
    }
}

TEST(Procstat, ProcessorUseDiffsAndSkipsMalformedSamples)
{
    CpuUse_t last{}, diff{};
    std::string a = "cpu  100 2 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4\n";
    ASSERT_TRUE(ParseProcessorUse(&a[0], &last, &diff));
    EXPECT_EQ(577, diff.total);
    EXPECT_EQ(400, last.idle);
    // Against the sample before: user 150 - 100 = 50, system 40 - 30 = 10, idle 440 - 400 = 40,
    // the rest 0, total 100. This relies on the first call having left its counters in last.
    std::string b = "cpu  150 2 40 440 5 6 7 8 9 10\n";
    ASSERT_TRUE(ParseProcessorUse(&b[0], &last, &diff));
    EXPECT_EQ(50, diff.user);
    EXPECT_EQ(10, diff.system);
    EXPECT_EQ(40, diff.idle);
    EXPECT_EQ(100, diff.total);

    // These are texts shorter than the five skipped characters, nine counters instead of ten,
    // words, and bare delimiters. The copies l and d are compared bytewise with the originals, so
    // storing part of a refused sample would be caught.
    const char *bad[] = {"", "cpu", "cpu  1 2 3 4 5 6 7 8 9", "garbage", "cpu  \n\n\n"};
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        std::string s = t;
        CpuUse_t l = last, d = diff;
        EXPECT_FALSE(ParseProcessorUse(&s[0], &l, &d));
        EXPECT_EQ(0, memcmp(&l, &last, sizeof l));
        EXPECT_EQ(0, memcmp(&d, &diff, sizeof d));
    }
    // counters that wrap or exceed 32 bits do not overflow
    std::string c = "cpu  99999999999 -5 2147483647 2147483647 2147483647 0 0 0 0 0\n";
    EXPECT_TRUE(ParseProcessorUse(&c[0], &last, &diff));
}

TEST(Procstat, LoadAvgStatmAndShare)
{
    LoadAvg_t avg{1, 2, 3};
    std::string ok = "0.52 1.50 2.25 1/123 4567\n";
    EXPECT_TRUE(ParseLoadAvg(&ok[0], &avg));
    EXPECT_FLOAT_EQ(0.52f, avg.lastMin);
    EXPECT_FLOAT_EQ(2.25f, avg.last15Min);
    std::string shortText = "0.1 0.2";
    EXPECT_FALSE(ParseLoadAvg(&shortText[0], &avg));
    EXPECT_FLOAT_EQ(0.52f, avg.lastMin) << "unchanged";

    long long pages = 0;
    std::string statm = "1000 250 30 4 0 100 0\n";
    EXPECT_TRUE(ParseStatmResident(&statm[0], &pages));
    EXPECT_EQ(250, pages);
    std::string one = "1000";
    EXPECT_FALSE(ParseStatmResident(&one[0], &pages));

    struct Case {
        std::string text;
        long long uptime;
        bool parsed;
        long long share;
    };
    // In the first case 5000 + 5000 ticks are 100 s and the start is at 10 s, so 210 - 10 = 200 s
    // have elapsed and the share is 50. A start of 21000 ticks leaves 0 s, which must not be
    // divided by. The two largest counters would overflow when added and have to give 0. The last
    // text has seven fields of the 22 needed.
    const Case kCases[] = {
        {pidStat(5000, 5000, 1000), 210, true, 50},   // 100 s of 200 s
        {pidStat(5000, 5000, 21000), 210, true, 0},   // elapsed 0
        {pidStat(5000, 5000, 99999), 210, true, 0},   // started "after" now
        {pidStat(-5, 9, 0), 210, true, 0},
        {pidStat(9223372036854775807LL, 9223372036854775807LL, 0), 210, true, 0},
        {"42 (two words) S 1 2 3", 210, false, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        long long share = -1;
        EXPECT_EQ(c.parsed, ParseCpuShare(&t[0], c.uptime, &share));
        if (c.parsed) {
            EXPECT_EQ(c.share, share);
        }
    }
}

// The tasks on a fake "/proc" under the root.
class Tasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_start_logging("healthmon");
        registerTraceLevels();
        resetHealthState();
        root.write("/proc/meminfo", meminfo("20000", "15999"));
        root.write("/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
        root.write("/proc/uptime", "210.77 400.00\n");
        root.write("/proc/loadavg", "0.50 0.25 0.125 1/10 99\n");
        process("1", "/sbin/init", "100 10 0", pidStat(100, 100, 0));
        // This process has to win both lines: 5000 resident pages against 4999 for process 9, and
        // 100 s of 200 s against 2 s of 200 s.
        process("7", "/usr/bin/mediacore", "9000 5000 0", pidStat(5000, 5000, 1000));
        process("9", "/usr/bin/other", "100 4999 0", pidStat(100, 100, 1000));
        process("12", "/usr/bin/broken", "x", "1 2 3");
        root.write("/proc/self/stat", pidStat(99999, 99999, 0)); // not a process number
    }
    void process(const std::string &pid, const std::string &cmdline, const std::string &statm, const std::string &stat)
    {
        root.write("/proc/" + pid + "/cmdline", cmdline + std::string(1, '\0') + "--arg");
        root.write("/proc/" + pid + "/statm", statm);
        root.write("/proc/" + pid + "/stat", stat);
    }
    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
};

TEST_F(Tasks, FirstTickRunsEveryTask)
{
    ProcessTasks();
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_TRUE(log.contains("Low memory: 36862976 bytes remaining"));
    EXPECT_TRUE(log.contains("System memory MemFree: 20000, Inactive: 15999, Cached: 5678, Buffers: 1234"));
    EXPECT_TRUE(log.contains("System processor usage (%), User: 10, System: 10, Idle: 70, IOwait: 10"));
    EXPECT_TRUE(log.contains("Highest memory: " + std::to_string(5000 * page) + " bytes used by the /usr/bin/mediacore"))
        << "the command line up to its first NUL";
    EXPECT_TRUE(log.contains("Highest CPU usage: 50 percent used by the /usr/bin/mediacore"));
    // The counters add up to 1000, so 100 is 10 percent and 700 is 70. Both periods agree because
    // both start from zero counters. The load 0.125 lies exactly between two hundredths and prints
    // as 0.12.
    EXPECT_TRUE(log.contains("Proc last sec (%), user: 10, system: 10, iddle: 70, iowait: 10 # Proc last min (%), "
                             "user: 10, system: 10, iddle: 70, iowait: 10 # Load avg, lastMin: 0.50, last5Min: 0.25, "
                             "last15Min: 0.12"));
    // This loop also passes when no line matches, so it relies on the contains checks above for
    // the lines being there.
    for (const auto &r : log.records()) {
        if (r.text.find("Highest") == 0 || r.text.find("Low memory") == 0) {
            EXPECT_EQ("do_10s_task", r.func);
        }
        if (r.text.find("Proc last sec") == 0) {
            EXPECT_EQ("do_60s_task", r.func);
        }
    }
}

TEST_F(Tasks, TenSecondAndMinuteCadence)
{
    root.write("/proc/meminfo", meminfo("20000", "16000"));
    // A tick stands for half a second, so 241 ticks cover two minutes with both ends: 0 to 240 in
    // steps of 20 makes 13 runs.
    for (int tick = 0; tick < 241; ++tick)
        ProcessTasks();
    // ticks 0, 20, ..., 240 run the 10 s task; 0, 120, 240 the minute task
    EXPECT_EQ(13u, log.count("Highest memory"));
    EXPECT_EQ(0u, log.count("Low memory"));
    EXPECT_EQ(0u, log.count("System processor usage"));
    EXPECT_EQ(1u, log.count("Proc last sec")) << "later samples of the same counters give zero totals";
}

TEST_F(Tasks, NoPositiveShareStillLogsTheCpuLine)
{
    // Drops the tree from SetUp, so meminfo, stat and loadavg are missing. Process 3 has zero
    // ticks and an unreadable statm, yet both lines must still be logged.
    zeltest::RemoveTree(root.path() + "/proc");
    root.write("/proc/uptime", "5\n");
    root.write("/proc/3/stat", pidStat(0, 0, 0));
    root.write("/proc/3/statm", "garbage");
    ProcessTasks();
    EXPECT_TRUE(log.contains("Highest CPU usage: 0 percent used by the "));
    EXPECT_TRUE(log.contains("Highest memory: 0 bytes used by the "));
    EXPECT_FALSE(log.contains("Low memory")) << "no meminfo";
}

TEST_F(Tasks, LinesPassTheTraceFilter)
{
    _hierarchicalLevel = TRACE_ERROR; // notices are switched off
    ProcessTasks();
    EXPECT_FALSE(log.contains("Highest memory"));
    EXPECT_FALSE(log.contains("Low memory"));
    _hierarchicalLevel = TRACE_NOTICE;
    // Brings back tick 0. Without it the second call would be tick 1, where no task is due, and
    // the line would be missing whatever the level.
    resetHealthState();
    ProcessTasks();
    EXPECT_TRUE(log.contains("Highest memory"));
}

TEST(HealthmonEnabled, BootEnvironment)
{
    struct Case {
        const char *name;
        int status;
        std::string output;
        bool enabled;
    };
    // A definition together with a zero status enables the daemon; the value does not matter, not
    // even 0. The undefined case has the name in its output and must still count as disabled.
    const Case kCases[] = {
        {"defined empty", 0, "ENABLE_HEALTHMON=\n", true},
        {"defined zero", 0, "ENABLE_HEALTHMON=0\n", true},
        {"among others", 0, "bootdelay=3\nENABLE_HEALTHMON=yes\n", true},
        {"undefined", 1, "## Error: \"ENABLE_HEALTHMON\" not defined\n", false},
        {"no tool", 127, "", false},
        {"split by the line limit", 0, std::string(120, 'x') + "ENABLE_HEALTHMON=1\n", false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::StubDir stubs;
        stubs.Add("fw_printenv", c.status, c.output);
        EXPECT_EQ(c.enabled, IsHealthMonEnabled());
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"ENABLE_HEALTHMON"}}), stubs.Calls("fw_printenv"));
    }
}

} // namespace
