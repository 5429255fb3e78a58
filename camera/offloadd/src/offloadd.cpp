// offloadd: start-up, the message loop, the transfer state machine, the
// periodic STATUS, the metrics queue and the shutdown.
#include "offloadd.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

// The main loop runs on this one object: startUp() fills it, then each loopPass() takes at most
// one queued message, advances the transfer state machine by one step and considers a STATUS
// message. Message handlers mostly set state or flags here, and a later step acts on them.
// Transfer threads report back through separate job states, which checkJobs() polls while the
// machine waits for a backend request.
Offload offload;

struct xferStationCfg xferStationCfg;
char netDeviceName[5];
// Slot 1 holds the file export thread and slot 2 the upload thread started after a state capture.
// cancelTxrThreads() hands over all four slots.
pthread_t txrTids[4];
int currXferProtocol;
// Progress of the export job, as checkJobs() reads it: 0 lets a queued metrics file in, 1 marks
// parameters ready to export, 2 and 3 are a file's success and failure, 5 is a failed metrics
// export. Results 2 to 5 are answered with 6, so the same outcome isn't handled twice.
volatile int g_FileExportState;
FileUploadParams fileUploadParams;
FileDownloadParams fileDownloadParams;
pthread_mutex_t evtStagingMutex;
configParams_t *cfgSharedMemory;
int ulSharedMemory = -1;

namespace {

// Indexed by state number, so the order must match the TXR_ values, and stateName() must be given
// the new upper bound if a name is added.
const char *const kStateNames[] = {
    "Idle",      "Waiting for device", "Ready To Stage",  "Staging",    "Staging Complete",
    "Waiting for Link Up", "Ready to Connect", "Connected", "Sending Msg", "Waiting on Msg",
    "Handle Msg", "Stop Staging", "Wait on ok send",
};

// Holds its own copy of the path, so the message it came from can be reused. Paths longer than 63
// characters are cut by metricsEnqueue().
struct MetricsNode {
    uint32_t tick;
    char path[64];
};
std::deque<MetricsNode> g_metrics; // the FIFO of metrics files to upload

// Subscriptions, registered in this order before the ready message.
const struct {
    uint8_t id;
    const char *process;
} kSubscriptions[] = {
    {MSG_STATE_CAPTURE, "lifecycled"},     {MSG_EVENT_MFD, "lifecycled"},
    {MSG_CHECKOUT_ALERT, "lifecycled"},    {MSG_RATF, "lifecycled"},
    {MSG_TXR_CRIT_EVENTS_DONE, "lifecycled"}, {MSG_TXR_EVENTS_DONE, "lifecycled"},
    {MSG_TXR_FILE_EXP_START, "lifecycled"}, {MSG_TXR_FILE_EXP_DONE, "lifecycled"},
    {MSG_TXR_DEVICE_FOUND, "offloadd"},    {MSG_TXR_DEVICE_FOUND, "lifecycled"},
    {MSG_BACKEND_CONNECTED, "factlog"},    {MSG_BACKEND_DISCONNECTED, "factlog"},
    {MSG_EVENT_UPLOAD_STATUS, "panelctl"}, {MSG_CFG_UPDATE_DONE, "factlog"},
    {MSG_CHECKOUT_ALERT, "factlog"},       {MSG_CFG_UPDATE_DONE, "radiolink"},
    {MSG_READY_TO_STAGE, "cardkeeper"},
};

void startIpcFailed()
{
    zlog_error(cat, "Could not start IPC!!!");
    send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
}

// A failure here is reported to lifecycled but doesn't stop start-up. loopPass() therefore checks
// the queue descriptor before receiving.
void startIpc()
{
    offload.queue = create_msg_q();
    if (offload.queue < 0) {
        zlog_error(cat, "cannot create RX Q");
        startIpcFailed();
        return;
    }
    offload.cfg = cfgSharedMemory = open_cfg_shared_mem();
    ulSharedMemory = open_upload_status_shared_mem();
    // offloadd subscribes itself to MSG_TXR_DEVICE_FOUND, so handleMessage() gets that broadcast
    // through the ordinary queue like other subscribers.
    for (const auto &s : kSubscriptions)
        add_subscriber(s.id, s.process);
    if (send_proc_ready_msg() < 0) {
        zlog_error(cat, "write_msg_queue ");
        startIpcFailed();
    }
}

// Global curl set-up has to come before the transfer threads exist. If it fails, curlUsable stays
// false and stepReadyToConnect() connects without starting the export thread.
void startCurl()
{
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        zlog_error(cat, "Failed to initialize the curl library");
        offload.curlUsable = false;
        return;
    }
    offload.curlUsable = true;
    curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    zlog_info(cat, "curl: host = %s", v->host);
    zlog_info(cat, "curl: features = %08x", static_cast<unsigned>(v->features));
    zlog_info(cat, "curl: verion = %s", v->version);
    // curl reports a null pointer for a feature it was built without, and null must not reach a %s
    // format.
    zlog_info(cat, "curl: ssl version = %s", v->ssl_version ? v->ssl_version : "");
    zlog_info(cat, "curl: libz version = %s", v->libz_version ? v->libz_version : "");
}

