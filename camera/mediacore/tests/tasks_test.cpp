// Task control, the pipeline start and stop and a recording start's join
// with the pre-event part, in process on the capture platform stand-in
// (isolated: the segments and journal are shared names).
#include "mediacore.h"

#include "journal.h"
#include "mux_task.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/ts.h"

#include <ipnc/alg.h>
#include <ipnc/drv.h>
#include <ipnc/inject.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Sleeps take 1/speed of their clock time in real time and are summed.
class CountingClock : public zel::Clock {
public:
    // A speed of 0 would make SleepFor divide by zero, so pass 1 or more. Only sleeps are
    // shortened: Now() and WallNow() stay real, and a deadline computed from them takes its full
    // time.
    explicit CountingClock(int speed) : speed_(speed) {}
    Steady::time_point Now() override { return Steady::now(); }
    Wall::time_point WallNow() override { return Wall::now(); }
    void SleepFor(milliseconds d) override
    {
        // Adds the time asked for, not the real time spent: a 100 ms poll at speed 20 counts as
        // 100 while the thread sleeps 5 ms. The sum is atomic so that tasks and the test may sleep
        // on one clock at once.
        slept_ += d.count();
        // Whole milliseconds, rounded down: a sleep shorter than speed_ milliseconds becomes a
        // sleep of 0.
        std::this_thread::sleep_for(d / speed_);
    }
    int SetWallTime(Wall::time_point) override { return -1; }
    long slept() const { return slept_; }
    void reset() { slept_ = 0; }

private:
    int speed_;
    std::atomic<long> slept_{0};
};

using mctest::journalWith;
using mctest::root;

std::string lastWord(const std::string &line)
{
    // With no space in the line, rfind gives npos and npos + 1 wraps to 0, so the whole line is
    // returned.
    return line.substr(line.rfind(' ') + 1);
}

// Positions of the lines in the log, in the order given; fails the test
// when one is missing or out of order.
void expectInOrder(const zeltest::ZlogCapture &log, const std::vector<std::string> &lines)
{
    // Works on one copy of the log, so lines added during the search are not seen. Other lines may
    // stand between the expected ones.
    auto texts = log.texts();
    auto at = texts.begin();
    for (const auto &l : lines) {
        auto found = std::find(at, texts.end(), l);
        // A fatal failure leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_NE(texts.end(), found) << "missing or out of order: \"" << l << "\"";
        // The search goes on behind the match, so a text listed twice has to be logged twice.
        at = found + 1;
    }
}

// ------------------------------------------------------------ task control

// What a scripted task body writes to the state word on each command
// (-1: nothing).
struct Script {
    // The numbers are state words. {1, 2, 3} is the script whose create, start and stop are each
    // accepted; a -1 in one place makes just that command run into its timeout.
    int onCreate, onStart, onStop;
};
// The task body receives only the task and the message, so its script comes through this pointer.
// It is set before createTsk() and has to stay valid as long as the task can still receive a
// command.
const Script *g_script = nullptr;

// Stands in for a real task's body. It handles one message per call: the command picks the next
// state, the message is handed back, and the state word is what createTsk(), startTsk() and
// stopTsk() are then tested against.
int scriptedBody(OSA_Task *tsk, OSA_Msg *msg)
{
    int next = -1;
    switch (OSA_msgGetCmd(msg)) {
    case ZEL_CMD_CREATE: next = g_script->onCreate; break;
    case ZEL_CMD_START: next = g_script->onStart; break;
    case ZEL_CMD_STOP: next = g_script->onStop; break;
    default: break;
    }
    // The message is given up here, so the command has been read before and msg is not touched
    // afterwards.
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    // With -1 the old state stays, which is how a case plays a task that took the command but
    // never got there.
    if (next >= 0)
        tsk->state = static_cast<uint32_t>(next);
    return OSA_OK;
}

// Runs one scripted task under a fast clock. The clock and the task record are members, so
// TearDown() has to end the thread and take the clock out before the fixture is destroyed.
class TaskControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        zel_start_logging("mediacore");
        zel::SetClock(&clock);
    }
    void TearDown() override
    {
        // Goes first: an injected failure still pending could make the delete below fail and leave
        // the thread behind.
        ipnc_inject_clear();
        OSA_tskDelete(&task);
        zel::SetClock(nullptr);
    }
    CountingClock clock{20}; // 5 ms of real time a poll: room for a loaded machine
    OSA_Task task;
    zeltest::ZlogCapture log{true};
};

