// usblinkd's start-up, main loop with the gadget state machine, the
// suspend-key thread and the exit steps.
#include "usblinkd.h"

#include "camcore.h"
#include "camcore_usb.h"
#include "stash.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

// Takes the daemon from option parsing to exit. The main loop reads messages from the queue and
// then advances a state machine that loads and unloads USB gadget modules, lending the base the
// serial port, the card or both, and taking them back on undock. loopPass drains the queue up to
// the first message that can concern the state, then calls stateStep once. A second thread reads
// the suspend key and may change the state too, hence usbLnkStateLock. startUp must run before the
// first pass, and shutDown after the last, since it joins that thread.
std::atomic<uint8_t> usbLnkStop{0};
// Stored by the serial command handlers and cleared when the serial port is opened. It outlives
// the serial phase, so the loop can still choose composite or plain storage and the read-only flag
// by it.
std::atomic<int32_t> usbModeRequest{0};
std::atomic<uint8_t> chargeState{0};
std::atomic<uint8_t> storageFreePercent{100};
std::atomic<uint8_t> exportInProgress{0};
// Null until startIPC opens it, for the whole run in standalone mode, and again after shutDown, so
// test it before use.
configParams_t *usbCfg = nullptr;

namespace {

using Ms = std::chrono::milliseconds;

constexpr Ms kDeadtime{50};
constexpr Ms kIdleDeadtime{250};

// Indexed by the state value, so the order must follow the USBLNK_STATE_ constants.
const char *const kStateNames[] = {
    "USBLNK_STATE_IDLE",          "USBLNK_STATE_GOTO_SERIAL",        "USBLNK_STATE_OPEN_SERIAL",
    "USBLNK_STATE_RUNNING_SERIAL", "USBLNK_STATE_EXIT_SERIAL",       "USBLNK_STATE_ABORT_SERIAL",
    "USBLNK_STATE_GOTO_MASS_STORAGE", "USBLNK_STATE_RUNNING_MASS_STORAGE", "USBLNK_STATE_EXIT_MASS_STORAGE",
    "USBLNK_STATE_GOTO_COMPOSITE", "USBLNK_STATE_RUNNING_COMPOSITE", "USBLNK_STATE_EXIT_COMPOSITE",
};

// Serial prefixes of the camera lines whose first letter the serial gadget
// shows differently.
const struct {
    const char *prefix;
    char letter;
} kPrefixRewrite[] = {{"KVA", 'Q'}, {"KVB", 'R'}};

// Published ids and their receivers, registered in this order.
const struct {
    uint8_t id;
    const char *process;
} kSubscriptions[] = {
    {MSG_EXIT_SERIAL_MODE, "lifecycled"},  {MSG_EXIT_MASS_STORAGE_MODE, "lifecycled"},
    {MSG_WIFI_ASSOCIATE, "radiolink"},     {MSG_EVENT_MFD, "lifecycled"},
    {MSG_TXR_CRIT_EVENTS_DONE, "lifecycled"}, {MSG_TXR_EVENTS_DONE, "lifecycled"},
    {MSG_TXR_FILE_EXP_START, "lifecycled"}, {MSG_TXR_FILE_EXP_DONE, "lifecycled"},
    {MSG_WIFI_ASSOCIATE, "factlog"},       {MSG_MASS_STORAGE_IGNORED, "panelctl"},
};

std::mutex usbLnkStateLock;
int usbLnkState = USBLNK_STATE_IDLE;

struct Daemon {
    int queue = -1;
    bool standalone = false;
    // 0: g_serial still to be loaded, 1: loaded, the port comes a pass later, 2: handed on to the
    // open state. The normal exit unloads the module only when this is not 0.
    int serialGadgetStep = 0;
    // 0: nothing to do, 1: the serial gadget was loaded, 2: undocked since then, so the idle state
    // calls usbChangeMode(4, 0) on each pass until checkUsbPhyPower returns false.
    int phyOffPending = 0;
    std::string serialGadgetNumber; // rewritten, for g_serial
    std::thread button;
};
Daemon d;

int defaultRunner(const std::vector<std::string> &argv)
{
    return zel::RunProgram(argv);
}
ProgramRunner g_runner = defaultRunner;

void printUsage(const char *path)
{
    printf("%s usage:\n", path);
    printf("\t--background\n\t\trun in background\n\t--standalone\n\t\trun without other ZEL apps\n");
}

// A serial number fit for a module argument: letters, digits and '-' of
// the first 16 characters (the module argument list is split at blanks).
std::string gadgetSerial(std::string s)
{
    // The cut comes before the filter, so dropped characters are not made up for: 16 characters
    // with two blanks among them give 14.
    s = s.substr(0, 16);
    std::string out;
    for (char c : s)
        if (isalnum(static_cast<unsigned char>(c)) || c == '-')
            out += c;
    return out;
}

std::string cfgSerialNumber()
{
    if (usbCfg)
        return std::string(usbCfg->serialNumber, strnlen(usbCfg->serialNumber, sizeof usbCfg->serialNumber));
    // without the segment: the manufacturing record's serial number
    uint8_t mfg[STASH_MFGDATA_LEN];
    if (PersistGetMfgData(mfg) == 1)
        return std::string(reinterpret_cast<char *>(mfg) + MFG_SERIAL_NUMBER,
                           strnlen(reinterpret_cast<char *>(mfg) + MFG_SERIAL_NUMBER, 16));
    return "";
}

void loadGadget(const std::vector<std::string> &argv)
{
    runProgram(argv);
}

void unloadGadget(const char *module)
{
    runProgram({"rmmod", module});
}

void massStorageArgs(std::vector<std::string> &argv, bool withRo)
{
    argv.push_back(std::string("file=") + kCardDevice);
    argv.push_back("stall=0");
    if (withRo)
        argv.push_back(std::string("ro=") + (usbModeRequest == USB_MODE_READ_ONLY ? "1" : "0"));
    argv.push_back("removable=y");
    argv.push_back("iManufacturer=Quillmarsh Video");
    argv.push_back("iProduct=Kavro");
    argv.push_back("iSerialNumber=" + gadgetSerial(cfgSerialNumber()));
}

void publish(uint8_t id)
{
    send_msg_to_subsc(id, nullptr, 0);
}

// Unmounts the card before a gadget exposes it: false when the card stays
// mounted, which keeps it away from the base.
bool unmountCard()
{
    ::sync();
    // The base works on the raw card device, so the camera's own mount must be gone first: two
    // users of one file system would damage it. Any non-zero status counts as still mounted.
    int rc = runProgram({"umount", kCardDevice});
    if (rc == 0)
        return true;
    zlog_error(cat, "Could not unmount %s (status %d): card not exposed", kCardDevice, rc);
    publish(MSG_MASS_STORAGE_IGNORED);
    publish(MSG_EXIT_MASS_STORAGE_MODE);
    return false;
}

// Runs the handler of the current state once. undock holds for this pass only, so the GOTO, OPEN
// and RUNNING states test it at once and move to an exit or abort state, whose clean-up runs on
// the next pass.
void stateStep(bool undock)
{
    int state = getUsbLnkState();
    switch (state) {
    case USBLNK_STATE_IDLE:
        if (d.phyOffPending == 2) {
            if (checkUsbPhyPower())
                usbChangeMode(4, 0);
            else
                d.phyOffPending = 0;
        }
        break;
    case USBLNK_STATE_GOTO_SERIAL:
        if (undock) {
            setUsbLnkState(USBLNK_STATE_ABORT_SERIAL);
        } else if (d.serialGadgetStep == 0) {
            // Steps 0 and 1 take separate passes, so a loop sleep lies between loading g_serial
            // and opening its port.
            usbChangeMode(1, 0);
            d.serialGadgetStep = 1;
            loadGadget({"modprobe", "g_serial", "iSerialNumber=" + d.serialGadgetNumber});
            usbChangeMode(1, 1);
            d.phyOffPending = 1;
        } else if (d.serialGadgetStep == 1) {
            d.serialGadgetStep = 2;
            setUsbLnkState(USBLNK_STATE_OPEN_SERIAL);
        } else {
            zlog_warn(cat, "unknown usb state %d", d.serialGadgetStep);
        }
        break;
    case USBLNK_STATE_OPEN_SERIAL:
        if (undock) {
            setUsbLnkState(USBLNK_STATE_ABORT_SERIAL);
            break;
        }
        // Cleared before the receive thread exists, because its handlers store the new request
        // here and a later clear would lose it.
        usbModeRequest = USB_MODE_NONE;
        setUsbLnkState(handleSerialOpen() == 0 ? USBLNK_STATE_RUNNING_SERIAL : USBLNK_STATE_ABORT_SERIAL);
        break;
    case USBLNK_STATE_RUNNING_SERIAL:
        // DONE comes from a handler that accepted a mode change. The threads are stopped from
        // here, in the next state, because the receive thread cannot join itself.
        if (undock)
            setUsbLnkState(USBLNK_STATE_ABORT_SERIAL);
        else if (serialGetState() == SERIAL_STATE_DONE)
            setUsbLnkState(USBLNK_STATE_EXIT_SERIAL);
        break;
    case USBLNK_STATE_EXIT_SERIAL:
        // The port is closed first, since a module whose device is still open cannot be removed.
        stopSerialThread();
        if (d.serialGadgetStep != 0)
            unloadGadget("g_serial");
        publish(MSG_EXIT_SERIAL_MODE);
        setUsbLnkState(USBLNK_STATE_IDLE);
        break;
    case USBLNK_STATE_ABORT_SERIAL:
        stopSerialThread();
        removeAllGadgets();
        publish(MSG_EXIT_SERIAL_MODE);
        setUsbLnkState(USBLNK_STATE_IDLE);
        break;
    case USBLNK_STATE_GOTO_MASS_STORAGE: {
        if (undock) {
            setUsbLnkState(USBLNK_STATE_EXIT_MASS_STORAGE);
            break;
        }
        usbChangeMode(1, 0);
        // The gadget is not loaded yet, so a failed unmount needs no unload, only the way back to
        // idle.
        if (!unmountCard()) {
            setUsbLnkState(USBLNK_STATE_IDLE);
            break;
        }
        std::vector<std::string> argv = {"modprobe", "g_mass_storage"};
        massStorageArgs(argv, true);
        loadGadget(argv);
        usbChangeMode(1, 1);
        setUsbLnkState(USBLNK_STATE_RUNNING_MASS_STORAGE);
        break;
    }
    case USBLNK_STATE_RUNNING_MASS_STORAGE:
        if (undock)
            setUsbLnkState(USBLNK_STATE_EXIT_MASS_STORAGE);
        break;
    case USBLNK_STATE_EXIT_MASS_STORAGE:
        unloadGadget("g_mass_storage");
        // Mounted again only after the unload, so the base and the camera do not use the card
        // together.
        runProgram({"mount", kCardDevice});
        publish(MSG_EXIT_MASS_STORAGE_MODE);
        setUsbLnkState(USBLNK_STATE_IDLE);
        break;
    case USBLNK_STATE_GOTO_COMPOSITE: {
        if (undock) {
            setUsbLnkState(USBLNK_STATE_EXIT_COMPOSITE);
            break;
        }
        usbChangeMode(1, 0);
        if (!unmountCard()) {
            if (usbCfg)
                usbCfg->usbCompositeActive = 0;
            setUsbLnkState(USBLNK_STATE_IDLE);
            break;
        }
        std::vector<std::string> argv = {"modprobe", "g_multi_ser_ms"};
        massStorageArgs(argv, false);
        loadGadget(argv);
        usbChangeMode(1, 1);
        setUsbLnkState(handleSerialOpen() == 0 ? USBLNK_STATE_RUNNING_COMPOSITE : USBLNK_STATE_IDLE);
        break;
    }
    case USBLNK_STATE_RUNNING_COMPOSITE:
        if (undock)
            exitCompositeMode();
        break;
    case USBLNK_STATE_EXIT_COMPOSITE:
        stopSerialThread();
        unloadGadget("g_multi_ser_ms");
        runProgram({"mount", kCardDevice});
        publish(MSG_EXIT_MASS_STORAGE_MODE);
        setUsbLnkState(USBLNK_STATE_IDLE);
        break;
    default:
        zlog_warn(cat, "Unhandled state");
        break;
    }
}

// Reads 16-byte event records until usbLnkStop is set. The non-blocking read with a 50 ms sleep
// lets the thread notice the stop, which the join in shutDown depends on. Without the input device
// the thread ends at once and the suspend key has no effect.
void newButtonThread()
{
    int fd = open(zel::RootPath(kInputDevice).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    // one event: u32 seconds, u32 microseconds, u16 type, u16 code, s32 value
    uint8_t ev[16];
    size_t have = 0;
    while (!usbLnkStop) {
        // A short read leaves a partial record in ev; the next read appends to it, and the record
        // is decoded only once all 16 bytes are there.
        ssize_t n = read(fd, ev + have, sizeof ev - have);
        if (n <= 0) {
            zel::GetClock().SleepFor(kDeadtime);
            continue;
        }
        have += static_cast<size_t>(n);
        if (have < sizeof ev)
            continue;
        have = 0;
        uint16_t type = static_cast<uint16_t>(ev[8] | ev[9] << 8);
        // Low byte first: 0x00 and 0x01 at offset 10 give 0 | 1 << 8 = 256, the one code
        // handleInputEvent accepts.
        uint16_t code = static_cast<uint16_t>(ev[10] | ev[11] << 8);
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(ev[12]) | static_cast<uint32_t>(ev[13]) << 8 |
                                             static_cast<uint32_t>(ev[14]) << 16 | static_cast<uint32_t>(ev[15]) << 24);
        handleInputEvent(type, code, value);
    }
    close(fd);
}

// Queue, shared configuration and subscriptions are set up before the process reports itself
// ready. A failure is logged and sent to lifecycled, but startUp goes on; without a queue loopPass
// skips receiving.
void startIPC()
{
    d.queue = create_msg_q();
    bool ok = d.queue >= 0;
    if (!ok) {
        zlog_error(cat, "%s: cannot create RX Q", "startIPC");
    } else {
        usbCfg = open_cfg_shared_mem();
        for (const auto &s : kSubscriptions)
            add_subscriber(s.id, s.process);
        if (send_proc_ready_msg() != 0) {
            zlog_error(cat, "%s: write_msg_queue ", "startIPC");
            ok = false;
        }
    }
    if (!ok) {
        zlog_error(cat, "Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
}

} // namespace

/* ---- state ---- */

void usbLinkStep(bool undock)
{
    stateStep(undock);
}

void usbLinkSetGadgetStep(int step)
{
    d.serialGadgetStep = step;
}

int usbLinkPhyOffPending()
{
    return d.phyOffPending;
}

const char *usbLnkStateName(int state)
{
    if (state < 0 || state >= static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]))
        return "UNKNOWN";
    return kStateNames[state];
}