// The connection is lost (peer shutdown, or a stream out of step): reconnect.
void peerShutdown(const char *why)
{
    zlog_warn(cat, "%s", why);
    closeBackendSocket();
    cancelTxrThreads();
    Txr_ChangeState(TXR_READY_TO_CONNECT);
    send_int_msg_to_subsc(MSG_TXR_EVENTS_DONE, 1);
}

// Makes one connection attempt per pass. On success it resets what belongs to the previous
// connection before the state machine moves on.
void stepReadyToConnect()
{
    int s = connectWithTimeout(xferStationCfg.serverAddress, xferStationCfg.serverPort, 1);
    if (s >= 0) {
        offload.sock = s;
        setTransferChannel(0);
        send_msg_to_subsc(MSG_BACKEND_CONNECTED, nullptr, 0);
        Txr_ChangeState(TXR_CONNECTED);
        // STATUS stays off on a new connection until stepSendingMsg() reaches the OK message, so
        // the backend doesn't get a STATUS first. Clearing statusSent makes the first STATUS due
        // at once.
        offload.statusEnabled = false;
        offload.statusSent = false;
        if (offload.curlUsable) {
            zlog_info(cat, "start file export thread");
            int rc = Txr_ExportThread(&txrTids[1], xferStationCfg.serverAddress);
            if (rc != 0) {
                zlog_error(cat, "failed to start the file export thread: %d", rc);
                offload.curlUsable = false;
            }
        }
        return;
    }
    stationConnectFailed();
    // The state is read again because the timer should restart only if the machine is still trying
    // to connect. Restarting it limits this log line to about one every 300 seconds.
    if (Txr_GetCurrentState() == TXR_READY_TO_CONNECT && stateTimerSeconds() >= 300) {
        zlog_info(cat, "waiting on backend server to make connection");
        restartStateTimer();
    }
}

// If the OK message can't be built, the state stays Connected and the next pass tries again.
// Clearing allEventsTransferred also holds back a deferred state capture in checkJobs().
void stepConnected()
{
    if (GenerateOkMsg() == 0) {
        Txr_ChangeState(TXR_SENDING_MSG);
        offload.pendingReply = REPLY_OK;
        offload.allEventsTransferred = false;
    }
}

// The req attribute of a message file, for the log.
std::string reqOf(const char *path)
{
    std::string req;
    if (!getReqAttr(path, "req", req))
        zlog_warn(cat, "%s req field missing", path);
    return req;
}

