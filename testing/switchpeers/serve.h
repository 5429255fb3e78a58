// The receive loop of a switch daemon stand-in: owns the queue of the
// process's own name, hands every message to handle, polls every 5 ms.
#ifndef SWITCHPEERS_SERVE_H
#define SWITCHPEERS_SERVE_H

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <unistd.h>

#include <string>

template <typename Handle> int Serve(const std::string &name, Handle handle)
{
    LogClient::Instance()->ProcessName(name);
    IPC_MessageQueue own(getpid());
    if (!own.IsOpen())
        return 1;
    for (;;) {
        ZelMsgBase msg;
        if (own.ReceiveMsg(msg) == 0) {
            usleep(5000);
            continue;
        }
        handle(own, msg);
    }
}

#endif
