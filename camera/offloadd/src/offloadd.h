/*
 * offloadd: the camera's side of a wired transfer station. It brings the
 * station's USB network adapter up, connects to the upload server and
 * answers its requests one at a time (length-prefixed XML messages).
 *
 * One main thread owns the state machine, the queue and the socket; the
 * loop pass takes one message, runs the current state's step and the
 * status check, then sleeps 100 ms. Every wait runs on the clock seam's
 * monotonic time. Device paths below are device paths: file access roots
 * them through zel::RootPath.
 */
#ifndef OFFLOADD_H
#define OFFLOADD_H

#include "cam_common.h"
#include "camcore_txr.h"

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

enum TxrState {
    TXR_IDLE = 0,
    TXR_WAIT_DEVICE = 1,
    TXR_READY_TO_STAGE = 2,
    TXR_STAGING = 3,
    TXR_STAGING_COMPLETE = 4,
    TXR_WAIT_LINK_UP = 5,
    TXR_READY_TO_CONNECT = 6,
    TXR_CONNECTED = 7,
    TXR_SENDING_MSG = 8,
    TXR_WAIT_MSG = 9,
    TXR_HANDLE_MSG = 10,
    TXR_STOP_STAGING = 11,
    TXR_WAIT_OK_SEND = 12,
};

// Which answer file state "Sending Msg" sends.
enum PendingReply {
    REPLY_NONE = 0,
    REPLY_OK,
    REPLY_EVENT_LIST,
    REPLY_NEXT_EVENT,
    REPLY_GET_FILE,
    REPLY_EVENT_XFER_ACK,
    REPLY_UPDATE_CONFIG,
    REPLY_UPDATE_SOFTWARE,
    REPLY_STATE_CAPTURE,
    REPLY_FILE_LIST,
    REPLY_INTERVAL,
    REPLY_CHECKOUT,
    REPLY_DATETIME,
    REPLY_RATF,
    REPLY_COUNT,
};

// Request types (the `req` attribute).
enum ReqType {
    REQ_UNKNOWN = 0,
    REQ_GET_EVENT_LIST = 2,
    REQ_NEXT_EVENT,
    REQ_GET_FILE,
    REQ_EVENT_XFER_COMPLETE,
    REQ_DONE,
    REQ_UPDATE_CONFIGURATION,
    REQ_UPDATE_SOFTWARE,
    REQ_REQUEST_STATECAPTURE,
    REQ_REQUEST_FILELIST,
    REQ_SET_STATUS_INTERVAL,
    REQ_CHECKOUT_ALERT,
    REQ_UPDATE_DATETIME,
    REQ_CREATE_EVENT,
    REQ_OK_ACK,
};

constexpr const char *kTransferDir = "/tmp/transfer/";
constexpr const char *kRequestFile = "/tmp/transfer/reqXmlMsg.xml";
constexpr const char *kOkFile = "/tmp/transfer/okMsg.xml";
constexpr const char *kStatusFile = "/tmp/transfer/status.xml";
constexpr const char *kGetFileFile = "/tmp/transfer/getFile.xml";
constexpr const char *kNetDir = "/sys/class/net";

// Message file of each pending reply (index REPLY_*; NULL for none).
extern const char *const kReplyFiles[REPLY_COUNT];

// Upload (state capture, file list) and download job records, shared with
// their threads (one writer at a time, no lock).
struct FileUploadParams {
    volatile int state; // 0 idle, 1 file list, 2 file list done, 3 state capture, 4 its upload done
    std::string url, remoteName, localName, localDir;
    char errorText[128];
};
struct FileDownloadParams {
    volatile int state; // 0 idle, 1 busy, 2 finished
    std::string path, file;
    char version[32];
    char errorText[128];
};

