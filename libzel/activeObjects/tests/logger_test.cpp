// Library logger: level mask, level names, silence before the service
// instance, record contents and order, draining on shutdown, default sink.
#include "zelLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zel::LogData;
using zel::Logger;
using zel::LogLevel;
using namespace std::chrono_literals;

// A sink that keeps copies of its records; it can be held so that records
// pile up in the queue, and it throws on the message "boom".
struct Recorder {
    // The state is static because the sink is passed as a plain function without an object. This
    // mutex guards all the fields below.
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline std::vector<LogData> records;
    static inline bool hold = false;
    // Sink calls begun, including one that is held or ends in a throw, so it can exceed the number
    // of records.
    static inline int entered = 0;

    static void Sink(std::unique_ptr<LogData> d)
    {
        std::unique_lock<std::mutex> lock(m);
        // Counted before the hold, so a test can tell that the worker is inside the sink while its
        // record is still undelivered.
        ++entered;
        cv.notify_all();
        // Waiting gives up m, so a test thread can still call Hold, WaitEntered and Records while
        // the worker is stuck here.
        cv.wait(lock, [] { return !hold; });
        // Thrown after the call was counted and before the record is stored; unwinding releases
        // the lock.
        if (d->message == "boom")
            throw std::runtime_error("sink failure");
        // Stores a copy, since the record itself is freed when d goes out of scope.
        records.push_back(*d);
        cv.notify_all();
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> lock(m);
        records.clear();
        hold = false;
        entered = 0;
    }
    static void Hold(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            hold = on;
        }
        // Notified after the lock is released, so a woken sink does not block on it straight away.
        cv.notify_all();
    }
    // Returns true once n sink calls have begun, false after 30 seconds. With hold off, Sink keeps
    // m from the count to the push, so a true result also means the nth record is stored, unless
    // it threw. With hold on, the nth record may still be waiting.
    static bool WaitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 30s, [n] { return entered >= n; });
    }
    static std::vector<LogData> Records()
    {
        std::lock_guard<std::mutex> lock(m);
        return records;
    }
};

// Makes a statement directly, without the level check that ZEL_LOG does first. The temporary
// Logger lives to the end of the full expression, so the operands are always evaluated.
#define STATEMENT(lvl) Logger(__FILE__, __LINE__, __func__, __PRETTY_FUNCTION__, (lvl)).Stream()

// The level mask and the Recorder are shared by the whole process, so each test starts with an
// empty Recorder and puts the mask back afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedMask = Logger::GetLogLevel();
        Recorder::Reset();
    }
    void TearDown() override
    {
        Recorder::Hold(false);
        // SetLogLevel adds bits and removes none, so the mask is emptied first; otherwise bits
        // switched on by the test would survive the restore.
        Logger::ClrLogLevel(LogLevel::ALL);
        Logger::SetLogLevel(savedMask);
    }
    LogLevel savedMask{};
};

TEST_F(LoggerTest, LevelNamesAndMissesLeaveTableUnchanged)
{
    static const struct {
        uint16_t value;
        const char *name;
    } cases[] = {
        {0x0000, "OFF"},     {0x0001, "CRITICAL"}, {0x0002, "ERROR"},   {0x0004, "WARNING"},
        {0x0008, "NOTICE"},  {0x0010, "CRITICAL_INFO"}, {0x0020, "INFO"}, {0x0040, "DEBUG"},
        {0x0080, "TRACE"},   {0x0100, "STARTUP"},  {0x0200, "SHUTDOWN"}, {0x0400, "UPGRADE"},
        {0x0800, "KEYLOG"},  {0x1000, "I2C"},      {0x2000, "PROTOCOL"}, {0x4000, "DEEP_TRACE"},
        {0xFFFF, "ALL"},
        // values without a name: combinations and unused bits
        {0x0003, ""},        {0x0027, ""},         {0x8000, ""},         {0xFFFE, ""},
    };
    for (int pass = 0; pass < 2; ++pass) { // a miss must not change a later lookup
        for (const auto &c : cases) {
            SCOPED_TRACE(c.value);
            // A combination such as 0x0003 (CRITICAL with ERROR) has no name and gives an empty
            // string, while 0xFFFF is named because ALL is a level of its own. The number and the
            // enum value must give the same answer.
            EXPECT_EQ(zel::GetLogLevelString(c.value), c.name);
            EXPECT_EQ(zel::GetLogLevelString(static_cast<LogLevel>(c.value)), c.name);
        }
    }
}

