// Pipeline task control: one task's create, start, stop and delete, and the
// routines that bring the whole pipeline up and down.
#include "mediacore.h"

#include "camcore.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// Controls the pipeline's tasks from outside, by sending them protocol messages and polling the
// state word each task writes back. The single-task routines create, start, stop and delete;
// startMediaCore and stopMediaCore apply them to the whole set, and startEncoders decides whether
// the pipeline should come up at all. Stream buffers are allocated between the creates and the
// starts, and freed only when the tasks have stopped or been deleted. encodersRunning records that
// the pipeline is up and keeps a second start or stop from touching the tasks.
OSA_Task videoCaptureTsk;
OSA_Task audioTsk;
OSA_Task videoEncodeTsk;
OSA_Task videoEs2TsTsk;
OSA_Task jpegTsk;
OSA_Task lvsTsk;
OSA_Task tsMuxTsk;

namespace {

// Polls the state word until done(state) holds; false after the last poll.
template <typename Done> bool pollState(OSA_Task *tsk, Done done)
{
    // The state is tested before each sleep, so a task that is already there costs no delay. The
    // extra test after the loop catches a change made during the last sleep.
    for (int i = 0; i < TASK_POLL_COUNT; ++i) {
        if (done(tsk->state.load()))
            return true;
        OSA_waitMsecs(TASK_POLL_MS);
    }
    return done(tsk->state.load());
}

// failed is used as a format with rc as its argument, so it must hold exactly one %d. The same
// goes for the three helpers below.
int createAndLog(OSA_Task *tsk, OSA_TaskBody body, const char *creating, const char *failed)
{
    zlog_info(cat, "%s", creating);
    int rc = createTsk(tsk, body, taskPriority());
    if (rc != 0)
        zlog_error(cat, failed, rc);
    return rc;
}

int startAndLog(OSA_Task *tsk, const char *sending, const char *failed)
{
    zlog_info(cat, "%s", sending);
    int rc = startTsk(tsk);
    if (rc != 0)
        zlog_error(cat, failed, rc);
    return rc;
}

int stopAndLog(OSA_Task *tsk, const char *failed)
{
    int rc = stopTsk(tsk);
    if (rc != 0)
        zlog_error(cat, failed, rc);
    return rc;
}

int deleteAndLog(OSA_Task *tsk, const char *failed)
{
    int rc = deleteTsk(tsk);
    if (rc != 0)
        zlog_error(cat, failed, rc);
    return rc;
}

} // namespace

// Picks the middle of the SCHED_FIFO range; on Linux, with limits 1 and 99, that is 1 + 98 / 2 =
// 50. Only the exact value "1" of the environment variable selects 0 instead.
int taskPriority(void)
{
    const char *off = getenv("MEDIACORE_NO_RT");
    if (off && strcmp(off, "1") == 0)
        return 0;
    int lo = sched_get_priority_min(SCHED_FIFO);
    int hi = sched_get_priority_max(SCHED_FIFO);
    return lo + (hi - lo) / 2;
}

int createTsk(OSA_Task *tsk, OSA_TaskBody body, int priority)
{
    int rc = OSA_tskCreate(tsk, body, priority, 0, OSA_TSK_NONE);
    if (rc != OSA_OK) {
        zlog_error(cat, "OSA_tskCreate(): %d", rc);
        return rc;
    }
    rc = OSA_tskSendMsg(tsk, nullptr, ZEL_CMD_CREATE, nullptr, 0);
    if (rc != OSA_OK) {
        zlog_error(cat, "OSA_tskSendMsg()");
        // The thread exists by now but never got its first message, so it is removed before the
        // error is returned.
        OSA_tskDelete(tsk);
        return rc;
    }
    bool failed = false;
    // Failure ends the poll as well as success, and the captured flag tells them apart afterwards.
    // Only tasks that write OSA_TSK_FAIL get this quick answer; one that leaves its state at 0 is
    // reported as a timeout after the full poll.
    bool created = pollState(tsk, [&](uint32_t s) {
        failed = s == OSA_TSK_FAIL;
        return s == OSA_TSK_CREATED || failed;
    });
    if (failed) {
        zlog_error(cat, "OSA_TSK_FAIL detected.  Deleting thread.");
        OSA_tskDelete(tsk);
        return -1;
    }
    if (!created) {
        zlog_error(cat, "timeout!!!");
        return -1;
    }
    return 0;
}

