// factlog's start-up, message handling per state, the packet flush with its
// hourly snapshot and five-minute checks, and the exit steps.
#include "factlog.h"

#include "cam_daemon.h"
#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

mtdState_t g_currState;
// Copied from g_currState by metricsStart just before a run starts, so the loop can go on changing
// the live state meanwhile.
mtdState_t g_currStateSnapShot;
// Raised just before a metrics run is started. It turns away a second request and tells shutDown
// to leave the shared configuration open.
std::atomic<bool> g_metricsRunning{false};
std::atomic<uint32_t> g_metricsEntriesPerFile{20000};
// Null until startIPC has opened it, and the handlers test for that before use.
configParams_t *cfgSharedMemory = nullptr;

namespace {

// FL_NORMAL goes to FL_DOCKED or to the end directly when no event is pending. With one pending it
// passes through FL_DOCK_PENDING or FL_POWERDOWN_PENDING first, until MSG_EVT_DONE comes;
// MSG_UNDOCKED also ends the dock wait.
enum DaemonState { FL_NORMAL = 1, FL_DOCK_PENDING = 2, FL_DOCKED = 3, FL_POWERDOWN_PENDING = 4 };

constexpr uint32_t kStreamFileKb = 96256;
constexpr uint32_t kSnapshotTicks = 7200; // one hour
constexpr uint32_t kCheckTicks = 600;     // five minutes

// What the loop keeps between messages, apart from the recorded state in g_currState. Handlers add
// items to packet, and flushCurrentPacket writes it to the open files and empties it, as a rule at
// the end of a pass. Items added while the main file is closed wait there for a later flush.
struct Loop {
    int queue = -1;
    int state = FL_NORMAL;
    // Set when a recording stops or on MSG_RATF, cleared when the event is done. While it is set,
    // docking and power-down wait, so that the event can still be named and extracted.
    bool eventPending = false;
    uint8_t lastGpsFix = 0;
    uint32_t lastSnapshotTick = 0;
    uint32_t lastCheckTick = 0;
    bool simBatteryAbnormal = false;
    // For both descriptors only a value above 0 counts as open, so -1 and 0 both mean closed.
    int mainFd = -1;
    int evtFd = 0;
    MtdPacket packet;
    bool ended = false;
};
Loop g;

// A received message with its payload length (from its header, bounded by
// what arrived).
struct Msg {
    // Borrowed from loopPass's buffer, which the next receive overwrites.
    const CamIpcMsg *m;
    size_t len;
    uint8_t id() const { return m->id; }
};

// Copies a fixed-size payload record, zero-filling what the sender left out.
void readPayload(const Msg &msg, void *out, size_t need, const char *what)
{
    // Zeroing comes first, so a short payload reads as if padded: MSG_ERROR with just the two
    // bytes 05 00 gives 5. A short message is logged but still used, and bytes beyond need are
    // ignored.
    memset(out, 0, need);
    memcpy(out, msg.m->payload, std::min(msg.len, need));
    if (msg.len < need)
        zlog_error(cat, "%s: payload of %u bytes, %u expected", what, static_cast<unsigned>(msg.len),
                   static_cast<unsigned>(need));
}

uint32_t payloadU32(const Msg &msg, const char *what)
{
    uint8_t b[4];
    readPayload(msg, b, sizeof b, what);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// A text payload: up to its NUL, or up to the payload's end (logged).
std::string payloadText(const Msg &msg, size_t from = 0)
{
    if (from >= msg.len)
        return "";
    const char *p = reinterpret_cast<const char *>(msg.m->payload) + from;
    size_t n = strnlen(p, msg.len - from);
    if (n == msg.len - from)
        zlog_error(cat, "%s: text without its NUL, %u bytes taken", camMsgName(msg.id()), static_cast<unsigned>(n));
    return std::string(p, n);
}

// Stores text (at most 127 bytes) into a record field; true when it changed.
bool storeText(char (&field)[128], const std::string &text)
{
    std::string cut = text.substr(0, sizeof field - 1);
    if (cut == field)
        return false;
    // Clears all 128 bytes, so nothing of a longer old text stays behind the new one.
    memset(field, 0, sizeof field);
    memcpy(field, cut.data(), cut.size());
    return true;
}

// Bounded by N, so a configuration field filled to its last byte without a NUL is not read past
// its end.
template <size_t N> std::string cfgText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

void sendWriteDone()
{
    send_int_msg("lifecycled", MSG_PROC_WRT_DONE, 0);
}

void writeBatteryAbnormal(mtdState_t *state, MtdPacket *packet)
{
    // The measured flag and the simulated one are joined with OR, so clearing the simulation does
    // not hide a real condition. An item is written only when the joined value changes.
    uint8_t value = static_cast<uint8_t>(getBatteryAbnormal() != 0 || g.simBatteryAbnormal);
    if (value == state->batteryAbnormal)
        return;
    state->batteryAbnormal = value;
    zlog_notice(cat, "Battery Abnormal flag: %d", value);
    writeU8Item(packet, 0x2F, value);
}

void writeBatteryVolt(uint16_t mv)
{
    g_currState.batteryMv = mv;
    zlog_notice(cat, "Battery Level %u mV", mv);
    writeBatteryVoltItem(&g.packet, mv);
}

// Once per pass while the main file is open, and at a recording's stop and
// at docking.
void flushCurrentPacket()
{
    mtdState_t &s = g_currState;
    s.sysTick = getSysTick();
    // Strictly greater: at 7200 ticks since the last one nothing happens, at 7201 the snapshot is
    // added. Until initCurrState has run, the state is not filled in and no snapshot is due.
    if (s.initialised && diffSysTick(s.sysTick, g.lastSnapshotTick) > kSnapshotTicks) {
        writeStateSnapshot(&g.packet, &s);
        g.lastSnapshotTick = s.sysTick;
    }
    if (diffSysTick(s.sysTick, g.lastCheckTick) > kCheckTicks) {
        int temp = getTemperature();
        // A one-degree change is passed over, and the stored value moves only when an item is
        // written, so slow drift still adds up: from 25, 26 is skipped and 27 is recorded.
        if (abs(temp - s.temperature) > 1) {
            s.temperature = static_cast<int8_t>(temp);
            writeTemp(&g.packet, s.temperature);
        }
        uint16_t mv = static_cast<uint16_t>(getBatteryVolts());
        uint8_t percent = static_cast<uint8_t>(getBatteryPercent());
        if (percent != s.batteryPercent) {
            s.batteryPercent = percent;
            writeBatteryLevel(&g.packet, percent);
        }
        if (mv != s.batteryMv)
            writeBatteryVolt(mv);
        writeBatteryAbnormal(&s, &g.packet);
        g.lastCheckTick = s.sysTick;
    }
    // The same packet goes to both files, so it is cleared only after the second write.
    writeMtdFile(g.mainFd, &g.packet, &s);
    if (g.evtFd > 0)
        writeMtdFile(g.evtFd, &g.packet, &s);
    g.packet.clear();
}

void closeEventFile()
{
    closeMtdFile(&g.evtFd);
}

void dockAndClose()
{
    // The order matters: the dock item joins the packet, the flush writes it while the files are
    // open, and lifecycled is told that the writing is done only after both are closed.
    reportStateData(stateListDesc[ST_DOCK].onCode, &g_currState, &g.packet);
    flushCurrentPacket();
    closeEventFile();
    closeMtdFile(&g.mainFd);
    sendWriteDone();
}

void writeSecureSDCard()
{
    const char *status = getBootStatus();
    uint8_t secure = strcmp(status, "spi_locked") == 0 || strcmp(status, "spi_unlocked") == 0;
    if (secure == g_currState.secureSd)
        return;
    g_currState.secureSd = secure;
    zlog_notice(cat, "Secure SD: %s", secure ? "true" : "false");
    writeU8Item(&g.packet, 0x2A, secure);
}

void initCurrState()
{
    mtdState_t &s = g_currState;
    s.sysTick = getSysTick();
    storeText(s.tempDescription, "accelerometer");
    s.batteryPercent = static_cast<uint8_t>(getBatteryPercent());
    s.batteryMv = static_cast<uint16_t>(getBatteryVolts());
    zlog_notice(cat, "Battery Level %u mV", s.batteryMv);
    s.temperature = static_cast<int8_t>(getTemperature());
    s.storageCapacityKb = 0;
    s.storageTakenKb = 0;
    // Wipes what belongs to a past connection. The identity texts that powerUp has just filled in
    // are left alone.
    for (auto *text : {&s.apBssid, &s.apSsid, &s.cameraIp, &s.stationId, &s.room})
        memset(*text, 0, sizeof *text);
    s.slotId = 0;
    // From here on powerUp writes changed settings as items of their own, and flushCurrentPacket
    // may add its hourly snapshots.
    s.initialised = 1;
}

// On the first power-up the configuration only fills the state, since the snapshot near the end
// carries it. On a later one each changed value is also written as an item ahead of that snapshot.
void powerUp()
{
    mtdState_t &s = g_currState;
    const configParams_t *cfg = cfgSharedMemory;
    if (cfg) {
        const struct {
            char (*field)[128];
            std::string value;
            uint8_t code;
        } kTexts[] = {
            {&s.officerId, cfgText(cfg->officerId), 0x05},
            {&s.badgeId, cfgText(cfg->badgeId), 0x08},
            {&s.deviceId, cfgText(cfg->deviceId), 0x07},
        };
        for (const auto &t : kTexts) {
            // storeText has to stand first: it must update the field even while initialised is
            // still 0 and no item is written.
            if (storeText(*t.field, t.value) && s.initialised)
                writeTextItem(&g.packet, t.code, *t.field);
        }
        uint32_t quality = cfg->videoQuality;
        if (quality != s.recordingQuality) {
            s.recordingQuality = quality;
            if (s.initialised)
                writeU8Item(&g.packet, 0x54, static_cast<uint8_t>(quality));
        }
        if (storeText(s.timeZone, cfgText(cfg->timezone)) && s.initialised)
            writeTextItem(&g.packet, 0x04, s.timeZone);
        if (storeText(s.softwareVersion, cfgText(cfg->softwareVersion)) && s.initialised)
            writeVersion(&g.packet, s.softwareVersion);
        if (storeText(s.serialNumber, cfgText(cfg->serialNumber)) && s.initialised)
            writeTextItem(&g.packet, 0x10, s.serialNumber);
        if (memcmp(s.wifiMac, cfg->macAddress, sizeof s.wifiMac) != 0) {
            memcpy(s.wifiMac, cfg->macAddress, sizeof s.wifiMac);
            if (s.initialised)
                writeMacItem(&g.packet, s.wifiMac);
        }
    }
    writeSecureSDCard();
    openMtdFile(&g.mainFd);
    initCurrState();
    writeStateSnapshot(&g.packet, &s);
    reportStateData(stateListDesc[ST_SYSTEM_POWER].onCode, &s, &g.packet);
}

void startEventFile()
{
    std::string tmp = createTmpMtd();
    // Opened before the current event file is closed, so a failed open leaves that one in use.
    int fd = open(zel::RootPath(tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "Could not open evt metadata file %s : %s", tmp.c_str(), strerror(errno));
        return;
    }
    closeEventFile();
    g.evtFd = fd;
    // The header goes straight to the new file, but the snapshot goes through the shared packet,
    // so the main file gets it too if it is open.
    writeMtdHeader(fd);
    writeStateSnapshot(&g.packet, &g_currState);
}

// MSG_MTD_NAME: u32 start tick, u32 stop tick, the name.
void nameEvent(const Msg &msg)
{
    uint8_t ticks[8];
    readPayload(msg, ticks, sizeof ticks, "MSG_MTD_NAME");
    uint32_t start, stop;
    memcpy(&start, ticks, 4);
    memcpy(&stop, ticks + 4, 4);
    std::string name = payloadText(msg, 8);
    int fd = createEvtMtdFile(start, stop, name.c_str(), g.evtFd);
    // a still-open event file (a later recording) is never dropped for
    // an older event's extraction
    if (fd > 0 && fd != g.evtFd) {
        // Reached only with a new open descriptor. A result of 0 or less, or the one already held,
        // leaves g.evtFd as it was.
        closeEventFile();
        g.evtFd = fd;
    }
}

void gpsItems(const Msg &msg)
{
    uint8_t gps[sizeof(gpsLocationData_t)];
    readPayload(msg, gps, sizeof gps, "MSG_GPS_DATA");
    // Written on a change in either direction. Going from 1 to 0 adds the 0x94 item with 0 and no
    // position; while the byte stays 1 only positions are added.
    if (gps[0] != g.lastGpsFix)
        writeU8Item(&g.packet, 0x94, gps[0]);
    if (gps[0])
        writeGpsPosition(&g.packet, gps);
    g.lastGpsFix = gps[0];
}

void reportExternalInputEvent(const Msg &msg)
{
    externalInputAction_t a;
    readPayload(msg, &a, sizeof a, "MSG_EXTERNAL_INPUT_ACTION");
    zlog_info(cat, "%s: add external interface tag: %d - %d", __func__, static_cast<int>(a.input),
              static_cast<int>(a.change));
    // Entry 0 fills the slot for input 0, which the range check below turns away before -1 could
    // be used as an index.
    static const int kIndex[] = {-1, ST_EMERGENCY_LIGHTS, ST_SIREN, ST_AUX_INPUT, ST_BRAKE, ST_IGNITION};
    if (a.input < 1 || a.input > 5)
        return;
    const StateDesc &d = stateListDesc[kIndex[a.input]];
    bool active = a.change == 1;
    g_currState.states[d.index] = active;
    writeSimpleItem(&g.packet, active ? d.onCode : d.offCode);
}

void notSupported(const Msg &msg)
{
    zlog_error(cat, "IPC message %s not supported ", camMsgName(msg.id()));
}

void shutdownReason(uint32_t reason)
{
    char text[64];
    if (reason < CAM_SHUTDOWN_REASONS)
        snprintf(text, sizeof text, "%s", shutDownCodes_strings[reason]);
    else
        snprintf(text, sizeof text, "Unknown shutdown reason (%u)!", reason);
    writeTextItem(&g.packet, 0x29, text);
}

void xferConfig(const Msg &msg)
{
    xferStationCfg c;
    readPayload(msg, &c, sizeof c, "MSG_XFR_CONFIG_COMPLETE");
    mtdState_t &s = g_currState;
    s.slotId = c.slotId;
    writeU8Item(&g.packet, 0x13, c.slotId);
    const struct {
        char (*field)[128];
        std::string value;
        uint8_t code;
    } kTexts[] = {
        {&s.cameraIp, cfgText(c.cameraAddress), 0x0E},
        {&s.serverAddress, cfgText(c.serverAddress), 0x22},
        {&s.stationId, cfgText(c.stationNumber), 0x14},
        {&s.room, cfgText(c.roomNumber), 0x2E},
    };
    // Unlike powerUp, this writes an item for each field even when it has not changed.
    for (const auto &t : kTexts) {
        storeText(*t.field, t.value);
        writeTextItem(&g.packet, t.code, *t.field);
    }
}

void metricsStart()
{
    // A second run would overwrite g_currStateSnapShot while the first may still be reading it.
    if (g_metricsRunning)
        return;
    if (!cfgSharedMemory || cfgSharedMemory->metricsUploadUrl[0] == '\0') {
        zlog_notice(cat, "metric generation request ignored due to remote path not configured!");
        return;
    }
    g_currStateSnapShot = g_currState;
    // Raised before the start, so the run never executes with the flag down, and lowered again
    // when the start fails.
    g_metricsRunning = true;
    if (Mtd_GenerateMetrics() != 0)
        g_metricsRunning = false;
}

// Messages handled in every state. True when handled entirely (the loop
// takes the next message at once); false when it goes on to the states.
bool handleEveryState(const Msg &msg)
{
    mtdState_t &s = g_currState;
    switch (msg.id()) {
    case MSG_CFG_UPDATE_DONE:
        writeTextItem(&g.packet, 0x2B, cfgSharedMemory ? cfgText(cfgSharedMemory->configVersion).c_str() : "");
        return true;
    case MSG_STORAGE: {
        // The product is made in 64 bits and capped: 10 files give 962560 KB, while 50000 would
        // give 4812800000, over the 32-bit limit, and become UINT32_MAX.
        uint64_t files = cfgSharedMemory ? cfgSharedMemory->maxTsFiles : 0;
        uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(files * kStreamFileKb, UINT32_MAX));
        uint32_t taken =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{payloadU32(msg, "MSG_STORAGE")} * kStreamFileKb, UINT32_MAX));
        if (capacity != s.storageCapacityKb || taken != s.storageTakenKb) {
            s.storageCapacityKb = capacity;
            s.storageTakenKb = taken;
            writeStorageItem(&g.packet, capacity, taken);
        }
        return true;
    }
    case MSG_BATT_FULL:
        writeSimpleItem(&g.packet, 0x28);
        return true;
    case MSG_CHECKOUT_ALERT:
        writeSimpleItem(&g.packet, 0x2C);
        return true;
    case MSG_ERROR:
        writeErrorItem(&g.packet, static_cast<uint16_t>(payloadU32(msg, "MSG_ERROR")));
        return true;
    case MSG_PING:
        send_ping_resp_msg();
        return true;
    case MSG_TXR_STATION_DOCK:
        openMtdFile(&g.mainFd);
        return true;
    case MSG_WIFI_SSID:
        storeText(s.apSsid, payloadText(msg));
        writeTextItem(&g.packet, 0x0D, s.apSsid);
        return true;
    case MSG_WIFI_BSSID:
        storeText(s.apBssid, payloadText(msg));
        writeTextItem(&g.packet, 0x0C, s.apBssid);
        return true;
    case MSG_WIFI_ASSOCIATE:
        writeSimpleItem(&g.packet, 0x1F);
        return true;
    case MSG_XFR_CONFIG_COMPLETE:
        xferConfig(msg);
        return true;
    case MSG_METRICS_START:
        metricsStart();
        return true;
    case MSG_METRICS_MAX_ENTRIES_PER_FILE:
        g_metricsEntriesPerFile = payloadU32(msg, "MSG_METRICS_MAX_ENTRIES_PER_FILE");
        return true;
    case MSG_METADATA_SIM_BATT_ABNORMAL: {
        uint8_t v = 0;
        readPayload(msg, &v, 1, "MSG_METADATA_SIM_BATT_ABNORMAL");
        g.simBatteryAbnormal = v != 0;
        zlog_notice(cat, "Battry abnormal condition %s by user!", v ? "set" : "cleared");
        writeBatteryAbnormal(&s, &g.packet);
        return true;
    }
    case MSG_SYS_SHUTDOWN:
        shutdownReason(payloadU32(msg, "MSG_SYS_SHUTDOWN"));
        // False, so that stateNormal also sees the message and adds a button item for reason 0.
        return false;
    case MSG_RATF: {
        ratfTimes_t r;
        readPayload(msg, &r, sizeof r, "MSG_RATF");
        writeRatfItem(&g.packet, r.start, r.stop);
        return false;
    }
    default:
        return false;
    }
}

