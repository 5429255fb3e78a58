// Category logger behind zlog.h: one mutex, a category table, a stderr or
// syslog sink and an optional capture hook; zlog_signal_safe writes to the
// same sink from a signal handler.
#include "zlog.h"

#include "zelsys/root.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The name is set once, before the pointer is handed out, and not changed afterwards; that is why
// it can be read without the lock.
struct zlog_category_s {
    std::string name;
};

namespace {

enum class Sink { Stderr, Syslog };

// Guarded by lock. The signal path must not touch it, since the interrupted thread may be the one
// holding the lock; it reads the atomics below instead.
struct State {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<zlog_category_s>> categories;
    Sink sink = Sink::Stderr;
    int minLevel = 0;
    zlog_capture_fn capture = nullptr;
    void *captureCtx = nullptr;
    bool quiet = false;
};

State &state()
{
    static State *s = new State; // never destroyed: logging may run during exit
    return *s;
}

// What zlog_signal_safe reads without the lock: the sink and level as the
// last configuration set them, the local time's offset seen last, and the
// log socket (the rooted "/dev/log") worked out when the configuration was
// read (under the lock, as the syslog sink reads it).
std::atomic<int> g_safeSink{static_cast<int>(Sink::Stderr)};
std::atomic<int> g_safeMinLevel{0};
std::atomic<long> g_utcOffset{0};
// Not atomic itself: publishConfig clears g_logSocketSet before rewriting it and sets the flag
// afterwards, so a handler that interrupts the rewrite finds the flag false and sends nothing.
sockaddr_un g_logSocket;
std::atomic<bool> g_logSocketSet{false};
// True when lines must not go through syslog(3), which would write to the device's own log. vzlog
// then builds the datagram itself.
std::atomic<bool> g_rootedLog{false};

// Copies the configuration to where the signal path can read it. Called with the state lock held,
// so two configurations are not published at the same time.
void publishConfig(Sink sink, int minLevel)
{
    g_safeSink.store(static_cast<int>(sink));
    g_safeMinLevel.store(minLevel);
    // Sized like sun_path, so a path that does not fit in a socket address is refused by
    // zel_root_path. In that case g_logSocketSet stays false and g_rootedLog becomes true, and
    // sendToLogSocket returns without sending.
    char path[sizeof g_logSocket.sun_path];
    const bool fits = zel_root_path("/dev/log", path, sizeof path) != nullptr;
    g_logSocketSet.store(false);
    if (fits) {
        memset(&g_logSocket, 0, sizeof g_logSocket);
        g_logSocket.sun_family = AF_UNIX;
        memcpy(g_logSocket.sun_path, path, strlen(path));
        g_logSocketSet.store(true);
    }
    // a root too long for a socket name drops the lines rather than
    // sending them to the device's log
    g_rootedLog.store(!fits || strcmp(path, "/dev/log") != 0);
    // The zone lookup is done here, in ordinary context, so the handler has an offset even if no
    // line was logged before it.
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        g_utcOffset.store(tm.tm_gmtoff);
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Reads "key = value" lines; unknown keys and '#' comments are ignored.
int readConfig(const char *path, Sink &sink, int &minLevel)
{
    // Defaults come first, so a key removed from the file falls back on reload, and a file that
    // cannot be read leaves the defaults in force along with the -1.
    sink = Sink::Stderr;
    minLevel = 0;
    if (!path || !*path)
        return 0;
    std::ifstream in(path);
    if (!in) {
        // The stream does not say why it failed, so a second open is made for its errno: ENOENT
        // counts as no configuration, and any other outcome is an error.
        FILE *probe = fopen(path, "r");
        if (!probe && errno == ENOENT)
            return 0; // no file: defaults
        if (probe)
            fclose(probe);
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A '#' cuts the line wherever it stands: "level = 60 # quiet" still gives 60.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "sink") {
            // An unknown value leaves the sink as it was.
            if (value == "syslog")
                sink = Sink::Syslog;
            else if (value == "stderr")
                sink = Sink::Stderr;
        } else if (key == "level") {
            char *end = nullptr;
            long v = strtol(value.c_str(), &end, 10);
            // The whole value must be a number from 0 to 1000. "60x", an empty value or 1001
            // leaves the level as it was, and so does a number too big for long, which strtol
            // clamps above the range.
            if (end != value.c_str() && *end == '\0' && v >= 0 && v <= 1000)
                minLevel = static_cast<int>(v);
        }
    }
    return 0;
}

// A line assembled without allocation, for the signal path.
class FixedLine {
public:
    // A null string adds nothing. What does not fit is dropped silently: the line holds at most
    // 1023 characters.
    void add(const char *s, size_t max = SIZE_MAX)
    {
        for (size_t i = 0; s && s[i] && i < max && len_ < sizeof buf_ - 1; ++i)
            buf_[len_++] = s[i];
    }
    // Digits come out lowest first, so they are gathered in tmp, filled up to width and copied
    // backwards: 7 with width 2 is stored as "7", "0" and added as "07". The do loop makes zero
    // give one digit.
    void addNumber(unsigned long v, int width = 0, char fill = '0')
    {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width && n < static_cast<int>(sizeof tmp))
            tmp[n++] = fill;
        while (n > 0 && len_ < sizeof buf_ - 1)
            buf_[len_++] = tmp[--n];
    }
    // upTo is a position in the whole line, not a number of blanks; a line already that long is
    // left alone.
    void pad(size_t upTo)
    {
        while (len_ < upTo && len_ < sizeof buf_ - 1)
            buf_[len_++] = ' ';
    }
    size_t length() const { return len_; }
    // Not terminated; use it together with length().
    const char *data() const { return buf_; }

private:
    char buf_[1024];
    size_t len_ = 0;
};

