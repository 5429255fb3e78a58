// The library's own lines: "<LVL name> file:line [operation]  : text",
// written through SysLogMsg.
#ifndef ZELLIB_LIBLOG_H
#define ZELLIB_LIBLOG_H

#include "zellib/LogClient.h"

#define ZLIB_LOG(level) ZEL_LOC_LOG(SysLogMsg, level)
// The same for a helper that logs under its caller's operation name.
#define ZLIB_LOG_OP(level, op) ZEL_LOG(SysLogMsg, level) << LogLocation(__FILE__, __LINE__, op)

#endif