int startTsk(OSA_Task *tsk)
{
    int rc = OSA_tskSendMsg(tsk, nullptr, ZEL_CMD_START, nullptr, 0);
    if (rc != OSA_OK)
        zlog_error(cat, "OSA_tskSendMsg()");
    if (!pollState(tsk, [](uint32_t s) { return s == OSA_TSK_RUNNING; })) {
        zlog_error(cat, "timeout!!!");
        return -1;
    }
    return rc;
}

int stopTsk(OSA_Task *tsk)
{
    int rc = OSA_tskSendMsg(tsk, nullptr, ZEL_CMD_STOP, nullptr, 0);
    if (rc != OSA_OK) {
        zlog_error(cat, "OSA_tskSendMsg()");
        return rc;
    }
    // Any state but running counts as stopped, so a task that was created but never started passes
    // at the first poll.
    if (!pollState(tsk, [](uint32_t s) { return s != OSA_TSK_RUNNING; })) {
        zlog_error(cat, "timeout!!!");
        return -1;
    }
    return 0;
}

int deleteTsk(OSA_Task *tsk)
{
    // The audio loop tests this flag on every pass, so raising it before the delete lets the loop
    // end without a stop message.
    if (tsk == &audioTsk)
        audioTaskEnding = 1;
    int rc = OSA_tskDelete(tsk);
    if (rc != OSA_OK)
        zlog_error(cat, "OSA_tskDelete()");
    return rc;
}

int startMediaCore(void)
{
    // These cases return 0 like a successful start, so 0 does not prove that the pipeline is up;
    // encodersRunning does. A failed sensor configuration does not block board type 4.
    if (encodersRunning == 1 || initFailed == 1 || storageError == 1 ||
        (sensorCfgFailed == 1 && getBoardType() != 4))
        return 0;
    // Quality 5 selects "hd" and 4 still selects "sd"; an unmapped configuration reads as 0 and
    // gives "sd".
    setPowerMode(cfgVideoQuality() > 4 ? "hd" : "sd");

    int result = 0;
    zlog_info(cat, "Creating Video Capture Thread...");
    resetFrameCheckCounters(mediaHw);
    avStartGrace = 1;
    int rc = createTsk(&videoCaptureTsk, VIDEO_captureThread, taskPriority());
    if (rc != 0) {
        zlog_error(cat, "video capture createTsk failed: %d", rc);
        result = rc;
        // The sensor is configured again between the two attempts, and the second attempt is made
        // even if that fails.
        if (configureTwoPieceSensor(mediaHw) != 0)
            zlog_error(cat, "safeSensorConfigure failed");
        rc = createTsk(&videoCaptureTsk, VIDEO_captureThread, taskPriority());
        if (rc != 0) {
            zlog_error(cat, "Retry failed to create video capture task: %d", rc);
            return result;
        }
        // a capture task that came up only on the retry still counts as a
        // failed start (the pipeline is started, the start reported failed)
    } else {
        zlog_info(cat, "Video Capture Thread Created Successfully...");
    }

    if (!micFault) {
        zlog_info(cat, "Creating Audio Thread...");
        rc = createTsk(&audioTsk, AUDIO_Thread, taskPriority());
        if (rc != 0) {
            zlog_error(cat, "failed to create audio thread: %d", rc);
            // encodersRunning is still 0 on this path, so stopMediaCore would skip the capture
            // task; it has to be ended here.
            stopAndLog(&videoCaptureTsk, "Failed to stop videoCaptureTsk. %d");
            deleteAndLog(&videoCaptureTsk, "Capture deleteTsk() %d");
            return rc;
        }
    }

    struct Step {
        OSA_Task *tsk;
        OSA_TaskBody body;
        const char *log;
        const char *failed;
    };
    const Step creates[] = {
        {&videoEncodeTsk, VIDEO_encodeThread, "Creating Encode Thread...", "Encode createTsk() %d"},
        {&jpegTsk, JPEG_Thread, "Creating JPEG Thread...", "JPEG createTsk() %d"},
        {&lvsTsk, LVS_Thread, "Creating LVS Thread...", "LVS createTsk() %d"},
        {&videoEs2TsTsk, VIDEO_es2TsThread, "Creating video ES to TS Thread...", "Video ES to TS createTsk() %d"},
        {&tsMuxTsk, TsMux_Thread, "Creating TS Mux Thread...", "Writer createTsk() %d"},
    };
    // A failure does not end the loop: the remaining tasks are still created, and result keeps the
    // first error, including one from the capture task above.
    for (const auto &s : creates) {
        rc = createAndLog(s.tsk, s.body, s.log, s.failed);
        if (rc != 0 && result == 0)
            result = rc;
    }

    zlog_info(cat, "Allocating buffers for threads...");
    // Placed here because the tasks have been created but not yet told to run.
    ZEL_bufAlloc();

    // The tasks that take in frames start before capture, which comes last in this list so that
    // its first frames find the others ready. Audio follows after it.
    const Step starts[] = {
        {&lvsTsk, nullptr, "Sending start to Lvs thread...", "Lvs startTsk() %d"},
        {&jpegTsk, nullptr, "Sending start to Jpeg thread...", "Jpeg startTsk() %d"},
        {&videoEncodeTsk, nullptr, "Sending start to Encode thread...", "Encode startTsk() %d"},
        {&videoEs2TsTsk, nullptr, "Sending start to videoEs2TsTsk thread...", "TsPkt videoEs2TsTsk() %d"},
        {&tsMuxTsk, nullptr, "Sending start to TsMux thread...", "TsMux startTsk() %d"},
        {&videoCaptureTsk, nullptr, "Sending start to capture threads...", "Capture startTsk() %d"},
    };
    for (const auto &s : starts) {
        rc = startAndLog(s.tsk, s.log, s.failed);
        if (rc != 0 && result == 0)
            result = rc;
    }
    if (!micFault) {
        rc = startAndLog(&audioTsk, "Sending start to audio thread...", "Audio startTsk() %d");
        if (rc != 0 && result == 0)
            result = rc;
    }
    // Set even when some step failed, so that a later stopMediaCore takes down whatever did come
    // up.
    encodersRunning = 1;
    return result;
}

