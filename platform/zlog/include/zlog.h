/*
 * Category logger with the zlog calling convention.
 *
 * zlog_init() reads an optional configuration file ("sink = stderr|syslog",
 * "level = N": lines below level N are dropped); zlog() formats one line and
 * hands it to the sink. Any integer level is accepted: the usual ones have
 * names (DEBUG 20, INFO 40, NOTICE 60, WARN 80, ERROR 100, FATAL 120), others
 * are written as their number. A capture hook lets tests see every record.
 * Thread-safe.
 */
#ifndef ZEL_ZLOG_H
#define ZEL_ZLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120,
};

/* Returns 0, or -1 when the configuration file exists but cannot be read. */
int zlog_init(const char *confpath);
/* Re-reads the configuration; -1 as zlog_init. */
int zlog_reload(const char *confpath);
void zlog_fini(void);

/* The category of that name, created on first use; NULL for a NULL or empty
 * name. Categories live until zlog_fini(). */
zlog_category_t *zlog_get_category(const char *cname);
const char *zlog_category_name(const zlog_category_t *category);

void zlog(zlog_category_t *category, const char *file, size_t filelen,
          const char *func, size_t funclen, long line, int level,
          const char *format, ...) __attribute__((format(printf, 8, 9)));
void vzlog(zlog_category_t *category, const char *file, size_t filelen,
           const char *func, size_t funclen, long line, int level,
           const char *format, va_list args) __attribute__((format(printf, 8, 0)));

/* For a signal handler: writes one line (text as it is, no format) through
 * the configured sink with async-signal-safe calls only: the stderr sink's
 * line on descriptor 2, or for the syslog sink one datagram in syslog's form
 * to the log socket ("/dev/log", under ZEL_ROOT when set). Lines below the
 * configured level are dropped; no capture hook sees the line. A NULL
 * category is written as "-". */
void zlog_signal_safe(zlog_category_t *category, const char *file, const char *func, long line, int level,
                      const char *text);

/* Whether a line at this level would be written (or captured). */
int zlog_level_enabled(zlog_category_t *category, int level);

/* One formatted record, as handed to a capture hook. */
typedef struct zlog_record_s {
    const char *category;
    int level;
    const char *file;
    const char *func;
    long line;
    const char *text;
} zlog_record_t;

typedef void (*zlog_capture_fn)(const zlog_record_t *record, void *ctx);

/* Installs (or with NULL removes) a hook that sees every record after
 * filtering. While a hook is installed the sink still writes unless
 * zlog_set_sink_quiet(1) was called. */
void zlog_set_capture(zlog_capture_fn fn, void *ctx);
void zlog_set_sink_quiet(int quiet);

/* The name of a level ("INFO"), or NULL when it has none. */
const char *zlog_level_name(int level);

#define zlog_fatal(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_FATAL, __VA_ARGS__)
#define zlog_error(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define zlog_warn(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_WARN, __VA_ARGS__)
#define zlog_notice(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_NOTICE, __VA_ARGS__)
#define zlog_info(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_INFO, __VA_ARGS__)
#define zlog_debug(cat, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_DEBUG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
