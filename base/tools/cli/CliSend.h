// What the base's queue tools share: the log name and level, and one send
// logged at CNF with its formatted contents.
#ifndef BASETOOLS_CLISEND_H
#define BASETOOLS_CLISEND_H

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zellib/ZelMsg.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace basetools {

inline void StartLogging(const char *name)
{
    LogClient *log = LogClient::Instance();
    log->ProcessName(name);
    log->Level(log->Level() | LVL_INF);
}

// Logs the message at CNF, sends it with flags; "failed to send message"
// on standard output when the queue refused it.
inline bool SendLogged(IPC_MessageQueue &to, ZelMsgBase &msg, unsigned flags)
{
    if (LogClient::Enabled(LVL_CNF)) {
        std::ostringstream text;
        FormatMessageContents("", text, msg);
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << text.str();
    }
    if (to.SendMsg(msg, flags))
        return true;
    printf("failed to send message\n");
    return false;
}

// "Usage: <program>" and one line per entry of lines.
template <size_t N>
int PrintUsage(const char *program, const char *const (&lines)[N])
{
    printf("Usage: %s\n", program);
    for (const char *l : lines)
        printf("%s\n", l);
    return 1;
}

} // namespace basetools

#endif