// The daemon's values kept across loop passes (main thread only).
struct Offload {
    configParams_t *cfg = nullptr;
    int queue = -1;
    int state = TXR_IDLE;
    int sock = -1;
    std::chrono::steady_clock::time_point stateTimer;
    uint32_t statusInterval = 30;
    bool statusEnabled = false;
    bool statusSent = false;
    std::chrono::steady_clock::time_point lastStatus;
    int chargedState = 1;
    int freeStoragePct = 0;
    int exportFailures = 0;
    bool announced = false;
    int pendingReply = REPLY_NONE;
    int doneDuration = 0;
    int okResendWait = 0;
    bool allEventsTransferred = false;
    bool stateCaptureReady = false;
    char downloadedVersion[32] = {};
    bool curlUsable = false;
    bool metricsAccepted = true;
    bool running = true;
};
extern Offload offload;

/* The exported globals. */
extern struct xferStationCfg xferStationCfg;
extern char netDeviceName[5];
extern pthread_t txrTids[4];
extern int currXferProtocol;
extern volatile int g_FileExportState;
extern FileUploadParams fileUploadParams;
extern FileDownloadParams fileDownloadParams;
extern pthread_mutex_t evtStagingMutex;
extern configParams_t *cfgSharedMemory;
extern int ulSharedMemory;

// A configuration text field, bounded by its size.
template <size_t N> std::string cfgText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

/* ---- daemon (offloadd.cpp) ---- */

struct OffloadOptions {
    bool background = false;
};
int parseOptions(int argc, char **argv, OffloadOptions *opts);
void startUp(const OffloadOptions &opts);
// One loop pass without its sleep: false once the loop ends.
bool loopPass();
int shutDown();
void handleMessage(const CamIpcMsg *msg);

void Txr_ChangeState(int next);
int Txr_GetCurrentState();
const char *stateName(int state);
// The clock seam's monotonic now, and seconds passed on the state timer.
std::chrono::steady_clock::time_point monoNow();
void restartStateTimer();
long stateTimerSeconds();
void closeBackendSocket();
void cancelTxrThreads();
void metricsQueueFlush();
int metricsEnqueue(uint32_t tick, const char *path);
size_t metricsQueueLength();

/* ---- station bring-up (station.cpp) ---- */

void stationDock();
void stationUndock();
void stationIdleStep();
void stationWaitDeviceStep();
void stationDeviceFound();
void stationSetupStep();
void stationLinkStep();
// After a failed connect: the TX-error check.
void stationConnectFailed();
// Signal 44 recorded since the last pass: acts on it.
void stationKernelSignalCheck();
int SetXferStationActivityLED(int value);
void SoftResetLan7500();
int getSlotId(const char *device, uint8_t *slot);
// Runs argv through the program runner, logging a failure to start.
int runProgram(std::initializer_list<std::string> argv);
// Removes a kernel module if the module list names it.
void removeModuleIfLoaded(const char *module);

/* ---- framing (frame.cpp) ---- */

// Largest request body stored: requests are at most a few hundred
// kilobytes (a configuration document); this bounds memory, far above them.
constexpr uint32_t kMaxRequestBytes = 16u << 20;

// Writes len as 7-bit groups, least significant first: the byte count (1-5).
int encodeFrameLength(uint32_t len, uint8_t out[5]);
// Length prefix decoder, fed one byte at a time.
struct FrameLength {
    uint64_t value = 0;
    int bytes = 0;
};
enum { FRAME_MORE = 0, FRAME_DONE = 1, FRAME_TOO_LONG = -1 };
int feedFrameLength(FrameLength &f, uint8_t b);
// 0 sent; -1 the file could not be read; -2 the connection failed.
int Txr_SendMessage(int sock, const char *path);
// Txr_GetMessage: a frame was given up partway (its length or body stalled
// or failed to read), so the stream is out of step: the caller drops the
// connection.
constexpr int TXR_OUT_OF_STEP = -3;
// 0 stored; -1 nothing or an error; -2 peer closed; TXR_OUT_OF_STEP. A body
// over kMaxRequestBytes is read and dropped (-1, nothing stored); a length
// that does not fit in 31 bits stores nothing and reads no body (-1).
int Txr_GetMessage(int sock, const char *path);

