// Logging client: line layout, sinks and priorities, the mask and its
// reload on SIGUSR1, thread names.
#include "log_capture.h"

#include "zellib/LogClient.h"

#include "zeltest/temp_root.h"

#include <signal.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Drops the singleton on both sides of a test, so a mask or process name set by one test does not
// carry over into the next.
class LogClientTest : public ::testing::Test {
protected:
    void SetUp() override { LogClient::DestroyInstance(); }
    void TearDown() override { LogClient::DestroyInstance(); }
};

struct LevelRow {
    uint32_t level;
    const char *name;
    int priority;
};

// Expected name and syslog priority for each level value. The last four rows are values with no
// name of their own, among them zero and 0x3, which has two bits set; they must come out as UKN at
// critical priority rather than be dropped.
const LevelRow kLevels[] = {
    {LVL_CRI, "CRI", LOG_CRIT},   {LVL_ERR, "ERR", LOG_ERR},     {LVL_WRN, "WRN", LOG_WARNING},
    {LVL_NOT, "NOT", LOG_NOTICE}, {LVL_CNF, "CNF", LOG_NOTICE},  {LVL_INF, "INF", LOG_INFO},
    {LVL_DBG, "DBG", LOG_DEBUG},  {LVL_TRC, "TRC", LOG_INFO},    {LVL_SUP, "SUP", LOG_INFO},
    {LVL_SDN, "SDN", LOG_CRIT},   {LVL_UPG, "UPG", LOG_INFO},    {LVL_KEY, "KEY", LOG_INFO},
    {LVL_I2C, "I2C", LOG_INFO},   {LVL_PRO, "PRO", LOG_INFO},    {LVL_IPC, "IPC", LOG_INFO},
    {0, "UKN", LOG_CRIT},         {0x3, "UKN", LOG_CRIT},        {0x8000, "UKN", LOG_CRIT},
    {0x80000000u, "UKN", LOG_CRIT},
};

TEST_F(LogClientTest, SystemdLineCarriesPrefixAndLevelPriority)
{
    LogClient::Instance()->ProcessName("PeerBroker");
    for (const auto &row : kLevels) {
        SCOPED_TRACE(row.name + std::string(" ") + std::to_string(row.level));
        SyslogCapture cap;
        StdoutCapture out;
        {
            // The inner block ends the message's life before the captures are read, so a line that
            // is only written on destruction is counted too.
            SystemdLogMsg m;
            m.Log(row.level, LogClient::Instance()->ProcessName()) << "text " << 42;
        }
        auto lines = cap.lines();
        // Must be an ASSERT: the next lines index lines[0], which does not exist if nothing was
        // captured.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, row.priority);
        EXPECT_EQ(lines[0].second, "<" + std::string(row.name) + " PeerBroker> text 42");
        EXPECT_EQ(out.text(), "") << "a systemd line never reaches standard output";
    }
}

TEST_F(LogClientTest, EachSinkWritesWhereItShould)
{
    struct Row {
        const char *sink;
        bool syslog;
        bool stdoutLine;
    };
    static const Row kRows[] = {
        {"LogMsg", false, false},
        {"StdOutLogMsg", false, true},
        {"SysLogMsg", true, true},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.sink);
        SyslogCapture cap;
        StdoutCapture out;
        std::string sink = row.sink;
        // The sinks are separate types, so the row's name picks which one to construct. Each
        // message lives only inside its branch and is gone before the captures are checked.
        if (sink == "LogMsg") {
            LogMsg m;
            m.Log(LVL_DBG, "CargoSvc") << "payload";
        } else if (sink == "StdOutLogMsg") {
            StdOutLogMsg m;
            m.Log(LVL_DBG, "CargoSvc") << "payload";
        } else {
            SysLogMsg m;
            m.Log(LVL_DBG, "CargoSvc") << "payload";
        }
        const std::string line = "<DBG CargoSvc> payload";
        // The newline belongs to standard output only; the same line is expected without it in the
        // syslog capture.
        EXPECT_EQ(out.text(), row.stdoutLine ? line + "\n" : "");
        if (row.syslog) {
            auto lines = cap.lines();
            ASSERT_EQ(lines.size(), 1u);
            // the fixed priority, whatever the line's level
            EXPECT_EQ(lines[0].first, LOG_CRIT);
            EXPECT_EQ(lines[0].second, line);
        } else {
            EXPECT_TRUE(cap.lines().empty());
        }
    }
}

// Counts how often it is streamed: a disabled level must build nothing.
struct Probe {
    // A pointer to the test's own counter, because the probe is streamed as a const temporary and
    // could not keep the count itself.
    int *count;
};
std::ostream &operator<<(std::ostream &os, const Probe &p)
{
    ++*p.count;
    return os << "probe";
}

