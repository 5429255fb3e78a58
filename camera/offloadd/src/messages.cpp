// Request parsing and the documents the camera sends: every message file
// is the 39-byte declaration line and one pretty-printed `msg` element,
// attributes in the order the server expects.
#include "offloadd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

// Turns a request file into actions and, where one is due, a reply file. handleRequest picks a
// handler by the req attribute; a handler that has written its reply stores the index in
// offload.pendingReply, and this table gives the path, so its order must match the REPLY_
// constants. Handlers that start a job set its state, move to TXR_WAIT_MSG and return 1 with no
// reply pending. The completion builders read the same shared job blocks, and GenerateOkMsg sets
// three of the job states back to 0. A result of -1 means failure.
const char *const kReplyFiles[REPLY_COUNT] = {
    nullptr,
    "/tmp/transfer/okMsg.xml",
    "/tmp/transfer/getEventList.xml",
    "/tmp/transfer/nextEvent.xml",
    "/tmp/transfer/getFile.xml",
    "/tmp/transfer/eventXferAck.xml",
    "/tmp/transfer/updateConfig.xml",
    "/tmp/transfer/updateSoftware.xml",
    "/tmp/transfer/stateCapture.xml",
    "/tmp/transfer/fileList.xml",
    "/tmp/transfer/intervalStatus.xml",
    "/tmp/transfer/checkoutAlert.xml",
    "/tmp/transfer/datetime.xml",
    "/tmp/transfer/ratf.xml",
};

namespace {

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// sizeof also counts the terminating NUL, hence the minus one.
static_assert(sizeof kDeclaration - 1 == 39, "declaration line");

struct ReqName {
    const char *req;
    int type;
};
// reqTypeOfText searches this table for an exact, case-sensitive match. A request needs a row here
// as well as a case in handleRequest, otherwise it ends up as an unexpected type.
const ReqName kReqNames[] = {
    {"GET_EVENT_LIST", REQ_GET_EVENT_LIST},
    {"NEXT_EVENT", REQ_NEXT_EVENT},
    {"GET_FILE", REQ_GET_FILE},
    {"EVENT_XFER_COMPLETE", REQ_EVENT_XFER_COMPLETE},
    {"DONE", REQ_DONE},
    {"UPDATE_CONFIGURATION", REQ_UPDATE_CONFIGURATION},
    {"UPDATE_SOFTWARE", REQ_UPDATE_SOFTWARE},
    {"REQUEST_STATECAPTURE", REQ_REQUEST_STATECAPTURE},
    {"REQUEST_FILELIST", REQ_REQUEST_FILELIST},
    {"SET_STATUS_INTERVAL", REQ_SET_STATUS_INTERVAL},
    {"CHECKOUT_ALERT", REQ_CHECKOUT_ALERT},
    {"UPDATE_DATETIME", REQ_UPDATE_DATETIME},
    {"CREATE_EVENT", REQ_CREATE_EVENT},
    {"OK_ACK", REQ_OK_ACK},
};

// Battery percentage to the charge the server shows (index 0-100).
const uint8_t kSocToTm[101] = {
    0,   2,   4,   8,   11,  13,  16,  18,  19,  21,  22,  24,  25,  27,  29,  30,  32,  34,  35,  36,  37,
    39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  49,  50,  51,  52,  53,  54,  55,  55,  56,  57,
    58,  59,  59,  60,  61,  62,  63,  63,  64,  65,  66,  67,  67,  68,  69,  70,  71,  72,  74,  75,  77,
    78,  80,  81,  82,  83,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  95,  96,  97,  98,  98,
    99,  100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
};

// A request document, parsed from its file under the root.
class Request {
public:
    explicit Request(const char *path) : doc_(ezxml_parse_file(zel::RootPath(path).c_str())) {}
    ~Request() { ezxml_free(doc_); }
    // Two copies would free the same tree.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // The null test must come first, since the other two look into the tree. A root without a name
    // also counts as unusable.
    bool ok() const { return doc_ && !*ezxml_error(doc_) && doc_->name; }
    // The attribute of the root element, or NULL.
    const char *attr(const char *name) const { return ok() ? ezxml_attr(doc_, name) : nullptr; }

private:
    // Owned here. Pointers returned by attr() lead into this tree and die with the Request, so
    // values needed longer must be copied.
    ezxml_t doc_;
};

// An outgoing message: attributes are kept here until it is written.
class Msg {
public:
    // req is set in the constructor so that it comes first in the element; later attributes follow
    // in the order of the calls.
    explicit Msg(const char *req) : x_(ezxml_new("msg")) { attr("req", req); }
    ~Msg() { ezxml_free(x_); }
    // A copy's tree would still point at the strings held by the original.
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    Msg &attr(const char *name, const std::string &value)
    {
        values_.push_back(value);
        // ezxml stores this pointer, not the characters. Earlier pointers stay good because
        // push_back on a deque does not move existing elements; a vector could relocate them, and
        // short strings carry their characters inside the object.
        ezxml_set_attr(x_, name, values_.back().c_str());
        return *this;
    }
    Msg &attr(const char *name, uint64_t value) { return attr(name, std::to_string(value)); }
    Msg &time() { return attr("time", currentTimeText()); }
    Msg &source() { return attr("source", offload.cfg ? cfgText(offload.cfg->deviceId) : std::string()); }
    // Writes the declaration line and the pretty-printed element: 0, or -1.
    int write(const char *path)
    {
        const std::string file = zel::RootPath(path);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            zlog_error(cat, "failed to open %s for write: %d - %s", path, errno, strerror(errno));
            return -1;
        }
        ezxml_pretty(x_);
        char *text = ezxml_toxml(x_);
        std::string out = std::string(kDeclaration) + (text ? text : "");
        free(text);
        // The leading :: selects the system call instead of this method. A count below the full
        // size is treated as failure, without another attempt for the rest.
        bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ok = close(fd) == 0 && ok;
        if (!ok)
            zlog_error(cat, "failed to write %s: %d - %s", path, errno, strerror(errno));
        return ok ? 0 : -1;
    }

private:
    ezxml_t x_;
    std::deque<std::string> values_;
};

