// panelctl's log lines: each is offered to the trace filter first and
// written only when it passes, at the zlog level of its trace level.
#ifndef PANELCTL_UI_LOG_H
#define PANELCTL_UI_LOG_H

#include "camcore.h"

enum TraceLevel { TL_FATAL = 1, TL_ERROR = 2, TL_WARNING = 3, TL_NOTICE = 4, TL_INFO = 5, TL_DEBUG = 6 };

inline int uiZlogLevel(int traceLevel)
{
    switch (traceLevel) {
    case TL_FATAL:
    case TL_ERROR:
        return ZLOG_LEVEL_ERROR;
    case TL_WARNING:
        return ZLOG_LEVEL_WARN;
    case TL_NOTICE:
        return ZLOG_LEVEL_NOTICE;
    case TL_INFO:
        return ZLOG_LEVEL_INFO;
    default:
        return ZLOG_LEVEL_DEBUG;
    }
}

#define UI_LOG(tl, ...)                                                                                     \
    do {                                                                                                    \
        if (tf_isFilterPassed(__FILE__, __LINE__, __func__, (tl)))                                          \
            zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, uiZlogLevel(tl), \
                 __VA_ARGS__);                                                                              \
    } while (0)

#define UI_ERROR(...) UI_LOG(TL_ERROR, __VA_ARGS__)
#define UI_WARN(...) UI_LOG(TL_WARNING, __VA_ARGS__)
#define UI_NOTICE(...) UI_LOG(TL_NOTICE, __VA_ARGS__)
#define UI_INFO(...) UI_LOG(TL_INFO, __VA_ARGS__)
#define UI_DEBUG(...) UI_LOG(TL_DEBUG, __VA_ARGS__)

#endif
