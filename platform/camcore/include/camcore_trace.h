/*
 * Trace filter: programs that filter their log lines ask it before
 * formatting one. Trace levels run from 1 (Fatal) to 6 (Debug); a line
 * passes when its level is at most the program's threshold
 * _hierarchicalLevel, except at levels registered as unfiltered (second
 * flag 0), which always pass. A program without _hierarchicalLevel (it is
 * looked up weakly) has every line pass.
 */
#ifndef CAMCORE_TRACE_H
#define CAMCORE_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The program's threshold, defined by the program that filters. */
extern int _hierarchicalLevel;

/* Registers a level: name, number (1..15), first flag (the level is on by
 * default, kept for the shell's listing), second flag (the level follows
 * the threshold). 0, or -1 for a bad number or a NULL name. */
int tf_addLevel(const char *name, int level, int enabled, int filtered);
/* Ends the registration: the levels take effect. 0. */
int tf_init(void);
/* Non-zero when a line at level from file:line in func is to be written. */
int tf_isFilterPassed(const char *file, int line, const char *func, int level);
/* The name registered for level, or NULL. */
const char *tf_levelName(int level);

#ifdef __cplusplus
}
#endif

/* zlog level of a trace level: Fatal and Error 100, Warning 80, Notice 60,
 * Info 40, Debug 20. */
#define CAM_TRACE_ZLOG_LEVEL(tl)                                                                 \
    ((tl) <= 2 ? ZLOG_LEVEL_ERROR : (tl) == 3 ? ZLOG_LEVEL_WARN : (tl) == 4 ? ZLOG_LEVEL_NOTICE \
                                                 : (tl) == 5 ? ZLOG_LEVEL_INFO : ZLOG_LEVEL_DEBUG)

/* One log line of a filtering program: offered to the filter, then written
 * under the library's category at the matching zlog level. */
#define CAM_TRACE_LOG(tl, ...)                                                                              \
    do {                                                                                                    \
        if (tf_isFilterPassed(__FILE__, __LINE__, __func__, (tl)))                                          \
            zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__,             \
                 CAM_TRACE_ZLOG_LEVEL(tl), __VA_ARGS__);                                                    \
    } while (0)

#endif