void stateNormal(const Msg &msg)
{
    mtdState_t &s = g_currState;
    static const struct {
        uint8_t id;
        uint8_t code;
    } kStateItems[] = {
        {MSG_COVERT_ON, 0x3A},        {MSG_COVERT_OFF, 0x3B},       {MSG_SYS_SLEEP, 0x5A},
        {MSG_SYS_WAKEUP, 0x5B},       {MSG_AUDIO_MUTED, 0x1B},      {MSG_AUDIO_UNMUTED, 0x1C},
        {MSG_WIFI_CONNECTED, 0x1D},   {MSG_WIFI_NOT_CONNECTED, 0x1E}, {MSG_ALLOW_ENCODE, 0x4E},
        {MSG_DENY_ENCODE, 0x4F},
    };
    if (msg.id() == MSG_COVERT_ON || msg.id() == MSG_COVERT_OFF)
        reportButtonActivity(&g.packet, 0, 1);
    for (const auto &r : kStateItems) {
        if (r.id == msg.id()) {
            reportStateData(r.code, &s, &g.packet);
            if (msg.id() == MSG_DENY_ENCODE)
                sendWriteDone();
            return;
        }
    }
    switch (msg.id()) {
    case MSG_EVT_CAT_REID:
        writeTextItem(&g.packet, 0x0B, payloadText(msg).substr(0, 127).c_str());
        break;
    case MSG_PWR_UP:
        powerUp();
        break;
    case MSG_PWR_DOWN:
        reportStateData(stateListDesc[ST_SYSTEM_POWER].offCode, &s, &g.packet);
        // Ending only sets a flag: loopPass still flushes the packet, with the power item in it,
        // if the main file is open, and then stops.
        if (g.eventPending)
            g.state = FL_POWERDOWN_PENDING;
        else
            g.ended = true;
        break;
    case MSG_SYS_SHUTDOWN:
        if (payloadU32(msg, "MSG_SYS_SHUTDOWN") == 0)
            reportButtonActivity(&g.packet, 0, 0);
        break;
    case MSG_REC_PRESSED:
        reportButtonActivity(&g.packet, 1, 0);
        break;
    case MSG_BACKLIGHT_RELEASED:
        reportButtonActivity(&g.packet, 2, 2);
        break;
    case MSG_BACKLIGHT_LONG_PRESSED:
        reportButtonActivity(&g.packet, 2, 1);
        break;
    case MSG_REC_START:
        startEventFile();
        reportStateData(stateListDesc[ST_RECORDING].onCode, &s, &g.packet);
        break;
    case MSG_REC_STOP:
        reportStateData(stateListDesc[ST_RECORDING].offCode, &s, &g.packet);
        if (g.evtFd > 0) {
            // Flushed here and not at the end of the pass, since the stop item has to reach the
            // event file before it closes.
            flushCurrentPacket();
            closeEventFile();
        }
        g.eventPending = true;
        break;
    case MSG_MTD_NAME:
        nameEvent(msg);
        break;
    case MSG_DOCKED:
        // With an event pending the files stay open and the dock item is left to stateDockPending,
        // so the event's metadata can still be extracted.
        if (g.eventPending) {
            g.state = FL_DOCK_PENDING;
        } else {
            dockAndClose();
            g.state = FL_DOCKED;
        }
        break;
    case MSG_BATT_LOW:
        writeSimpleItem(&g.packet, 0x27);
        break;
    case MSG_RATF:
        g.eventPending = true;
        break;
    case MSG_EVT_DONE:
        g.eventPending = false;
        break;
    case MSG_TZ_SET:
        tzset();
        break;
    case MSG_MIC_STATE_CHANGED:
        writeMicItem(&g.packet, payloadU32(msg, "MSG_MIC_STATE_CHANGED") != 0);
        break;
    case MSG_WIFI_SIGNAL_STRENGTH_DBM:
    case MSG_REMOTE_REC_STARTED:
    case MSG_REMOTE_REC_STOPPED:
        break;
    case MSG_GPS_DATA:
        gpsItems(msg);
        break;
    case MSG_EXTERNAL_INPUT_ACTION:
        reportExternalInputEvent(msg);
        break;
    default:
        notSupported(msg);
        break;
    }
}