int getUsbLnkState()
{
    std::lock_guard<std::mutex> g(usbLnkStateLock);
    return usbLnkState;
}

void setUsbLnkState(int state)
{
    // Read before the lock is taken, because getUsbLnkState locks the same non-recursive mutex and
    // would otherwise deadlock.
    int old = getUsbLnkState();
    zlog_notice(cat, "usblinkd state change: %s to %s", usbLnkStateName(old), usbLnkStateName(state));
    std::lock_guard<std::mutex> g(usbLnkStateLock);
    usbLnkState = state;
}

int InitUsbLnkState()
{
    std::lock_guard<std::mutex> g(usbLnkStateLock);
    usbLnkState = USBLNK_STATE_IDLE;
    return 0;
}

void DestroyUsbLnkState() {}

void setProgramRunner(ProgramRunner runner)
{
    g_runner = runner ? runner : defaultRunner;
}

int runProgram(const std::vector<std::string> &argv)
{
    return g_runner(argv);
}

void removeAllGadgets()
{
    // Only a result of exactly 1 counts as loaded; any other value leaves the module alone.
    for (const char *module : {"g_serial", "g_mass_storage", "g_multi_ser_ms"})
        if (isModuleLoaded(module) == 1)
            unloadGadget(module);
}

// Called by the main loop on undock and by the key thread on suspend. It only sets the state and
// leaves the unloading to the main loop's next step. An export cut short is closed with
// MSG_TXR_EVENTS_DONE carrying 1, where a routine end carries 0.
void exitCompositeMode()
{
    setUsbLnkState(USBLNK_STATE_EXIT_COMPOSITE);
    if (exportInProgress) {
        exportInProgress = 0;
        send_int_msg_to_subsc(MSG_TXR_EVENTS_DONE, 1);
    }
}