/* ---- requests and documents (messages.cpp) ---- */

int reqTypeOfText(const char *req);
int getReqMsgType(const char *path);
// Copies of request attributes; empty strings for missing ones (has* set).
bool getReqAttr(const char *path, const char *attr, std::string &value);
int getDoneDuration();
std::string currentTimeText();

// The OK message (also announced := true); 0 or -1.
int GenerateOkMsg();
int buildStatusMsg();
int buildFileCompleteMsg(const txrFileNode_t *node);
int buildTransportException(const txrFileNode_t *node, const char *message);
// Handles the request in kRequestFile: 0 reply set, -1 failure, 1 the
// handler chose the state.
int handleRequest();
int BuildCreateEventCompleteMsg();
int BuildFileListCompleteMsg();
int BuildStateCaptureCompleteMsg();
int BuildSwUpdateCompleteMsg(const char *newVersion);
// Parsers of one request document text (also the fuzzer's entry points).
// message receives the refusal text; empty when accepted.
int HandleRatf(const char *path, std::string &message, ratfTimes_t &times);
int HandleDateTime(const char *path, std::string &message);
int HandleIntervalRequest(const char *path, std::string &message, int &interval);
std::string getSwUpdateVersion(const char *file);
// Battery percentage of the STATUS message.
int getBatteryChargePct();

/* ---- jobs of the transfer threads (jobs.cpp) ---- */

// Sets the export job for an event file.
void Txr_SetFileExportParameters(const txrFileNode_t *node, const char *path, bool rehash);
// The file node of the current export (NULL for none or a metrics file)
// and its error text.
const txrFileNode_t *exportedFileNode();
const char *exportErrorText();
void Txr_SetMetricsFileExportParameters(uint32_t tick, const char *path);
// The state capture the server did not ask for, after every event went.
void startUnsolicitedStateCapture();
// libcurl header callback: a status of 400 or above ends the transfer.
size_t httpHeaderCallback(char *data, size_t size, size_t count, void *user);
void Txr_SetFileDownloadParameters(const char *path, const char *file);
int Txr_ExportThread(pthread_t *tid, const char *server);
// The export thread's step after it read 6 (result taken): back to 0,
// unless the main thread has set the next job (1) since.
void exportResultTaken();
// Stops the transfer threads (a running transfer aborts) and joins them.
void stopTxrThreads(pthread_t *threads, int count);
int Txr_UploadThread(pthread_t *tid, const char *server);
int Txr_DownloadThread(pthread_t *tid, const char *server);
int HandleGetEventList();
int BuildEventXmlFile(const char *reid);
int FindEventFile(const char *reid, std::string &name);
// The EVENT document text of a description file (the escaped xmlFile
// text already encoded), or "" when the event is invalid.
std::string buildEventDocument(const char *reid, const std::string &description);
// "&lt;", "&gt;" and "&quot;" back to their characters; NULL without memory.
char *DecodeConfigFile(const char *text);
int BuildNewConfigXml(const char *path, char *error, size_t len);

// currXferProtocol, which the main thread sets while transfer threads may
// read it.
inline int transferChannel()
{
    return __atomic_load_n(&currXferProtocol, __ATOMIC_RELAXED);
}
inline void setTransferChannel(int channel)
{
    __atomic_store_n(&currXferProtocol, channel, __ATOMIC_RELAXED);
}

// Job states, shared with the transfer threads.
inline int jobState(const volatile int &s)
{
    return __atomic_load_n(&s, __ATOMIC_ACQUIRE);
}
inline void setJobState(volatile int &s, int v)
{
    __atomic_store_n(&s, v, __ATOMIC_RELEASE);
}

#endif