// Each case runs the steps before its last one normally and checks only the last: its result, its
// log line and its waiting time. A timeout is 100 polls of 100 ms, so 10000 ms on the clock and
// about half a second of real time at speed 20.
TEST_F(TaskControl, PollsAHundredTimesAHundredMilliseconds)
{
    // The order matters: the loop below counts from CREATE up to the case's last step.
    enum Op { CREATE, START, STOP };
    struct Case {
        const char *what;
        Script script;
        Op last;                 // create, start, stop up to this one
        const char *inject;      // OSA call failing during the last step
        int rc;
        const char *line;        // logged by the last step ("" none)
        long sleptMs;            // clock time the last step waited (-1: below 10 s)
        bool threadLeft;         // the task record still has its thread
    };
    // A start that could not be sent still waits out its polls (10000), while an unsent create or
    // stop returns at once (0). A create that times out leaves its thread for the caller to
    // delete; one that reports the fail state, or could not be sent, has already removed it.
    const Case cases[] = {
        {"created", {1, 2, 3}, CREATE, nullptr, 0, "", -1, true},
        {"never created", {-1, 2, 3}, CREATE, nullptr, -1, "timeout!!!", 10000, true},
        {"create failed", {4, 2, 3}, CREATE, nullptr, -1, "OSA_TSK_FAIL detected.  Deleting thread.", -1, false},
        {"create not sent", {1, 2, 3}, CREATE, "OSA_tskSendMsg", -1, "OSA_tskSendMsg()", 0, false},
        {"no thread", {1, 2, 3}, CREATE, "OSA_tskCreate", -1, "OSA_tskCreate(): -1", 0, false},
        {"started", {1, 2, 3}, START, nullptr, 0, "", -1, true},
        {"never started", {1, -1, 3}, START, nullptr, -1, "timeout!!!", 10000, true},
        {"start not sent", {1, 2, 3}, START, "OSA_tskSendMsg", -1, "OSA_tskSendMsg()", 10000, true},
        {"stopped", {1, 2, 3}, STOP, nullptr, 0, "", -1, true},
        {"stop ignored", {1, 2, -1}, STOP, nullptr, -1, "timeout!!!", 10000, true},
        {"stop not sent", {1, 2, 3}, STOP, "OSA_tskSendMsg", -1, "OSA_tskSendMsg()", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_script = &c.script;
        for (int op = CREATE; op <= c.last; ++op) {
            const bool last = op == c.last;
            if (last) {
                // Cleared only now, so that the log lines and sleeps of the earlier steps do not
                // count towards the last one.
                log.clear();
                clock.reset();
                // Set just before the last step and for one call only, so the steps that lead up
                // to it cannot use it up.
                if (c.inject)
                    ipnc_inject_fail(c.inject, 1);
            }
            int rc = op == CREATE ? createTsk(&task, scriptedBody, 0) : op == START ? startTsk(&task) : stopTsk(&task);
            if (!last) {
                ASSERT_EQ(0, rc);
                continue;
            }
            EXPECT_EQ(c.rc, rc);
            if (*c.line)
                EXPECT_TRUE(log.contains(c.line)) << c.line;
            else
                EXPECT_TRUE(log.texts().empty());
            // How many polls a successful step needs depends on the scheduler, so the sum is only
            // held below the timeout.
            if (c.sleptMs >= 0)
                EXPECT_EQ(c.sleptMs, clock.slept());
            else
                EXPECT_LT(clock.slept(), 10000);
        }
        ipnc_inject_clear();
        // The delete is check and clean-up in one: it gives 0 only if the record still had its
        // thread, and the next case creates its task in the same record.
        EXPECT_EQ(c.threadLeft, deleteTsk(&task) == 0);
    }
}

TEST_F(TaskControl, RealTimePriorityIsTheMiddleOfTheFifoRange)
{
    // SetUp() switched real-time priorities off; without this taskPriority() would give 0, as the
    // last line of the test shows.
    unsetenv("MEDIACORE_NO_RT");
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    // On Linux the range is 1 to 99, which gives 1 + 98 / 2 = 50.
    EXPECT_EQ(lo + (hi - lo) / 2, taskPriority());
    // refused or granted, the task runs
    static const Script script = {1, 2, 3};
    // The script is static because the task lives on until TearDown(), when the locals of this
    // test are gone.
    g_script = &script;
    ASSERT_EQ(0, createTsk(&task, scriptedBody, taskPriority()));
    EXPECT_EQ(taskPriority(), task.priority);
    setenv("MEDIACORE_NO_RT", "1", 1);
    EXPECT_EQ(0, taskPriority());
}

// ------------------------------------------------------------- pipeline

const std::vector<OSA_Task *> kAllTasks = {&videoCaptureTsk, &audioTsk, &videoEncodeTsk, &videoEs2TsTsk,
                                           &jpegTsk,         &lvsTsk,   &tsMuxTsk};

// Brings up what the real tasks need, in this order: directories, logging, the configuration
// segment, drivers, algorithms. TearDown() stops the tasks while these still exist and then takes
// them down in reverse. A failed ASSERT in SetUp() skips the test body, but TearDown() still runs.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        std::string cmd = "mkdir -p " + root() + "/sys/power/zel " + root() +
                          "/sys/bus/i2c/drivers/sensor-fpga/1-0041";
        ASSERT_EQ(0, system(cmd.c_str()));
        zel_start_logging("mediacore");
        cfgSharedMemory = open_cfg_shared_mem();
        ASSERT_NE(nullptr, cfgSharedMemory);
        ASSERT_EQ(0, DRV_init());
        ASSERT_EQ(0, ALG_sysInit());
    }
    void TearDown() override
    {
        stopMediaCore();
        ipnc_inject_clear();
        ALG_sysExit();
        DRV_exit();
        close_cfg_shared_mem();
        // Cleared along with the mapping, so that nothing reaches the closed segment through the
        // old pointer.
        cfgSharedMemory = nullptr;
    }
    // Writes straight into the shared segment, so call it before startEncoders(), whose frame and
    // buffer sizes follow from it.
    void configure(uint32_t quality, uint32_t rate)
    {
        cfgSharedMemory->videoQuality = quality;
        cfgSharedMemory->videoFrameRate = rate;
    }
    // Gives the states in the order of kAllTasks, to be compared with seven equal values in one
    // check.
    std::vector<uint32_t> states() const
    {
        std::vector<uint32_t> out;
        for (auto *t : kAllTasks)
            out.push_back(t->state.load());
        return out;
    }
    zeltest::ZlogCapture log{true};
};