// Changes the first letter by the table, KVA12 to QVA12 and KVB12 to RVB12; other numbers are only
// cut to 16 characters.
std::string rewriteSerialPrefix(const std::string &serial)
{
    std::string s = serial.substr(0, 16);
    for (const auto &row : kPrefixRewrite)
        if (s.compare(0, 3, row.prefix) == 0) {
            s[0] = row.letter;
            break;
        }
    return s;
}

uint8_t storageFigure(uint32_t files, uint32_t maxFiles)
{
    if (maxFiles == 0 || files >= maxFiles)
        return 0; // no capacity known, or full (never a wrapped figure)
    // 250 of 1000 files give 100 - 25 = 75. The product needs 64 bits, since a count above
    // 42949672 times 100 does not fit in 32. With files below maxFiles the quotient is at most 99,
    // so the result is at least 1.
    return static_cast<uint8_t>(100 - static_cast<uint64_t>(files) * 100 / maxFiles);
}

void handleInputEvent(uint16_t type, uint16_t code, int32_t value)
{
    if (type != 1)
        return;
    if (code != 256) {
        zlog_error(cat, "Unhandled button %d", code);
        return;
    }
    if (value != 1)
        return;
    zlog_notice(cat, "USB Suspended");
    switch (getUsbLnkState()) {
    case USBLNK_STATE_GOTO_SERIAL:
        setUsbLnkState(USBLNK_STATE_ABORT_SERIAL);
        break;
    case USBLNK_STATE_OPEN_SERIAL:
    case USBLNK_STATE_RUNNING_SERIAL:
        // Joins the serial threads from the key thread; threadsLock keeps this apart from an open
        // or stop in the main loop. The second stop, in the abort state, finds nothing left to
        // join.
        stopSerialThread();
        setUsbLnkState(USBLNK_STATE_ABORT_SERIAL);
        break;
    case USBLNK_STATE_RUNNING_MASS_STORAGE:
        zlog_notice(cat, "Securing mass storage until undock");
        // The state stays as it is, so the card is not mounted again yet. The undock step does
        // that, after one more rmmod whose result is ignored.
        unloadGadget("g_mass_storage");
        break;
    case USBLNK_STATE_RUNNING_COMPOSITE:
        exitCompositeMode();
        break;
    default:
        break;
    }
}

