// Task threads: command round trips, state words, acknowledgements and
// deletes that end and join bodies blocked in any wait of the layer.
#include "ipnc/osa.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs task bodies on real threads and checks what a sender and a deleter see of them. A body is
// called with one message, may take more through OSA_tskWaitMsg, and by returning goes back to top
// level, where the next message calls it again. Bodies are plain functions or lambdas without
// captures, so they report through globals and static atomics, which a test resets before it
// creates the task. A delete makes a blocked wait fail and joins the thread, so what the body
// wrote is complete once the delete returns.
const uint16_t kCreate = 768, kStop = 769, kStart = 770, kNewData = 771;

// Polls every 2 ms and tests once more after the time is up, so a condition that came true during
// the last sleep still counts. No lock is held, so a condition must read atomics when another
// thread writes the data.
bool WaitFor(const std::function<bool()> &cond, int ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A pipeline-style body: create, then start, then one step per data message
// until stop.
struct Recorder {
    // A plain vector filled by the task thread: read it only after a delete has joined that
    // thread. The two counters are atomic and can be read earlier.
    std::vector<uint16_t> cmds;
    std::atomic<int> steps{0};
    std::atomic<int> returned{0};
};
Recorder *gRec = nullptr;

int PipelineBody(OSA_Task *tsk, OSA_Msg *msg)
{
    gRec->cmds.push_back(OSA_msgGetCmd(msg));
    if (OSA_msgGetCmd(msg) != kCreate) {
        OSA_tskAckOrFreeMsg(msg, -1);
        return -1;
    }
    OSA_tskAckOrFreeMsg(msg, 0);
    // Set after the acknowledgement, so a sender that waited for the status could still see the
    // old state. The test therefore waits for the state word itself.
    tsk->state = OSA_TSK_CREATED;
    // A failed wait brings no message, so there is nothing to acknowledge before returning.
    if (OSA_tskWaitMsg(tsk, &msg) != OSA_OK) {
        gRec->returned++;
        return -1;
    }
    gRec->cmds.push_back(OSA_msgGetCmd(msg));
    bool start = OSA_msgGetCmd(msg) == kStart;
    OSA_tskAckOrFreeMsg(msg, 0);
    if (!start) {
        gRec->returned++;
        return -1;
    }
    tsk->state = OSA_TSK_RUNNING;
    for (;;) {
        if (OSA_tskWaitMsg(tsk, &msg) != OSA_OK)
            break;
        // The command is copied out first, because the message is not to be touched once it has
        // been acknowledged or freed.
        uint16_t cmd = OSA_msgGetCmd(msg);
        gRec->cmds.push_back(cmd);
        OSA_tskAckOrFreeMsg(msg, 0);
        if (cmd == kStop)
            break;
        if (cmd == kNewData)
            gRec->steps++;
    }
    // Reached after a stop and after a failed wait alike; only the last entry in cmds tells them
    // apart.
    tsk->state = OSA_TSK_DONE;
    gRec->returned++;
    return 0;
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { gRec = &rec; }
    void TearDown() override
    {
        // The delete comes before gRec is cleared, since until the join the body may still write
        // through that pointer.
        if (task.impl)
            OSA_tskDelete(&task);
        gRec = nullptr;
    }
    Recorder rec;
    OSA_Task task;
};

TEST_F(TaskTest, CommandsDriveTheStateWordThroughCreateStartDataStop)
{
    ASSERT_EQ(OSA_tskCreate(&task, PipelineBody, 0, 0, 0), OSA_OK);
    EXPECT_EQ(task.state.load(), OSA_TSK_NONE);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([&] { return task.state == OSA_TSK_CREATED; }));
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kStart, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([&] { return task.state == OSA_TSK_RUNNING; }));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kNewData, nullptr, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kStop, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([&] { return task.state == OSA_TSK_DONE; }));
    // Stop was queued behind the data, so reaching DONE means that the 20 steps are behind it.
    EXPECT_EQ(rec.steps.load(), 20);
    // the thread is back at top level: delete ends and joins it
    EXPECT_EQ(OSA_tskDelete(&task), OSA_OK);
    EXPECT_EQ(task.impl, nullptr);
    // One create, one start, 20 data and one stop make 23.
    ASSERT_EQ(rec.cmds.size(), 23u);
    EXPECT_EQ(rec.cmds.front(), kCreate);
    EXPECT_EQ(rec.cmds[1], kStart);
    EXPECT_EQ(rec.cmds.back(), kStop);
    EXPECT_EQ(task.lastResult, 0);
    // a deleted task takes no more commands
    EXPECT_NE(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
}

