// The task protocol of the message-driven pipeline tasks (encode, ES-to-TS,
// thumbnail, live view, multiplexer), run for their task bodies:
//
//   ZEL_CMD_CREATE  must come first (anything else: logged, acknowledged,
//                   -1); create step; acknowledged; state 1. A failed create
//                   leaves the state at 0 (createTsk times out) and the
//                   body returns -1.
//   ZEL_CMD_START   must come next (anything else: acknowledged, release,
//                   -1, state left at 1); acknowledged; start step; state 2.
//   running         one message at a time until ZEL_CMD_STOP or a failed
//                   wait: the task's command step first, then its data step
//                   for ZEL_CMD_NEW_DATA; what neither takes is logged with
//                   the task's line and acknowledged.
//   ZEL_CMD_STOP    acknowledged; stop step; release; "done" line; state 3;
//                   0. A failed wait (the task is being deleted) ends the
//                   same way without the stop step, also before the start.
//
// Each task gives its steps and log texts in one TaskSteps row; a step left
// null is skipped. Everything runs on the task's own thread.
#ifndef MEDIACORE_TASK_RUNNER_H
#define MEDIACORE_TASK_RUNNER_H

#include <ipnc/osa.h>

#include <cstdint>

// The log lines of a task. creating, starting and done are written as they
// are, at level; unknownCmd is a format taking the command, at unknownLevel;
// createFailed is the error line after a failed create (null: the create
// step logs its own).
struct TaskTexts {
    const char *name; // names the task in "first command 0x%04x is not create"
    const char *creating, *starting, *done;
    int level;
    const char *unknownCmd;
    int unknownLevel;
    const char *createFailed;
};

// One task: its texts and steps, as one row.
struct TaskSteps {
    TaskTexts texts;
    int (*create)(void);  // 0, or the create fails
    void (*start)(void);  // before state 2
    // Commands the task handles with their message (it acknowledges msg);
    // false: not one of its commands.
    bool (*command)(OSA_Msg *msg, uint16_t cmd);
    int (*data)(void);     // one ZEL_CMD_NEW_DATA, already acknowledged (result not used)
    void (*stop)(void);    // at ZEL_CMD_STOP, before release
    void (*release)(void); // at the end, and after a failed create or start
};

// The body of a task with these steps; msg is its first message.
int runTask(OSA_Task *tsk, OSA_Msg *msg, const TaskSteps &steps);

#endif