/* ---- daemon ---- */

int parseOptions(int argc, char **argv, UsbLinkOptions *opts)
{
    static const struct option kOptions[] = {{"background", no_argument, nullptr, 'b'},
                                             {"standalone", no_argument, nullptr, 's'},
                                             {nullptr, 0, nullptr, 0}};
    // getopt keeps its position between calls, so a repeated parse must start again at the first
    // argument.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "bs", kOptions, nullptr)) != -1) {
        if (c == 'b') {
            opts->background = true;
        } else if (c == 's') {
            opts->standalone = true;
        } else {
            printUsage(argv[0]);
            return -1;
        }
    }
    if (opts->standalone)
        opts->background = false;
    return 0;
}

// The order matters: the key thread starts after daemon(), because a fork carries over only the
// calling thread, and the serial number is read after startIPC, which supplies usbCfg.
void startUp(const UsbLinkOptions &opts)
{
    d.standalone = opts.standalone;
    zel_start_logging("usblinkd");
    if (opts.background && daemon(0, 0) != 0)
        zlog_error(cat, "daemon(): %s", strerror(errno));
    if (opts.standalone) {
        printf("Running USBLINKD in standalone mode\n");
        fflush(stdout);
    } else {
        startIPC();
    }
    zlog_notice(cat, "*** Running PRODUCTION code build");
    if (InitUsbLnkState() != 0)
        zlog_error(cat, "Unable to init usbLnkStateLock");
    d.button = std::thread(newButtonThread);
    removeAllGadgets();
    d.serialGadgetNumber = gadgetSerial(rewriteSerialPrefix(cfgSerialNumber()));
}