int EchoBody(OSA_Task *, OSA_Msg *msg)
{
    // acknowledges with the command's low byte negated, parameter echoed
    int *prm = static_cast<int *>(OSA_msgGetPrm(msg));
    if (prm)
        *prm += 1;
    // The mask comes before the negation: 0xFFFF gives 255 and then -255, while 0x0300 gives 0.
    OSA_tskAckOrFreeMsg(msg, -static_cast<int>(OSA_msgGetCmd(msg) & 0xFF));
    return 0;
}

TEST_F(TaskTest, SenderWaitingForTheAcknowledgementGetsItsStatus)
{
    static const struct {
        uint16_t cmd;
        int status;
    } kCases[] = {{0x0300, 0}, {0x0301, -1}, {0x0305, -5}, {0xFFFF, -255}};
    ASSERT_EQ(OSA_tskCreate(&task, EchoBody, 0, 0, 0), OSA_OK);
    for (const auto &c : kCases) {
        int prm = 10;
        // prm can live on this stack because the send blocks until the acknowledgement, and the
        // body adds its 1 before that.
        EXPECT_EQ(OSA_tskSendMsg(&task, nullptr, c.cmd, &prm, OSA_MSG_WAIT_ACK), c.status) << c.cmd;
        EXPECT_EQ(prm, 11);
    }
}

TEST_F(TaskTest, CheckMsgIsNonZeroWhenNoneWaitsAndTakesInOrder)
{
    // the body stays inside its first call, so what is sent meanwhile waits
    // in the queue for this thread to check
    static std::atomic<bool> inside{false};
    static std::atomic<bool> release{false};
    inside = false;
    release = false;
    auto body = [](OSA_Task *, OSA_Msg *msg) -> int {
        OSA_tskAckOrFreeMsg(msg, 0);
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    ASSERT_EQ(OSA_tskCreate(&task, body, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
    // Without this wait, the first check could find the create message still in the queue.
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    OSA_Msg *msg = nullptr;
    EXPECT_NE(OSA_tskCheckMsg(&task, &msg), 0);
    for (uint16_t c : {kStart, kNewData, kStop})
        ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, c, nullptr, 0), OSA_OK);
    for (uint16_t c : {kStart, kNewData, kStop}) {
        ASSERT_EQ(OSA_tskCheckMsg(&task, &msg), 0);
        EXPECT_EQ(msg->cmd, c);
        EXPECT_EQ(msg->to, &task);
        EXPECT_EQ(OSA_tskAckOrFreeMsg(msg, 0), OSA_OK);
    }
    EXPECT_NE(OSA_tskCheckMsg(&task, &msg), 0);
    // Nothing else ends the body's loop, and the delete in TearDown has to join it.
    release = true;
}

// Bodies that block in one wait of the task layer after their first
// message; a delete must end each of them.
OSA_BufQueue gQueue;
std::atomic<bool> gBlocked{false};
// 0 while the body has not finished, 1 when its wait succeeded, 2 when its wait failed.
std::atomic<int> gEnded{0};

int BlockInMsgWait(OSA_Task *tsk, OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, 0);
    gBlocked = true;
    int rc = OSA_tskWaitMsg(tsk, &msg);
    gEnded = rc == OSA_OK ? 1 : 2;
    return rc;
}

int BlockInGetFull(OSA_Task *, OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, 0);
    gBlocked = true;
    int id;
    int rc = OSA_bufGetFull(&gQueue, &id, OSA_TIMEOUT_FOREVER);
    gEnded = rc == OSA_OK ? 1 : 2;
    return rc;
}

int BlockInGetEmpty(OSA_Task *, OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, 0);
    int id;
    // Drains the queue first; with a buffer left, the endless get would return at once.
    while (OSA_bufGetEmpty(&gQueue, &id, OSA_TIMEOUT_NONE) == OSA_OK) {
    }
    gBlocked = true;
    int rc = OSA_bufGetEmpty(&gQueue, &id, OSA_TIMEOUT_FOREVER);
    gEnded = rc == OSA_OK ? 1 : 2;
    return rc;
}

