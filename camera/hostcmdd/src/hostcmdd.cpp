// hostcmdd's start-up, message handling per state, loop pass and exit.
#include "hostcmdd.h"

#include "camcore.h"
#include "zelsys/root.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Runs one command file as a state machine: a message switches the state, and while the state is
// parsing, each loop pass runs one entry of the command table. A command function can park the
// machine in a wait state, where the table stands still until the matching reply puts it back to
// parsing. The empty table slot ends the run, removes the command file and carries out a restart
// or power-down put off until then. All of this shares hostcmd without locking, and startUp must
// come before the first loopPass and shutDown after the last.
HostCmd hostcmd;

namespace {

// Messages from lifecycled this daemon subscribes to.
const uint8_t kSubscriptions[] = {MSG_CFG_REQUEST,  MSG_PARSE_CMD_FILE_DONE, MSG_RESTART,
                                  MSG_STATE_CAPTURE, MSG_RATF,               MSG_MFD};

void printUsage()
{
    printf("hostcmdd usage:\n\t--background\n\t\trun in background\n");
}

void notSupported(const CamIpcMsg *msg)
{
    zlog_error(cat, "IPC message %s not supported ", camMsgName(msg->id));
}

// Whether a file exists; a stat error other than "does not exist" is
// logged and counts as absent.
bool isFilePresent(const std::string &devicePath)
{
    struct stat st;
    if (stat(zel::RootPath(devicePath).c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        zlog_error(cat, "stat() Error %s", strerror(errno));
    return false;
}

void buildMfdFileName()
{
    // Without a configuration the name becomes "/var/zel/mfd/mfd-.xml", so it is non-empty after
    // any power-up message. It is built just there, so a camera uid changed later takes effect at
    // the next MSG_PWR_UP.
    const configParams_t *cfg = hostcmd.cfg;
    std::string uid = cfg ? cfgText(cfg->cameraUid) : "";
    hostcmd.mfdFileName = std::string(kMfdDir) + "mfd-" + uid + ".xml";
}

void startParse()
{
    // Deleting first makes the OK answer the first element of a new response file, with no answers
    // left from an earlier run.
    deleteResponseFile();
    writeOkResponse();
    hostcmd.cmdFilePresent = isFilePresent(kCommandFile);
    hostcmd.mfdFilePresent = !hostcmd.mfdFileName.empty() && isFilePresent(hostcmd.mfdFileName);
    zlog_notice(cat, "Starting to parse Command file");
    // With neither file there, the parse is reported done at once and the state stays idle.
    // Otherwise the table starts at entry 0, and loopPass runs that entry in this same pass.
    if (hostcmd.cmdFilePresent || hostcmd.mfdFilePresent) {
        hostcmd.nextFunction = 0;
        hostcmd.state = HOSTCMD_PARSING;
    } else {
        send_msg_to_subsc(MSG_PARSE_CMD_FILE_DONE, nullptr, 0);
    }
}

void handleIdle(const CamIpcMsg *msg)
{
    switch (msg->id) {
    case MSG_PWR_UP:
        writeOkResponse();
        buildMfdFileName();
        break;
    case MSG_PWR_DOWN:
        hostcmd.ended = true;
        break;
    case MSG_STATE_CAPTURE_DONE:
        writeResponse("REQUEST_STATECAPTURE_CONFIRM",
                      {{"file", (hostcmd.cfg ? cfgText(hostcmd.cfg->serialNumber) : "") + ".tar"}});
        break;
    case MSG_KAVRO_UPGRADE_DONE:
        zlog_notice(cat, "Upgrade of DM365 complete");
        writeResponse("SOFTWARE_UPDATE_CONFIRM");
        break;
    case MSG_KAVRO_UPGRADE_FAILED:
        // answered, so the base learns the upgrade failed
        zlog_notice(cat, "Upgrade of DM365 failed");
        writeErrorResponse("SOFTWARE_UPDATE_ERROR", "Upgrade of DM365 failed");
        break;
    case MSG_RATF_DONE:
        // Accepted without an answer; the default branch would log it as not supported.
        break;
    case MSG_TZ_SET:
        // Makes libc reread the time zone for this process. Answer times are in UTC and do not
        // depend on it.
        tzset();
        break;
    case MSG_PARSE_CMD_FILE:
        startParse();
        break;
    default:
        notSupported(msg);
        break;
    }
}

void finishParse()
{
    // The command file goes before completion is announced, so a new parse request does not find
    // the same commands again.
    unlink(zel::RootPath(kCommandFile).c_str());
    send_msg_to_subsc(MSG_PARSE_CMD_FILE_DONE, nullptr, 0);
    hostcmd.state = HOSTCMD_IDLE;
    if (hostcmd.restartNeeded) {
        // Cleared before sending, so one configuration update asks for one restart. The request
        // follows the done message.
        hostcmd.restartNeeded = 0;
        send_msg_to_subsc(MSG_RESTART, nullptr, 0);
    }
    // A power-down that came during the parse takes effect here, after every table entry has had
    // its turn.
    if (hostcmd.powerDownPending)
        hostcmd.ended = true;
}

// The reply each wait state waits for.
uint8_t awaitedReply(uint8_t state)
{
    switch (state) {
    case HOSTCMD_WAIT_STATE_CAPTURE:
        return MSG_STATE_CAPTURE_DONE;
    case HOSTCMD_WAIT_CONFIG:
        return MSG_CFG_UPDATE_DONE;
    case HOSTCMD_WAIT_MFD:
        return MSG_MFD_DONE;
    case HOSTCMD_WAIT_RATF:
        return MSG_RATF_DONE;
    default:
        return 0;
    }
}

void handleWait(const CamIpcMsg *msg)
{
    if (msg->id == MSG_PWR_DOWN) {
        // The wait goes on: the state is unchanged and the remaining commands still run before
        // finishParse ends the loop.
        hostcmd.powerDownPending = true;
        return;
    }
    if (msg->id != awaitedReply(hostcmd.state)) {
        notSupported(msg);
        return;
    }
    switch (hostcmd.state) {
    case HOSTCMD_WAIT_STATE_CAPTURE:
        handleIdle(msg); // the same answer as in the idle state
        break;
    case HOSTCMD_WAIT_CONFIG: {
        const configParams_t *cfg = hostcmd.cfg;
        writeResponse("CONFIGURATION_UPDATE_CONFIRM",
                      {{"configVersion", cfg ? cfgText(cfg->configVersion) : ""}});
        // Only noted here, because a restart now would cut off the commands that follow in the
        // table.
        hostcmd.restartNeeded = 1;
        break;
    }
    case HOSTCMD_WAIT_RATF:
        writeResponse("CREATE_EVENT_CONFIRM");
        break;
    default:
        break;
    }
    // loopPass checks the state after the message is handled, so the next command function runs in
    // the same pass as this reply.
    hostcmd.state = HOSTCMD_PARSING;
}

} // namespace

int parseOptions(int argc, char **argv, HostCmdOptions *opts)
{
    static const struct option kOptions[] = {{"background", no_argument, nullptr, 'b'}, {nullptr, 0, nullptr, 0}};
    // getopt keeps its position in a global; resetting it lets this be called more than once in a
    // process.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "b", kOptions, nullptr)) != -1) {
        if (c != 'b') {
            printUsage();
            return -1;
        }
        opts->background = true;
    }
    return 0;
}

namespace {

void startIPC()
{
    bool ok = true;
    hostcmd.queue = create_msg_q();
    // A failed queue holds back the ready message but not the segment or the subscriptions. Either
    // failure ends in one MSG_ERROR to lifecycled.
    if (hostcmd.queue < 0) {
        zlog_error(cat, "cannot create RX Q");
        ok = false;
    }
    hostcmd.cfg = open_cfg_shared_mem();
    for (uint8_t id : kSubscriptions)
        add_subscriber(id, "lifecycled");
    if (ok && send_proc_ready_msg() != 0) {
        zlog_error(cat, "write_msg_queue ");
        ok = false;
    }
    if (!ok) {
        zlog_error(cat, "Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
}

} // namespace

void startUp(const HostCmdOptions &opts)
{
    zel_start_logging("hostcmdd");
    // daemon() forks and the parent exits, so this precedes startIPC: the surviving process
    // creates the queue and reports ready. If it fails, the daemon carries on in the foreground.
    if (opts.background && daemon(0, 0) != 0)
        zlog_error(cat, "daemon(): %s", strerror(errno));
    startIPC();
    hostcmd.restartNeeded = 0;
}

void handleMessage(const CamIpcMsg *msg)
{
    switch (hostcmd.state) {
    case HOSTCMD_IDLE:
        handleIdle(msg);
        break;
    case HOSTCMD_PARSING:
        if (msg->id == MSG_PWR_DOWN)
            hostcmd.powerDownPending = true;
        else
            notSupported(msg);
        break;
    case HOSTCMD_WAIT_STATE_CAPTURE:
    case HOSTCMD_WAIT_CONFIG:
    case HOSTCMD_WAIT_MFD:
    case HOSTCMD_WAIT_RATF:
        handleWait(msg);
        break;
    default:
        zlog_error(cat, "rx msg %s in unknown state %d not supported ", camMsgName(msg->id), hostcmd.state);
        break;
    }
}

bool loopPass()
{
    CamIpcMsg msg;
    int n;
    // Pings are answered in any state and do not use up the pass; the first other message ends the
    // draining and is the only one handled.
    while ((n = receive_msg(hostcmd.queue, &msg)) > 0 && msg.id == MSG_PING)
        send_ping_resp_msg();
    if (n > 0)
        handleMessage(&msg);
    if (hostcmd.state == HOSTCMD_PARSING) {
        CommandFunction fn = protocolCommandFunctions[hostcmd.nextFunction];
        if (fn) {
            // Advanced before the call, so a function that enters a wait state is not run again on
            // return. Without waits, entries 0 to 6 run in seven passes and the eighth finds the
            // empty slot, at least 3.5 seconds after the start with 500 ms sleeps.
            ++hostcmd.nextFunction;
            fn(hostcmd.cfg);
        } else {
            finishParse();
        }
    }
    return !hostcmd.ended;
}

int shutDown()
{
    // A failed step returns at once and leaves the later ones undone. Logging stops last because
    // the steps before it may still log.
    if (delete_msg_q(hostcmd.queue) != 0)
        return -1;
    if (send_proc_done_msg() != 0) {
        zlog_error(cat, "write_msg_queue ");
        return -1;
    }
    cleanSubscriptionList();
    zel_stop_logging();
    return 0;
}
