// Library logger: level mask, record queue, worker and default sink.
#include "zelLogger.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <vector>
#include <map>
#include <mutex>
#include <cstdio>
#include <iostream>

namespace zel {

namespace {

struct LevelName {
    uint16_t value;
    const char *name;
};

// Apart from the first and last rows, each value is a single bit of the mask. Names exist for
// exactly these values: a combination such as 0x0003 is not put together from its parts.
const LevelName kLevelNames[] = {
    {0x0000, "OFF"},      {0x0001, "CRITICAL"}, {0x0002, "ERROR"},         {0x0004, "WARNING"},
    {0x0008, "NOTICE"},   {0x0010, "CRITICAL_INFO"}, {0x0020, "INFO"},     {0x0040, "DEBUG"},
    {0x0080, "TRACE"},    {0x0100, "STARTUP"},  {0x0200, "SHUTDOWN"},      {0x0400, "UPGRADE"},
    {0x0800, "KEYLOG"},   {0x1000, "I2C"},      {0x2000, "PROTOCOL"},      {0x4000, "DEEP_TRACE"},
    {0xFFFF, "ALL"},
};

// Built once on first use and read-only afterwards.
const std::map<uint16_t, std::string> &LevelTable()
{
    // A local static is initialised once even when several threads arrive together, so the
    // finished table can be read without a lock.
    static const std::map<uint16_t, std::string> table = [] {
        std::map<uint16_t, std::string> t;
        for (const auto &row : kLevelNames)
            t.emplace(row.value, row.name);
        return t;
    }();
    return table;
}

} // namespace

const std::string &GetLogLevelString(uint16_t level)
{
    // Results are returned by reference, so a value without a row needs an empty string that
    // outlives the call.
    static const std::string empty;
    const auto &table = LevelTable();
    auto it = table.find(level);
    return it == table.end() ? empty : it->second;
}

const std::string &GetLogLevelString(LogLevel level)
{
    return GetLogLevelString(static_cast<uint16_t>(level));
}

void LogTime(timeval &tv)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which is reported as zero. Otherwise the
    // count is split: 1500000 microseconds become 1 s and 500000 us.
    if (us < 0) {
        tv.tv_sec = 0;
        tv.tv_usec = 0;
        return;
    }
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

std::string FormatLogLine(const LogData &data)
{
    // localtime_r is not required to read the time zone setting itself, so it is loaded here
    // first.
    tzset();
    time_t secs = static_cast<time_t>(data.seconds);
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    char stamp[32];
    // The stamp has 19 characters for a four-digit year, well within the 32 bytes. strftime
    // returns the length written, which then builds the string.
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    std::string out(stamp, n);
    out += '.';
    out += std::to_string(data.microseconds);
    out += ' ';
    out += data.file;
    out += ':';
    out += std::to_string(data.line);
    out += ':';
    out += data.function;
    out += ' ';
    out += data.message;
    out += '\n';
    return out;
}

void LogDefault(std::unique_ptr<LogData> data)
{
    if (!data)
        return;
    std::string text = FormatLogLine(*data);
    // The finished line is written in one call, so that its parts are not spread over several
    // writes.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// State shared by the service instance, the statements of every thread and the worker. Each mutex
// guards its own part, and no code here holds two of them at once, so there is no locking order to
// keep.
struct Logger::Shared {
    std::mutex lMutex; // serialises mask changes
    std::vector<Pending> msgQueue; // swapped out whole by the worker
    std::mutex qMutex;
    std::condition_variable qEmpty;
    // Names are shared and constant: renaming a thread puts in a new string, and records already
    // queued keep the one they hold.
    std::map<std::thread::id, std::shared_ptr<const std::string>> threadIdMap;
    std::mutex tiMutex;
    std::atomic<uint64_t> namesChanged{0}; // bumped by every SetThreadName
};

Logger::Shared &Logger::State()
{
    // Since it is never destroyed, statements made while other static objects are being torn down
    // still find the mutexes and the queue.
    static Shared *shared = new Shared; // never freed: see the header
    return *shared;
}

// Per thread: a stream reused by its statements (a fresh stream costs more
// than the line) and the thread's name as last looked up.
struct LogLineCache {
    std::ostringstream stream;
    bool busy = false; // lent to a live statement; a nested one makes its own
    // Starts at a value the counter does not have at first, so a thread's first statement looks
    // its name up.
    uint64_t namesSeen = ~uint64_t{0};
    std::shared_ptr<const std::string> name;
    ~LogLineCache();
};

namespace {
// Set once the thread's cache is gone (statements made during thread or
// process exit make their own stream and look the name up).
thread_local bool tlCacheGone = false;
// A plain pointer without a destructor, like the flag above, so both can still be read after the
// cache object itself has been destroyed.
thread_local LogLineCache *tlCachePtr = nullptr;
} // namespace

LogLineCache::~LogLineCache()
{
    tlCacheGone = true;
    tlCachePtr = nullptr;
}

std::atomic<LogSink_t> Logger::LogIt{&LogDefault};
// 0x27 is 0x20 + 0x04 + 0x02 + 0x01: INFO, WARNING, ERROR and CRITICAL.
std::atomic<uint16_t> Logger::logLevel{0x27};
std::atomic<bool> Logger::loggingEnabled{false};
std::atomic<bool> Logger::done{false};

// Makes the service instance, the one that owns the worker thread; the other constructors make
// single statements. A null sink keeps the one already set.
Logger::Logger(LogSink_t sink)
{
    if (sink)
        LogIt = sink;
    {
        // A service instance may follow an earlier, stopped one.
        std::lock_guard<std::mutex> lock(State().qMutex);
        // Has to be cleared before the worker starts: with done still set and an empty queue,
        // Execute would return at once.
        done = false;
    }
    worker = std::thread(&Logger::Execute, this);
    // Switched on last, when there is a worker to take the records.
    loggingEnabled = true;
}

namespace {

LogLineCache *ThreadCache()
{
    // After the first call the pointer answers directly. Once the thread's cache has been
    // destroyed the result is null, and callers must manage without it.
    if (tlCachePtr || tlCacheGone)
        return tlCachePtr;
    thread_local LogLineCache cache;
    tlCachePtr = &cache;
    return tlCachePtr;
}

// Back to a fresh stream's state, keeping the buffer.
void ResetStream(std::ostringstream &s)
{
    s.str(std::string());
    s.clear();
    // Without this, a manipulator such as std::hex in one statement would still be in force in the
    // thread's next one.
    s.flags(std::ios_base::skipws | std::ios_base::dec);
    s.precision(6);
    s.width(0);
    s.fill(' ');
}

} // namespace

// Keeps the three pointers without copying the texts. They must stay valid until the worker has
// made its record, which can be long after the statement has ended; string literals meet this.
Logger::Logger(StaticTexts, const char *file_, int line_, const char *function_, const char *prettyFunction_,
               LogLevel level_)
{
    pending.file = file_ ? file_ : "";
    pending.function = function_ ? function_ : "";
    pending.prettyFunction = prettyFunction_ ? prettyFunction_ : "";
    pending.line = line_;
    pending.level = level_;
    LogLineCache *c = ThreadCache();
    // The stream is already lent when a function called while a message is being built logs
    // something itself. That inner statement gets its own stream, so the two texts do not mix.
    if (c && !c->busy) {
        c->busy = true;
        cache = c;
        stream = &c->stream;
    } else {
        ownStream = std::make_unique<std::ostringstream>();
        stream = ownStream.get();
    }
}

Logger::Logger(const char *file_, int line_, const char *function_, const char *prettyFunction_, LogLevel level_)
    : Logger(StaticTexts{}, nullptr, line_, nullptr, nullptr, level_)
{
    // Copies the texts for callers whose strings may not last. The pointers lead into a separately
    // allocated object, so they stay valid when the pending record is moved into the queue.
    pending.owned.reset(new Pending::Texts{file_ ? file_ : "", function_ ? function_ : "",
                                           prettyFunction_ ? prettyFunction_ : ""});
    pending.file = pending.owned->file.c_str();
    pending.function = pending.owned->function.c_str();
    pending.prettyFunction = pending.owned->prettyFunction.c_str();
}

Logger::Logger(Logger &&other) noexcept
    : pending(std::move(other.pending)), stream(other.stream), cache(other.cache), ownStream(std::move(other.ownStream))
{
    // Without a stream the source's destructor returns early, so the statement is logged once, and
    // the borrowed stream is given back once.
    other.stream = nullptr;
    other.cache = nullptr;
}

Logger &Logger::operator=(Logger &&other) noexcept
{
    if (this != &other) {
        // Text gathered in the target so far is dropped, not logged. The loan must end before
        // cache is overwritten, or the thread's stream would stay marked busy and never be lent
        // again.
        ReleaseStream();
        pending = std::move(other.pending);
        stream = other.stream;
        cache = other.cache;
        ownStream = std::move(other.ownStream);
        other.stream = nullptr;
        other.cache = nullptr;
    }
    return *this;
}

void Logger::ReleaseStream()
{
    if (cache) {
        ResetStream(cache->stream);
        cache->busy = false;
        cache = nullptr;
    }
    ownStream.reset();
    stream = nullptr;
}

std::ostream &Logger::Stream()
{
    // An instance that was moved from has no stream left, so it gets its own here and the returned
    // reference is valid.
    if (!stream) {
        ownStream = std::make_unique<std::ostringstream>();
        stream = ownStream.get();
    }
    return *stream;
}

void Logger::Stop()
{
    loggingEnabled = false;
    {
        std::lock_guard<std::mutex> lock(State().qMutex);
        // Changed under the queue mutex although it is atomic. Otherwise the worker could test its
        // condition, find nothing to do, and miss the notification just before it goes to sleep.
        done = true;
    }
    State().qEmpty.notify_all();
}

// For the service instance this stops logging and waits until the worker has drained the queue.
// For a statement it is the point where the message is finished, stamped with time and thread, and
// queued.
Logger::~Logger()
{
    if (worker.joinable()) {
        Stop();
        worker.join();
        return;
    }
    if (!stream)
        return;
    if (!loggingEnabled) {
        ReleaseStream();
        return; // no service instance running: nothing is kept for later
    }

    // The text is taken out first, because releasing the stream empties it.
    pending.message = stream->str();
    ReleaseStream();
    timeval tv;
    LogTime(tv);
    pending.seconds = static_cast<uint32_t>(tv.tv_sec);
    pending.microseconds = static_cast<uint32_t>(tv.tv_usec);
    pending.threadId = std::this_thread::get_id();
    Shared &s = State();
    LogLineCache *c = ThreadCache();
    if (c) {
        // The counter is read before the map. If a name changes in between, the older count is
        // stored, and the next statement sees a difference and looks again. While nothing changes,
        // no lock is taken for the name.
        uint64_t changed = s.namesChanged.load(std::memory_order_acquire);
        if (c->namesSeen != changed) {
            std::lock_guard<std::mutex> lock(s.tiMutex);
            auto it = s.threadIdMap.find(pending.threadId);
            c->name = it == s.threadIdMap.end() ? nullptr : it->second;
            c->namesSeen = changed;
        }
        pending.threadName = c->name;
    } else {
        std::lock_guard<std::mutex> lock(s.tiMutex);
        auto it = s.threadIdMap.find(pending.threadId);
        if (it != s.threadIdMap.end())
            pending.threadName = it->second;
    }

    std::unique_lock<std::mutex> lock(s.qMutex);
    // Checked again under the mutex, because the worker may have been told to stop since the first
    // check; a record queued after its last look would stay behind.
    if (done || !loggingEnabled) {
        // Draining or stopped: the statement is dropped, and logging is off
        // from now on.
        bool draining = done;
        // Released first because Stop locks the same mutex, which is not recursive.
        lock.unlock();
        if (draining)
            Stop();
        return;
    }
    // Only the worker waits, and only for an empty queue: a record joining
    // others finds it awake or already woken.
    bool wake = s.msgQueue.empty();
    s.msgQueue.push_back(std::move(pending));
    // Unlocked before notifying, so the worker does not wake up only to wait for the mutex.
    lock.unlock();
    if (wake)
        s.qEmpty.notify_one();
}

// Runs on the worker, so copying the texts into strings costs the logging thread nothing. The
// message is moved out, and the pending entry is of no further use afterwards.
std::unique_ptr<LogData> Logger::MakeRecord(Pending &p)
{
    auto data = std::make_unique<LogData>();
    data->seconds = p.seconds;
    data->microseconds = p.microseconds;
    data->threadId = p.threadId;
    if (p.threadName)
        data->threadName = *p.threadName;
    data->file = p.file;
    data->line = p.line;
    data->function = p.function;
    data->prettyFunction = p.prettyFunction;
    data->level = p.level;
    data->message = std::move(p.message);
    return data;
}

bool Logger::LevelIsEnabled(LogLevel lvl)
{
    // One common bit is enough, so a combined level counts as enabled if any of its bits is set,
    // and level 0 is never enabled. With the default mask, 0x27 & 0x40 is 0 and DEBUG is off.
    return (logLevel.load(std::memory_order_relaxed) & static_cast<uint16_t>(lvl)) != 0 &&
           loggingEnabled.load(std::memory_order_acquire);
}

LogLevel Logger::SetLogLevel(LogLevel bits)
{
    std::lock_guard<std::mutex> lock(State().lMutex);
    // The lock makes reading, changing and storing one step; without it, two callers at once could
    // lose a bit. Setting 0x40 on 0x27 gives 0x67, and the new mask is returned.
    uint16_t mask = static_cast<uint16_t>(logLevel.load() | static_cast<uint16_t>(bits));
    logLevel = mask;
    return static_cast<LogLevel>(mask);
}

LogLevel Logger::ClrLogLevel(LogLevel bits)
{
    std::lock_guard<std::mutex> lock(State().lMutex);
    // Bits that are not set are left alone: clearing 0x40 from 0x67 gives 0x27, and clearing it
    // again changes nothing.
    uint16_t mask = static_cast<uint16_t>(logLevel.load() & ~static_cast<uint16_t>(bits));
    logLevel = mask;
    return static_cast<LogLevel>(mask);
}

LogLevel Logger::GetLogLevel()
{
    return static_cast<LogLevel>(logLevel.load());
}

// Asks the worker to drain the queue and end, without waiting for it. Unlike Stop it leaves
// loggingEnabled set; the next statement to reach the queue finds done and switches logging off.
void Logger::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(State().qMutex);
        done = true;
    }
    State().qEmpty.notify_all();
}