int BlockAtTopLevel(OSA_Task *, OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, 0);
    gBlocked = true;
    // This body has no wait of its own, so it sets 2 itself to meet the shared check. The wait
    // being ended is the thread's own, for its next message.
    gEnded = 2;
    return 0;
}

TEST_F(TaskTest, DeleteEndsAndJoinsBodiesBlockedInEveryWait)
{
    static const struct {
        const char *name;
        OSA_TaskBody body;
    } kCases[] = {{"message wait", BlockInMsgWait},
                  {"full-buffer wait", BlockInGetFull},
                  {"empty-buffer wait", BlockInGetEmpty},
                  {"top level", BlockAtTopLevel}};
    static char bufs[2][64];
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        OSA_BufCreate prm{};
        prm.numBuf = 2;
        prm.bufVirtAddr[0] = bufs[0];
        prm.bufVirtAddr[1] = bufs[1];
        ASSERT_EQ(OSA_bufCreate(&gQueue, &prm), OSA_OK);
        gBlocked = false;
        gEnded = 0;
        ASSERT_EQ(OSA_tskCreate(&task, c.body, 0, 0, 0), OSA_OK);
        ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
        ASSERT_TRUE(WaitFor([] { return gBlocked.load(); }));
        // gBlocked is set just before the wait, so the pause gives the thread time to get into it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(OSA_tskDelete(&task), OSA_OK);
        // the body's wait has no end of its own: only the delete ends it
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        // joined: the body's wait failed and it returned before the delete did
        EXPECT_EQ(gEnded.load(), 2);
        EXPECT_EQ(task.impl, nullptr);
        // Deleted after the task, because the queue has to outlive a body blocked on it.
        EXPECT_EQ(OSA_bufDelete(&gQueue), OSA_OK);
    }
}

int HoldBody(OSA_Task *tsk, OSA_Msg *msg)
{
    // takes the message and never acknowledges it
    gBlocked = true;
    OSA_Msg *next;
    return OSA_tskWaitMsg(tsk, &next);
}

TEST_F(TaskTest, DeleteFailsTheAcknowledgementOfHeldAndQueuedMessages)
{
    gBlocked = false;
    ASSERT_EQ(OSA_tskCreate(&task, HoldBody, 0, 0, 0), OSA_OK);
    std::atomic<int> heldStatus{1};
    // Sent from a second thread, because the call stays blocked until the delete fails its
    // acknowledgement.
    std::thread sender([&] { heldStatus = OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, OSA_MSG_WAIT_ACK); });
    ASSERT_TRUE(WaitFor([] { return gBlocked.load(); }));
    // queued behind: never taken; the body waits on, so one more is taken
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kNewData, nullptr, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kNewData, nullptr, 0), OSA_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // By now the first data message has normally ended the body's wait. Neither that nor the
    // body's return acknowledges the create message.
    EXPECT_EQ(heldStatus.load(), 1);
    EXPECT_EQ(OSA_tskDelete(&task), OSA_OK);
    sender.join();
    EXPECT_EQ(heldStatus.load(), OSA_FAIL);
}