TEST_F(LogClientTest, MaskDecidesWhichLinesAreBuilt)
{
    EXPECT_EQ(LogClient::Instance()->Level(), 0xF17u);
    struct Row {
        uint32_t mask;
        uint32_t level;
        bool written;
    };
    // 0xF17 has eight bits set, and eight of the fifteen levels tried under it are expected to be
    // written. The last two rows show the extremes: mask 0 silences even LVL_CRI, and 0x7fff lets
    // LVL_IPC through, which 0xF17 holds back.
    static const Row kRows[] = {
        {0xF17, LVL_CRI, true},  {0xF17, LVL_ERR, true},  {0xF17, LVL_WRN, true},  {0xF17, LVL_NOT, false},
        {0xF17, LVL_CNF, true},  {0xF17, LVL_INF, false}, {0xF17, LVL_DBG, false}, {0xF17, LVL_TRC, false},
        {0xF17, LVL_SUP, true},  {0xF17, LVL_SDN, true},  {0xF17, LVL_UPG, true},  {0xF17, LVL_KEY, true},
        {0xF17, LVL_I2C, false}, {0xF17, LVL_PRO, false}, {0xF17, LVL_IPC, false}, {0, LVL_CRI, false},
        {0x7fff, LVL_IPC, true},
    };
    LogClient::Instance()->ProcessName("StationSvc");
    for (const auto &row : kRows) {
        SCOPED_TRACE(std::to_string(row.mask) + "/" + std::to_string(row.level));
        LogClient::Instance()->Level(row.mask);
        SyslogCapture cap;
        int built = 0;
        // The count stays 0 only if the macro skips the whole streaming expression; formatting the
        // text and then discarding it would already raise it to 1.
        ZEL_LOG(SystemdLogMsg, row.level) << Probe{&built};
        EXPECT_EQ(built, row.written ? 1 : 0);
        EXPECT_EQ(cap.lines().size(), row.written ? 1u : 0u);
    }
}

TEST_F(LogClientTest, LibraryLineHasLocationLayout)
{
    LogClient::Instance()->ProcessName("CargoSvc");
    SyslogCapture cap;
    StdoutCapture out;
    // Holds the number of the line right below, where the macro expands, so the two statements
    // must stay adjacent.
    int line = __LINE__ + 1;
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "queue gone";
    // TestBody is the method gtest generates for the body of a TEST_F, hence the function name in
    // brackets.
    std::string expected =
        "<WRN CargoSvc> log_client_test.cpp:" + std::to_string(line) + " [TestBody]  : queue gone";
    ASSERT_EQ(cap.texts().size(), 1u);
    EXPECT_EQ(cap.texts()[0], expected);
    EXPECT_EQ(out.text(), expected + "\n");
}

TEST_F(LogClientTest, Sigusr1ReloadsMaskFromFileUnderRoot)
{
    struct Row {
        const char *content; // nullptr: no file
        uint32_t expected;
    };
    // The content is read as hexadecimal, with or without 0x and after leading blanks, and reading
    // stops at the first other character: "3 junk" gives 0x3. Empty, non-numeric, negative or
    // missing content leaves the default 0xF17, and so does "1ffffffff", which needs 33 bits. "0"
    // is a valid mask and must not be taken for a failure.
    static const Row kRows[] = {
        {"7fff", 0x7fff},     {"0x1f\n", 0x1f},  {"  ff\n", 0xff},     {"FFFFFFFF", 0xFFFFFFFFu},
        {"0", 0},             {"", 0xF17},       {"zz", 0xF17},        {nullptr, 0xF17},
        {"1ffffffff", 0xF17}, {"-1", 0xF17},     {"3 junk", 0x3},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.content ? row.content : "(missing)");
        // Without a fresh client the mask loaded by the row before, such as 0x7fff, would still be
        // set and the default check below would fail.
        LogClient::DestroyInstance();
        zeltest::TempRoot root;
        ASSERT_EQ(LogClient::Instance()->Level(), 0xF17u);
        if (row.content)
            root.write("/tmp/loglevel", row.content);
        // nothing is read before the signal
        EXPECT_EQ(LogClient::Instance()->Level(), 0xF17u);
        // raise returns only after a handler has run in this thread, so no wait is needed before
        // the mask is checked.
        ASSERT_EQ(raise(SIGUSR1), 0);
        // the next mask test, in any thread, obeys the file
        uint32_t seen = 0;
        // Makes a new thread the first to ask for the mask after the signal; join then makes its
        // write to seen visible here.
        std::thread([&] { seen = LogClient::Instance()->Level(); }).join();
        EXPECT_EQ(seen, row.expected);
        // read once per signal
        if (row.content)
            root.write("/tmp/loglevel", "1");
        // The rewritten file says 1, a value no row expects, so a second read of it would show up
        // as a mismatch.
        EXPECT_EQ(LogClient::Instance()->Level(), row.expected);
    }
}

TEST_F(LogClientTest, NamedThreadLogsUnderItsOwnName)
{
    LogClient *client = LogClient::Instance();
    client->ProcessName("PortGuard");
    std::string mainName = client->ProcessName();

    std::string workerName, afterReplace, afterClear;
    std::mutex m;
    std::condition_variable cv;
    // Hands the turn back and forth under m: the test sets 1 (first name given) and 3 (name
    // replaced), the worker answers with 2 (first name read) and 4 (replacement read, then
    // cleared).
    int step = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return step == 1; });
        workerName = LogClient::Instance()->ProcessName();
        step = 2;
        cv.notify_all();
        cv.wait(g, [&] { return step == 3; });
        afterReplace = LogClient::Instance()->ProcessName();
        LogClient::Instance()->ClearThreadName();
        afterClear = LogClient::Instance()->ProcessName();
        step = 4;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        // m is held here, so the worker cannot get past its first wait and read its name before
        // this one is set.
        client->SetThreadName(worker.native_handle(), "usb");
        step = 1;
        cv.notify_all();
        cv.wait(g, [&] { return step == 2; });
        client->SetThreadName(worker.native_handle(), "dock");
        step = 3;
        cv.notify_all();
        cv.wait(g, [&] { return step == 4; });
    }
    worker.join();
    EXPECT_EQ(mainName, "PortGuard");
    EXPECT_EQ(workerName, "PortGuard_usb");
    // The second name replaces the first and is joined to the process name again; it is not
    // appended to give "PortGuard_usb_dock".
    EXPECT_EQ(afterReplace, "PortGuard_dock");
    EXPECT_EQ(afterClear, "PortGuard");
    EXPECT_EQ(client->ProcessName(), "PortGuard") << "other threads keep the process name";
}

} // namespace