// Local broken-down time of t from the offset seen last (no time zone
// lookup: it may lock or allocate).
struct LocalTime {
    int month, day, hour, minute, second; // month 1..12
};

// Works with integer arithmetic alone, so it can run in a signal handler. Example with offset 0: t
// = 86400 is day 1, which becomes 719469 below, then day 307 of a year starting in March, month 10
// counted from March, and so 2 January.
LocalTime localTime(time_t t)
{
    long long s = static_cast<long long>(t) + g_utcOffset.load();
    long long days = s / 86400, rest = s % 86400;
    // Division rounds toward zero, so times before 1970 need a correction: -1 s gives rest -1,
    // which becomes 86399 on the day before.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // civil date from days since 1970-01-01
    days += 719468;
    // Days now count from 1 March of year 0, in eras of 400 years or 146097 days. Starting years
    // in March puts the leap day last, so it does not shift the months before it.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Year within the era, 0 to 399; the divisions take out the leap days before dividing by 365.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. The lengths from March on repeat in runs of five months with
    // 153 days, which this formula and the one for the day rely on.
    const long long mp = (5 * doy + 2) / 153;
    LocalTime lt;
    lt.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // 0 to 9 are March to December; 10 and 11 are January and February.
    lt.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    lt.hour = static_cast<int>(rest / 3600);
    lt.minute = static_cast<int>(rest / 60 % 60);
    lt.second = static_cast<int>(rest % 60);
    return lt;
}

// Gives the same digits as %H:%M:%S in vzlog, which keeps the two paths' lines alike.
void addClock(FixedLine &l, const LocalTime &t)
{
    l.addNumber(static_cast<unsigned long>(t.hour), 2);
    l.add(":");
    l.addNumber(static_cast<unsigned long>(t.minute), 2);
    l.add(":");
    l.addNumber(static_cast<unsigned long>(t.second), 2);
}

// A null file gives an empty string, and a name without a slash is returned whole.
const char *baseName(const char *file)
{
    const char *base = file ? strrchr(file, '/') : nullptr;
    return base ? base + 1 : (file ? file : "");
}

// Shared by vzlog and the signal path, so a wait that ran out in one also spares the other.
std::atomic<bool> g_logSocketStuck{false};