bool loopPass()
{
    CamIpcMsg msg;
    bool taken = false;
    bool undock = false;
    // Cases ending in continue leave the state machine alone, and the next message is taken at
    // once. The others reach the break at the bottom, so later messages wait for the next pass and
    // an undock is acted on before them.
    while (d.queue >= 0 && !usbLnkStop && receive_msg(d.queue, &msg) > 0) {
        taken = true;
        switch (msg.id) {
        case MSG_PWR_UP:
            initSerialModeHandshakeParms();
            continue;
        case MSG_PWR_DOWN:
            usbLnkStop = 1;
            continue;
        case MSG_TZ_SET:
            tzset();
            continue;
        case MSG_PING:
            send_ping_resp_msg();
            continue;
        case MSG_STORAGE: {
            uint32_t files = static_cast<uint32_t>(camMsgIntValue(&msg));
            storageFreePercent = storageFigure(files, usbCfg ? usbCfg->maxTsFiles : 0);
            break;
        }
        case MSG_UNDOCKED:
            chargeState = 1;
            if (usbCfg)
                usbCfg->usbCompositeActive = 0;
            if (d.phyOffPending == 1)
                d.phyOffPending = 2;
            undock = true;
            break;
        case MSG_BATT_OK:
            chargeState = 1;
            break;
        case MSG_BATT_LOW:
            chargeState = 0;
            break;
        case MSG_BATT_FULL:
            chargeState = 2;
            break;
        case MSG_GOTO_SERIAL_MODE:
            // A mode request is taken only when idle; in any other state it is dropped, not
            // queued.
            if (getUsbLnkState() == USBLNK_STATE_IDLE) {
                setUsbLnkState(USBLNK_STATE_GOTO_SERIAL);
                d.serialGadgetStep = 0;
            }
            break;
        case MSG_GOTO_MASS_STORAGE_MODE:
            if (getUsbLnkState() == USBLNK_STATE_IDLE)
                setUsbLnkState(usbModeRequest == USB_MODE_COMPOSITE ? USBLNK_STATE_GOTO_COMPOSITE
                                                                     : USBLNK_STATE_GOTO_MASS_STORAGE);
            break;
        default:
            break;
        }
        break;
    }
    if (usbLnkStop)
        return false;
    stateStep(undock);
    // 50 ms while something is going on, 250 ms when idle, so a message to an idle daemon may wait
    // that long.
    zel::GetClock().SleepFor(taken || getUsbLnkState() != USBLNK_STATE_IDLE ? kDeadtime : kIdleDeadtime);
    return !usbLnkStop;
}

// Threads end before the things they use: first the serial threads, then the key thread, which
// sees usbLnkStop, and only then the shared configuration that command handlers read. main returns
// the result as the exit status.
int shutDown()
{
    usbLnkStop = 1;
    if (serialPortOpen()) {
        zlog_error(cat, "PWR DOWN during serial transfer");
        stopSerialThread();
    }
    if (d.button.joinable())
        d.button.join();
    if (usbCfg) {
        close_cfg_shared_mem();
        usbCfg = nullptr;
    }
    if (d.queue >= 0) {
        if (delete_msg_q(d.queue) != 0)
            return -1;
        if (send_proc_done_msg() != 0) {
            zlog_error(cat, "write_msg_queue");
            return -1;
        }
    }
    DestroyUsbLnkState();
    cleanSubscriptionList();
    zel_stop_logging();
    return 0;
}
