#include "PeerBroker/ChannelWatchDog.h"

#include "zellib/LogClient.h"

namespace peerbroker {

void WatchDogLog(const char *file, int line, const char *func, const char *op, const char *text)
{
    ZEL_LOG(SysLogMsg, LVL_CRI) << LogLocation(file, line, func) << op << ": " << text;
}

} // namespace peerbroker
