// The message-driven tasks' protocol; see task_runner.h.
#include "task_runner.h"

#include "mediacore.h"

#include "camcore.h"

namespace {

// A null text writes nothing. The text is passed as an argument of "%s", so a percent sign in it
// is printed as it stands.
void logAt(int level, const char *text)
{
    if (text)
        zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, level, "%s", text);
}

void release(const TaskSteps &t)
{
    if (t.release)
        t.release();
}

// The end of the task: resources released, state 3.
int finish(OSA_Task *tsk, const TaskSteps &t, int rc)
{
    // Release comes before the state change: stopTsk takes the new state as proof that the task
    // has stopped, and stopMediaCore may free the stream buffers right after.
    release(t);
    logAt(t.texts.level, t.texts.done);
    tsk->state = OSA_TSK_DONE;
    return rc;
}

// One message while running; true when it was the stop.
bool handle(OSA_Msg *m, const TaskSteps &t)
{
    const uint16_t cmd = OSA_msgGetCmd(m);
    if (cmd == ZEL_CMD_STOP) {
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        if (t.stop)
            t.stop();
        return true;
    }
    // Asked before the data step, so a task can claim ZEL_CMD_NEW_DATA together with its message.
    // After true the message has been acknowledged and must not be touched here.
    if (t.command && t.command(m, cmd))
        return false;
    if (cmd == ZEL_CMD_NEW_DATA && t.data) {
        // Acknowledged first, so a waiting sender is not held up by the work.
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        t.data();
        return false;
    }
    // logged before the acknowledgement: a sender waiting for it sees the line
    if (t.texts.unknownCmd)
        zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, t.texts.unknownLevel,
             t.texts.unknownCmd, cmd);
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    return false;
}

} // namespace

int runTask(OSA_Task *tsk, OSA_Msg *msg, const TaskSteps &t)
{
    if (OSA_msgGetCmd(msg) != ZEL_CMD_CREATE) {
        zlog_error(cat, "%s: first command 0x%04x is not create", t.texts.name, OSA_msgGetCmd(msg));
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        return OSA_FAIL;
    }
    logAt(t.texts.level, t.texts.creating);
    const int created = t.create ? t.create() : OSA_OK;
    OSA_tskAckOrFreeMsg(msg, created);
    if (created != OSA_OK) {
        // the state stays 0: createTsk reports the failure
        if (t.texts.createFailed)
            zlog_error(cat, "%s", t.texts.createFailed);
        // Runs after a create step that may have stopped halfway, so release must cope with
        // resources that were not acquired.
        release(t);
        return OSA_FAIL;
    }
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    const int rc = OSA_tskWaitMsg(tsk, &m);
    if (rc != OSA_OK)
        return finish(tsk, t, rc);
    if (OSA_msgGetCmd(m) != ZEL_CMD_START) {
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        release(t);
        return OSA_FAIL;
    }
    logAt(t.texts.level, t.texts.starting);
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    // Runs before state 2, so startTsk, which polls for that state, also waits for this step.
    if (t.start)
        t.start();
    tsk->state = OSA_TSK_RUNNING;

    while (OSA_tskWaitMsg(tsk, &m) == OSA_OK) {
        if (handle(m, t))
            break;
    }
    return finish(tsk, t, OSA_OK);
}
