// Task, message, buffer-queue, contiguous-memory and profiling layer of the
// capture platform.
//
// Conventions: calls return 0 on success and a negative value on failure
// unless said otherwise. Records (tasks, queues, profiles) are declared by the
// caller, zero-initialised, and stay at one address while in use.
//
// Tasks: OSA_tskCreate starts a thread that takes each message at top level
// and calls the body with it (the first one being whatever the controller
// sends first, normally a create command). The body may itself wait for or
// check further messages of its own task; when it returns, the thread goes
// back to waiting at top level. OSA_tskDelete ends the thread and joins it:
// every wait of the task layer (message waits, buffer-queue waits, capture
// frame waits) made by that thread returns a failure once a delete is under
// way, so a body blocked in one of them ends too.
#ifndef IPNC_OSA_H
#define IPNC_OSA_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#define OSA_OK 0
#define OSA_FAIL (-1)

// Time-outs of the waiting calls, in milliseconds.
#define OSA_TIMEOUT_NONE 0
#define OSA_TIMEOUT_FOREVER (-1)

// Values of a task's state word (written by the body, polled by others).
#define OSA_TSK_NONE 0u
#define OSA_TSK_CREATED 1u
#define OSA_TSK_RUNNING 2u
#define OSA_TSK_DONE 3u
#define OSA_TSK_FAIL 4u

// OSA_tskSendMsg flags: the sender blocks until the receiver acknowledges and
// gets the status passed to OSA_tskAckOrFreeMsg.
#define OSA_MSG_WAIT_ACK 0x0001u

// Maximum number of messages waiting in one task's queue; a send to a full
// queue fails.
#define OSA_TSK_QUEUE_MAX 64

struct OSA_Task;
struct OSA_TaskImpl;

// One message. The 16-bit command sits at byte 16.
struct OSA_Msg {
    uint32_t flags;      // OSA_MSG_* flags of the send
    int32_t status;      // status given with the acknowledgement
    uint32_t sequence;   // per-task send counter
    uint32_t reserved;
    uint16_t cmd;        // byte 16
    uint16_t pad;
    void *prm;           // the sender's parameter pointer (not owned)
    OSA_Task *from;      // the sending task, or null
    OSA_Task *to;
};
static_assert(offsetof(OSA_Msg, cmd) == 16, "command at byte 16");

// Body of a task: called with each message taken at top level. Its return
// value is kept in OSA_Task::lastResult.
typedef int (*OSA_TaskBody)(OSA_Task *tsk, OSA_Msg *msg);

struct OSA_Task {
    std::atomic<uint32_t> state{0};    // OSA_TSK_* (the body writes, others poll)
    int32_t lastResult = 0;            // result of the last body call
    int32_t priority = 0;              // as requested
    int32_t realtime = 0;              // 1 when the thread runs SCHED_FIFO
    OSA_TaskBody body = nullptr;
    OSA_TaskImpl *impl = nullptr;      // owned by the task layer
};

// Starts the task thread. priority > 0 asks for SCHED_FIFO at that priority
// (clamped to the policy's range); where the system refuses it the thread
// runs under the default policy (OSA_Task::realtime tells which).
// priority <= 0 means the default policy. stackSize 0 is the default stack.
// The state word is set to initState. A record whose thread still exists is
// deleted (ended and joined) first.
int OSA_tskCreate(OSA_Task *tsk, OSA_TaskBody body, int priority, uint32_t stackSize, uint32_t initState);
// Ends the task's thread and joins it; messages still queued or held are
// released (a sender waiting for an acknowledgement gets status -1). Fails
// for a record without thread and when called from the task's own thread.
int OSA_tskDelete(OSA_Task *tsk);
// Queues command cmd for task to. Without OSA_MSG_WAIT_ACK it returns at
// once; with it, it waits for the acknowledgement and returns its status.
int OSA_tskSendMsg(OSA_Task *to, OSA_Task *from, uint16_t cmd, void *prm, uint32_t flags);
// Takes the next message of tsk, waiting as long as needed. Fails when the
// task is being deleted.
int OSA_tskWaitMsg(OSA_Task *tsk, OSA_Msg **msg);
// Takes the next message without waiting: 0 with *msg set, non-zero when
// none waits.
int OSA_tskCheckMsg(OSA_Task *tsk, OSA_Msg **msg);
// Acknowledges a message taken from a queue (with status for a sender that
// waits) or frees it. Fails for null.
int OSA_tskAckOrFreeMsg(OSA_Msg *msg, int status);