// The second case starts again in the same process after the first was stopped, so this also shows
// that a stop leaves nothing in the way of a start with other sizes.
TEST_F(Pipeline, StartsConsumersFirstAndCapturesThirtyFramesASecond)
{
    struct Case {
        uint32_t quality, rate;
        uint16_t width, height;
        const char *mode;
        uint32_t encInSize, encodedSize;
    };
    // The input buffer is line width times height times 2 bytes, plus 128. For 720 pixels the line
    // is 736, the next multiple of 32: 736 * 480 * 2 + 128 = 706688. 1280 is such a multiple
    // already.
    const Case cases[] = {
        {5, 0, 1280, 720, "hd", 1280u * 720 * 2 + 128, 461824},
        {3, 1, 720, 480, "sd", 736u * 480 * 2 + 128, 173056},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        configure(c.quality, c.rate);
        // Without a recording, and with no pre-event buffering set, startEncoders() would start no
        // task.
        recStarted = 1;
        log.clear();
        ASSERT_EQ(0, startEncoders());
        EXPECT_EQ(1, encodersRunning);
        EXPECT_EQ(std::vector<uint32_t>(7, OSA_TSK_RUNNING), states());
        // Capture is created first but started after the encoders and the multiplexer, so its
        // first frame finds its consumers running. The buffers are allocated between the two
        // phases: after the last create, before the first start.
        expectInOrder(log, {
            "Starting encoders & mux...",
            "Creating Video Capture Thread...", "Video Capture Thread Created Successfully...",
            "Creating Audio Thread...", "Creating Encode Thread...", "Creating JPEG Thread...",
            "Creating LVS Thread...", "Creating video ES to TS Thread...", "Creating TS Mux Thread...",
            "Allocating buffers for threads...",
            "Allocating video encode input buffers: 8 of size " + std::to_string(c.encInSize) + " bytes ",
            "Allocating JPEG input buffers: 8 of size 73728 bytes ",
            "Allocating Lvs input buffers: 8 of size 368640 bytes ",
            "Allocating video ES 2 TS input buffers: 8 of size " + std::to_string(c.encodedSize) + " bytes ",
            "Allocating video TS mux input buffers: 8 of size " + std::to_string(c.encodedSize) + " bytes ",
            "Allocating audio TS mux input buffers: 8 of size 3072 bytes ",
            "ZEL_bufAlloc DONE",
            "Sending start to Lvs thread...", "Sending start to Jpeg thread...", "Sending start to Encode thread...",
            "Sending start to videoEs2TsTsk thread...", "Sending start to TsMux thread...",
            "Sending start to capture threads...", "Sending start to audio thread...",
        });
        // The journal keeps the writes of earlier starts and stops too, so only its last entry
        // tells the present mode.
        EXPECT_EQ(c.mode, lastWord(journalWith("/sys/power/zel/mode").back()));
        EXPECT_EQ(c.width, zelCaptureStream.width);
        EXPECT_EQ(c.height, zelCaptureStream.height);

        // frames at 30 a second at the configured size
        std::this_thread::sleep_for(milliseconds(200));
        uint32_t before = DRV_captureFramesProduced();
        auto t0 = steady_clock::now();
        std::this_thread::sleep_for(milliseconds(2000));
        uint32_t frames = DRV_captureFramesProduced() - before;
        // Divides by the time measured, not by the 2 s asked for, since a loaded machine may wake
        // late. 60 frames in 2.0 s give 30; 22 to 38 pass. Both cases expect 30, so the rate
        // setting does not slow down the capture itself.
        double secs = duration<double>(steady_clock::now() - t0).count();
        EXPECT_NEAR(30.0, frames / secs, 8.0); // well apart from 15 and 60 on a loaded machine
        EXPECT_EQ(c.width, lastCaptureWidth);
        EXPECT_EQ(c.height, lastCaptureHeight);
        EXPECT_GT(videoCaptureCount, 0u);
        EXPECT_GT(audioCaptureCount, 0u);

        EXPECT_EQ(0, stopMediaCore());
        EXPECT_EQ(0, encodersRunning);
        EXPECT_EQ(std::vector<uint32_t>(7, OSA_TSK_DONE), states());
        uint32_t stopped = videoCaptureCount;
        // More than four frame times at 30 a second, so a capture task still running would show in
        // the counter.
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_EQ(stopped, videoCaptureCount) << "no frames after the stop";
        EXPECT_EQ(0, ipnc_alg_encoders());
        EXPECT_EQ(0, ipnc_cmem_blocks());
        EXPECT_EQ("standby", lastWord(journalWith("/sys/power/zel/mode").back()));
    }
}