int startEncoders(void)
{
    // On demand means neither pre-event buffering nor constant recording is configured, so the
    // pipeline is needed only for a recording or live view. An unmapped configuration reads as 0
    // for both and counts as on demand.
    const bool onDemand = cfgPreEventSetting() == 0 && cfgRecordToStorage() == 0;
    // The three refusals return 1, which sets them apart from 0 for a handled request and -1 for a
    // failed start on board type 4.
    if (encodersRunning) {
        zlog_warn(cat, "Mux already started...nothing to do!!");
        return 1;
    }
    if (isUnitDocked) {
        zlog_info(cat, "Docked, keep mediacore disabled!");
        return 1;
    }
    if (encodingDenied) {
        zlog_info(cat, "Encoding still denied, keep mediacore disabled!");
        return 1;
    }
    setPowerMode("standby");
    currGpsData.setTimeAccuracyScore(0xFFFFFFE0u); // bytes e0 ff ff ff
    // The pre-event ring is set up only when it will be used and does not exist yet; a ring left
    // from an earlier start is kept.
    if (cfgPreEventSetting() != 0 && cfgRecordToStorage() == 0 && !preEvtSharedMemory)
        initPreEvtParams(mediaHw, static_cast<uint32_t>(subtitlesPacketCount(&subParams)));
    if (onDemand) {
        zlog_info(cat, "Not recording already during startup - disabling Live audio");
        setLiveAudio(0);
    }
    const int board = getBoardType();
    // With nothing recording and no live view, an on-demand unit powers the sensor down and
    // reports 0. Board type 4 does the same whenever the last lock state was not 2, even if a
    // recording was requested.
    if ((onDemand && !recStarted && !lvsRunning) || (board == 4 && prevSensorLockState != 2)) {
        setSensorPower(mediaHw, 0);
        return 0;
    }
    zlog_info(cat, "Starting encoders & mux...");
    int result = 0;
    if (startMediaCore() != 0) {
        zlog_error(cat, "startMediaCore failed");
        // Only this board turns a failed start into -1 and tells subscribers that the sensor is
        // gone; on others the failure is just logged and 0 is returned.
        if (board == 4) {
            setGreenScreenAndSilence(1);
            send_int_msg_to_subsc(MSG_SENSOR_DISCONNECTED, 0);
            forceCableInterrupt(mediaHw);
            sensorConfigured = 0;
            result = -1;
        }
    }
    if (onDemand) {
        zlog_info(cat, "Restoring Live audio");
        setLiveAudio(1);
    }
    return result;
}

