// A peer-queue sender that reboots the switch when the receiver's queue is
// full. No switch program of this system sends through it; it is kept for
// the programs outside it that do.
#ifndef POEHUB_IPC_MESSAGEQUEUECHECKFORFULL_H
#define POEHUB_IPC_MESSAGEQUEUECHECKFORFULL_H

#include "zellib/IPC_MessageQueue.h"

#include <string>

class IPC_MessageQueueCheckForFull : public IPC_MessageQueue {
public:
    IPC_MessageQueueCheckForFull(const std::string &program, bool nonBlocking)
        : IPC_MessageQueue(program, nonBlocking)
    {
    }
    // Sends through the base; when that fails because the peer queue is
    // full, logs the work-around, runs "reboot" and returns false.
    bool SendMsg(const ZelMsgBase &msg, unsigned flags);
};

#endif