std::string optional(const char *v)
{
    // Building a std::string from a null pointer is undefined, so an absent value becomes an empty
    // string here.
    return v ? v : "";
}

// A confirmation (time, source) or an error (time, source, message).
int writeAnswer(const char *path, const char *confirm, const char *error, const std::string &message)
{
    // An empty message is what selects the confirmation. Callers that pass an empty confirm name
    // do so with a non-empty message, so that name is not written. The temporary Msg lives until
    // write has returned.
    if (message.empty())
        return Msg(confirm).time().source().write(path);
    return Msg(error).time().source().attr("message", message).write(path);
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly, as UTC seconds.
bool parseExactUtc(const char *text, time_t &out)
{
    // In this pattern d stands for one digit and other characters for themselves, which fixes the
    // length at 20.
    static const char kForm[] = "dddd-dd-ddTdd:dd:ddZ";
    if (!text || strlen(text) != sizeof kForm - 1)
        return false;
    // strptime alone is looser, as it takes numbers with fewer digits, so widths and separators
    // are checked first. The cast is needed because isdigit is undefined for negative char values.
    for (size_t i = 0; i < sizeof kForm - 1; ++i) {
        if (kForm[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != kForm[i])
            return false;
    }
    struct tm tm = {};
    if (!strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return false;
    // timegm rewrites tm in place, so the fields as given are kept for the comparison. For
    // example, 30 February passes the pattern and strptime, but timegm turns it into a day in
    // March, and the changed day and month reject it.
    struct tm asked = tm;
    time_t t = timegm(&tm);
    // timegm normalises: a day or hour out of range shows as a change
    if (t == static_cast<time_t>(-1) || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon ||
        tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
        return false;
    out = t;
    return true;
}

// "%FT%TZ" (strptime's reading) as UTC seconds.
bool parseUtc(const char *text, uint32_t &out)
{
    struct tm tm = {};
    const char *end = strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime returns null on a mismatch and otherwise the place where it stopped, so anything
    // left after the Z is refused as well.
    if (!end || *end != '\0')
        return false;
    time_t t = timegm(&tm);
    // The result is stored in 32 unsigned bits. Times before the epoch are refused, and so is the
    // -1 that timegm returns on error.
    if (t < 0 || t > static_cast<time_t>(UINT32_MAX))
        return false;
    out = static_cast<uint32_t>(t);
    return true;
}

void publishInt(uint8_t id, int32_t value)
{
    send_int_msg_to_subsc(id, value);
}

// GET_FILE refusals: written to getFile.xml.
int refuseGetFile(const char *req, const std::string &reid, const std::string &file)
{
    Msg m(req);
    // Of the refusals, only this one carries a message, and it is added before time so that it
    // directly follows req.
    if (strcmp(req, "TRANSPORT_EXCEPTION") == 0)
        m.attr("message", "file export service unavailable");
    m.time().attr("reid", reid).attr("file", file);
    if (m.write(kGetFileFile) != 0)
        return -1;
    // Set after the file has been written, so a failed write leaves the previous pendingReply in
    // place.
    offload.pendingReply = REPLY_GET_FILE;
    return 0;
}

bool fileExists(const std::string &devicePath)
{
    return access(zel::RootPath(devicePath).c_str(), F_OK) == 0;
}

// The checks run from general to specific: usable curl, known node, file present with a size, no
// export running. The first that fails decides the refusal, which echoes reid and file, empty if
// they were absent.
int handleGetFile()
{
    std::string reid, path, file, rehash;
    bool hasReid = getReqAttr(kRequestFile, "reid", reid);
    bool hasPath = getReqAttr(kRequestFile, "path", path);
    bool hasFile = getReqAttr(kRequestFile, "file", file);
    // Rehashing needs a configuration whose hash type is not "none" and a value starting with
    // "true" in either case; just four characters are compared, so "TRUE" and "true1" both count.
    bool rehashFlag = getReqAttr(kRequestFile, "rehash", rehash) && offload.cfg &&
                      cfgText(offload.cfg->hashType) != "none" && strncasecmp(rehash.c_str(), "true", 4) == 0;
    zlog_info(cat, "rcvd GET_FILE message: reid = %s, path = %s, file = %s", reid.c_str(), path.c_str(),
              file.c_str());
    if (!offload.curlUsable)
        return refuseGetFile("TRANSPORT_EXCEPTION", reid, file);
    // The lookup is made only when all three attributes are present. A missing one therefore gives
    // the same INVALID_EVENT as an unknown file.
    const txrFileNode_t *node = hasReid && hasPath && hasFile ? Txr_FindFileNode(file.c_str(), reid.c_str()) : nullptr;
    if (!node)
        return refuseGetFile("INVALID_EVENT", reid, file);
    // The file may be in either directory; it is missing only if both lack it. A node of size 0 is
    // refused too, even if the file exists.
    if ((!fileExists("/mnt/zel/" + file) && !fileExists("/var/zel/" + file)) || node->size == 0) {
        zlog_warn(cat, "file %s  not found!!!", file.c_str());
        return refuseGetFile("FILE_NOT_AVAILABLE", reid, file);
    }
    if (jobState(g_FileExportState) == 1)
        return refuseGetFile("XFER_IN_PROGRESS", reid, file);
    Txr_SetFileExportParameters(node, path.c_str(), rehashFlag);
    // State 1 is what the test above looks for, so another GET_FILE in this state is answered with
    // XFER_IN_PROGRESS. It is set before subscribers are told to start.
    setJobState(g_FileExportState, 1);
    Txr_ChangeState(TXR_WAIT_MSG);
    offload.pendingReply = REPLY_NONE;
    send_msg_to_subsc(MSG_TXR_FILE_EXP_START, nullptr, 0);
    return 1;
}

int handleEventXferComplete()
{
    std::string reid;
    getReqAttr(kRequestFile, "reid", reid);
    zlog_info(cat, "rcvd EVENT_XFER_COMPLETE message: reid = %s", reid.c_str());
    uint64_t size = getEventSize(reid.c_str());
    std::string name;
    // Stays 0 when the event is not in the contents list or no critical events are counted; the
    // counters below take it as given.
    int critical = 0;
    if (FindEventFile(reid.c_str(), name) == 0 && getTotalCriticalEvents() != 0)
        critical = IsEvtCritical(name.c_str());
    // The transferred count must go up before the comparison with the total further down, or the
    // last event would not be seen as the last.
    incUploadEventsXfered(critical);
    resetUploadEventBytesXfered();
    // Keeps the remaining total from going below zero. With 300 bytes left and an event of 500,
    // the totals are set to 0 instead of being reduced.
    if (size <= getTotalUploadEventBytes())
        decUploadStatusTotalBytes(size, critical);
    else
        setTotalUploadBytesInfo(0, 0);
    // The extra byte sends the terminating NUL along with the reid.
    send_msg_to_subsc(MSG_EVENT_MFD, reid.c_str(), static_cast<uint16_t>(reid.size() + 1));
    if (getUploadEventXfered() == getTotalUploadEvents()) {
        // The end of all events takes precedence; the critical-events message goes out only while
        // the counts differ. Its test for a nonzero total matters, since 0 == 0 would otherwise
        // report critical events done when there were none.
        publishInt(MSG_TXR_EVENTS_DONE, 0);
    } else if (getTotalCriticalEvents() != 0 && getTotalCriticalEvents() == getUploadCriticalXfered()) {
        send_msg_to_subsc(MSG_TXR_CRIT_EVENTS_DONE, nullptr, 0);
        resetTotalCriticalEvents();
    }
    if (Msg("EVENT_XFER_ACK").time().attr("reid", reid).write(kReplyFiles[REPLY_EVENT_XFER_ACK]) != 0)
        return -1;
    offload.pendingReply = REPLY_EVENT_XFER_ACK;
    return 0;
}

// A positive duration is stored and leads to TXR_WAIT_OK_SEND. Without one, the event counts
// decide between finished and back to TXR_CONNECTED. No reply is pending in any of the three
// cases.
int handleDone()
{
    int duration = getDoneDuration();
    zlog_info(cat, "rcvd DONE message: duration = %d", duration);
    offload.pendingReply = REPLY_NONE;
    if (duration > 0) {
        offload.doneDuration = duration;
        // With >=, a session with 0 of 0 events also counts as finished and starts the metrics.
        Txr_ChangeState(TXR_WAIT_OK_SEND);
    } else if (getUploadEventXfered() >= getTotalUploadEvents()) {
        Txr_ChangeState(TXR_WAIT_MSG);
        send_msg("factlog", MSG_METRICS_START, nullptr, 0);
        offload.allEventsTransferred = true;
    } else {
        Txr_ChangeState(TXR_CONNECTED);
    }
    return 1;
}

int handleUpdateSoftware()
{
    // With a job already on record the request starts nothing and reports on that job: an error
    // while it runs or if it left an error text, otherwise a confirmation.
    if (jobState(fileDownloadParams.state) != 0) {
        if (BuildSwUpdateCompleteMsg(fileDownloadParams.version) != 0) {
            zlog_error(cat, "failed to build SW UPDATE message");
            return -1;
        }
        offload.pendingReply = REPLY_UPDATE_SOFTWARE;
        return 0;
    }
    std::string path, file;
    getReqAttr(kRequestFile, "path", path);
    getReqAttr(kRequestFile, "file", file);
    zlog_info(cat, "rcvd UPDATE_SOFTWARE message: path = %s, file = %s", path.c_str(), file.c_str());
    std::string version = getSwUpdateVersion(file.c_str());
    Txr_SetFileDownloadParameters(path.c_str(), file.c_str());
    snprintf(fileDownloadParams.version, sizeof fileDownloadParams.version, "%s", version.c_str());
    // getSwUpdateVersion returns at most 31 characters, so 32 covers the whole version and its
    // terminator.
    if (strncmp(fileDownloadParams.version, offload.downloadedVersion, 32) != 0) {
        // The state must be set before the call, because Txr_DownloadThread stores its own outcome
        // there and a later 1 would hide it.
        setJobState(fileDownloadParams.state, 1);
        Txr_DownloadThread(&txrTids[3], xferStationCfg.serverAddress);
        Txr_ChangeState(TXR_WAIT_MSG);
        offload.pendingReply = REPLY_NONE;
        return 1;
    }
    // The job state is 0 on this path, so the builder skips its in-progress branch and sends this
    // text as SOFTWARE_UPDATE_ERROR.
    snprintf(fileDownloadParams.errorText, sizeof fileDownloadParams.errorText, "Upgrade already downloaded!");
    if (BuildSwUpdateCompleteMsg(fileDownloadParams.version) != 0) {
        zlog_error(cat, "failed to build SW UPDATE message");
        return -1;
    }
    offload.pendingReply = REPLY_UPDATE_SOFTWARE;
    return 0;
}

int handleUpload(bool stateCapture)
{
    zlog_info(cat, stateCapture ? "rcvd STATE_CAPTURE_REQ_TYPE message" : "rcvd FILE_LIST_REQ_TYPE message");
    // File lists and state captures share one parameter block, so a nonzero state from either
    // blocks both. The text set here makes the builder choose its error form.
    if (jobState(fileUploadParams.state) != 0) {
        snprintf(fileUploadParams.errorText, sizeof fileUploadParams.errorText, "Upload in progress!");
        int rc = stateCapture ? BuildStateCaptureCompleteMsg() : BuildFileListCompleteMsg();
        if (rc != 0) {
            zlog_error(cat, stateCapture ? "failed to build STATE CAPTURE message" : "failed to build FILE LIST message");
            return -1;
        }
        offload.pendingReply = stateCapture ? REPLY_STATE_CAPTURE : REPLY_FILE_LIST;
        return 0;
    }
    std::string url;
    getReqAttr(kRequestFile, "path", url);
    fileUploadParams.url = url;
    // The completion builders take an empty text as success, so one left from an earlier upload
    // must go before the new job starts.
    fileUploadParams.errorText[0] = '\0';
    if (stateCapture) {
        std::string name = (offload.cfg ? cfgText(offload.cfg->serialNumber) : std::string()) + ".tar";
        fileUploadParams.remoteName = fileUploadParams.localName = name;
        fileUploadParams.localDir = "/mnt/";
        // 3 marks a state capture and 1 a file list; Txr_UploadThread tells them apart by this
        // value. Here a capture is only announced to subscribers, while the file list calls
        // Txr_UploadThread directly.
        setJobState(fileUploadParams.state, 3);
        send_msg_to_subsc(MSG_STATE_CAPTURE, nullptr, 0);
    } else {
        fileUploadParams.remoteName = fileUploadParams.localName = "filelist.xml";
        fileUploadParams.localDir = "/var/zel/files/";
        setJobState(fileUploadParams.state, 1);
        Txr_UploadThread(&txrTids[2], xferStationCfg.serverAddress);
    }
    Txr_ChangeState(TXR_WAIT_MSG);
    offload.pendingReply = REPLY_NONE;
    return 1;
}

int handleInterval(bool checkout)
{
    zlog_info(cat, checkout ? "rcvd CHECKOUT_ALERT_REQ_TYPE message" : "rcvd STATUS_INTERVAL_REQ_TYPE message");
    std::string message;
    int interval = 0;
    // The return value is not needed: message is empty exactly when the request was accepted, and
    // interval is used only then.
    HandleIntervalRequest(kRequestFile, message, interval);
    int reply = checkout ? REPLY_CHECKOUT : REPLY_INTERVAL;
    if (message.empty()) {
        if (checkout) {
            publishInt(MSG_CHECKOUT_ALERT, interval);
        } else {
            offload.statusInterval = static_cast<uint32_t>(interval);
        }
    }
    // Cleared for each status-interval request, including one with a refused value, while a
    // checkout alert leaves it alone.
    if (!checkout)
        offload.statusSent = false;
    int rc = checkout ? writeAnswer(kReplyFiles[reply], "CHECKOUT_ALERT_CONFIRM", "CHECKOUT_ALERT_ERROR", message)
                      : writeAnswer(kReplyFiles[reply], "SET_STATUS_INTERVAL_CONFIRM", "SET_STATUS_INTERVAL_ERROR",
                                    message);
    if (rc != 0)
        return -1;
    offload.pendingReply = reply;
    return 0;
}

int handleCreateEvent()
{
    zlog_info(cat, "rcvd RATF_REQ_TYPE message");
    if (jobState(ratfParams.state) != 0) {
        // A non-empty message makes BuildCreateEventCompleteMsg answer with CREATE_EVENT_ERROR.
        // The same holds for the text copied from HandleRatf, which sets one on each of its
        // failures.
        snprintf(ratfParams.message, sizeof ratfParams.message, "event creation in progress!");
    } else {
        std::string message;
        ratfTimes_t times = {};
        if (HandleRatf(kRequestFile, message, times) == 0) {
            send_msg_to_subsc(MSG_RATF, &times, sizeof times);
            // Emptied because BuildCreateEventCompleteMsg reads an empty message as success.
            ratfParams.message[0] = '\0';
            setJobState(ratfParams.state, 1);
            Txr_ChangeState(TXR_WAIT_MSG);
            offload.pendingReply = REPLY_NONE;
            return 1;
        }
        snprintf(ratfParams.message, sizeof ratfParams.message, "%s", message.c_str());
    }
    if (BuildCreateEventCompleteMsg() != 0) {
        zlog_error(cat, "failed to build RATF message");
        return -1;
    }
    offload.pendingReply = REPLY_RATF;
    return 0;
}

} // namespace

// The time comes from the clock seam, not straight from the system, and is given in UTC to the
// second.
std::string currentTimeText()
{
    time_t t = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%FT%TZ", &tm);
    return buf;
}

int reqTypeOfText(const char *req)
{
    if (!req)
        return REQ_UNKNOWN;
    for (const auto &r : kReqNames) {
        if (strcmp(r.req, req) == 0)
            return r.type;
    }
    return REQ_UNKNOWN;
}

// A file that cannot be parsed has no attributes, so it yields REQ_UNKNOWN just like a missing or
// unlisted req.
int getReqMsgType(const char *path)
{
    Request r(path);
    return reqTypeOfText(r.attr("req"));
}

bool getReqAttr(const char *path, const char *attr, std::string &value)
{
    Request r(path);
    const char *v = r.attr(attr);
    // Copied before r goes out of scope and frees the tree. An absent attribute empties value and
    // returns false; one present but empty returns true.
    value = optional(v);
    return v != nullptr;
}

int getDoneDuration()
{
    std::string text;
    if (!getReqAttr(kRequestFile, "duration", text))
        return 0;
    // atoi reads leading digits and ignores the rest, so "90s" gives 90 and plain words give 0,
    // which handleDone treats like no duration.
    return atoi(text.c_str());
}

int getBatteryChargePct()
{
    if (isKavroType(16))
        return getDispBatteryPercent();
    int pct = getBatteryPercent();
    // The table has entries 0 to 100, so the reading is clamped before it is used as an index: -3
    // gives entry 0 and 120 gives entry 100. A reading of 50 becomes 64.
    pct = pct < 0 ? 0 : pct > 100 ? 100 : pct;
    return kSocToTm[pct];
}

int GenerateOkMsg()
{
    // Putting these three back to 0 lets the handlers accept new software, upload and event
    // requests. The file export state is not touched here.
    setJobState(fileDownloadParams.state, 0);
    setJobState(fileUploadParams.state, 0);
    setJobState(ratfParams.state, 0);
    // May be null; the text attributes taken from it are then empty and the numeric ones 0.
    const configParams_t *cfg = offload.cfg;
    Msg m("OK");
    m.time()
        .attr("configVersion", cfg ? cfgText(cfg->configVersion) : "")
        .attr("protocolVersion", "2.2")
        .attr("maxSupportedProtocolVersion", "2.3")
        .attr("softwareVersion", cfg ? cfgText(cfg->softwareVersion) : "")
        .source()
        .attr("dvr", "kavro")
        .attr("deviceType", cfg ? cfg->deviceType : 0)
        .attr("deviceSubType", cfg ? cfg->sensorType : 0)
        .attr("uid", cfg ? cfgText(cfg->serialNumber) : "")
        .attr("availableForCheckout", "true");
    offload.announced = true;
    if (m.write(kOkFile) != 0) {
        zlog_error(cat, "Failed to generate OK message");
        return -1;
    }
    return 0;
}

int buildStatusMsg()
{
    uploadStatus_t st;
    // One call fills all four counters used below.
    getUploadStatus(&st);
    int pct = getBatteryChargePct();
    // Unless chargedState is 2, nine tenths of the charge is shown, rounded down: 64 becomes 576 /
    // 10 = 57, and a full 100 shows as 90.
    if (offload.chargedState != 2)
        pct = pct * 9 / 10;
    const configParams_t *cfg = offload.cfg;
    Msg m("STATUS");
    m.time()
        .source()
        .attr("batChargePct", static_cast<uint64_t>(pct))
        .attr("chargedState", static_cast<uint64_t>(offload.chargedState))
        .attr("freeStoragePct", std::to_string(offload.freeStoragePct))
        .attr("eventsTransferred", st.eventsTransferred)
        .attr("eventsTotal", st.eventsTotal)
        .attr("bytesTransferred", st.bytesTransferred)
        .attr("bytesTotal", st.bytesTotal)
        .attr("deviceType", cfg ? cfg->deviceType : 0)
        .attr("deviceSubType", cfg ? cfg->sensorType : 0)
        .attr("RoomID", cfgText(xferStationCfg.roomNumber))
        .attr("StationID", cfgText(xferStationCfg.stationNumber))
        .attr("SlotID", xferStationCfg.slotId);
    return m.write(kStatusFile);
}

// Writes to the same file as the GET_FILE refusals, and Msg::write truncates it, so the newest
// answer replaces the one before.
int buildFileCompleteMsg(const txrFileNode_t *node)
{
    if (!node)
        return -1;
    return Msg("FILE_COMPLETE")
        .time()
        .attr("reid", node->reid)
        .attr("file", node->file)
        .attr("hashCode", node->hashCode)
        .attr("length", std::to_string(node->size))
        .write(kGetFileFile);
}

int buildTransportException(const txrFileNode_t *node, const char *message)
{
    // Without a node there is no reid or file to name, so nothing is written. A null message, in
    // contrast, is sent as an empty attribute.
    if (!node)
        return -1;
    return Msg("TRANSPORT_EXCEPTION")
        .time()
        .attr("reid", node->reid)
        .attr("message", optional(message))
        .attr("file", node->file)
        .write(kGetFileFile);
}

int BuildCreateEventCompleteMsg()
{
    return writeAnswer(kReplyFiles[REPLY_RATF], "CREATE_EVENT_CONFIRM", "CREATE_EVENT_ERROR", ratfParams.message);
}

int BuildFileListCompleteMsg()
{
    // The confirmation is built here because it carries the file name, which writeAnswer has no
    // room for. Below this point the error text is non-empty, so the empty confirm name goes
    // unused.
    if (fileUploadParams.errorText[0] == '\0')
        return Msg("REQUEST_FILELIST_CONFIRM").time().source().attr("file", fileUploadParams.remoteName).write(
            kReplyFiles[REPLY_FILE_LIST]);
    return writeAnswer(kReplyFiles[REPLY_FILE_LIST], "", "REQUEST_FILELIST_ERROR", fileUploadParams.errorText);
}

// Reads the same error text and remote name as the file-list builder, so it describes whichever
// upload last filled the block.
int BuildStateCaptureCompleteMsg()
{
    if (fileUploadParams.errorText[0] == '\0')
        return Msg("REQUEST_STATECAPTURE_CONFIRM").time().source().attr("file", fileUploadParams.remoteName).write(
            kReplyFiles[REPLY_STATE_CAPTURE]);
    return writeAnswer(kReplyFiles[REPLY_STATE_CAPTURE], "", "REQUEST_STATECAPTURE_ERROR", fileUploadParams.errorText);
}

int BuildSwUpdateCompleteMsg(const char *newVersion)
{
    const char *path = kReplyFiles[REPLY_UPDATE_SOFTWARE];
    // Tested first, so while a download runs the answer is the fixed text, whatever errorText
    // holds. After that an empty errorText is the sole sign of success.
    if (jobState(fileDownloadParams.state) == 1) {
        zlog_warn(cat, "SW download already in progress!");
        return writeAnswer(path, "", "SOFTWARE_UPDATE_ERROR", "Download in progress!");
    }
    if (fileDownloadParams.errorText[0] != '\0') {
        zlog_warn(cat, "SW download %s", fileDownloadParams.errorText);
        return writeAnswer(path, "", "SOFTWARE_UPDATE_ERROR", fileDownloadParams.errorText);
    }
    return Msg("SOFTWARE_UPDATE_CONFIRM").time().source().attr("softwareVersion", optional(newVersion)).write(path);
}

int HandleRatf(const char *path, std::string &message, ratfTimes_t &times)
{
    Request r(path);
    if (!r.ok()) {
        message = "xml parsing error";
        return -1;
    }
    // Pairs each attribute with the place for its result. start-time comes first, so a request
    // lacking both reports "start-time missing". If stop-time fails, times.start may already be
    // filled, so times counts only when the result is 0.
    struct Field {
        const char *name;
        uint32_t *out;
    } fields[] = {{"start-time", &times.start}, {"stop-time", &times.stop}};
    for (const auto &f : fields) {
        const char *v = r.attr(f.name);
        if (!v) {
            zlog_error(cat, "%s %s missing", __func__, f.name);
            message = std::string(f.name) + " missing";
            return -1;
        }
        zlog_info(cat, "%s %s %s", __func__, f.name, v);
        if (!parseUtc(v, *f.out)) {
            message = std::string(f.name) + " invalid";
            return -1;
        }
    }
    message.clear();
    return 0;
}

int HandleDateTime(const char *path, std::string &message)
{
    Request r(path);
    if (!r.ok()) {
        message = "xml parsing error";
        return -1;
    }
    const char *v = r.attr("time");
    if (!v) {
        message = "time field not found";
        return -1;
    }
    std::string text = v;
    size_t t = text.find('T');
    std::string date = text.substr(0, t);
    // The two pieces serve the log line alone. With T at index 10 and Z at 19 the count is 19 - 10
    // - 1 = 8, the length of HH:MM:SS. Without a Z the count is large and substr takes the rest.
    std::string clock = t == std::string::npos ? "" : text.substr(t + 1, text.find('Z', t + 1) - t - 1);
    zlog_info(cat, "%s: %s", date.c_str(), clock.c_str());
    time_t when = 0;
    // a time that cannot be set is answered as an error, not confirmed
    if (!parseExactUtc(v, when)) {
        zlog_error(cat, "invalid time value %s", v);
        message = "invalid time value";
        return -1;
    }
    if (zel::GetClock().SetWallTime(std::chrono::system_clock::from_time_t(when)) != 0)
        zlog_error(cat, "cannot set the system clock");
    // Copies the system time to the hardware clock in UTC, so it has to follow SetWallTime; run
    // earlier it would store the old time.
    runProgram({"hwclock", "-w", "-u", "--adjfile=/var/log/gpsd.adjtime"});
    message.clear();
    return 0;
}

int HandleIntervalRequest(const char *path, std::string &message, int &interval)
{
    Request r(path);
    if (!r.ok()) {
        message = "xml parsing error";
        return -1;
    }
    const char *v = r.attr("interval");
    if (!v) {
        message = "interval field not found";
        return -1;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long n = strtol(v, &end, 10);
    // Refuses text without digits, trailing characters, overflow, negatives and values above
    // INT32_MAX. "30" and "0" pass; "30s", "-1" and an empty string do not.
    if (end == v || *end != '\0' || errno != 0 || n < 0 || n > INT32_MAX) {
        message = "invalid interval value";
        return -1;
    }
    interval = static_cast<int>(n);
    message.clear();
    return 0;
}

std::string getSwUpdateVersion(const char *file)
{
    std::string name = optional(file);
    size_t us = name.find('_');
    // The version begins after the first underscore; a name without one gives an empty version.
    std::string rest = us == std::string::npos ? "" : name.substr(us + 1);
    std::string version;
    size_t pos = 0;
    for (int field = 0; field < 4 && pos < rest.size(); ++field) {
        size_t end = rest.find_first_of("-.", pos);
        std::string part = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        version += part;
        if (field < 3)
            version += '.';
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    // Leaves room for a terminator within the 32 characters compared in handleUpdateSoftware.
    if (version.size() > 31)
        version.resize(31);
    zlog_info(cat, "SW version %s", version.c_str());
    return version;
}

int handleRequest()
{
    int type = getReqMsgType(kRequestFile);
    // Logged at the end when rc is -1. It stays null for the handlers that log their own failures.
    const char *failure = nullptr;
    // Starting at -1 makes an unexpected type, and an OK_ACK that fails its checks, return failure
    // without further code.
    int rc = -1;
    switch (type) {
    case REQ_GET_EVENT_LIST:
        zlog_info(cat, "rcvd GET_EVENT_LIST message");
        failure = "failed to generate response to EVENT_LIST message";
        rc = HandleGetEventList();
        if (rc == 0)
            offload.pendingReply = REPLY_EVENT_LIST;
        break;
    case REQ_NEXT_EVENT: {
        std::string reid;
        getReqAttr(kRequestFile, "reid", reid);
        zlog_info(cat, "rcvd NEXT_EVENT message: reid = %s", reid.c_str());
        failure = "failed to generate response to EVENT message";
        rc = BuildEventXmlFile(reid.c_str());
        if (rc == 0)
            offload.pendingReply = REPLY_NEXT_EVENT;
        break;
    }
    case REQ_GET_FILE:
        failure = "failed to generate response to FILE_COMPLETE message";
        rc = handleGetFile();
        break;
    case REQ_EVENT_XFER_COMPLETE:
        failure = "failed to generate response to EVENT_XFER_ACK message";
        rc = handleEventXferComplete();
        break;
    case REQ_DONE:
        rc = handleDone();
        break;
    case REQ_UPDATE_CONFIGURATION: {
        zlog_info(cat, "rcvd UPDATE_CONFIGURATION message");
        char error[256] = "";
        if (BuildNewConfigXml(kRequestFile, error, sizeof error) == 0) {
            rc = Msg("CONFIGURATION_UPDATE_CONFIRM")
                     .time()
                     .source()
                     .attr("configVersion", offload.cfg ? cfgText(offload.cfg->configVersion) : "")
                     .write(kReplyFiles[REPLY_UPDATE_CONFIG]);
            send_msg_to_subsc(MSG_CFG_UPDATE_DONE, nullptr, 0);
        } else {
            rc = writeAnswer(kReplyFiles[REPLY_UPDATE_CONFIG], "", "CONFIGURATION_UPDATE_ERROR", error);
        }
        if (rc == 0)
            offload.pendingReply = REPLY_UPDATE_CONFIG;
        break;
    }
    case REQ_UPDATE_SOFTWARE:
        rc = handleUpdateSoftware();
        break;
    case REQ_REQUEST_STATECAPTURE:
        rc = handleUpload(true);
        break;
    case REQ_REQUEST_FILELIST:
        rc = handleUpload(false);
        break;
    case REQ_SET_STATUS_INTERVAL:
        rc = handleInterval(false);
        break;
    case REQ_CHECKOUT_ALERT:
        rc = handleInterval(true);
        break;
    case REQ_UPDATE_DATETIME: {
        zlog_info(cat, "rcvd DATE_TIME_REQ_TYPE message");
        std::string message;
        // The result can be ignored because message is empty only on success, and writeAnswer
        // chooses the reply by it.
        HandleDateTime(kRequestFile, message);
        rc = writeAnswer(kReplyFiles[REPLY_DATETIME], "DATETIME_UPDATE_CONFIRM", "DATETIME_UPDATE_ERROR", message);
        if (rc == 0)
            offload.pendingReply = REPLY_DATETIME;
        break;
    }
    case REQ_CREATE_EVENT:
        rc = handleCreateEvent();
        break;
    case REQ_OK_ACK: {
        zlog_info(cat, "rcvd OK_ACK_TYPE message");
        Request r(kRequestFile);
        const char *v = r.attr("protocolVersion");
        // v is null for an unparsable document too, so this test must come first for the logged
        // reason to be right.
        if (!r.ok()) {
            failure = "xml parsing error";
        } else if (!v) {
            failure = "protocolVersion field not found";
        } else {
            // Compares the version in tenths: "2.2" gives 22 and changes nothing, while "2.3", the
            // highest version GenerateOkMsg offers, gives 23 and selects channel 1.
            if (static_cast<int>(atof(v) * 10) > 22)
                setTransferChannel(1);
            offload.pendingReply = REPLY_NONE;
            rc = 0;
        }
        break;
    }
    default:
        zlog_warn(cat, "rcvd message was not an expected type");
        break;
    }
    if (rc == -1 && failure)
        zlog_error(cat, "%s", failure);
    return rc;
}