// Sends the file chosen by pendingReply. Result 0 moves on to waiting and -2 reconnects; other
// results leave the state alone, so the same message is tried again on the next pass.
void stepSendingMsg()
{
    if (offload.sock < 0) {
        zlog_error(cat, "socket is not a valid file descriptor: %d", offload.sock);
        cancelTxrThreads();
        Txr_ChangeState(TXR_READY_TO_CONNECT);
        return;
    }
    int reply = offload.pendingReply;
    // The range test guards the table index. REPLY_NONE, an out-of-range value or a reply without
    // a file means there is nothing to send, and the machine goes straight back to waiting.
    const char *file = reply > REPLY_NONE && reply < REPLY_COUNT ? kReplyFiles[reply] : nullptr;
    if (!file) {
        Txr_ChangeState(TXR_WAIT_MSG);
        return;
    }
    if (reply == REPLY_OK)
        offload.statusEnabled = true;
    zlog_info(cat, "send %s message to backend server", reqOf(file).c_str());
    int rc = Txr_SendMessage(offload.sock, file);
    if (rc == 0) {
        Txr_ChangeState(TXR_WAIT_MSG);
        restartStateTimer();
    } else if (rc == -2) {
        peerShutdown("possible socket shutdown by peer");
    }
    // checkJobs() counts one failure for each TRANSPORT_EXCEPTION it builds. At five the network
    // adapter is reset and the count starts again from zero.
    if (offload.exportFailures >= 5) {
        SoftResetLan7500();
        offload.exportFailures = 0;
    }
}

// The background checks of "Waiting on Msg": true when the step is over.
bool checkJobs()
{
    switch (jobState(g_FileExportState)) {
    case 2: {
        send_msg_to_subsc(MSG_TXR_FILE_EXP_DONE, nullptr, 0);
        const txrFileNode_t *node = exportedFileNode();
        // The byte count is added and announced only once the completion message exists.
        // REPLY_GET_FILE then makes stepSendingMsg() send that message on the next pass.
        if (node && buildFileCompleteMsg(node) == 0) {
            incUploadEventBytesXfered(static_cast<uint64_t>(node->size));
            send_int_msg_to_subsc(MSG_EVENT_UPLOAD_STATUS, node->size);
            Txr_ChangeState(TXR_SENDING_MSG);
            offload.pendingReply = REPLY_GET_FILE;
            setJobState(g_FileExportState, 6);
            return true;
        }
        zlog_error(cat, "failed to build FILE_COMPLETE message");
        break;
    }
    case 3: {
        zlog_warn(cat, "export thread failed to export file, send message");
        send_msg_to_subsc(MSG_TXR_FILE_EXP_DONE, nullptr, 0);
        const txrFileNode_t *node = exportedFileNode();
        if (node && buildTransportException(node, exportErrorText()) == 0) {
            ++offload.exportFailures;
            Txr_ChangeState(TXR_SENDING_MSG);
            offload.pendingReply = REPLY_GET_FILE;
            setJobState(g_FileExportState, 6);
            return true;
        }
        zlog_error(cat, "failed to build TRANSPORT_EXCEPTION message");
        break;
    }
    case 4:
        setJobState(g_FileExportState, 6);
        break;
    case 5:
        zlog_warn(cat, "export thread failed to export metrics file");
        setJobState(g_FileExportState, 6);
        // One failed metrics export drops the whole queue and also clears metricsAccepted, so
        // later metrics files are ignored until that flag is set again.
        metricsQueueFlush();
        break;
    default:
        break;
    }

    if (jobState(fileDownloadParams.state) == 2) {
        // The version is remembered only when the download left no error text. The completion
        // message is built in both cases, so the backend hears of failures too.
        if (fileDownloadParams.errorText[0] == '\0')
            snprintf(offload.downloadedVersion, sizeof offload.downloadedVersion, "%s", fileDownloadParams.version);
        // Cleared before the message is built, so a failed build is logged once and not repeated
        // on each pass.
        setJobState(fileDownloadParams.state, 0);
        if (BuildSwUpdateCompleteMsg(fileDownloadParams.version) == 0) {
            Txr_ChangeState(TXR_SENDING_MSG);
            offload.pendingReply = REPLY_UPDATE_SOFTWARE;
            return true;
        }
        zlog_error(cat, "failed to build SW UPDATE message");
    }
    int upload = jobState(fileUploadParams.state);
    // The upload job ends in 4 for a state capture and 2 for a file list. The value is saved in
    // capture before the job state is reset, since both the message and the reply depend on it.
    if (upload == 4 || upload == 2) {
        bool capture = upload == 4;
        setJobState(fileUploadParams.state, 0);
        if ((capture ? BuildStateCaptureCompleteMsg() : BuildFileListCompleteMsg()) == 0) {
            Txr_ChangeState(TXR_SENDING_MSG);
            offload.pendingReply = capture ? REPLY_STATE_CAPTURE : REPLY_FILE_LIST;
            return true;
        }
        zlog_error(cat, capture ? "failed to build STATE CAPTURE message" : "failed to build FILE LIST message");
    }
    // The acquire load pairs with a release store by the writer: once the new state is seen, data
    // written before it is visible as well.
    int ratf = __atomic_load_n(&ratfParams.state, __ATOMIC_ACQUIRE);
    if (ratf == 2 || ratf == 3) {
        setJobState(ratfParams.state, 0);
        if (!offload.announced) {
            zlog_info(cat, "RATF staged but upload deferred until connection is available");
        } else if (ratf == 3) {
            // Going back to Connected makes stepConnected() generate and send a fresh OK message
            // instead of a RATF completion.
            Txr_ChangeState(TXR_CONNECTED);
        } else if (BuildCreateEventCompleteMsg() == 0) {
            Txr_ChangeState(TXR_SENDING_MSG);
            offload.pendingReply = REPLY_RATF;
        } else {
            zlog_error(cat, "failed to build RATF message");
        }
    }
    // Takes one metrics file per pass, and only while the export job is idle, so files go out in
    // arrival order without displacing another export.
    if (jobState(g_FileExportState) == 0 && !g_metrics.empty()) {
        zlog_info(cat, "Metrics file exists, try to transfer");
        // A copy, not a reference, because pop_front() destroys the element.
        MetricsNode head = g_metrics.front();
        g_metrics.pop_front();
        Txr_SetMetricsFileExportParameters(head.tick, head.path);
        // Set after the parameters, so that a thread seeing state 1 finds them complete.
        setJobState(g_FileExportState, 1);
    }
    // A state capture that finished unasked waits here until all events have been transferred.
    // MSG_STATE_CAPTURE_DONE sets the flag when no upload job was waiting for it.
    if (offload.stateCaptureReady && offload.allEventsTransferred) {
        startUnsolicitedStateCapture();
        offload.pendingReply = REPLY_NONE;
        Txr_ChangeState(TXR_WAIT_MSG);
        offload.stateCaptureReady = false;
    }
    // The RATF branch changes state without returning, so the current state tells the caller
    // whether a message is now due.
    return Txr_GetCurrentState() != TXR_WAIT_MSG;
}

