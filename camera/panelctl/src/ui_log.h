// panelctl's log lines: each is offered to the trace filter first and
// written only when it passes, at the zlog level of its trace level.
#ifndef PANELCTL_UI_LOG_H
#define PANELCTL_UI_LOG_H

#include "camcore.h"
#include "camcore_trace.h"

enum TraceLevel { TL_FATAL = 1, TL_ERROR = 2, TL_WARNING = 3, TL_NOTICE = 4, TL_INFO = 5, TL_DEBUG = 6 };

#define UI_LOG(tl, ...) CAM_TRACE_LOG(tl, __VA_ARGS__)

#define UI_ERROR(...) UI_LOG(TL_ERROR, __VA_ARGS__)
#define UI_WARN(...) UI_LOG(TL_WARNING, __VA_ARGS__)
#define UI_NOTICE(...) UI_LOG(TL_NOTICE, __VA_ARGS__)
#define UI_INFO(...) UI_LOG(TL_INFO, __VA_ARGS__)
#define UI_DEBUG(...) UI_LOG(TL_DEBUG, __VA_ARGS__)

#endif