// Sends one datagram to the log socket. A full receive queue is waited for
// a while, as syslog(3) waits; after a wait that ran out the lines drop at
// once until one goes through again, so a reader that takes nothing does
// not hold every line up. Calls only async-signal-safe functions.
void sendToLogSocket(const char *data, size_t len)
{
    if (!g_logSocketSet.load())
        return;
    // A new socket for each line leaves no descriptor to share with the code a signal interrupts.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int flags = MSG_NOSIGNAL;
    if (g_logSocketStuck.load()) {
        flags |= MSG_DONTWAIT;
    } else {
        // Half a second at most.
        struct timeval wait = {0, 500000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    const ssize_t n =
        sendto(fd, data, len, flags, reinterpret_cast<const sockaddr *>(&g_logSocket), sizeof g_logSocket);
    // Only a full queue marks the reader as stuck. Success or another error, such as no listener,
    // clears the mark, so the next line may wait again.
    g_logSocketStuck.store(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    close(fd);
}

// Levels without a name take the priority of the named level below them: 85 is a warning, and 35,
// below INFO, is debug.
int syslogPriority(int level)
{
    if (level >= ZLOG_LEVEL_FATAL)
        return LOG_CRIT;
    if (level >= ZLOG_LEVEL_ERROR)
        return LOG_ERR;
    if (level >= ZLOG_LEVEL_WARN)
        return LOG_WARNING;
    if (level >= ZLOG_LEVEL_NOTICE)
        return LOG_NOTICE;
    if (level >= ZLOG_LEVEL_INFO)
        return LOG_INFO;
    return LOG_DEBUG;
}

} // namespace

extern "C" {

int zlog_init(const char *confpath)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = readConfig(confpath, s.sink, s.minLevel);
    // Done even when rc is -1, so both paths use the same defaults after a failed read.
    publishConfig(s.sink, s.minLevel);
    return rc;
}

int zlog_reload(const char *confpath)
{
    return zlog_init(confpath);
}

// Category pointers handed out earlier are invalid after this. The capture hook and the quiet flag
// are kept.
void zlog_fini(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.categories.clear();
    s.sink = Sink::Stderr;
    s.minLevel = 0;
    publishConfig(s.sink, s.minLevel);
}

zlog_category_t *zlog_get_category(const char *cname)
{
    if (!cname || !*cname)
        return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The lookup creates an empty slot for a new name. The map owns the object through a pointer,
    // so its address stays the same as other categories are added.
    auto &slot = s.categories[cname];
    if (!slot) {
        slot.reset(new zlog_category_s);
        slot->name = cname;
    }
    return slot.get();
}

const char *zlog_category_name(const zlog_category_t *category)
{
    return category ? category->name.c_str() : "";
}

const char *zlog_level_name(int level)
{
    switch (level) {
    case ZLOG_LEVEL_DEBUG: return "DEBUG";
    case ZLOG_LEVEL_INFO: return "INFO";
    case ZLOG_LEVEL_NOTICE: return "NOTICE";
    case ZLOG_LEVEL_WARN: return "WARN";
    case ZLOG_LEVEL_ERROR: return "ERROR";
    case ZLOG_LEVEL_FATAL: return "FATAL";
    default: return nullptr;
    }
}

int zlog_level_enabled(zlog_category_t *category, int level)
{
    if (!category)
        return 0;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return level >= s.minLevel;
}

// Takes the lock twice: briefly for the level, so that dropped lines cost no formatting, and again
// for the hook and the sink, so that records do not mix. Formatting runs between the two without
// holding up other threads.
void vzlog(zlog_category_t *category, const char *file, size_t filelen,
           const char *func, size_t funclen, long line, int level,
           const char *format, va_list args)
{
    if (!category || !format)
        return;
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (level < s.minLevel)
            return;
    }

    char stackBuf[1024];
    std::string heapBuf;
    const char *text = stackBuf;
    va_list copy;
    // The arguments may be needed a second time for the heap buffer, and a va_list cannot be read
    // twice.
    va_copy(copy, args);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    if (n < 0) {
        stackBuf[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof stackBuf) {
        // n leaves out the terminator: 1023 characters still fit on the stack, while 1024 need the
        // heap. The extra byte is for vsnprintf and is cut off again afterwards.
        heapBuf.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&heapBuf[0], heapBuf.size(), format, args);
        heapBuf.resize(static_cast<size_t>(n));
        text = heapBuf.c_str();
    }

    // The name ends at its terminator or at the given length, whichever comes first.
    std::string fileStr = file ? std::string(file, strnlen(file, filelen)) : std::string();
    std::string funcStr = func ? std::string(func, strnlen(func, funclen)) : std::string();

    std::lock_guard<std::mutex> g(s.lock);
    if (s.capture) {
        zlog_record_t rec{category->name.c_str(), level, fileStr.c_str(), funcStr.c_str(), line, text};
        // Runs under the lock, which is not recursive, so a hook must not log or call other
        // functions here that take it. The record points into this call's buffers; a hook that
        // keeps anything has to copy it.
        s.capture(&rec, s.captureCtx);
    }
    if (s.quiet)
        return;

    char levelBuf[16];
    const char *levelName = zlog_level_name(level);
    if (!levelName) {
        snprintf(levelBuf, sizeof levelBuf, "L%d", level);
        levelName = levelBuf;
    }
    const char *base = strrchr(fileStr.c_str(), '/');
    base = base ? base + 1 : fileStr.c_str();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // Refreshed with each line that gets this far, so a change to summer time also reaches the
    // signal path.
    g_utcOffset.store(tm.tm_gmtoff);
    if (s.sink == Sink::Syslog) {
        if (!g_rootedLog.load()) {
            syslog(syslogPriority(level), "[%s] %s %s:%ld %s: %s", category->name.c_str(), levelName, base, line,
                   funcStr.c_str(), text);
            return;
        }
        // under a device root the log socket is the rooted "/dev/log", in
        // syslog(3)'s own datagram form
        char stamp[32];
        // %e fills one-digit days with a blank, as zlog_signal_safe does by hand.
        strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
        char head[64];
        // Facility and severity share one number: user (8) with notice (5) gives <13>.
        snprintf(head, sizeof head, "<%d>", LOG_USER | syslogPriority(level));
        std::string msg = std::string(head) + stamp + " " + program_invocation_short_name + ": [" + category->name +
                          "] " + levelName + " " + base + ":" + std::to_string(line) + " " + funcStr + ": " + text;
        sendToLogSocket(msg.data(), msg.size());
        return;
    }
    char when[32];
    strftime(when, sizeof when, "%m-%d %H:%M:%S", &tm);
    fprintf(stderr, "%s.%03ld %-6s [%s] %s:%ld %s: %s\n", when, ts.tv_nsec / 1000000, levelName,
            category->name.c_str(), base, line, funcStr.c_str(), text);
}

void zlog(zlog_category_t *category, const char *file, size_t filelen,
          const char *func, size_t funclen, long line, int level,
          const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vzlog(category, file, filelen, func, funclen, line, level, format, args);
    va_end(args);
}

// Rebuilds the line of vzlog from atomics, the category name and a buffer on the stack, with no
// lock or allocation. The layout is written out twice, here and in vzlog, so a change to one needs
// the same change in the other. The category must not have been freed by zlog_fini.
void zlog_signal_safe(zlog_category_t *category, const char *file, const char *func, long line, int level,
                      const char *text)
{
    if (level < g_safeMinLevel.load())
        return;
    // Restored at the end, so the interrupted code still finds the errno of its own last call.
    const int savedErrno = errno;
    const char *name = category ? category->name.c_str() : "-";
    const char *levelName = zlog_level_name(level);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const LocalTime t = localTime(ts.tv_sec);
    FixedLine l;
    if (g_safeSink.load() == static_cast<int>(Sink::Syslog)) {
        static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        l.add("<");
        l.addNumber(static_cast<unsigned long>(LOG_USER | syslogPriority(level)));
        l.add(">");
        // Month 1 gives index 0 and month 12 gives 11; the remainder keeps the index inside the
        // table.
        l.add(kMonths[(t.month + 11) % 12]);
        l.add(" ");
        l.addNumber(static_cast<unsigned long>(t.day), 2, ' ');
        l.add(" ");
        addClock(l, t);
        l.add(" ");
        l.add(program_invocation_short_name);
        l.add(": [");
        l.add(name);
        l.add("] ");
    } else {
        l.addNumber(static_cast<unsigned long>(t.month), 2);
        l.add("-");
        l.addNumber(static_cast<unsigned long>(t.day), 2);
        l.add(" ");
        addClock(l, t);
        l.add(".");
        l.addNumber(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
        l.add(" ");
    }
    const size_t levelAt = l.length();
    if (levelName) {
        l.add(levelName);
    } else {
        l.add("L");
        l.addNumber(static_cast<unsigned long>(level < 0 ? 0 : level));
    }
    if (g_safeSink.load() == static_cast<int>(Sink::Syslog)) {
        l.add(" ");
    } else {
        // Matches %-6s in vzlog: "INFO" gets two blanks, and a longer name is not cut.
        l.pad(levelAt + 6);
        l.add(" [");
        l.add(name);
        l.add("] ");
    }
    l.add(baseName(file));
    l.add(":");
    l.addNumber(static_cast<unsigned long>(line < 0 ? 0 : line));
    l.add(" ");
    l.add(func);
    l.add(": ");
    l.add(text);
    if (g_safeSink.load() == static_cast<int>(Sink::Syslog)) {
        sendToLogSocket(l.data(), l.length());
    } else {
        l.add("\n");
        size_t off = 0;
        while (off < l.length()) {
            // write may take part of the line, so the loop goes on from off. An error or a zero
            // gives up the rest, as a handler must not hang here.
            ssize_t w = write(STDERR_FILENO, l.data() + off, l.length() - off);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
    }
    errno = savedErrno;
}

// The hook runs under the same lock, so once this returns the previous hook is no longer running
// and its ctx may be released.
void zlog_set_capture(zlog_capture_fn fn, void *ctx)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.capture = fn;
    s.captureCtx = ctx;
}

// Silences vzlog's sink but not the hook; zlog_signal_safe does not look at this flag and still
// writes.
void zlog_set_sink_quiet(int quiet)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.quiet = quiet != 0;
}

} // extern "C"