void stepWaitingOnMsg()
{
    // Finished jobs go before new requests. An unread request simply stays in the socket until a
    // later pass.
    if (checkJobs())
        return;
    int rc = Txr_GetMessage(offload.sock, kRequestFile);
    if (rc == 0) {
        Txr_ChangeState(TXR_HANDLE_MSG);
    } else if (rc == -2) {
        peerShutdown("connection shut down by peer, try to reconnect");
    } else if (rc == TXR_OUT_OF_STEP) {
        peerShutdown("connection out of step, try to reconnect");
    } else if (stateTimerSeconds() >= 300) {
        zlog_info(cat, "waiting on backend server to send a message");
        restartStateTimer();
    }
}

// On 0 the reply selected for the request is sent, and on -1 the machine waits for another request
// with no reply. Other results leave the state as handleRequest() left it.
void stepHandleMsg()
{
    int rc = handleRequest();
    if (rc == 0) {
        Txr_ChangeState(TXR_SENDING_MSG);
    } else if (rc == -1) {
        Txr_ChangeState(TXR_WAIT_MSG);
        offload.pendingReply = REPLY_NONE;
    }
}

void stepWaitOkSend()
{
    // A positive doneDuration, in minutes, marks a wait that hasn't begun. It is converted once,
    // for example 5 to 300 seconds, and zeroed so that later passes don't restart the timer.
    if (offload.doneDuration > 0) {
        offload.okResendWait = offload.doneDuration * 60;
        zlog_info(cat, "starting wait for %d seconds before resending OK msg", offload.okResendWait);
        restartStateTimer();
        offload.doneDuration = 0;
    }
    if (stateTimerSeconds() >= offload.okResendWait) {
        zlog_info(cat, "time to resend OK msg to the backend server");
        // The existing connection is kept; entering Connected is enough to have the OK message
        // built and sent again.
        Txr_ChangeState(TXR_CONNECTED);
    }
}

