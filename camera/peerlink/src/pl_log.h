// peerlink's log lines: each is offered to the trace filter first and
// written only when it passes, at the zlog level of its trace level.
#ifndef PEERLINK_PL_LOG_H
#define PEERLINK_PL_LOG_H

#include "camcore.h"
#include "camcore_trace.h"

enum PlTraceLevel { PL_FATAL = 1, PL_ERROR = 2, PL_WARNING = 3, PL_NOTICE = 4, PL_INFO = 5, PL_DEBUG = 6 };

#define PL_LOG(tl, ...) CAM_TRACE_LOG(tl, __VA_ARGS__)

#define PL_ERROR(...) PL_LOG(PL_ERROR, __VA_ARGS__)
#define PL_WARN(...) PL_LOG(PL_WARNING, __VA_ARGS__)
#define PL_NOTICE(...) PL_LOG(PL_NOTICE, __VA_ARGS__)
#define PL_INFO(...) PL_LOG(PL_INFO, __VA_ARGS__)
#define PL_DEBUG(...) PL_LOG(PL_DEBUG, __VA_ARGS__)

#endif