TEST_F(TaskTest, CreatingOverALiveRecordEndsTheOldThreadFirst)
{
    gEnded = 0;
    gBlocked = false;
    ASSERT_EQ(OSA_tskCreate(&task, BlockInMsgWait, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([] { return gBlocked.load(); }));
    // Unlike a buffer queue, a live task record can be created again: the old body has ended, with
    // gEnded at 2, when this returns. The last argument is the initial state word.
    ASSERT_EQ(OSA_tskCreate(&task, EchoBody, 0, 0, 7), OSA_OK);
    EXPECT_EQ(gEnded.load(), 2);
    EXPECT_EQ(task.state.load(), 7u);
    EXPECT_EQ(OSA_tskSendMsg(&task, nullptr, 0x0302, nullptr, OSA_MSG_WAIT_ACK), -2);
}

TEST_F(TaskTest, MisuseIsRefused)
{
    OSA_Task never;
    OSA_Msg *msg = nullptr;
    EXPECT_NE(OSA_tskSendMsg(&never, nullptr, kCreate, nullptr, 0), OSA_OK);
    EXPECT_NE(OSA_tskSendMsg(nullptr, nullptr, kCreate, nullptr, 0), OSA_OK);
    EXPECT_NE(OSA_tskDelete(&never), OSA_OK);
    EXPECT_NE(OSA_tskWaitMsg(&never, &msg), OSA_OK);
    EXPECT_NE(OSA_tskCheckMsg(&never, &msg), OSA_OK);
    EXPECT_NE(OSA_tskAckOrFreeMsg(nullptr, 0), OSA_OK);
    EXPECT_NE(OSA_tskCreate(&never, nullptr, 0, 0, 0), OSA_OK);

    // a task cannot delete itself
    static std::atomic<int> selfDelete{0};
    selfDelete = 0;
    auto body = [](OSA_Task *t, OSA_Msg *m) -> int {
        OSA_tskAckOrFreeMsg(m, 0);
        // 2 records a refusal and 0 means not run yet, so the test can wait for either outcome.
        selfDelete = OSA_tskDelete(t) == OSA_OK ? 1 : 2;
        return 0;
    };
    ASSERT_EQ(OSA_tskCreate(&task, body, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([] { return selfDelete.load() != 0; }));
    EXPECT_EQ(selfDelete.load(), 2);
}

TEST_F(TaskTest, AFullQueueRefusesTheSend)
{
    static std::atomic<bool> release{false};
    release = false;
    gBlocked = false;
    auto body = [](OSA_Task *, OSA_Msg *m) -> int {
        OSA_tskAckOrFreeMsg(m, 0);
        gBlocked = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    ASSERT_EQ(OSA_tskCreate(&task, body, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, 0), OSA_OK);
    ASSERT_TRUE(WaitFor([] { return gBlocked.load(); }));
    // The body has already taken the create message, so the queue is empty and has room for
    // exactly this many.
    for (int i = 0; i < OSA_TSK_QUEUE_MAX; i++)
        ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kNewData, nullptr, 0), OSA_OK) << i;
    EXPECT_NE(OSA_tskSendMsg(&task, nullptr, kNewData, nullptr, 0), OSA_OK);
    release = true;
}

TEST_F(TaskTest, RealTimePriorityIsUsedWhereAllowedElseTheDefaultPolicy)
{
    static std::atomic<int> policy{-1};
    policy = -1;
    auto body = [](OSA_Task *, OSA_Msg *m) -> int {
        int p;
        sched_param sp;
        pthread_getschedparam(pthread_self(), &p, &sp);
        // Stored before the acknowledgement, because the sender reads it as soon as its send
        // returns.
        policy = p;
        OSA_tskAckOrFreeMsg(m, 0);
        return 0;
    };
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    // The middle of the allowed range; on Linux, 1 to 99 gives 1 + 98 / 2 = 50.
    ASSERT_EQ(OSA_tskCreate(&task, body, lo + (hi - lo) / 2, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, OSA_MSG_WAIT_ACK), 0);
    // Compares two truth values, so the test passes with or without the right to real-time
    // scheduling, as long as realtime tells what the thread really got.
    EXPECT_EQ(policy.load() == SCHED_FIFO, task.realtime == 1);
    ASSERT_EQ(OSA_tskDelete(&task), OSA_OK);

    ASSERT_EQ(OSA_tskCreate(&task, body, 0, 0, 0), OSA_OK);
    ASSERT_EQ(OSA_tskSendMsg(&task, nullptr, kCreate, nullptr, OSA_MSG_WAIT_ACK), 0);
    EXPECT_EQ(task.realtime, 0);
    EXPECT_NE(policy.load(), SCHED_FIFO);
}

TEST(WaitMsecs, SleepsAboutTheTimeAsked)
{
    auto t0 = std::chrono::steady_clock::now();
    OSA_waitMsecs(50);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The cast rounds down, so a sleep of 49.9 ms would count as 49 and fail.
    EXPECT_GE(ms, 50);
    // late only by what a loaded machine adds, not by a unit (seconds)
    EXPECT_LT(ms, 10000);
}

} // namespace
