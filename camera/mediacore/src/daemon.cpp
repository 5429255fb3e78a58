// mediacore's start-up, control loop and shutdown.
#include "mediacore.h"

#include "cam_fatal.h"
#include "camcore.h"
#include "zelsys/clock.h"

#include <ipnc/alg.h>
#include <ipnc/codec_kit.h>
#include <ipnc/drv.h>

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// Names of the processes that messages are addressed to; kSubscriptions uses them as well.
constexpr const char *kLifecycle = "lifecycled";
constexpr const char *kCardkeeper = "cardkeeper";
constexpr const char *kRadiolink = "radiolink";
constexpr const char *kPanel = "panelctl";

enum { STORAGE_ERR_A = 277, STORAGE_ERR_B = 278, GRP_EVENT_INFO_SIZE = 345, LIVE_TARGET_SIZE = 23 };

// Payload fields are put together byte by byte, so they may lie at odd offsets: the bytes 0x34
// 0x12 give 0x1234.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Payload bytes that arrived with a message of count bytes.
uint16_t payloadLength(int count)
{
    // A message without payload, or a count shorter than the header, gives 0 instead of a negative
    // length; the upper limit keeps the later copies within the payload array.
    if (count <= CAM_IPC_HEADER_SIZE)
        return 0;
    return static_cast<uint16_t>(std::min(count - CAM_IPC_HEADER_SIZE, static_cast<int>(CAM_IPC_PAYLOAD_MAX)));
}

// Forwards the payload that arrived, zero-padded to at least record bytes
// (receivers read a fixed record from its start).
void forwardPayload(const char *to, uint8_t id, const CamIpcMsg *msg, int count, uint16_t record)
{
    uint8_t data[CAM_IPC_PAYLOAD_MAX] = {};
    uint16_t got = payloadLength(count);
    memcpy(data, msg->payload, got);
    // With a record of 23 bytes, a payload of 5 is sent as 23 bytes, the last 18 of them zero,
    // while a payload of 40 is sent as 40. The record must not exceed CAM_IPC_PAYLOAD_MAX.
    send_msg(to, id, data, std::max(got, record));
}

void stopPipeline(void)
{
    if (stopMediaCore() != 0)
        zlog_error(cat, "stopMediaCore()");
}

void prepareHead(void)
{
    if (twoPieceReady) {
        // The lock state is checked first, so the test of the channel below works on its result.
        checkSensorLock(mediaHw);
        if (isSensorChannelActive())
            setGreenScreenAndSilence(0);
        setLeds(mediaHw);
    }
}

bool onDemand(void)
{
    // With neither setting on, the pipeline is needed only for a recording or for live view, and
    // the handlers start and stop it around those.
    return cfgPreEventSetting() == 0 && cfgRecordToStorage() == 0;
}

void dropIdlePreEvtRing(void)
{
    if (cfgPreEventSetting() != 0 && cfgRecordToStorage() == 0 && preEvtSharedMemory) {
        // Buffering is switched off before the ring is closed. The callers stop the pipeline
        // first, so no frame is on its way to the ring when it goes.
        preEvtBuffering = 0;
        close_preevt_shared_mem();
        preEvtSharedMemory = nullptr;
    }
}

bool audioIsLive(void)
{
    // The cast makes a setting with its top bit set count as off here: 0xFFFFFFFF becomes -1,
    // which is not above 0.
    return (cfgPreEventAudio() != 0 &&
            (static_cast<int32_t>(cfgPreEventSetting()) > 0 || cfgRecordToStorage() != 0)) ||
           recStarted == 1;
}

int16_t muteFromConfig(void)
{
    return cfgAudioDisabled() != 0 ? 1 : 0;
}

void allowEncode(bool firstStep)
{
    // Only the explicit allow and deny messages pass true. Power-up, docking and undocking run the
    // same steps but leave encodingDenied as those messages last set it.
    if (firstStep)
        encodingDenied = 0;
    if (twoPieceReady) {
        checkSensorLock(mediaHw);
        if (isSensorChannelActive())
            setGreenScreenAndSilence(0);
    }
    startEncoders();
}