void runStateStep()
{
    switch (Txr_GetCurrentState()) {
    case TXR_IDLE:
        stationIdleStep();
        break;
    case TXR_WAIT_DEVICE:
        stationWaitDeviceStep();
        break;
    case TXR_READY_TO_STAGE:
        if (getUploadStagingState() == 0)
            Txr_ChangeState(TXR_STAGING);
        break;
    // Nothing to do per pass: MSG_STAGING_DONE in handleMessage() moves the machine on.
    case TXR_STAGING:
        break;
    case TXR_STAGING_COMPLETE:
        stationSetupStep();
        break;
    case TXR_WAIT_LINK_UP:
        stationLinkStep();
        break;
    case TXR_READY_TO_CONNECT:
        stepReadyToConnect();
        break;
    case TXR_CONNECTED:
        stepConnected();
        break;
    case TXR_SENDING_MSG:
        stepSendingMsg();
        break;
    case TXR_WAIT_MSG:
        stepWaitingOnMsg();
        break;
    case TXR_HANDLE_MSG:
        stepHandleMsg();
        break;
    case TXR_WAIT_OK_SEND:
        stepWaitOkSend();
        break;
    // A state with no case above falls back to Idle, so the machine can't stay stuck in it.
    default:
        zlog_error(cat, "unexpected state entered: %d", Txr_GetCurrentState());
        Txr_ChangeState(TXR_IDLE);
        break;
    }
}

// The first STATUS goes out as soon as it is enabled, later ones at least statusInterval seconds
// apart. With an interval of 30 and the last one at second 100, the next goes on the first pass
// from second 130. An interval of 0 turns STATUS off.
void statusCheck()
{
    if (offload.sock <= 0 || !offload.statusEnabled || offload.statusInterval == 0)
        return;
    auto now = monoNow();
    if (offload.statusSent && now - offload.lastStatus < std::chrono::seconds(offload.statusInterval))
        return;
    buildStatusMsg();
    offload.lastStatus = now;
    if (Txr_SendMessage(offload.sock, kStatusFile) == -2) {
        peerShutdown("possible socket shutdown by peer");
        return;
    }
    // Send errors other than -2 also count as sent, so the next try comes a full interval later.
    offload.statusSent = offload.statusEnabled;
}

// Expects "host:port" text. The payload may fill its array without a terminator, hence strnlen.
// For "station:7000" the colon is at 7, giving the host "station" and the port 7000.
void handleSetEthAddr(const CamIpcMsg *msg)
{
    const char *text = reinterpret_cast<const char *>(msg->payload);
    std::string s(text, strnlen(text, sizeof msg->payload));
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        zlog_error(cat, "failed to set the Ethernet address");
        return;
    }
    // The host is limited to 19 characters. The copy below brings no terminator; the zeroed buffer
    // provides it.
    std::string address = s.substr(0, colon).substr(0, 19);
    memset(xferStationCfg.serverAddress, 0, sizeof xferStationCfg.serverAddress);
    memcpy(xferStationCfg.serverAddress, address.data(), address.size());
    xferStationCfg.serverPort = atoi(s.c_str() + colon + 1);
    zlog_info(cat, "Set backend server: IP=%s, port = %d", xferStationCfg.serverAddress, xferStationCfg.serverPort);
}

// The payload is the path of an XML file, not the XML itself. Request types other than the two
// handled here leave rc at -1 and are logged as failures.
void handleRecvXml(const CamIpcMsg *msg)
{
    const char *text = reinterpret_cast<const char *>(msg->payload);
    std::string path(text, strnlen(text, sizeof msg->payload));
    int type = getReqMsgType(path.c_str());
    int rc = -1;
    if (type == REQ_GET_EVENT_LIST) {
        rc = HandleGetEventList();
    } else if (type == REQ_NEXT_EVENT) {
        std::string reid;
        getReqAttr(path.c_str(), "reid", reid);
        rc = BuildEventXmlFile(reid.c_str());
    }
    if (rc != 0)
        zlog_error(cat, "failed to process rcvd XML request");
}

} // namespace