TEST_F(LoggerTest, LevelOperatorsStayWithinSixteenBits)
{
    using L = LogLevel;
    // The operands are promoted to int, where ~0x0001 has its high bits set as well; the result
    // must come back as the 16-bit 0xFFFE.
    static const struct {
        const char *what;
        L got;
        uint16_t want;
    } cases[] = {
        {"~CRITICAL", ~L::CRITICAL, 0xFFFE},
        {"~ALL", ~L::ALL, 0x0000},
        {"~OFF", ~L::OFF, 0xFFFF},
        {"DEBUG|INFO", L::DEBUG | L::INFO, 0x0060},
        {"ALL&DEBUG", L::ALL & L::DEBUG, 0x0040},
        {"INFO^INFO", L::INFO ^ L::INFO, 0x0000},
        {"ALL^CRITICAL", L::ALL ^ L::CRITICAL, 0xFFFE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<uint16_t>(c.got), c.want) << c.what;

    // Traced: 0x0001 | 0x0080 is 0x0081, & 0x0080 leaves 0x0080, and ^ 0xFFFF flips that to
    // 0xFF7F.
    L l = L::CRITICAL;
    l |= L::TRACE;
    EXPECT_EQ(static_cast<uint16_t>(l), 0x0081);
    l &= L::TRACE;
    EXPECT_EQ(l, L::TRACE);
    l ^= L::ALL;
    EXPECT_EQ(static_cast<uint16_t>(l), 0xFF7F);
}

TEST_F(LoggerTest, MaskDefaultsToCriticalErrorWarningInfoAndSetsAndClears)
{
    // 0x27 is CRITICAL 0x01, ERROR 0x02, WARNING 0x04 and INFO 0x20. This sees the default only
    // because the other tests restore the mask in TearDown.
    EXPECT_EQ(static_cast<uint16_t>(Logger::GetLogLevel()), 0x27);

    static const struct {
        const char *what;
        uint16_t start;
        bool set; // else clear
        LogLevel bits;
        uint16_t want;
    } cases[] = {
        {"add DEBUG", 0x27, true, LogLevel::DEBUG, 0x67},
        {"clear ALL", 0x27, false, LogLevel::ALL, 0x0000},
        {"add a bit already set", 0x27, true, LogLevel::INFO, 0x27},
        {"clear a bit not set", 0x27, false, LogLevel::TRACE, 0x27},
        {"clear WARNING", 0x27, false, LogLevel::WARNING, 0x23},
        {"set ALL", 0x00, true, LogLevel::ALL, 0xFFFF},
        {"add several", 0x01, true, LogLevel::TRACE | LogLevel::DEEP_TRACE, 0x4081},
    };
    for (const auto &c : cases) {
        // Clearing first makes the mask exactly c.start, whatever the previous case left. Clearing
        // WARNING from 0x27, for example, then gives 0x27 - 0x04 = 0x23.
        Logger::ClrLogLevel(LogLevel::ALL);
        Logger::SetLogLevel(static_cast<LogLevel>(c.start));
        LogLevel got = c.set ? Logger::SetLogLevel(c.bits) : Logger::ClrLogLevel(c.bits);
        // Both calls return the mask after the change, so the result must agree with a separate
        // GetLogLevel.
        EXPECT_EQ(static_cast<uint16_t>(got), c.want) << c.what;
        EXPECT_EQ(static_cast<uint16_t>(Logger::GetLogLevel()), c.want) << c.what;
    }
}

TEST_F(LoggerTest, SilentUntilServiceInstanceExists)
{
    // Opens the whole mask, so that a false answer below comes from the lack of a service and not
    // from a masked level.
    Logger::SetLogLevel(LogLevel::ALL);
    EXPECT_FALSE(Logger::LevelIsEnabled(LogLevel::CRITICAL));
    EXPECT_FALSE(Logger::LevelIsEnabled(LogLevel::ALL));

    int built = 0;
    // Has a side effect on purpose: built shows whether ZEL_LOG evaluated its operands, which it
    // must not do for a disabled level.
    auto count = [&built] { return ++built; };
    ZEL_LOG(LogLevel::CRITICAL) << "never built " << count();
    EXPECT_EQ(built, 0);

    // A statement made without asking first is dropped, not kept for later.
    STATEMENT(LogLevel::CRITICAL) << "before the service";
    {
        // The end of this block destroys the service, which drains its queue, so the records can
        // be read afterwards without waiting.
        Logger service(&Recorder::Sink);
        EXPECT_TRUE(Logger::LevelIsEnabled(LogLevel::CRITICAL));
        ZEL_LOG(LogLevel::CRITICAL) << "with the service " << count();
    }
    EXPECT_EQ(built, 1);
    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), 1u);
    // The 1 is the first value count ever returned: the silent statement above never called it.
    EXPECT_EQ(records[0].message, "with the service 1");
    EXPECT_FALSE(Logger::LevelIsEnabled(LogLevel::CRITICAL)) << "stopped after the service";
}