void denyEncode(bool firstStep)
{
    if (firstStep)
        encodingDenied = 1;
    stopPipeline();
    dropIdlePreEvtRing();
    setPowerMode("usb");
    // Sent last, so lifecycled hears that writing is done only after the pipeline has been stopped
    // and an idle ring closed.
    send_int_msg(kLifecycle, MSG_PROC_WRT_DONE, 0);
}

void undock(void)
{
    isUnitDocked = 0;
    if (twoPieceReady) {
        checkSensorLock(mediaHw);
        if (isSensorChannelActive())
            setGreenScreenAndSilence(0);
        else
            prevSensorLockState = 0;
    }
    allowEncode(false);
}

// While the encoders buffer the pre-event part, the recording segment is
// emptied before the multiplexer can see the recording flag, and buffering
// ends only after it is set: every frame lands in the pre-event ring or in
// the recording. From idle the pipeline starts on the emptied segment.
void recordStart(const CamIpcMsg *msg, int count)
{
    // Kept in a local because the decision is needed twice: for the switch out of pre-event
    // buffering here, and for the start from idle further down.
    const bool running = encodersRunning != 0;
    if (running) {
        zlog_info(cat, "mediacore already running...");
        if (preEvtBuffering == 1) {
            cleanTsSharedMem(tsSharedMemory);
            recStarted = 1;
            preEvtBuffering = 0;
        }
    }
    // Set for the idle case too, and before startEncoders, so the pipeline comes up with the
    // recording already flagged and chooseAudioInput can pick the microphone from the first block.
    recStarted = 1;
    setSensorPower(mediaHw, 1);
    prepareHead();
    if (micFault) {
        zlog_info(cat, "Trying to recover from previous mic error...");
        // Tried only after an earlier microphone fault. A failure is reported again but does not
        // hold back the recording.
        int rc = checkAudioInput();
        if (rc > 0) {
            zlog_info(cat, "... successful!");
            send_int_msg(kLifecycle, MSG_ERROR_CLEARED, CAM_ERR_NO_MIC_INPUT);
            micFault = 0;
        } else {
            zlog_error(cat, "... failed! (%d)", rc);
            send_int_msg(kLifecycle, MSG_ERROR, CAM_ERR_NO_MIC_INPUT);
        }
    }
    if (!running) {
        // Done only from idle: emptying the segment for a pipeline that is already recording would
        // throw away frames of that recording.
        cleanTsSharedMem(tsSharedMemory);
        startEncoders();
    }
    // the 345-byte event record, as much of it as arrived
    uint8_t record[GRP_EVENT_INFO_SIZE] = {};
    // The local array is zeroed first, so a short message leaves zeros at the end, and a longer
    // one is cut at 345 bytes. The template argument is spelled out because the two operands
    // differ in type.
    memcpy(record, msg->payload, std::min<uint16_t>(payloadLength(count), GRP_EVENT_INFO_SIZE));
    send_msg(kCardkeeper, MSG_REC_START, record, GRP_EVENT_INFO_SIZE);
}

void recordStop(void)
{
    recStarted = 0;
    if (twoPieceReady)
        setLeds(mediaHw);
    // Three cases: when recording to storage is configured, the pipeline runs on; with pre-event
    // recording it goes back to filling the ring; with neither, it stops unless live view still
    // needs it.
    if (cfgRecordToStorage() == 0) {
        if (cfgPreEventSetting() != 0) {
            // denyEncode and sysSleep may have closed the ring. It has to exist before the flag
            // below sends frames to it.
            if (!preEvtSharedMemory)
                initPreEvtParams(mediaHw, static_cast<uint32_t>(subtitlesPacketCount(&subParams)));
            preEvtBuffering = 1;
        } else if (!lvsRunning) {
            stopPipeline();
            setSensorPower(mediaHw, 0);
        }
    }
    // A mute or unmute requested during the recording ends with it, and the configured value
    // applies again.
    muteAudio = muteFromConfig();
    send_msg(kCardkeeper, MSG_REC_STOP, nullptr, 0);
}

void createJpegThumbnail(void)
{
    if (encodersRunning != 1)
        return;
    // The request goes to the capture task, not to JPEG_Thread, which takes its picture without
    // waiting and so needs it in the queue beforehand.
    if (OSA_tskSendMsg(&videoCaptureTsk, nullptr, ZEL_CMD_JPEG_REQUEST, nullptr, 0) != OSA_OK)
        zlog_error(cat, "OSA_tskSendMsg()");
}

