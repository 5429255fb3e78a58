// Category logger behind zlog.h: one mutex, a category table, a stderr or
// syslog sink and an optional capture hook.
#include "zlog.h"

#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct zlog_category_s {
    std::string name;
};

namespace {

enum class Sink { Stderr, Syslog };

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
    sink = Sink::Stderr;
    minLevel = 0;
    if (!path || !*path)
        return 0;
    std::ifstream in(path);
    if (!in) {
        FILE *probe = fopen(path, "r");
        if (!probe && errno == ENOENT)
            return 0; // no file: defaults
        if (probe)
            fclose(probe);
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "sink") {
            if (value == "syslog")
                sink = Sink::Syslog;
            else if (value == "stderr")
                sink = Sink::Stderr;
        } else if (key == "level") {
            char *end = nullptr;
            long v = strtol(value.c_str(), &end, 10);
            if (end != value.c_str() && *end == '\0' && v >= 0 && v <= 1000)
                minLevel = static_cast<int>(v);
        }
    }
    return 0;
}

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
    return readConfig(confpath, s.sink, s.minLevel);
}

int zlog_reload(const char *confpath)
{
    return zlog_init(confpath);
}

void zlog_fini(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.categories.clear();
    s.sink = Sink::Stderr;
    s.minLevel = 0;
}

zlog_category_t *zlog_get_category(const char *cname)
{
    if (!cname || !*cname)
        return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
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
    va_copy(copy, args);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    if (n < 0) {
        stackBuf[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof stackBuf) {
        heapBuf.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&heapBuf[0], heapBuf.size(), format, args);
        heapBuf.resize(static_cast<size_t>(n));
        text = heapBuf.c_str();
    }

    std::string fileStr = file ? std::string(file, strnlen(file, filelen)) : std::string();
    std::string funcStr = func ? std::string(func, strnlen(func, funclen)) : std::string();

    std::lock_guard<std::mutex> g(s.lock);
    if (s.capture) {
        zlog_record_t rec{category->name.c_str(), level, fileStr.c_str(), funcStr.c_str(), line, text};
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
    if (s.sink == Sink::Syslog) {
        syslog(syslogPriority(level), "[%s] %s %s:%ld %s: %s", category->name.c_str(), levelName, base, line,
               funcStr.c_str(), text);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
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

void zlog_set_capture(zlog_capture_fn fn, void *ctx)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.capture = fn;
    s.captureCtx = ctx;
}

void zlog_set_sink_quiet(int quiet)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.quiet = quiet != 0;
}

} // extern "C"
