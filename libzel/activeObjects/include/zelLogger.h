// Library logger of the DCP runtime.
//
// One service instance per process (constructed by the application with its
// sink) runs a worker thread that hands queued records, in order, to the
// sink. Library code builds one short-lived statement per line, only when
// its level is enabled (use ZEL_LOG), and the statement queues its record
// when it is destroyed. Until a service instance exists nothing is built
// and nothing is queued. The level mask, the sink, the record queue and the
// thread names are process-wide.
#ifndef ZEL_LOGGER_H
#define ZEL_LOGGER_H

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace zel {

// A 16-bit mask of log levels; a statement carries exactly one bit.
enum class LogLevel : uint16_t {
    OFF = 0x0000,
    CRITICAL = 0x0001,
    ERROR = 0x0002,
    WARNING = 0x0004,
    NOTICE = 0x0008,
    CRITICAL_INFO = 0x0010,
    INFO = 0x0020,
    DEBUG = 0x0040,
    TRACE = 0x0080,
    STARTUP = 0x0100,
    SHUTDOWN = 0x0200,
    UPGRADE = 0x0400,
    KEYLOG = 0x0800,
    I2C = 0x1000,
    PROTOCOL = 0x2000,
    DEEP_TRACE = 0x4000,
    ALL = 0xFFFF,
};

constexpr LogLevel operator|(LogLevel a, LogLevel b)
{
    return static_cast<LogLevel>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}
constexpr LogLevel operator&(LogLevel a, LogLevel b)
{
    return static_cast<LogLevel>(static_cast<uint16_t>(a) & static_cast<uint16_t>(b));
}
constexpr LogLevel operator^(LogLevel a, LogLevel b)
{
    return static_cast<LogLevel>(static_cast<uint16_t>(a) ^ static_cast<uint16_t>(b));
}
constexpr LogLevel operator~(LogLevel a)
{
    return static_cast<LogLevel>(static_cast<uint16_t>(~static_cast<uint16_t>(a)));
}
inline LogLevel &operator|=(LogLevel &a, LogLevel b) { return a = a | b; }
inline LogLevel &operator&=(LogLevel &a, LogLevel b) { return a = a & b; }
inline LogLevel &operator^=(LogLevel &a, LogLevel b) { return a = a ^ b; }

// Name of a level value ("OFF" ... "DEEP_TRACE", "ALL"). A value without a
// name gives an empty text; the table is never changed by a lookup.
const std::string &GetLogLevelString(uint16_t level);
const std::string &GetLogLevelString(LogLevel level);

// One log record, handed to the sink with ownership.
struct LogData {
    uint32_t seconds = 0;      // wall-clock seconds since the epoch
    uint32_t microseconds = 0; // 0 .. 999999
    std::thread::id threadId;
    std::string threadName;    // empty when the thread has no registered name
    std::string file;
    int line = 0;
    std::string function;
    std::string prettyFunction;
    LogLevel level = LogLevel::OFF;
    std::string message;
};

using LogSink_t = void (*)(std::unique_ptr<LogData>);

// Current wall-clock time; zero when the clock reads before the epoch.
void LogTime(timeval &tv);

// The line LogDefault writes for a record, line feed included:
// "<local %Y-%m-%d %H:%M:%S>.<microseconds> <file>:<line>:<function> <message>"
std::string FormatLogLine(const LogData &data);

// The default sink: writes FormatLogLine to standard error and flushes.
void LogDefault(std::unique_ptr<LogData> data);

struct LogLineCache; // a thread's reusable stream (zelLogger.cpp)

class Logger {
public:
    // Service instance: installs sink (when not null), starts the worker and
    // enables logging. Construct exactly one, before any library object.
    explicit Logger(LogSink_t sink);

    // Statement instance: write the message into Stream(); the record is
    // queued when the statement is destroyed. A statement stays on the
    // thread that made it.
    Logger(const char *file, int line, const char *function, const char *prettyFunction,
           LogLevel level);
    // The same for texts that last as long as the process (the string
    // literals ZEL_LOG passes): they are not copied until the worker builds
    // the record.
    struct StaticTexts {};
    Logger(StaticTexts, const char *file, int line, const char *function, const char *prettyFunction,
           LogLevel level);

    // Moves take the texts, level and stream; the worker thread never moves.
    Logger(Logger &&other) noexcept;
    Logger &operator=(Logger &&other) noexcept;
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    virtual ~Logger();

    // The statement's text stream (a statement instance only).
    std::ostream &Stream();

    // True when level shares a bit with the mask and a service instance runs.
    static bool LevelIsEnabled(LogLevel level);
    // Add bits to the mask; returns the new mask.
    static LogLevel SetLogLevel(LogLevel bits);
    // Remove bits from the mask; returns the new mask.
    static LogLevel ClrLogLevel(LogLevel bits);
    static LogLevel GetLogLevel();
    // Records already queued still reach the sink; later statements are
    // dropped, and the first dropped one disables logging.
    static void Shutdown();
    // Set or replace the name of a thread in later records.
    static void SetThreadName(std::thread::id id, std::string name);
    static std::string GetThreadName(std::thread::id id);

private:
    // A finished statement on its way to the worker, which makes the
    // LogData of it. The texts are the static ones, or copies in owned.
    struct Pending {
        struct Texts {
            std::string file, function, prettyFunction;
        };
        const char *file = nullptr;
        const char *function = nullptr;
        const char *prettyFunction = nullptr;
        std::unique_ptr<Texts> owned;
        int line = 0;
        LogLevel level = LogLevel::OFF;
        uint32_t seconds = 0;
        uint32_t microseconds = 0;
        std::thread::id threadId;
        std::shared_ptr<const std::string> threadName;
        std::string message;
    };
    void Execute() const;
    void Stop();
    void ReleaseStream();
    static std::unique_ptr<LogData> MakeRecord(Pending &pending);

    // Process-wide state. The queue, its lock and the thread names live in
    // a record that is never destroyed, so that a service instance or a
    // statement ending during static destruction still finds them.
    struct Shared;
    static Shared &State();

    static std::atomic<LogSink_t> LogIt;
    static std::atomic<uint16_t> logLevel;
    static std::atomic<bool> loggingEnabled;
    static std::atomic<bool> done;

    Pending pending;
    // The statement's stream: its thread's reusable one (borrowed from
    // cache) or ownStream.
    std::ostringstream *stream = nullptr;
    LogLineCache *cache = nullptr;
    std::unique_ptr<std::ostringstream> ownStream;
    std::thread worker;
};

} // namespace zel

// Builds a statement only when its level is enabled:
//   ZEL_LOG(zel::LogLevel::DEBUG) << "value = " << v;
#define ZEL_LOG(lvl)                                                                                     \
    if (!::zel::Logger::LevelIsEnabled(lvl)) {                                                           \
    } else                                                                                               \
        ::zel::Logger(::zel::Logger::StaticTexts{}, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__, (lvl)) \
            .Stream()

#endif