void stateDockPending(const Msg &msg)
{
    switch (msg.id()) {
    case MSG_MTD_NAME:
        nameEvent(msg);
        break;
    case MSG_UNDOCKED:
    case MSG_EVT_DONE:
        if (msg.id() == MSG_UNDOCKED)
            zlog_warn(cat, "Received UNDOCK message before EVT_DONE.  cardkeeper stall");
        // Runs for both messages. After an undock the dock item is thus already written and the
        // file closed; the file is then opened again and the dock-off item follows, so the record
        // holds the pair in order.
        dockAndClose();
        g.eventPending = false;
        if (msg.id() == MSG_EVT_DONE) {
            g.state = FL_DOCKED;
        } else {
            openMtdFile(&g.mainFd);
            reportStateData(stateListDesc[ST_DOCK].offCode, &g_currState, &g.packet);
            g.state = FL_NORMAL;
        }
        break;
    case MSG_GPS_DATA:
        break;
    default:
        notSupported(msg);
        break;
    }
}

void stateDocked(const Msg &msg)
{
    switch (msg.id()) {
    case MSG_PWR_DOWN:
        g.ended = true;
        break;
    case MSG_MTD_NAME:
        // The files are closed in this state, so the main one is opened just for this name and
        // both are closed again after it.
        openMtdFile(&g.mainFd);
        nameEvent(msg);
        closeEventFile();
        closeMtdFile(&g.mainFd);
        break;
    case MSG_DOCKED:
        sendWriteDone();
        break;
    case MSG_UNDOCKED:
        openMtdFile(&g.mainFd);
        reportStateData(stateListDesc[ST_DOCK].offCode, &g_currState, &g.packet);
        g.state = FL_NORMAL;
        break;
    case MSG_RATF:
    case MSG_EVT_DONE:
    case MSG_GPS_DATA:
        break;
    default:
        notSupported(msg);
        break;
    }
}