void storageErrorCleared(void)
{
    storageError = 0;
    // Restarts only when something is to be recorded: to storage, to the pre-event ring, or for a
    // recording in progress.
    if (cfgRecordToStorage() != 0 || cfgPreEventSetting() != 0 || recStarted) {
        setSensorPower(mediaHw, 1);
        prepareHead();
        startEncoders();
    }
}

void sysSleep(void)
{
    inSleepMode = 1;
    stopPipeline();
    dropIdlePreEvtRing();
    if (twoPieceReady)
        setLeds(mediaHw);
    // Power goes off only after the pipeline has stopped, so capture is not running on a sensor
    // without power.
    setSensorPower(mediaHw, 0);
    setPowerMode("standby");
    // Set unless the last lock state was 2: a state of 1 gives SET, a state of 2 gives CLEAR. The
    // flag stays in place until sysWakeup has started the encoders.
    forceSensorDetect = prevSensorLockState != 2 ? 1 : 0;
    zlog_info(cat, "MSG_SYS_SLEEP, Force Sensor Detect flag: %s", forceSensorDetect ? "SET" : "CLEAR");
}

void sysWakeup(void)
{
    inSleepMode = 0;
    isUnitDocked = 0;
    if (twoPieceReady && !isSensorChannelActive())
        prevSensorLockState = 0;
    // The sensor gets power before prepareHead checks its lock and before the encoders start.
    setSensorPower(mediaHw, 1);
    if (twoPieceReady) {
        recButtonPressed = 1;
        prepareHead();
    }
    startEncoders();
    // Cleared last, so the steps above still run with the value that sysSleep left.
    forceSensorDetect = 0;
}

void gpsData(const CamIpcMsg *msg, int count)
{
    currGpsData.publish(msg->payload, payloadLength(count)); // zero beyond what arrived
    // Taken back from the shared record rather than from the message, so the subtitles get a
    // full-sized record even when the message was short.
    const gpsLocationData_t gps = currGpsData.take();
    subtitlesSetGps(&subParams, &gps);
    if (gpsDebug == 1) {
        const uint8_t *g = reinterpret_cast<const uint8_t *>(&gps);
        // The 16-bit values lie at offsets 5 and 10 of the record. The bytes 'N', 51, 30 and a
        // value of 1234 print as "N51 30.1234".
        zlog_info(cat, "Gps: %s %s  %c%02u %02u.%04u %c%03u %02u.%04u", g[1] ? "Kavro" : "ZR8",
                  g[0] ? "Locked" : "Unlocked", g[2], g[3], g[4], le16(g + 5), g[7], g[8], g[9], le16(g + 10));
    }
}

void startLiveStreaming(const CamIpcMsg *msg, int count)
{
    if (lvsRunning)
        return;
    // The ring is opened before the flag is set, because LVS_TskRun writes to it as soon as
    // lvsRunning is 1.
    openLiveView();
    lvsRunning = 1;
    if (cfgRecordToStorage() == 0 && cfgPreEventSetting() == 0) {
        setSensorPower(mediaHw, 1);
        prepareHead();
        startEncoders();
    }
    forwardPayload(kRadiolink, MSG_START_LIVE_STREAMING, msg, count, LIVE_TARGET_SIZE);
}

void stopLiveStreaming(void)
{
    if (lvsRunning != 1)
        return;
    // The order of startLiveStreaming in reverse: the flag stops new writes, then the pipeline
    // stops if nothing else needs it, and the ring is closed last. closeLiveView waits for a write
    // that is still in progress.
    lvsRunning = 0;
    if (cfgRecordToStorage() == 0 && cfgPreEventSetting() == 0 && !recStarted) {
        stopPipeline();
        setSensorPower(mediaHw, 0);
    }
    closeLiveView();
    send_msg(kRadiolink, MSG_STOP_LIVE_STREAMING, nullptr, 0);
}

