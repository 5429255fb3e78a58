// Periodic checks: performance report and the two-piece head's supervision.
#include "mediahw/checks.h"

#include "mediahw/sensor.h"

#include "cam_common.h"
#include "internal.h"

namespace {

struct PerfLine {
    MediaProfileIndex index;
    const char *format;
};

// Each format must take two doubles and then two ints, the order in which report passes them. The
// mux line is kept out because it prints a fifth value.
const PerfLine kPerfLines[] = {
    {PRF_CAPTURE, " CAPTURE  | %14.2f | %10.2f | %10d | %12d |"},
    {PRF_ENCODE, " ENCODE   | %14.2f | %10.2f | %10d | %12d |"},
    {PRF_RESIZER, " RESIZER  | %14.2f | %10.2f | %10d | %12d |"},
    {PRF_JPEG, " JPEG     | %14.2f | %10.2f | %10d | %12d |"},
    {PRF_LVS, " LVS      | %14.2f | %10.2f | %10d | %12d |"},
    {PRF_AUDIO, " AUDIO    | %14.2f | %10.2f | %10d | %12d |"},
};

// The configuration asks for encoders running between recordings.
bool alwaysEncoding(const MediaHwState &s)
{
    // An unmapped configuration counts as no.
    return s.cfg && (s.cfg->alwaysRecordToStorage != 0 || s.cfg->preEventSetting != 0);
}

// One side of the frame comparison (video or audio).
struct AvSide {
    // References into MediaHwState, so compareSide updates the real fields although AvSide itself
    // is passed by value.
    uint8_t &faultActive;
    uint32_t &lastCount;
    int code;
    const char *stalled;
    const char *cleared;
};

// Messages go out only when the fault state changes, so a lasting stall is reported once.
void compareSide(MediaHwState &s, AvSide side, bool still, uint32_t current)
{
    if (still && !side.faultActive) {
        zlog_error(cat, "%s %0d %0d", side.stalled, static_cast<int>(current), static_cast<int>(side.lastCount));
        send_int_msg("lifecycled", MSG_ERROR, side.code);
        side.faultActive = 1;
    } else if (!still && side.faultActive) {
        zlog_info(cat, "%s", side.cleared);
        send_int_msg("lifecycled", MSG_ERROR_CLEARED, side.code);
        side.faultActive = 0;
    } else {
        // No change of state on this side also ends the start grace.
        s.avStartGrace = 0;
    }
    // Stored after the log line, which still needs the previous count.
    side.lastCount = current;
}

} // namespace

void printfPerf(MediaHwState &s)
{
    if (s.perfEnabled != 1)
        return;
    // With perfPeriod 10, ten passes only count up and the eleventh reports.
    if (s.perfCounter != s.perfPeriod) {
        ++s.perfCounter;
        return;
    }
    // the tasks keep running: take each record's words and clear them in
    // one hold of the lock, log afterwards
    struct Taken {
        uint32_t total, count, max;
    } taken[PRF_COUNT] = {};
    {
        std::lock_guard<std::mutex> hold(s.profileLock);
        for (int i = 0; i < PRF_COUNT; ++i) {
            const MediaTaskProfile &p = s.profiles[i];
            // A record with a zero total or count is left uncleared, so its runs carry over to the
            // next report and the divisions below never see zero.
            if (!p.totalTime || !p.count || *p.count == 0 || *p.totalTime == 0)
                continue;
            taken[i] = {*p.totalTime, *p.count, p.maxTime ? *p.maxTime : 0};
            *p.count = 0;
            *p.totalTime = 0;
            // Only the mux line prints the maximum, so the other tasks' maxima are left running.
            if (i == PRF_TSMUX && p.maxTime)
                *p.maxTime = 0;
        }
    }
    zlog_info(cat, " Module   | Avg Time/Frame | Frame-rate | Total time | Total Frames |");
    auto report = [&](const Taken &t, const char *format, bool withMax) {
        if (t.count == 0)
            return;
        const double avg = static_cast<double>(t.total) / t.count;
        // Rate over the time spent working, not over elapsed time: 50 runs in 200 ms give 4.00 ms
        // a frame and a rate of 250.00.
        const double rate = static_cast<double>(t.count) * 1000.0 / t.total;
        if (withMax)
            zlog_info(cat, format, avg, rate, static_cast<int>(t.total), static_cast<int>(t.count),
                      static_cast<int>(t.max));
        else
            zlog_info(cat, format, avg, rate, static_cast<int>(t.total), static_cast<int>(t.count));
    };
    for (const PerfLine &l : kPerfLines)
        report(taken[l.index], l.format, false);
    report(taken[PRF_TSMUX], " TS MUX   | %14.2f | %10.2f | %10d | %12d | %10d\n", true);
    s.perfCounter = 0;
}