void statePowerDownPending(const Msg &msg)
{
    switch (msg.id()) {
    case MSG_EVT_DONE:
        g.eventPending = false;
        g.ended = true;
        break;
    case MSG_MTD_NAME:
        nameEvent(msg);
        break;
    case MSG_GPS_DATA:
        break;
    default:
        notSupported(msg);
        break;
    }
}

void dispatchState(const Msg &msg)
{
    switch (g.state) {
    case FL_NORMAL:
        stateNormal(msg);
        break;
    case FL_DOCK_PENDING:
        stateDockPending(msg);
        break;
    case FL_DOCKED:
        stateDocked(msg);
        break;
    case FL_POWERDOWN_PENDING:
        statePowerDownPending(msg);
        break;
    default:
        zlog_error(cat, "rx msg %s in unknown state %d not supported ", camMsgName(msg.id()), g.state);
        break;
    }
}

void startIPC()
{
    g.queue = create_msg_q();
    bool ok = g.queue >= 0;
    if (!ok) {
        zlog_error(cat, "cannot create RX Q");
    } else {
        cfgSharedMemory = open_cfg_shared_mem();
        add_subscriber(MSG_METRICS_FILE_READY, "offloadd");
        // Sent last, when the queue, the configuration and the subscriber are in place.
        if (send_proc_ready_msg() != 0) {
            zlog_error(cat, "write_msg_queue ");
            ok = false;
        }
    }
    if (!ok) {
        zlog_error(cat, "Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
}

} // namespace

int parseOptions(int argc, char **argv, FactlogOptions *opts)
{
    int background = 0;
    if (camParseBackgroundOption(argc, argv, "factlog", &background) != 0)
        return -1;
    opts->background = background != 0;
    return 0;
}

void startUp(const FactlogOptions &opts)
{
    zel_start_logging("factlog");
    camDaemonise(opts.background);
    startIPC();
}

// Messages that handleEveryState finishes are taken one after another without a sleep. The first
// one that goes on to the states ends the receiving, so at most one such message is handled per
// pass and its items are flushed before the next is looked at.
bool loopPass()
{
    int sleepMs = 500;
    CamIpcMsg raw;
    int n;
    while ((n = receive_msg(g.queue, &raw)) > 0) {
        size_t declared = static_cast<size_t>(raw.header[0]) | static_cast<size_t>(raw.header[1]) << 8;
        // The header takes 6 bytes. With n 10 and a declared length of 8 only 4 payload bytes
        // arrived, so len is 4; the payload buffer's size is the third bound.
        size_t arrived = n > 6 ? static_cast<size_t>(n) - 6 : 0;
        Msg msg{&raw, std::min({declared, arrived, sizeof raw.payload})};
        if (handleEveryState(msg))
            continue;
        if (msg.id() == MSG_BACKEND_CONNECTED || msg.id() == MSG_BACKEND_DISCONNECTED)
            reportStateData(msg.id() == MSG_BACKEND_CONNECTED ? 0x4C : 0x4D, &g_currState, &g.packet);
        else
            dispatchState(msg);
        // A shorter sleep after a state message, as more may be waiting; the full 500 ms stands
        // when the queue ran dry.
        sleepMs = 50;
        break;
    }
    if (g.mainFd > 0)
        flushCurrentPacket();
    zel::GetClock().SleepFor(std::chrono::milliseconds(sleepMs));
    return !g.ended;
}

int shutDown()
{
    closeEventFile();
    closeMtdFile(&g.mainFd);
    // a metrics thread still running reads the segment until the exit
    if (!g_metricsRunning)
        close_cfg_shared_mem();
    delete_msg_q(g.queue);
    // Logging stops only after this, so a failed send can still be logged.
    if (send_proc_done_msg() != 0) {
        zlog_error(cat, "write_msg_queue ");
        return -1;
    }
    zel_stop_logging();
    return 0;
}
