// Library logger: level mask, record queue, worker and default sink.
#include "zelLogger.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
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
    tzset();
    time_t secs = static_cast<time_t>(data.seconds);
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    char stamp[32];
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
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct Logger::Shared {
    std::mutex lMutex; // serialises mask changes
    std::deque<std::unique_ptr<LogData>> msgQueue;
    std::mutex qMutex;
    std::condition_variable qEmpty;
    std::map<std::thread::id, std::string> threadIdMap;
    std::mutex tiMutex;
};

Logger::Shared &Logger::State()
{
    static Shared *shared = new Shared; // never freed: see the header
    return *shared;
}

std::atomic<LogSink_t> Logger::LogIt{&LogDefault};
std::atomic<uint16_t> Logger::logLevel{0x27};
std::atomic<bool> Logger::loggingEnabled{false};
std::atomic<bool> Logger::done{false};

Logger::Logger(LogSink_t sink)
{
    if (sink)
        LogIt = sink;
    {
        // A service instance may follow an earlier, stopped one.
        std::lock_guard<std::mutex> lock(State().qMutex);
        done = false;
    }
    worker = std::thread(&Logger::Execute, this);
    loggingEnabled = true;
}

Logger::Logger(const char *file_, int line_, const char *function_, const char *prettyFunction_,
               LogLevel level_)
    : file(file_ ? file_ : ""), line(line_), function(function_ ? function_ : ""),
      prettyFunction(prettyFunction_ ? prettyFunction_ : ""), level(level_),
      stream(std::make_unique<std::ostringstream>())
{
}

Logger::Logger(Logger &&other) noexcept
    : file(std::move(other.file)), line(other.line), function(std::move(other.function)),
      prettyFunction(std::move(other.prettyFunction)), level(other.level),
      stream(std::move(other.stream))
{
    other.file.clear();
    other.function.clear();
    other.prettyFunction.clear();
}

Logger &Logger::operator=(Logger &&other) noexcept
{
    if (this != &other) {
        file = std::move(other.file);
        line = other.line;
        function = std::move(other.function);
        prettyFunction = std::move(other.prettyFunction);
        level = other.level;
        stream = std::move(other.stream);
        other.file.clear();
        other.function.clear();
        other.prettyFunction.clear();
    }
    return *this;
}

std::ostream &Logger::Stream()
{
    if (!stream)
        stream = std::make_unique<std::ostringstream>();
    return *stream;
}

void Logger::Stop()
{
    loggingEnabled = false;
    {
        std::lock_guard<std::mutex> lock(State().qMutex);
        done = true;
    }
    State().qEmpty.notify_all();
}

Logger::~Logger()
{
    if (worker.joinable()) {
        Stop();
        worker.join();
        return;
    }
    if (!stream)
        return;

    if (!loggingEnabled)
        return; // no service instance running: nothing is kept for later

    auto data = std::make_unique<LogData>();
    timeval tv;
    LogTime(tv);
    data->seconds = static_cast<uint32_t>(tv.tv_sec);
    data->microseconds = static_cast<uint32_t>(tv.tv_usec);
    data->threadId = std::this_thread::get_id();
    data->threadName = GetThreadName(data->threadId);
    data->file = std::move(file);
    data->line = line;
    data->function = std::move(function);
    data->prettyFunction = std::move(prettyFunction);
    data->level = level;
    data->message = stream->str();

    Shared &s = State();
    std::unique_lock<std::mutex> lock(s.qMutex);
    if (done || !loggingEnabled) {
        // Draining or stopped: the statement is dropped, and logging is off
        // from now on.
        bool draining = done;
        lock.unlock();
        if (draining)
            Stop();
        return;
    }
    s.msgQueue.push_back(std::move(data));
    lock.unlock();
    s.qEmpty.notify_one();
}

bool Logger::LevelIsEnabled(LogLevel lvl)
{
    return (logLevel.load(std::memory_order_relaxed) & static_cast<uint16_t>(lvl)) != 0 &&
           loggingEnabled.load(std::memory_order_acquire);
}

LogLevel Logger::SetLogLevel(LogLevel bits)
{
    std::lock_guard<std::mutex> lock(State().lMutex);
    uint16_t mask = static_cast<uint16_t>(logLevel.load() | static_cast<uint16_t>(bits));
    logLevel = mask;
    return static_cast<LogLevel>(mask);
}

LogLevel Logger::ClrLogLevel(LogLevel bits)
{
    std::lock_guard<std::mutex> lock(State().lMutex);
    uint16_t mask = static_cast<uint16_t>(logLevel.load() & ~static_cast<uint16_t>(bits));
    logLevel = mask;
    return static_cast<LogLevel>(mask);
}

LogLevel Logger::GetLogLevel()
{
    return static_cast<LogLevel>(logLevel.load());
}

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
    std::lock_guard<std::mutex> lock(State().tiMutex);
    State().threadIdMap[id] = std::move(name);
}

std::string Logger::GetThreadName(std::thread::id id)
{
    std::lock_guard<std::mutex> lock(State().tiMutex);
    auto it = State().threadIdMap.find(id);
    return it == State().threadIdMap.end() ? std::string() : it->second;
}

void Logger::Execute() const
{
    Shared &s = State();
    std::unique_lock<std::mutex> lock(s.qMutex);
    for (;;) {
        s.qEmpty.wait(lock, [&s] { return !s.msgQueue.empty() || done; });
        if (s.msgQueue.empty())
            return; // done and drained
        std::unique_ptr<LogData> record = std::move(s.msgQueue.front());
        s.msgQueue.pop_front();
        // Only this thread takes records out, so the order holds with the
        // lock released; statements ending meanwhile are not held up.
        lock.unlock();
        try {
            LogIt.load()(std::move(record));
        } catch (...) {
            // A throwing sink loses its record, not the process.
        }
        lock.lock();
    }
}

} // namespace zel
