// Pipeline task bodies, following the task protocol:
//   1. the first message is ZEL_CMD_CREATE: configure, acknowledge, state 1
//      (capture and audio write state 4 on a failure; the others acknowledge
//      and end with the state left at 0);
//   2. the next must be ZEL_CMD_START: acknowledge, state 2 (anything else:
//      capture and audio state 4, the others end with the state left at 1);
//   3. running until ZEL_CMD_STOP or a failed wait: release, state 3.
//
// Only the multiplexer body is left here. Capture, encode and ES-to-TS are
// in video_tasks.cpp; audio, thumbnail and live view in av_tasks.cpp.
#include "mediacore.h"

#include "camcore.h"

#include <ipnc/alg.h>
#include <ipnc/drv.h>

#include <cstring>

namespace {

// ------------------------------------------------ message-driven bodies

struct MessageTask {
    const char *name;
    int (*configure)(void);   // 0 on success; may be null
    void (*release)(void);    // may be null
};

void releaseTask(const MessageTask &t)
{
    if (t.release)
        t.release();
}

// Runs the protocol for a body that works one step per data message.
int runMessageTask(OSA_Task *tsk, OSA_Msg *msg, const MessageTask &t)
{
    const uint16_t first = OSA_msgGetCmd(msg);
    if (first != ZEL_CMD_CREATE) {
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        zlog_error(cat, "%s: first command 0x%04x is not create", t.name, first);
        return OSA_FAIL;
    }
    int rc = t.configure ? t.configure() : OSA_OK;
    OSA_tskAckOrFreeMsg(msg, rc);
    if (rc != OSA_OK) {
        zlog_error(cat, "%s: configuration failed: %d", t.name, rc);
        return OSA_FAIL;
    }
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    if (OSA_tskWaitMsg(tsk, &m) != OSA_OK) {
        releaseTask(t);
        return OSA_FAIL;
    }
    if (OSA_msgGetCmd(m) != ZEL_CMD_START) {
        zlog_error(cat, "%s: command 0x%04x is not start", t.name, OSA_msgGetCmd(m));
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        releaseTask(t);
        return OSA_FAIL;
    }
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    tsk->state = OSA_TSK_RUNNING;

    while (OSA_tskWaitMsg(tsk, &m) == OSA_OK) {
        uint16_t cmd = OSA_msgGetCmd(m);
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        if (cmd == ZEL_CMD_STOP)
            break;
        if (cmd != ZEL_CMD_NEW_DATA && cmd != ZEL_CMD_NEW_AUDIO && cmd != ZEL_CMD_AUD_CHANGE)
            zlog_warn(cat, "%s: unsupported command 0x%04x", t.name, cmd);
    }
    releaseTask(t);
    tsk->state = OSA_TSK_DONE;
    return OSA_OK;
}

} // namespace

namespace {
const MessageTask kTsMux = {"TsMux_Thread", nullptr, nullptr};
} // namespace

int TsMux_Thread(OSA_Task *tsk, OSA_Msg *msg) { return runMessageTask(tsk, msg, kTsMux); }