const char *stateName(int state)
{
    return state >= 0 && state <= 12 ? kStateNames[state] : "Unknown";
}

int Txr_GetCurrentState()
{
    return offload.state;
}

// Doesn't touch the state timer. A step that measures time in its new state must call
// restartStateTimer() itself.
void Txr_ChangeState(int next)
{
    zlog_info(cat, "Transition from state \"%s\" to \"%s\"", stateName(offload.state), stateName(next));
    offload.state = next;
}

// Steady time, so setting the system clock can't stretch or shorten the intervals measured with
// it.
std::chrono::steady_clock::time_point monoNow()
{
    return zel::GetClock().Now();
}

void restartStateTimer()
{
    offload.stateTimer = monoNow();
}

// Fractions are cut off: 299.9 seconds counts as 299 and doesn't yet meet a limit of 300.
long stateTimerSeconds()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(monoNow() - offload.stateTimer).count());
}

// May be called repeatedly. Setting sock to -1 makes further calls do nothing, so subscribers get
// one MSG_BACKEND_DISCONNECTED per connection.
void closeBackendSocket()
{
    if (offload.sock >= 0) {
        shutdown(offload.sock, SHUT_RDWR);
        close(offload.sock);
        offload.sock = -1;
        send_msg_to_subsc(MSG_BACKEND_DISCONNECTED, nullptr, 0);
    }
}

// The threads stop at their next check (a transfer aborts through its
// progress callback) and are joined in slot order.
void cancelTxrThreads()
{
    stopTxrThreads(txrTids, 4);
}

void metricsQueueFlush()
{
    g_metrics.clear();
    offload.metricsAccepted = false;
}

int metricsEnqueue(uint32_t tick, const char *path)
{
    MetricsNode n = {tick, {}};
    snprintf(n.path, sizeof n.path, "%s", path ? path : "");
    // Logged before the push, while empty() still tells whether this file becomes the head of the
    // queue.
    zlog_info(cat, g_metrics.empty() ? "Added to head of queue %u %s" : "Added to tail of queue %u %s", tick, n.path);
    g_metrics.push_back(n);
    return 0;
}

size_t metricsQueueLength()
{
    return g_metrics.size();
}

void handleMessage(const CamIpcMsg *msg)
{
    switch (msg->id) {
    case MSG_PWR_DOWN:
        // Must come before closeBackendSocket(), which sets sock to -1 and would hide that a
        // connection was open.
        if (offload.sock >= 0)
            send_int_msg_to_subsc(MSG_TXR_EVENTS_DONE, 1);
        closeBackendSocket();
        Txr_ChangeState(TXR_IDLE);
        // loopPass() sees this right after the message and returns before another state step or
        // STATUS.
        offload.running = false;
        break;
    case MSG_STORAGE: {
        uint32_t count = static_cast<uint32_t>(camMsgIntValue(msg));
        uint32_t max = offload.cfg ? offload.cfg->maxTsFiles : 0;
        if (max == 0)
            zlog_error(cat, "Failed to read maxTsFiles from cfg shared memory");
        else
            offload.freeStoragePct = 100 - static_cast<int>(static_cast<uint64_t>(count) * 100 / max);
        break;
    }
    case MSG_STATE_CAPTURE_DONE:
        // State 3 means an upload job was waiting for this capture, so it starts now. Otherwise
        // the capture is noted and checkJobs() picks it up once all events are transferred.
        if (jobState(fileUploadParams.state) == 3) {
            Txr_UploadThread(&txrTids[2], xferStationCfg.serverAddress);
            Txr_ChangeState(TXR_WAIT_MSG);
            offload.pendingReply = REPLY_NONE;
        } else {
            offload.stateCaptureReady = true;
        }
        break;
    case MSG_UNDOCKED:
    case MSG_TXR_STATION_UNDOCK:
        stationUndock();
        break;
    case MSG_BATT_OK:
        offload.chargedState = 1;
        break;
    case MSG_BATT_LOW:
        offload.chargedState = 0;
        break;
    case MSG_BATT_FULL:
        offload.chargedState = 2;
        break;
    case MSG_RATF_DONE:
        if (jobState(ratfParams.state) == 1) {
            zlog_info(cat, "Staging CREATE_EVENT initiated RATF");
            stageEventRatfFiles(txrTids, 0);
        } else {
            zlog_info(cat, "Staging CLI inititated RATF");
            stageEventRatfFiles(txrTids, 1);
        }
        break;
    case MSG_TZ_SET:
        tzset();
        break;
    case MSG_STAGING_DONE:
        // In Idle the staging result no longer belongs to a running transfer, and accepting it
        // would push the machine back into connecting.
        if (Txr_GetCurrentState() == TXR_IDLE) {
            zlog_info(cat, "Offloadd ignoring staging in idle");
        } else {
            RestoreStagedFileList();
            Txr_ChangeState(TXR_STAGING_COMPLETE);
        }
        break;
    case MSG_PING:
        send_ping_resp_msg();
        break;
    case MSG_TXR_STATION_DOCK:
        stationDock();
        break;
    case MSG_TXR_SET_ETH_ADDR:
        handleSetEthAddr(msg);
        break;
    case MSG_TXR_RECV_XML:
        handleRecvXml(msg);
        break;
    case MSG_TXR_DEVICE_FOUND:
        if (Txr_GetCurrentState() == TXR_WAIT_DEVICE)
            stationDeviceFound();
        break;
    case MSG_METRICS_FILE_READY: {
        metricsFileReady_t ready;
        // Copied out because the payload is a plain byte array, which needn't be aligned for the
        // struct. The path is then terminated by force, since the sender may have filled it
        // completely.
        memcpy(&ready, msg->payload, sizeof ready);
        ready.path[sizeof ready.path - 1] = '\0';
        zlog_info(cat, "Received MSG_METRICS_FILE_READY %u, %s", ready.lastSysTick, ready.path);
        if (offload.metricsAccepted)
            metricsEnqueue(ready.lastSysTick, ready.path);
        break;
    }
    default:
        break;
    }
}