void processExternalInputEvents(const CamIpcMsg *msg)
{
    int32_t input = static_cast<int32_t>(le32(msg->payload));
    int32_t change = static_cast<int32_t>(le32(msg->payload + 4));
    zlog_info(cat, "%s Type: %d, Action: %d", "processExternalInputEvents", input, change);
    // Inputs 1 to 3 use the bit of their own number and input 4 uses bit 0. Input 5 is accepted
    // without effect. Input 3 with change 1 sets the value 8, and change 2 clears it; other
    // changes leave the bits alone.
    int bit;
    switch (input) {
    case 1: bit = 1; break;
    case 2: bit = 2; break;
    case 3: bit = 3; break;
    case 4: bit = 0; break;
    case 5: return;
    default:
        zlog_warn(cat, "Unknown external input event (%d)", input);
        return;
    }
    if (change == 1)
        extInputActionBits = extInputActionBits | (1u << bit);
    else if (change == 2)
        extInputActionBits = extInputActionBits & ~(1u << bit);
}

void fpgaAvailable(int32_t value)
{
    if (value == 0) {
        twoPieceReady = 0;
        return;
    }
    twoPieceReady = isKavroType(16) ? 1 : 0;
    if (twoPieceReady) {
        // Evaluated once, when the head reports in, from the settings of that moment.
        fpgaIgnoreRemoteButton(onDemand() ? 1 : 0);
        send_int_msg_to_subsc(MSG_SENSOR_DISCONNECTED, 0);
        forceCableInterrupt(mediaHw);
        // Follows the disconnected message and the forced interrupt, so the next lock check starts
        // from state 1 and not from what an earlier head left behind.
        prevSensorLockState = 1;
    }
}

// The performance report every value x 10 loop passes; 0 turns it off. A
// period that does not fit 32 bits is refused.
void setPerfPeriod(int32_t value)
{
    if (value == 0) {
        perfEnabled = 0;
        return;
    }
    // Multiplied in 64 bits so that the range check sees the true product: 214748364 gives
    // 2147483640 and is accepted, 214748365 is refused. At 100 ms or more per pass, a value of 5
    // means 50 passes, about 5 seconds.
    const int64_t passes = static_cast<int64_t>(value) * 10;
    if (passes > INT32_MAX || passes < INT32_MIN) {
        zlog_warn(cat, "MSG_MEDIACORE_PERF: %d x 10 passes is out of range, ignored", value);
        return;
    }
    perfEnabled = 1;
    perfPeriod = static_cast<int32_t>(passes);
    perfCounter = 0;
}

void configureSubtitles(void)
{
    if (!cfgSharedMemory)
        return;
    if (subtitlesConfig(&subParams, cfgSharedMemory) != 0)
        zlog_error(cat, "subtitlesConfig(): out of memory");
}

struct Subscription {
    uint8_t id;
    const char *process;
};

// Registration order: the head states for panelctl, then cardkeeper, the
// microphone state, then lifecycled's messages.
const Subscription kSubscriptions[] = {
    {MSG_SENSOR_DISCONNECTED, kPanel},      {MSG_SENSOR_CONNECTING, kPanel},
    {MSG_SENSOR_CONNECTED, kPanel},         {MSG_SENSOR_DISCONNECTED, kCardkeeper},
    {MSG_SENSOR_CONNECTING, kCardkeeper},   {MSG_SENSOR_CONNECTED, kCardkeeper},
    {MSG_MIC_STATE_CHANGED, "factlog"},     {MSG_MIC_STATE_CHANGED, kRadiolink},
    {MSG_REC_PRESSED, kLifecycle},          {MSG_SENSOR_DISCONNECTED, kLifecycle},
    {MSG_SENSOR_CONNECTED, kLifecycle},
};

void startIPC(void)
{
    bool ok = false;
    msgQueue = create_msg_q();
    if (msgQueue < 0) {
        zlog_error(cat, "cannot create RX Q");
    } else {
        cfgSharedMemory = open_cfg_shared_mem();
        // Subscribers are entered before the ready message goes out, so no process that reacts to
        // it can miss a state change. Without a queue, neither the configuration memory nor the
        // subscriptions are set up.
        for (const auto &s : kSubscriptions)
            add_subscriber(s.id, s.process);
        if (send_proc_ready_msg() < 0)
            zlog_error(cat, "write_msg_queue ");
        else
            ok = true;
    }
    if (!ok) {
        zlog_error(cat, "Could not start IPC!!!");
        reportFatalInitError();
    }
}