TEST_F(LoggerTest, EnabledLevelsFollowMaskWhileRunning)
{
    Logger service(&Recorder::Sink);
    static const struct {
        LogLevel level;
        bool enabled;
    } cases[] = {
        {LogLevel::CRITICAL, true}, {LogLevel::ERROR, true},   {LogLevel::WARNING, true},
        {LogLevel::INFO, true},     {LogLevel::NOTICE, false}, {LogLevel::DEBUG, false},
        {LogLevel::TRACE, false},   {LogLevel::DEEP_TRACE, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Logger::LevelIsEnabled(c.level), c.enabled) << zel::GetLogLevelString(c.level);

    // The mask is consulted on each question, so changes take effect without a new service.
    Logger::SetLogLevel(LogLevel::DEBUG);
    EXPECT_TRUE(Logger::LevelIsEnabled(LogLevel::DEBUG));
    Logger::ClrLogLevel(LogLevel::INFO);
    EXPECT_FALSE(Logger::LevelIsEnabled(LogLevel::INFO));
}

TEST_F(LoggerTest, RecordCarriesPositionLevelMessageAndLatestThreadName)
{
    Logger service(&Recorder::Sink);
    int line = 0;
    std::thread::id workerId;
    std::thread worker([&] {
        // Saved inside the thread, because a joined std::thread no longer reports its id.
        workerId = std::this_thread::get_id();
        Logger::SetThreadName(workerId, "first name");
        // A second name for the same id replaces the first; the record must carry this one.
        Logger::SetThreadName(workerId, "Exec Core CP");
        // Names the line of the ZEL_LOG that follows, so the two lines must stay adjacent.
        line = __LINE__ + 1;
        ZEL_LOG(LogLevel::WARNING) << "value = " << 42;
    });
    // Joining before the next statement fixes the order: the worker's record is the first one
    // queued.
    worker.join();
    ZEL_LOG(LogLevel::ERROR) << "unnamed";
    // The service is still alive and delivers on its own thread, so the test has to wait for both
    // records before reading them.
    ASSERT_TRUE(Recorder::WaitEntered(2));

    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), 2u);
    const LogData &r = records[0];
    EXPECT_EQ(r.message, "value = 42");
    EXPECT_EQ(r.level, LogLevel::WARNING);
    EXPECT_EQ(r.line, line);
    EXPECT_NE(r.file.find("logger_test.cpp"), std::string::npos) << r.file;
    // The statement stands in a lambda, whose __func__ is operator(); the enclosing test's name
    // appears only in the pretty function.
    EXPECT_EQ(r.function, "operator()");
    EXPECT_NE(r.prettyFunction.find("RecordCarriesPosition"), std::string::npos) << r.prettyFunction;
    EXPECT_EQ(r.threadId, workerId);
    EXPECT_EQ(r.threadName, "Exec Core CP");
    timeval now;
    zel::LogTime(now);
    EXPECT_LE(r.seconds, static_cast<uint32_t>(now.tv_sec));
    // Allows five seconds between the statement and this check. Adding to the record's time avoids
    // a subtraction in unsigned arithmetic.
    EXPECT_GE(r.seconds + 5, static_cast<uint32_t>(now.tv_sec));
    EXPECT_LT(r.microseconds, 1000000u);

    EXPECT_EQ(records[1].message, "unnamed");
    EXPECT_EQ(records[1].threadName, "");
    // TestBody is the method that TEST_F wraps around the test's code.
    EXPECT_EQ(records[1].function, "TestBody");
}

TEST_F(LoggerTest, RecordsReachSinkInStatementOrderPerThread)
{
    constexpr int kThreads = 4, kEach = 200;
    {
        // Leaving this block joins the producers and then destroys the service, so all 4 * 200 =
        // 800 records are delivered before they are read.
        Logger service(&Recorder::Sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i)
                    ZEL_LOG(LogLevel::INFO) << t << ' ' << i;
            });
        for (auto &th : threads)
            th.join();
    }
    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), size_t(kThreads * kEach));
    // The next number expected from each thread. Records of different threads may interleave
    // freely, but within one thread the numbers must run 0, 1, 2 without gap or repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto &r : records) {
        int t = -1, i = -1;
        // A message such as "3 17" gives t = 3 and i = 17.
        ASSERT_EQ(sscanf(r.message.c_str(), "%d %d", &t, &i), 2) << r.message;
        // Together with the total of 800, gapless numbering also proves that each thread delivered
        // exactly its 200 records.
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ++next[t];
    }
}

