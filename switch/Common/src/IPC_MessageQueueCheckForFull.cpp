// Peer sender with the queue-full reboot.
#include "poehub/IPC_MessageQueueCheckForFull.h"

#include "zellib/LogClient.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <mqueue.h>

namespace {

// Whether the peer queue holds as many messages as it can. Asked apart
// from the failed send, whose errno the logging may have changed since.
bool queueFull(const std::string &queueName)
{
    mqd_t q = mq_open(queueName.c_str(), O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_attr attr{};
    bool full = mq_getattr(q, &attr) == 0 && attr.mq_curmsgs >= attr.mq_maxmsg;
    mq_close(q);
    return full;
}

} // namespace

bool IPC_MessageQueueCheckForFull::SendMsg(const ZelMsgBase &msg, unsigned flags)
{
    std::string queueName = QueueName();
    if (IPC_MessageQueue::SendMsg(msg, flags))
        return true;
    if (queueName.empty() || !queueFull(queueName))
        return false;
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "PoeHubSvc queue full detected, applying workaround";
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "POEHUB will be rebooted now!";
    zel::RunProgram({"reboot"});
    return false;
}