void Logger::SetThreadName(std::thread::id id, std::string name)
{
    Shared &s = State();
    std::lock_guard<std::mutex> lock(s.tiMutex);
    s.threadIdMap[id] = std::make_shared<const std::string>(std::move(name));
    // Raised after the map has been changed, so a thread that sees the new count also finds the
    // new name.
    s.namesChanged.fetch_add(1, std::memory_order_release);
}

std::string Logger::GetThreadName(std::thread::id id)
{
    Shared &s = State();
    std::lock_guard<std::mutex> lock(s.tiMutex);
    auto it = s.threadIdMap.find(id);
    return it == s.threadIdMap.end() ? std::string() : *it->second;
}

void Logger::Execute() const
{
    Shared &s = State();
    std::vector<Pending> batch;
    std::unique_lock<std::mutex> lock(s.qMutex);
    for (;;) {
        s.qEmpty.wait(lock, [&s] { return !s.msgQueue.empty() || done; });
        // An empty queue here means that done is set. As long as records are left the loop goes
        // on, so a stop request does not lose what was queued before it.
        if (s.msgQueue.empty())
            return; // done and drained
        // Take everything queued; only this thread takes records out, so
        // the order holds with the lock released, and statements ending
        // meanwhile are not held up.
        batch.swap(s.msgQueue);
        lock.unlock();
        for (Pending &p : batch) {
            try {
                // The sink is loaded anew for each record, so a sink set by a later service
                // instance applies from the next record on.
                LogIt.load()(MakeRecord(p));
            } catch (...) {
                // A throwing sink loses its record, not the process.
            }
        }
        // Done before locking again, so the records are destroyed without holding up other
        // threads. The batch must be empty for the next swap, or handled records would return to
        // the queue; its storage is reused there.
        batch.clear();
        lock.lock();
    }
}

} // namespace zel