// Command of a message (0 for null).
uint16_t OSA_msgGetCmd(const OSA_Msg *msg);
// Parameter pointer of a message (null for null).
void *OSA_msgGetPrm(const OSA_Msg *msg);

// Sleeps ms milliseconds through the process clock (zel::GetClock()).
void OSA_waitMsecs(uint32_t ms);
// Milliseconds of a monotonic clock.
uint32_t OSA_getCurTimeInMsec(void);

// ---------------------------------------------------------------- buffers

#define OSA_BUF_NUM_MAX 16

struct OSA_BufInfo {
    uintptr_t physAddr;
    void *virtAddr;
};

// Record for OSA_bufCreate: numBuf buffers with their addresses.
struct OSA_BufCreate {
    uintptr_t bufPhysAddr[OSA_BUF_NUM_MAX];
    void *bufVirtAddr[OSA_BUF_NUM_MAX];
    int numBuf;
};

struct OSA_BufQueueImpl;

// A queue of numBuf buffers identified by id 0 .. numBuf-1. All start on the
// empty side. A buffer taken with a get is "held" until put to either side;
// putting a buffer that is not held fails.
struct OSA_BufQueue {
    int numBuf = 0;
    OSA_BufInfo bufInfo[OSA_BUF_NUM_MAX] = {};
    OSA_BufQueueImpl *impl = nullptr;  // owned by the task layer
};

// Fails for a count outside 1..OSA_BUF_NUM_MAX, a null virtual address, or a
// queue that already exists.
int OSA_bufCreate(OSA_BufQueue *q, const OSA_BufCreate *prm);
// Wakes every waiter (their gets fail) and releases the queue.
int OSA_bufDelete(OSA_BufQueue *q);
// Take a buffer from the empty or full side (FIFO). timeout: ms,
// OSA_TIMEOUT_NONE or OSA_TIMEOUT_FOREVER. Fails on time-out, for a queue
// that was never created, and when the calling task is being deleted.
int OSA_bufGetEmpty(OSA_BufQueue *q, int *bufId, int timeout);
int OSA_bufGetFull(OSA_BufQueue *q, int *bufId, int timeout);
int OSA_bufPutFull(OSA_BufQueue *q, int bufId);
int OSA_bufPutEmpty(OSA_BufQueue *q, int bufId);
// Description of a buffer, null for a bad id or queue.
OSA_BufInfo *OSA_bufGetBufInfo(OSA_BufQueue *q, int bufId);

// ------------------------------------------------------ contiguous memory

// Aligned blocks with a stand-in physical address (distinct per block, never
// 0). Returns null on failure (size 0, alignment not a power of two).
void *OSA_cmemAlloc(uint32_t size, uint32_t alignment);
void *OSA_cmemAllocCached(uint32_t size, uint32_t alignment);
// Physical address of any byte inside a block, 0 outside every block.
uintptr_t OSA_cmemGetPhysAddr(const void *virtAddr);
// Frees a block by its start address; fails for anything else.
int OSA_cmemFree(void *virtAddr);

// --------------------------------------------------------------- profiles

// Word 1 is the longest interval in ms; callers reset it themselves.
struct OSA_PrfHndl {
    uint32_t totalTime;   // ms summed over every interval
    uint32_t maxTime;     // longest interval, ms
    uint32_t minTime;     // shortest interval, ms
    uint32_t count;       // intervals measured
    uint64_t curStartUs;  // start of the open interval
};

int OSA_prfReset(OSA_PrfHndl *prf);
int OSA_prfBegin(OSA_PrfHndl *prf);
// Closes the interval opened by OSA_prfBegin; count is the number of items
// the interval handled (added to the record's count).
int OSA_prfEnd(OSA_PrfHndl *prf, uint32_t count);

#endif