int stopMediaCore(void)
{
    int result = 0;
    avStartGrace = 0;
    if (encodersRunning == 1) {
        // Read once, so that the audio task's stop and delete agree even if micFault changes in
        // between.
        const bool audio = !micFault;
        // The buffers are freed once no task can touch them: after the stops
        // when every task stopped, else after the deletes ended them; a task
        // that could not be ended keeps them until the next start.
        int failed = 0;
        // Results are combined with |=, so one failure is remembered while the remaining tasks are
        // still stopped.
        if (audio)
            failed |= stopAndLog(&audioTsk, "Audio stopTsk() %d");
        failed |= stopAndLog(&videoCaptureTsk, "Capture stopTsk() %d");
        failed |= stopAndLog(&lvsTsk, "LVS Encode stopTsk() %d");
        failed |= stopAndLog(&jpegTsk, "JPEG Encode stopTsk() %d");
        failed |= stopAndLog(&videoEncodeTsk, "Video Encode stopTsk() %d");
        failed |= stopAndLog(&videoEs2TsTsk, "Video ES to TS stopTsk() %d");
        failed |= stopAndLog(&tsMuxTsk, "TS Mux stopTsk() %d");
        const bool freed = failed == 0;
        if (freed)
            ZEL_bufFree();
        int deleteFailed = 0;
        deleteFailed |= deleteAndLog(&videoCaptureTsk, "Capture deleteTsk() %d");
        deleteFailed |= deleteAndLog(&lvsTsk, "LVS Encode deleteTsk() %d");
        deleteFailed |= deleteAndLog(&jpegTsk, "JPEG Encode deleteTsk() %d");
        deleteFailed |= deleteAndLog(&videoEncodeTsk, "Video Encode deleteTsk() %d");
        if (audio)
            deleteFailed |= deleteAndLog(&audioTsk, "Audio deleteTsk() %d");
        deleteFailed |= deleteAndLog(&videoEs2TsTsk, "Video ES to TS deleteTsk() %d");
        // Only the multiplexer's delete result becomes the return value; failures of the other
        // deletes are logged and decide whether the buffers are kept.
        result = deleteAndLog(&tsMuxTsk, "TS Mux deleteTsk() %d");
        deleteFailed |= result;
        if (!freed) {
            if (deleteFailed == 0)
                ZEL_bufFree();
            else
                zlog_error(cat, "stream buffers kept: a task could not be ended");
        }
    }
    encodersRunning = 0;
    setPowerMode("standby");
    return result;
}

void endTaskProfile(OSA_PrfHndl *prf, const char *name)
{
    uint32_t longest = 0;
    {
        // The maximum is copied out and cleared under the lock, and the log line is written after
        // it is released. A maximum of 140 ms is logged and reset to 0; one of exactly 100 stays
        // and is not logged.
        std::lock_guard<std::mutex> hold(mediaHw.profileLock);
        OSA_prfEnd(prf, 1);
        if (prf->maxTime > 100) {
            longest = prf->maxTime;
            prf->maxTime = 0;
        }
    }
    if (longest)
        zlog_warn(cat, "==> %s.maxTime = %d ms ", name, static_cast<int>(longest));
}

// Takes the same lock as endTaskProfile, so a reset cannot fall between its test of maxTime and
// the clearing.
void resetTaskProfile(OSA_PrfHndl *prf)
{
    std::lock_guard<std::mutex> hold(mediaHw.profileLock);
    OSA_prfReset(prf);
}