TEST_F(Pipeline, StopsAndDeletesInTheirOrders)
{
    configure(3, 0);
    recStarted = 1;
    ASSERT_EQ(0, startEncoders());
    // every stop command lost: each stop is reported, in the stop order
    ipnc_inject_fail("OSA_tskSendMsg", -1);
    // With neither a stop nor a delete getting through, no task ends. This is the case in which
    // the stream buffers must outlive stopMediaCore().
    ipnc_inject_fail("OSA_tskDelete", -1);
    log.clear();
    EXPECT_LT(stopMediaCore(), 0);
    // The stop order and the delete order differ: audio is stopped first but deleted only after
    // the video encoder. The line about the kept buffers comes once the last delete has failed.
    expectInOrder(log, {
        "Audio stopTsk() -1", "Capture stopTsk() -1", "LVS Encode stopTsk() -1", "JPEG Encode stopTsk() -1",
        "Video Encode stopTsk() -1", "Video ES to TS stopTsk() -1", "TS Mux stopTsk() -1",
        "Capture deleteTsk() -1", "LVS Encode deleteTsk() -1", "JPEG Encode deleteTsk() -1",
        "Video Encode deleteTsk() -1", "Audio deleteTsk() -1", "Video ES to TS deleteTsk() -1",
        "TS Mux deleteTsk() -1",
        "stream buffers kept: a task could not be ended",
    });
    EXPECT_FALSE(log.contains("ZEL_bufFree")) << "the tasks still run on their buffers";
    // Cleared although the tasks still run, so that a later startEncoders() is not turned away as
    // already running.
    EXPECT_EQ(0, encodersRunning);
    ipnc_inject_clear();
    // Ends by hand what stopMediaCore() could not, because the start below creates its tasks in
    // the same records.
    for (auto *t : kAllTasks) {
        EXPECT_EQ(0, stopTsk(t));
        EXPECT_EQ(0, OSA_tskDelete(t));
    }
    // the next start frees what was kept before allocating again
    log.clear();
    ASSERT_EQ(0, startEncoders());
    expectInOrder(log, {"ZEL_bufFree", " ZEL_bufFree DONE", "Allocating video encode input buffers: 8 of size " +
                                                             std::to_string(736u * 480 * 2 + 128) + " bytes ",
                        "ZEL_bufAlloc DONE"});
    EXPECT_FALSE(log.contains("Error"));
}

// Unlike the test before, only the messages fail here. The deletes succeed, so the result is 0 and
// the buffers are freed, even though each stop was reported as failed.
TEST_F(Pipeline, DeleteEndsTasksThatMissedTheirStop)
{
    configure(3, 0);
    recStarted = 1;
    ASSERT_EQ(0, startEncoders());
    ipnc_inject_fail("OSA_tskSendMsg", -1); // no stop arrives
    log.clear();
    EXPECT_EQ(0, stopMediaCore()) << "the deletes end the tasks anyway";
    EXPECT_TRUE(log.contains("Audio stopTsk() -1"));
    EXPECT_FALSE(log.contains("Audio deleteTsk() -1"));
    expectInOrder(log, {"TS Mux stopTsk() -1", "ZEL_bufFree", " ZEL_bufFree DONE"});
    EXPECT_EQ(0, ipnc_cmem_blocks()) << "freed once the deletes ended the tasks";
    // A second delete must fail, which shows that stopMediaCore() had really ended the thread.
    for (auto *t : kAllTasks)
        EXPECT_NE(0, OSA_tskDelete(t)) << "already gone";
    EXPECT_EQ(0, ipnc_alg_encoders());
}