void notSupported(uint8_t id)
{
    const char *name = camMsgName(id);
    char unknown[32];
    // An id without a name, or with an empty one, is logged by number; the local buffer lives
    // until the log call below.
    if (!name || !*name) {
        snprintf(unknown, sizeof unknown, "unknown id %u", id);
        name = unknown;
    }
    zlog_error(cat, "IPC message %s not supported ", name);
}

void printUsage(void)
{
    printf("mediacore usage:\n\t--background\n\t\trun in background\n");
    fflush(stdout);
}

} // namespace

int parseOptions(int argc, char **argv, DaemonOptions *opts)
{
    static const struct option kOptions[] = {{"background", no_argument, nullptr, 'b'}, {nullptr, 0, nullptr, 0}};
    // getopt_long keeps its position in a global, so a second call in the same process would
    // otherwise go on where the first one ended.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        if (c == 'b') {
            opts->background = true;
        } else {
            printUsage();
            return -1;
        }
    }
    return 0;
}

void startUp(const DaemonOptions &opts)
{
    initMediaHw();
    zel_start_logging("mediacore");
    // daemon() forks, and a child keeps only the calling thread, so it must come before any task
    // is created. Logging is already running, which lets a failure be recorded; start-up then
    // continues in the foreground.
    if (opts.background && daemon(0, 0) != 0)
        zlog_error(cat, "daemon(): %s", strerror(errno));
    tsSharedMemory = open_ts_shared_mem();
    cleanTsSharedMem(tsSharedMemory);
    setPowerMode("sd");
    // JPEG_TskRun locks this mutex, so it has to exist before any message can start the encoders.
    if (pthread_mutex_init(&codecMutex, nullptr) != 0) {
        zlog_error(cat, "pthread_mutex_init failure");
        reportFatalInitError();
    }
    zlog_info(cat, "DM365MM_init...");
    if (DM365MM_init() != 0) {
        zlog_error(cat, "DM365MM_init()");
        reportFatalInitError();
    }
    configureSensor(mediaHw); // nothing on board type 4: the head's start-up does it
    // Last, because it announces the process as ready: from then on messages may arrive that rely
    // on everything set up above.
    startIPC();
}

