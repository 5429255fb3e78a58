/*
 * Writes the watchdogs' and channels' messages to the system log at critical level, with the
 * caller's source location in front. ZEL_LOG is undefined first so that LogClient.h can supply its
 * own.
 */
#include "PeerBroker/ChannelMgr.h"
#include "PeerBroker/ChannelWatchDog.h"

// The DCP headers bring their own logging macro.
#undef ZEL_LOG
#include "zellib/LogClient.h"

namespace peerbroker {

void WatchDogLog(const char *file, int line, const char *func, const char *op, const char *text)
{
    ZEL_LOG(SysLogMsg, LVL_CRI) << LogLocation(file, line, func) << op << ": " << text;
}

void ChannelLog(const char *file, int line, const char *func, const char *op, const char *name, const char *text)
{
    ZEL_LOG(SysLogMsg, LVL_CRI) << LogLocation(file, line, func) << op << ": " << name << text;
}

} // namespace peerbroker