TEST_F(Pipeline, MicFaultLeavesTheAudioTaskOut)
{
    configure(3, 0);
    recStarted = 1;
    micFault = 1;
    ASSERT_EQ(0, startEncoders());
    EXPECT_EQ(OSA_TSK_NONE, audioTsk.state.load());
    EXPECT_FALSE(log.contains("Creating Audio Thread..."));
    EXPECT_FALSE(log.contains("Sending start to audio thread..."));
    // Makes each attempted delete leave a line in the log. The missing audio line then proves that
    // no delete was tried for the audio task, not merely that one went well.
    ipnc_inject_fail("OSA_tskDelete", -1);
    log.clear();
    stopMediaCore();
    EXPECT_FALSE(log.contains("Audio deleteTsk() -1"));
    EXPECT_TRUE(log.contains("Capture deleteTsk() -1"));
    ipnc_inject_clear();
    // The injected failure left these threads alive. The audio task has none, so its delete could
    // not give 0.
    for (auto *t : kAllTasks) {
        if (t != &audioTsk) {
            EXPECT_EQ(0, OSA_tskDelete(t));
        }
    }
}

TEST_F(Pipeline, StartEncodersRefusalsAndSkips)
{
    configure(3, 0);
    struct Case {
        const char *what;
        int16_t running, docked, denied, rec, init, storage;
        int rc;
        const char *line;
        const char *liveAudio; // values written to live_audio, in order
    };
    // Each case sets one reason not to run. Result 1 is a refusal that touches nothing; result 0
    // is an attempt that ends without tasks. In the last column "0" means live audio was switched
    // off and left so, "01" that it was switched off and then on again.
    const Case cases[] = {
        {"running", 1, 0, 0, 1, 0, 0, 1, "Mux already started...nothing to do!!", ""},
        {"docked", 0, 1, 0, 1, 0, 0, 1, "Docked, keep mediacore disabled!", ""},
        {"denied", 0, 0, 1, 1, 0, 0, 1, "Encoding still denied, keep mediacore disabled!", ""},
        {"on demand, idle", 0, 0, 0, 0, 0, 0, 0, "Not recording already during startup - disabling Live audio", "0"},
        {"start-up failed", 0, 0, 0, 1, 1, 0, 0, "Restoring Live audio", "01"},
        {"storage error", 0, 0, 0, 1, 0, 1, 0, "Restoring Live audio", "01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        encodersRunning = c.running;
        isUnitDocked = c.docked;
        encodingDenied = c.denied;
        recStarted = c.rec;
        initFailed = c.init;
        storageError = c.storage;
        log.clear();
        // The journal grows from case to case, so the sizes before the call mark where this case's
        // entries begin.
        size_t modes = journalWith("/sys/power/zel/mode").size();
        size_t lives = journalWith("live_audio").size();
        EXPECT_EQ(c.rc, startEncoders());
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(OSA_TSK_NONE, videoCaptureTsk.state.load());
        EXPECT_EQ(c.running, encodersRunning);
        // a refusal writes no power mode; an attempt writes "standby" only
        auto written = journalWith("/sys/power/zel/mode");
        // Fatal, because the next check takes the last entry of the list.
        ASSERT_EQ(modes + (c.rc == 1 ? 0 : 1), written.size());
        if (c.rc != 1) {
            EXPECT_EQ("standby", lastWord(written.back()));
        }
        // Joins the written values into one string, so a single comparison covers both their
        // number and their order: 0 followed by 1 becomes "01".
        std::string live;
        auto liveLines = journalWith("live_audio");
        for (size_t i = lives; i < liveLines.size(); ++i)
            live += lastWord(liveLines[i]);
        EXPECT_EQ(c.liveAudio, live);
    }
    encodersRunning = 0;
}

TEST_F(Pipeline, CaptureCreateFailureIsRetriedOnceThenTheStartFails)
{
    configure(3, 0);
    recStarted = 1;
    // Two failures, one for the first attempt and one for the retry.
    ipnc_inject_fail("DRV_captureOpen", 2);
    EXPECT_EQ(0, startEncoders()); // not board type 4: reported, result 0
    EXPECT_TRUE(log.contains("video capture createTsk failed: -1"));
    EXPECT_TRUE(log.contains("Retry failed to create video capture task: -1"));
    EXPECT_TRUE(log.contains("startMediaCore failed"));
    EXPECT_FALSE(log.contains("Creating Audio Thread..."));
    EXPECT_EQ(0, encodersRunning);

    // one failure: the retry brings the pipeline up, the start still counts
    // as failed
    ipnc_inject_fail("DRV_captureOpen", 1);
    log.clear();
    EXPECT_EQ(0, startEncoders());
    EXPECT_TRUE(log.contains("startMediaCore failed"));
    EXPECT_EQ(1, encodersRunning);
    // The result of startEncoders() is 0 in both halves, so only the flag, the states and the log
    // tell a running pipeline from a dead one.
    EXPECT_EQ(std::vector<uint32_t>(7, OSA_TSK_RUNNING), states());
}

TEST_F(Pipeline, EncoderThatCannotBeCreatedTimesOutAndTheRestStarts)
{
    CountingClock clock(5); // real tasks: leave them two seconds to come up
    zel::SetClock(&clock);
    configure(3, 0);
    recStarted = 1;
    ipnc_inject_fail("ALG_vidEncCreate", 1); // the main encoder
    EXPECT_EQ(0, startEncoders());
    // The clock is a local of this test, so it is taken out before the function ends; the stop in
    // TearDown() then no longer sleeps on it.
    zel::SetClock(nullptr);
    EXPECT_TRUE(log.contains("Encode createTsk() -1"));
    EXPECT_TRUE(log.contains("Encode startTsk() -1"));
    EXPECT_TRUE(log.contains("startMediaCore failed"));
    EXPECT_EQ(1, encodersRunning) << "a failed start still counts as running";
    // A lower bound only: the sleeps of the other steps and tasks land in the same sum.
    EXPECT_GE(clock.slept(), 2 * 10000) << "create and start each waited 100 polls";
    EXPECT_EQ(OSA_TSK_RUNNING, videoCaptureTsk.state.load());
    EXPECT_EQ(OSA_TSK_RUNNING, tsMuxTsk.state.load());
}

// ------------------------------------------------- recording start

// The video frames the multiplexer handed to the rings, in its order: the
// PTS of each chunk a ring took, and which ring.
struct Delivered {
    // Only frames a ring accepted are listed; a frame that starts in a refused chunk does not
    // appear.
    uint64_t pts;
    bool recording;
};
// Guards g_delivered, which the multiplexer's thread fills while the test waits on it and copies
// it.
std::mutex g_deliveredLock;
std::condition_variable g_deliveredCv;
std::vector<Delivered> g_delivered;
// Saved in SetUp() before the watching functions are put in, and put back in TearDown().
MuxOutputs g_rings; // the multiplexer's own outputs, called through

// PTS of the PES units starting in a run of packets on the video PID.
std::vector<uint64_t> videoPts(const uint8_t *data, size_t len)
{
    std::vector<uint64_t> out;
    for (const auto &p : zeltest::ts::PacketsOf(data, len, 0x101)) {
        const uint8_t *pes = p.data + p.payloadStart;
        // The PTS fills bytes 9 to 13 of the PES header, so 14 bytes must lie in this packet
        // before any is read. Bit 0x80 of byte 7 says that a PTS is present.
        if (!p.unitStart || p.payloadStart + 14 > zeltest::ts::kPacketSize || pes[0] || pes[1] || pes[2] != 1 ||
            !(pes[7] & 0x80))
            continue;
        const uint8_t *t = pes + 9;
        // The 33 bits come in pieces of 3, 8, 7, 8 and 7, with marker bits between them that the
        // shifts drop. For example 21 00 01 17 71 (hex) gives (0x17 << 7) + (0x71 >> 1) = 2944 +
        // 56 = 3000.
        out.push_back(static_cast<uint64_t>(t[0] >> 1 & 7) << 30 | static_cast<uint64_t>(t[1]) << 22 |
                      static_cast<uint64_t>(t[2] >> 1) << 15 | static_cast<uint64_t>(t[3]) << 7 |
                      static_cast<uint64_t>(t[4] >> 1));
    }
    return out;
}

// Passes the chunk on to the real ring first and notes its video frames only if the ring took it.
// The result goes back unchanged, so the multiplexer acts as it would without the watching.
int deliver(bool recording, const void *data, uint32_t length)
{
    const int rc = recording ? g_rings.recording(data, length) : g_rings.preEvent(data, length);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(g_deliveredLock);
        for (uint64_t pts : videoPts(static_cast<const uint8_t *>(data), length))
            g_delivered.push_back({pts, recording});
        g_deliveredCv.notify_all();
    }
    return rc;
}
// The output gets only data and length, so which ring is meant has to be fixed by having one
// function for each.
int deliverToRecording(const void *data, uint32_t length)
{
    return deliver(true, data, length);
}
int deliverToPreEvent(const void *data, uint32_t length)
{
    return deliver(false, data, length);
}