// An argument other than --background prints the usage text and returns -1, so the caller can stop
// before anything is started.
int parseOptions(int argc, char **argv, OffloadOptions *opts)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--background") == 0) {
            opts->background = true;
            continue;
        }
        printf("%s usage:\n", argv[0]);
        printf("\t--background\n");
        printf("\t\trun in background\n");
        return -1;
    }
    return 0;
}

void startUp(const OffloadOptions &opts)
{
    zel_start_logging("offloadd");
    // daemon() forks, and threads don't survive a fork, so it has to run before any are created.
    if (opts.background && daemon(0, 0) != 0)
        zlog_error(cat, "daemon: %s", strerror(errno));
    startIpc();
    startCurl();
    pthread_mutex_init(&evtStagingMutex, nullptr);
    // Writing to a connection the peer has closed would otherwise kill the process. Ignored, the
    // write fails with an error that the send code can report.
    signal(SIGPIPE, SIG_IGN);
    restartStateTimer();
}

// The message is handled before the state step, so the step already sees its effect. Returns false
// once the daemon should stop.
bool loopPass()
{
    stationKernelSignalCheck();
    if (offload.queue >= 0) {
        CamIpcMsg msg;
        if (receive_msg(offload.queue, &msg) > 0)
            handleMessage(&msg);
    }
    if (!offload.running)
        return false;
    runStateStep();
    statusCheck();
    return offload.running;
}

// A failure to delete the queue or to send the done message ends the function early with -1, and
// the steps after it are skipped.
int shutDown()
{
    runProgram({"/etc/start_sshd", "stop"});
    close_cfg_shared_mem();
    close_upload_status_shared_mem();
    if (offload.curlUsable)
        curl_global_cleanup();
    offload.curlUsable = false;
    cancelTxrThreads();
    pthread_mutex_destroy(&evtStagingMutex);
    zlog_info(cat, "process is shutting down");
    if (delete_msg_q(offload.queue) < 0)
        return -1;
    if (send_proc_done_msg() < 0) {
        zlog_error(cat, "write_msg_queue ");
        return -1;
    }
    cleanSubscriptionList();
    zel_stop_logging();
    runProgram({"rmmod", "smsc75xx", "smsc95xx"});
    return 0;
}