void checkRecordButton(MediaHwState &s)
{
    if (alwaysEncoding(s) && !s.inSleepMode)
        return;
    if (isSensorRecButtonPressed()) {
        // recButtonPressed limits a held button to one message. It starts at 1, so a button
        // already held at start-up must be released before it counts.
        if (!s.recButtonPressed) {
            zlog_info(cat, "Sensor record button pressed...");
            s.recButtonPressed = 1;
            send_msg_to_subsc(MSG_REC_PRESSED, nullptr, 0);
        }
    } else {
        s.recButtonPressed = 0;
    }
}

void checkAvCapture(MediaHwState &s)
{
    if (!alwaysEncoding(s) && !s.recStarted.load(std::memory_order_relaxed))
        return;
    // Counters and active faults stay frozen here, unlike the stopped-encoder case below.
    if (s.inSensorConfig || s.storageError)
        return;
    if (s.encodersRunning != 1) {
        resetFrameCheckCounters(s);
        s.videoFaultActive = 0; // dropped silently: the pipeline is down
        s.audioFaultActive = 0;
        return;
    }
    // Without a fault every fifth block compares, about 2.5 s at five 100 ms passes a block. An
    // active fault makes each block compare, so recovery shows sooner.
    if (s.avCheckCount++ == AV_COMPARE_BLOCKS - 1 || s.videoFaultActive || s.audioFaultActive) {
        const uint32_t video = s.videoCaptureCount.load(std::memory_order_relaxed);
        const uint32_t audio = s.audioCaptureCount.load(std::memory_order_relaxed);
        // Only equality with the previous count matters, so a wrapping counter does no harm.
        const bool videoStill = video == s.lastVideoCount || s.simVideoStall;
        const bool audioStill = audio == s.lastAudioCount || s.simAudioStall;
        // With simPersist 0 a simulated stall lasts for one comparison.
        s.simVideoStall = s.simPersist;
        s.simAudioStall = s.simPersist;
        // The grace doesn't suppress the errors below; it only restarts the count towards the
        // forced link reset.
        if ((videoStill && audioStill && s.avStartGrace) || s.simStartGrace) {
            s.avStartGrace = 0;
            s.avFaultCount = 0;
            s.simStartGrace = s.simPersist;
        }
        compareSide(s, {s.videoFaultActive, s.lastVideoCount, CAM_ERR_NO_VIDEO_FRAMES, "No video frame detected!",
                        "No video frame error cleared!"},
                    videoStill, video);
        // While micFault is set, the audio fault flag and last count keep their values.
        if (!s.micFault)
            compareSide(s, {s.audioFaultActive, s.lastAudioCount, CAM_ERR_NO_AUDIO_FRAMES,
                            "No audio frame detected!", "No audio frame error cleared!"},
                        audioStill, audio);
        s.avCheckCount = 0;
    }
    if (!s.videoFaultActive && !s.audioFaultActive)
        s.avFaultCount = 0;
    // A fault-free block leaves avFaultCount at 1, so a new fault gets here on its fourth block,
    // or its fifth if the grace has just zeroed the count. If the fault persists, the count starts
    // again from 0.
    if (s.avFaultCount++ == AV_FAULT_BLOCKS - 1) {
        if (s.twoPieceReady == 1) {
            zlog_error(cat, "Forcing cable interrupt to reconfigure sensor due to no audio or video.");
            forceCableInterrupt(s);
        }
        s.avStartGrace = 0;
        s.avFaultCount = 0;
    }
}

void supervisionBlock(MediaHwState &s)
{
    if (!s.inSleepMode || s.forceSensorDetect) {
        checkSensorLock(s);
        // Tested after checkSensorLock, so a head found in this block ends the forced checks at
        // once.
        if (s.forceSensorDetect && s.prevSensorLockState == SENSOR_LOCK_CONNECTED) {
            zlog_info(cat, "Force sensor check flag cleared");
            s.forceSensorDetect = 0;
        }
    }
    checkRecordButton(s);
    checkAvCapture(s);
}

void periodicChecks(MediaHwState &s)
{
    printfPerf(s);
    // The report above runs for any head; supervision needs the two-piece one.
    if (!s.twoPieceReady)
        return;
    if (++s.passCounter < SUPERVISION_PASSES)
        return;
    s.passCounter = 0;
    supervisionBlock(s);
}