// Waits until n video frames went to that ring.
bool waitDelivered(bool recording, size_t n)
{
    std::unique_lock<std::mutex> g(g_deliveredLock);
    // Counts the whole list, so frames delivered before the call count too. The limit is 30 s of
    // real time; on a timeout the result is false and the caller decides.
    return g_deliveredCv.wait_for(g, seconds(30), [&] {
        return static_cast<size_t>(std::count_if(g_delivered.begin(), g_delivered.end(), [&](const Delivered &d) {
                   return d.recording == recording;
               })) >= n;
    });
}

// The head's power-up at a recording start takes as long as the
// multiplexer needs to put a frame into the recording ring.
int slowPowerUp(void)
{
    // Holds the recording start open until the multiplexer has already switched rings, the moment
    // at which a frame could get lost. The result is not needed: after a timeout the power-up goes
    // on, and the test's own wait reports the missing frames.
    waitDelivered(true, 1);
    return DRV_powerUp();
}

// The pipeline in pre-event mode (30 s ring, empty recording ring) with
// the multiplexer's ring writes watched.
class RecordingStart : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        // A failed ASSERT in Pipeline::SetUp() returns only from that function, so it has to be
        // asked for here before its segments are used.
        if (HasFatalFailure())
            return;
        initMediaHw();
        mediaHw.ops.powerUp = slowPowerUp;
        g_rings = tsMux.out;
        tsMux.out.recording = deliverToRecording;
        tsMux.out.preEvent = deliverToPreEvent;
        tsSharedMemory = open_ts_shared_mem();
        ASSERT_GE(tsSharedMemory, 0);
        cleanTsSharedMem(tsSharedMemory);
        void *ring = open_preevt_shared_mem(0);
        ASSERT_NE(nullptr, ring);
        // Clearing the header is enough to empty the ring; the old data behind it can stay.
        memset(ring, 0, CAM_SEG_HEADER);
        // This setting makes startEncoders() run the tasks with no recording on, filling the
        // pre-event ring.
        cfgSharedMemory->preEventSetting = 30;
        cfgSharedMemory->alwaysRecordToStorage = 0;
    }
    void TearDown() override
    {
        // The multiplexer calls through tsMux.out, so it has to be stopped before the outputs are
        // put back and the rings closed. The base class comes last because it closes the
        // configuration segment still written to here.
        stopMediaCore();
        tsMux.out = g_rings;
        mediaHw.ops.powerUp = DRV_powerUp;
        recStarted = 0;
        preEvtBuffering = 0;
        cfgSharedMemory->preEventSetting = 0;
        close_preevt_shared_mem();
        preEvtSharedMemory = nullptr;
        close_ts_shared_mem();
        tsSharedMemory = -1;
        g_delivered.clear();
        Pipeline::TearDown();
    }
};