namespace {

// One received message, as the handlers see it.
struct Received {
    const CamIpcMsg *msg;
    int count;     // bytes as receive_msg returned them
    int32_t value; // the integer payload
};

bool isStorageError(int32_t code)
{
    return code == STORAGE_ERR_A || code == STORAGE_ERR_B;
}

void powerUp(const Received &)
{
    // Text settings and mute are taken from the configuration before undock starts the encoders,
    // so the first frames already carry them.
    configureSubtitles();
    muteAudio = muteFromConfig();
    update_metadata_locale_for_UK(mediaHw);
    undock();
}

void docked(const Received &)
{
    isUnitDocked = 1;
    if (twoPieceReady)
        send_int_msg(kPanel, MSG_SENSOR_CONNECTED, 0);
    denyEncode(false);
}

void storageErrorRaised(const Received &r)
{
    // Errors with other codes are ignored here, and the handler for cleared errors applies the
    // same test, so both act on codes 277 and 278 only.
    if (isStorageError(r.value)) {
        storageError = 1;
        stopPipeline();
    }
}

void refreshLeds(const Received &)
{
    if (twoPieceReady)
        setLeds(mediaHw);
}

void muteRequest(const Received &)
{
    // Without live audio the request changes nothing and the panel gets no answer.
    if (audioIsLive()) {
        zlog_info(cat, "Muting Audio");
        muteAudio = 1;
        send_int_msg(kPanel, MSG_AUDIO_MUTED, 0);
    }
}

void unmuteRequest(const Received &)
{
    if (audioIsLive()) {
        zlog_info(cat, "Un-Muting Audio");
        // Goes back to the configured value instead of a plain 0, so audio that is disabled in the
        // configuration stays muted.
        muteAudio = muteFromConfig();
        send_int_msg(kPanel, MSG_AUDIO_UNMUTED, 0);
    }
}

void nightTime(const Received &r)
{
    if (r.value == nightTimeMode)
        return;
    // Stored even when no head is present; the LEDs are touched only on a change and only with a
    // head.
    nightTimeMode = r.value;
    if (twoPieceReady) {
        zlog_info(cat, "Night time mode: %d", r.value);
        setLeds(mediaHw);
    }
}

void extraDebug(const Received &r)
{
    zlog_info(cat, "MSG_MEDIACORE_EXTRA_DEBUG: %x", static_cast<unsigned>(r.value));
    // One bit per switch, and each message sets all four: a value of 5 turns on simVideoStall and
    // simStartGrace and turns off the other two.
    simVideoStall = r.value & 1;
    simAudioStall = (r.value >> 1) & 1;
    simStartGrace = (r.value >> 2) & 1;
    simPersist = (r.value >> 3) & 1;
}

struct Handler {
    uint8_t id;
    // A plain function pointer, so the lambdas in the table must not capture anything; what they
    // need comes in through Received.
    void (*handle)(const Received &);
};

// Message id to handler; an id without a row is logged as not supported.
const Handler kHandlers[] = {
    {MSG_PWR_UP, powerUp},
    {MSG_PWR_DOWN, [](const Received &) {}}, // the loop ends after this pass
    {MSG_REC_START, [](const Received &r) { recordStart(r.msg, r.count); }},
    {MSG_REC_STOP, [](const Received &) { recordStop(); }},
    {MSG_DOCKED, docked},
    {MSG_UNDOCKED, [](const Received &) { undock(); }},
    {MSG_PARSE_CMD_FILE_DONE, [](const Received &) { undock(); }},
    {MSG_ALLOW_ENCODE, [](const Received &) { allowEncode(true); }},
    {MSG_DENY_ENCODE, [](const Received &) { denyEncode(true); }},
    {MSG_BATT_OK, [](const Received &) { subtitlesSetLowBattery(0); }},
    {MSG_BATT_FULL, [](const Received &) { subtitlesSetLowBattery(0); }},
    {MSG_BATT_LOW, [](const Received &) { subtitlesSetLowBattery(1); }},
    {MSG_CREATE_JPG_THUMBNAIL, [](const Received &) { createJpegThumbnail(); }},
    {MSG_ERROR, storageErrorRaised},
    {MSG_ERROR_CLEARED,
     [](const Received &r) {
         if (isStorageError(r.value))
             storageErrorCleared();
     }},
    {MSG_COVERT_ON, refreshLeds},
    {MSG_COVERT_OFF, refreshLeds},
    {MSG_SENSOR_LED_BRIGHTNESS_UPDATED, refreshLeds},
    {MSG_TZ_SET,
     [](const Received &) {
         // Makes the C library read the time zone again before the metadata locale is worked out.
         tzset();
         update_metadata_locale_for_UK(mediaHw);
     }},
    {MSG_PING, [](const Received &) { send_ping_resp_msg(); }},
    {MSG_SYS_SLEEP, [](const Received &) { sysSleep(); }},
    {MSG_SYS_WAKEUP, [](const Received &) { sysWakeup(); }},
    {MSG_MUTE_AUDIO, muteRequest},
    {MSG_UNMUTE_AUDIO, unmuteRequest},
    {MSG_GPS_DATA, [](const Received &r) { gpsData(r.msg, r.count); }},
    {MSG_START_LIVE_STREAMING, [](const Received &r) { startLiveStreaming(r.msg, r.count); }},
    {MSG_STOP_LIVE_STREAMING, [](const Received &) { stopLiveStreaming(); }},
    {MSG_MEDIACORE_PERF, [](const Received &r) { setPerfPeriod(r.value); }},
    {MSG_MEDIACORE_GPS_DBG, [](const Received &r) { gpsDebug = r.value != 0 ? 1 : 0; }},
    {MSG_SENSOR_RESET,
     [](const Received &) {
         zlog_info(cat, "In Reset()\n");
         DRV_exit();
         DRV_init();
     }},
    {MSG_SENSOR_PEEK,
     [](const Received &r) {
         // Layout of the payload: a 16-bit little-endian value, then three single bytes.
         const uint8_t *p = r.msg->payload;
         DRV_i2cPeek(le16(p), p[2], p[3], p[4]);
     }},
    {MSG_SENSOR_POKE,
     [](const Received &r) {
         // Here two 16-bit values come first, so the single bytes start at offset 4.
         const uint8_t *p = r.msg->payload;
         DRV_i2cPoke(le16(p), le16(p + 2), p[4], p[5]);
     }},
    {MSG_GRP_EVT_INFO,
     [](const Received &r) { forwardPayload(kCardkeeper, MSG_GRP_EVT_INFO, r.msg, r.count, GRP_EVENT_INFO_SIZE); }},
    {MSG_EXTERNAL_INPUT_ACTION, [](const Received &r) { processExternalInputEvents(r.msg); }},
    {MSG_FPGA_AVAILABLE, [](const Received &r) { fpgaAvailable(r.value); }},
    {MSG_NIGHT_TIME, nightTime},
    {MSG_SENSOR_POWER,
     [](const Received &r) {
         if (r.value != 0)
             DRV_powerUp();
         else
             DRV_powerDown();
     }},
    {MSG_MEDIACORE_EXTRA_DEBUG, extraDebug},
};

} // namespace