TEST_F(LoggerTest, ShutdownDrainsQueuedRecordsAndDropsLaterOnes)
{
    auto service = std::make_unique<Logger>(&Recorder::Sink);
    // Held before the first statement, so that record 0 blocks the worker and records 1 to 49 are
    // certain to be in the queue at shutdown.
    Recorder::Hold(true);
    ZEL_LOG(LogLevel::INFO) << "record 0";
    ASSERT_TRUE(Recorder::WaitEntered(1)); // the worker holds record 0 in the sink
    for (int i = 1; i < 50; ++i)
        ZEL_LOG(LogLevel::INFO) << "record " << i;

    // Must return without waiting for the drain: the sink is held, and this same thread releases
    // it further down.
    Logger::Shutdown();
    EXPECT_TRUE(Logger::LevelIsEnabled(LogLevel::INFO)) << "draining, not yet disabled";
    // Shutdown alone leaves the level enabled, so this statement is built and then refused. That
    // refusal turns the level off, which the next check sees.
    ZEL_LOG(LogLevel::INFO) << "after shutdown";
    EXPECT_FALSE(Logger::LevelIsEnabled(LogLevel::INFO)) << "the first dropped statement disables";

    Recorder::Hold(false);
    ASSERT_TRUE(Recorder::WaitEntered(50));
    service.reset(); // its worker ended: whatever it would deliver was delivered
    auto records = Recorder::Records();
    // Exactly 50 means the whole backlog arrived and "after shutdown" did not.
    ASSERT_EQ(records.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(records[i].message, "record " + std::to_string(i));
}

TEST_F(LoggerTest, ServiceDestructionDrainsQueue)
{
    // Declared outside the block because it must outlast the service, whose destructor depends on
    // it.
    std::thread releaser;
    {
        Logger service(&Recorder::Sink);
        Recorder::Hold(true);
        for (int i = 0; i < 100; ++i)
            ZEL_LOG(LogLevel::ERROR) << i;
        // The service's destructor waits for a worker stuck in the held sink, and it runs on this
        // thread. Another thread therefore has to lift the hold, 20 ms later, or the destructor
        // would never return.
        releaser = std::thread([] {
            std::this_thread::sleep_for(20ms);
            Recorder::Hold(false);
        });
    } // joins the worker after the queue has drained
    releaser.join();
    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), 100u);
    EXPECT_EQ(records.front().message, "0");
    EXPECT_EQ(records.back().message, "99");

    // A later service instance in the same process starts afresh.
    Recorder::Reset();
    {
        Logger again(&Recorder::Sink);
        ZEL_LOG(LogLevel::ERROR) << "again";
    }
    ASSERT_EQ(Recorder::Records().size(), 1u);
}

TEST_F(LoggerTest, MovedStatementQueuesOnceAndThrowingSinkLosesOnlyItsRecord)
{
    auto service = std::make_unique<Logger>(&Recorder::Sink);
    {
        // The text travels from a to b to c. The locals are destroyed in reverse order, and only c
        // still has a statement to queue; the moved-from a and b must add nothing.
        Logger a(__FILE__, __LINE__, "moved", "void moved()", LogLevel::INFO);
        a.Stream() << "moved text";
        Logger b(std::move(a));
        Logger c(__FILE__, __LINE__, "target", "void target()", LogLevel::ERROR);
        // The assignment replaces the target's statement as a whole: position and level come from
        // the source too, so the record says "moved" and INFO, not "target" and ERROR. The
        // target's own statement is not queued.
        c = std::move(b);
    }
    ZEL_LOG(LogLevel::ERROR) << "boom";
    ZEL_LOG(LogLevel::ERROR) << "after boom";
    // Three sink calls but two records: "boom" is counted on entry and then throws. The third call
    // shows that the worker survives the exception.
    ASSERT_TRUE(Recorder::WaitEntered(3));
    service.reset(); // its worker ended: the last record is in
    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "moved text");
    EXPECT_EQ(records[0].function, "moved");
    EXPECT_EQ(records[0].level, LogLevel::INFO);
    EXPECT_EQ(records[1].message, "after boom");
}

// A thread's statements share one stream: a line starts from a fresh
// stream's format whatever the line before set, and a statement made while
// another is open (an operand that logs) keeps its own text.
std::string Nested()
{
    // Completed and queued before the function returns, so it reaches the sink ahead of the
    // caller's statement, which is still open.
    ZEL_LOG(LogLevel::ERROR) << "inner " << 7;
    return "operand";
}