// A recording started while the encoders fill the pre-event ring: the
// storage process finds every frame the multiplexer delivered, the
// pre-event ring's last one followed at the start of the recording ring by
// the next, even when the start's steps after the recording flag take a
// frame's time.
TEST_F(RecordingStart, WhileBufferingJoinsThePreEventPartWithoutAGap)
{
    configure(3, 0);
    ASSERT_EQ(0, startEncoders());
    ASSERT_EQ(1, encodersRunning);
    ASSERT_EQ(1, preEvtBuffering.load());
    ASSERT_TRUE(waitDelivered(false, 10)) << "no pre-event frames";

    CamIpcMsg start = {};
    start.id = MSG_REC_START;
    // Runs in the test's own thread, so the slowed power-up lies within this call and both flags
    // can be checked as soon as it returns.
    handleMessage(&start, CAM_IPC_HEADER_SIZE + 345);
    EXPECT_EQ(1, recStarted.load());
    EXPECT_EQ(0, preEvtBuffering.load());
    ASSERT_TRUE(waitDelivered(true, 10)) << "no recorded frames";

    // what the storage process reads: the pre-event ring, then the recording
    uint32_t ringLength = 0;
    // The first word of the segment is the length of the ring, and so the most that one read can
    // need.
    memcpy(&ringLength, preEvtSharedMemory, sizeof ringLength);
    std::vector<uint8_t> pre(ringLength);
    const int preBytes = camPreEvtRead(preEvtSharedMemory, pre.data(), ringLength);
    ASSERT_GT(preBytes, 0);
    std::vector<uint8_t> rec, chunk(1 << 16);
    // The multiplexer goes on writing meanwhile; the loop ends when a read finds nothing new.
    for (int n; (n = camStreamRead(tsSharedMemory, chunk.data(), static_cast<uint32_t>(chunk.size()))) > 0;)
        rec.insert(rec.end(), chunk.begin(), chunk.begin() + n);
    const std::vector<uint64_t> preFrames = videoPts(pre.data(), static_cast<size_t>(preBytes));
    const std::vector<uint64_t> recFrames = videoPts(rec.data(), rec.size());

    // read after the rings: holds every frame read
    std::vector<uint64_t> toPre, toRec;
    {
        std::lock_guard<std::mutex> g(g_deliveredLock);
        for (const auto &d : g_delivered)
            (d.recording ? toRec : toPre).push_back(d.pts);
    }
    ASSERT_FALSE(preFrames.empty());
    // These sizes are checked fatally because the comparisons below step back from the end and
    // forward from the start by them.
    ASSERT_LE(preFrames.size(), toPre.size());
    ASSERT_LE(recFrames.size(), toRec.size());
    // The ring may have dropped its oldest frames, so only the tail is compared: with 12 frames
    // delivered and 10 read, the 3rd to the 12th.
    EXPECT_EQ(std::vector<uint64_t>(toPre.end() - static_cast<long>(preFrames.size()), toPre.end()), preFrames)
        << "the pre-event ring ends with the last frame it was given";
    // Frames delivered after the last read are in toRec but not in recFrames, so only the front is
    // compared.
    EXPECT_EQ(std::vector<uint64_t>(toRec.begin(), toRec.begin() + static_cast<long>(recFrames.size())), recFrames)
        << "the recording starts with the first frame it was given";
    EXPECT_GE(recFrames.size(), 10u);
    // A frame that neither ring took is missing from g_delivered too, so the comparisons above
    // could not notice it; the log does.
    EXPECT_FALSE(log.contains("Frame lost!!!!")) << "a frame went to neither ring";
}