bool handleMessage(const CamIpcMsg *msg, int count)
{
    // The integer is decoded for every message, whatever its payload; handlers of messages with
    // another layout read r.msg instead.
    const Received r = {msg, count, camMsgIntValue(msg)};
    const Handler *h =
        std::find_if(std::begin(kHandlers), std::end(kHandlers), [&](const Handler &row) { return row.id == msg->id; });
    if (h == std::end(kHandlers))
        notSupported(msg->id);
    else
        h->handle(r);
    // The only message that ends the loop. Its table row is empty, because the cleaning up is left
    // to shutDown.
    return msg->id == MSG_PWR_DOWN;
}

bool loopPass(void)
{
    bool down = false;
    // One message at most is handled per pass, and the checks below run with or without one. After
    // a power-down message the pass is still completed before the result is returned.
    if (msgQueue >= 0) {
        CamIpcMsg msg;
        int n = receive_msg(msgQueue, &msg);
        if (n > 0)
            down = handleMessage(&msg, n);
    }
    periodicChecks(mediaHw);
    zel::GetClock().SleepFor(std::chrono::milliseconds(100));
    return down;
}

int shutDown(const char *argv0)
{
    int status = 0;
    zlog_info(cat, "Terminating %s process...", argv0);
    // First of all, since the tasks write to the segments that are closed below.
    stopPipeline();
    freeSubtitlesMem(&subParams);
    if (preEvtSharedMemory) {
        close_preevt_shared_mem();
        preEvtSharedMemory = nullptr;
    }
    if (cfgSharedMemory) {
        close_cfg_shared_mem();
        cfgSharedMemory = nullptr;
    }
    if (tsSharedMemory >= 0) {
        close_ts_shared_mem();
        tsSharedMemory = -1;
    }
    // Skipped when the sensor was never configured. A failed ALG_sysExit is tried once more; its
    // errors and those of DRV_exit are logged but do not change the exit status.
    if (sensorConfigured) {
        zlog_info(cat, "ALG_sysExit...");
        if (ALG_sysExit() != 0) {
            zlog_error(cat, "ALG_sysExit()");
            ALG_sysExit();
        }
        zlog_info(cat, "DRV_exit...");
        if (DRV_exit() != 0)
            zlog_error(cat, "DRV_exit()");
    }
    zlog_info(cat, "DM365MM_exit...");
    if (DM365MM_exit() != 0) {
        zlog_error(cat, "DM365MM_exit()");
        status = 1;
    }
    if (delete_msg_q(msgQueue) != 0)
        status = 1;
    // Sent after the segments, the hardware and the receive queue have been given up, so whoever
    // waits for it finds them released.
    if (send_proc_done_msg() < 0) {
        zlog_error(cat, "write_msg_queue ERROR ");
        status = 1;
    }
    pthread_mutex_destroy(&codecMutex);
    cleanSubscriptionList();
    // Logging stops last, so the errors of the steps above are still recorded.
    zel_stop_logging();
    return status;
}