TEST_F(LoggerTest, LinesStartFromAFreshFormatAndNestedStatementsKeepTheirText)
{
    Logger service(&Recorder::Sink);
    // 255 in hex with its base is 0xff, padded with two asterisks to width 6; precision 2 cuts
    // 3.14159 to 3.1. The fill, base and precision all stay set on a stream unless they are reset.
    ZEL_LOG(LogLevel::ERROR) << std::hex << std::showbase << std::setfill('*') << std::setw(6) << 255
                             << std::setprecision(2) << ' ' << 3.14159;
    // Uses what the previous line changed: decimal again, width 4 padded with spaces, and six
    // significant digits. With the space before it, the padded 1 follows 255 after four spaces.
    ZEL_LOG(LogLevel::ERROR) << 255 << ' ' << std::setw(4) << 1 << ' ' << 3.14159 << ' ' << true;
    // The left operand of << is evaluated first, so "outer " is already in the stream when Nested
    // logs. Its line must neither absorb nor erase that text.
    ZEL_LOG(LogLevel::ERROR) << "outer " << Nested() << " " << 8;
    {
        Logger a(__FILE__, __LINE__, "first", "void first()", LogLevel::ERROR);
        a.Stream() << "first text";
        // Opened while a is still open, so two statements of one thread hold text at the same
        // time.
        Logger b(__FILE__, __LINE__, "second", "void second()", LogLevel::ERROR);
        b.Stream() << "second text";
        a = std::move(b); // the first statement is dropped, the second queued once
    }
    ZEL_LOG(LogLevel::ERROR) << "after";
    // Six in all: two format lines, inner, outer, "second text" and "after". "first text" is not
    // among them.
    ASSERT_TRUE(Recorder::WaitEntered(6));
    auto records = Recorder::Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].message, "**0xff 3.1");
    EXPECT_EQ(records[1].message, "255    1 3.14159 1");
    EXPECT_EQ(records[2].message, "inner 7");
    EXPECT_EQ(records[3].message, "outer operand 8");
    EXPECT_EQ(records[4].message, "second text");
    EXPECT_EQ(records[4].function, "second");
    EXPECT_EQ(records[4].prettyFunction, "void second()");
    EXPECT_EQ(records[5].message, "after");
    EXPECT_EQ(records[5].function, "TestBody");
}

TEST_F(LoggerTest, DefaultSinkLineLayout)
{
    // Microseconds are printed as a plain number without leading zeros, so 5 gives ".5" and 120000
    // gives ".120000". 90061 seconds is one day, one hour, one minute and one second. In a TZ
    // string a negative offset lies east of UTC, so XYZ-2 shows 02:00 at second 0.
    static const struct {
        const char *tz;
        uint32_t seconds;
        uint32_t micro;
        const char *want;
    } cases[] = {
        {"UTC", 0, 5, "1970-01-01 00:00:00.5 dir/f.cpp:12:Fn hello world\n"},
        {"UTC", 0, 0, "1970-01-01 00:00:00.0 dir/f.cpp:12:Fn hello world\n"},
        {"UTC", 90061, 999999, "1970-01-02 01:01:01.999999 dir/f.cpp:12:Fn hello world\n"},
        {"UTC", 1700000000, 120000, "2023-11-14 22:13:20.120000 dir/f.cpp:12:Fn hello world\n"},
        // the zone is read again on every call
        {"XYZ-2", 0, 5, "1970-01-01 02:00:00.5 dir/f.cpp:12:Fn hello world\n"},
    };
    const char *oldTz = getenv("TZ");
    // Copied now, because the setenv calls below may invalidate the text that getenv returned.
    // Afterwards oldTz serves only to tell whether TZ was set.
    std::string saved = oldTz ? oldTz : "";
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        LogData d;
        d.seconds = c.seconds;
        d.microseconds = c.micro;
        d.file = "dir/f.cpp";
        d.line = 12;
        d.function = "Fn";
        d.message = "hello world";
        EXPECT_EQ(zel::FormatLogLine(d), c.want);

        testing::internal::CaptureStderr();
        // Gets its own copy of d, since the sink takes ownership of its record. What it writes to
        // stderr must equal the formatted line, newline included.
        zel::LogDefault(std::make_unique<LogData>(d));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
    // Puts the environment back for the rest of the process; a TZ that was absent is removed
    // again, not left at the last case's zone.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

} // namespace