// ------------------------------------------------- shared records

// The loop publishes GPS records while the tasks take them: every copy a
// reader takes is one of the records whole.
TEST(SharedRecords, GpsReadersTakeWholeRecords)
{
    // The two records differ in each byte, so a copy mixed from both equals neither.
    gpsLocationData_t a, b;
    memset(&a, 0x11, sizeof a);
    memset(&b, 0xee, sizeof b);
    std::atomic<bool> done{false};
    // Published before the writer starts, so the reader's first copy is already one of the two
    // records.
    currGpsData.publish(&a, sizeof a);
    std::thread writer([&] {
        for (int i = 0; i < 200000; ++i)
            currGpsData.publish(i % 2 ? &a : &b, sizeof a);
        done = true;
    });
    long torn = 0, taken = 0;
    while (!done) {
        const gpsLocationData_t g = currGpsData.take();
        torn += memcmp(&g, &a, sizeof g) != 0 && memcmp(&g, &b, sizeof g) != 0;
        ++taken;
    }
    writer.join();
    EXPECT_EQ(0, torn) << "of " << taken;

    // what arrived, zero beyond it; the score word set alone
    currGpsData.publish(&a, 5);
    gpsLocationData_t want = {};
    memcpy(&want, &a, 5);
    gpsLocationData_t got = currGpsData.take();
    EXPECT_EQ(0, memcmp(&want, &got, sizeof got));
    currGpsData.setTimeAccuracyScore(0xFFFFFFE0u);
    got = currGpsData.take();
    EXPECT_EQ(0xFFFFFFE0u, got.timeAccuracyScore);
    // Still the byte from the short record: setting the score leaves the other fields alone.
    EXPECT_EQ(0x11, got.fix);
}

// The live-view task and the multiplexer's audio path write the live-view
// ring from two threads: every packet arrives whole, in each writer's
// order, none lost.
TEST(SharedRecords, LiveViewRingTakesTwoWritersWithoutLoss)
{
    openLiveView();
    ASSERT_GE(lvsSharedMemory, 0);
    constexpr uint32_t kPackets = 20000;
    std::atomic<bool> stop{false};
    auto writer = [&stop](uint8_t who) {
        uint8_t pkt[188];
        // Bytes 1 to 4 carry the running number, the others the writer's number, so the reader can
        // tell from a packet alone whose it is, whether it is whole and which one should follow.
        for (uint32_t i = 0; i < kPackets; ++i) {
            memset(pkt, who, sizeof pkt);
            memcpy(pkt + 1, &i, sizeof i);
            // Tries the same packet again until it fits, which keeps each writer's packets in
            // order.
            while (writeLiveView(pkt, sizeof pkt) != 0) { // full: the reader catches up
                // Lets the writer leave when the reader has given up early; otherwise it would
                // wait for room for ever and the join would hang.
                if (stop)
                    return;
                std::this_thread::yield();
            }
        }
    };
    std::thread video(writer, 1), audio(writer, 2);
    // The next number expected from each writer, indexed by the writer's number; entry 0 is
    // unused.
    uint32_t next[3] = {0, 0, 0};
    long bad = 0;
    // A read may end inside a packet, and the rest waits here for the next one. For example 65536
    // bytes are 348 packets and 112 bytes over.
    std::vector<uint8_t> pending;
    uint8_t buf[65536];
    while (next[1] < kPackets || next[2] < kPackets) {
        int n = camStreamRead(lvsSharedMemory, buf, sizeof buf);
        // 0 means the ring is empty for now. A negative result ends the loop, and the counts
        // checked at the end then show what did not arrive.
        if (n <= 0) {
            if (n < 0)
                break;
            std::this_thread::yield();
            continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        size_t at = 0;
        for (; at + 188 <= pending.size(); at += 188) {
            const uint8_t who = pending[at];
            uint32_t seq = 0;
            memcpy(&seq, &pending[at + 1], sizeof seq);
            const bool whole = (who == 1 || who == 2) && pending[at + 187] == who && pending[at + 5] == who;
            // The test for a whole packet has to come first: a damaged first byte could be up to
            // 255 and would index past next.
            if (!whole || seq != next[who]) {
                ++bad;
                break;
            }
            ++next[who];
        }
        if (bad)
            break;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    // Set before the joins, because after an early break nobody empties the ring any more.
    stop = true;
    video.join();
    audio.join();
    closeLiveView();
    EXPECT_EQ(0, bad) << "a packet torn, lost or out of its writer's order";
    EXPECT_EQ(kPackets, next[1]);
    EXPECT_EQ(kPackets, next[2]);
    EXPECT_EQ(-1, lvsSharedMemory);
}

} // namespace
