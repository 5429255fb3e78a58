// The companion-app manager (dep_mgr.h): start and end, the receive thread
// with its sender check and dispatch table, the send layer, the phone link
// (pairing, keep-alive, disconnection) and the camera-event notices.
#include "dep_mgr.h"

#include "camcore_shell.h"
#include "dcp/NameTables.h"
#include "ezxml.h"
#include "pl_log.h"
#include "zelsys/clock.h"
#include "zelsys/fdio.h"
#include "zelsys/root.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The manager shared by the whole process. As a static object it is destroyed at exit, and its
// destructor then runs cleanup if nobody has done so before.
DepMgr depMgr;

namespace {

using dcp::RKDepEventContentStatus;
using dcp::Status;
using MsgId = DepMgr::MsgId;
using Report = dcp::RKDepReportStatus;

const char *const kPairedPhoneFile = "/var/lastPairedPhone.txt";
const char *const kHotspotModeFile = "/var/hotspotMode.txt";
// Receive waits in slices so that cleanup can end the thread.
const uint32_t kReceiveSliceMs = 250;

const char *msgName(MsgId id)
{
    return dcp::MsgIdMapper<dcp::RKDep>(static_cast<dcp::u16>(id)).c_str();
}

// First line of a rooted file, at most 255 characters; false when the file
// cannot be opened or holds nothing.
bool readFirstLine(const char *path, std::string &line)
{
    FILE *f = fopen(zel::RootPath(path).c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    // Cuts at the first CR or LF. Without either, strcspn returns the text length and the
    // terminator is overwritten with itself. A file that starts with an empty line therefore gives
    // true and an empty string.
    buf[strcspn(buf, "\r\n")] = '\0';
    line = buf;
    return true;
}

} // namespace

template <typename T>
const char *DepMgr::nameOf(T value)
{
    return dcp::GetCharString(value);
}

// cleanup can run twice: the threads and the timer are gone after the first call, and the missing
// engine then takes the short way out.
DepMgr::~DepMgr()
{
    cleanup();
}

// ------------------------------------------------------------ start and end

bool DepMgr::init(configParams_t *config)
{
    if (initialised.load())
        return true;
    depEngine = std::make_unique<dcp::RKDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    if (!depEngine) {
        PL_ERROR("Cannot create depEngine: errno: %s(%d)", strerror(errno), errno);
        return false;
    }
    camTimer_t timer = createTimerWithParms(&DepMgr::appMonitor, this);
    if (!timer) {
        PL_ERROR("Could not create appMonitor timer");
        depEngine.reset();
        return false;
    }
    appMonitorTimer.store(timer);
    cfg = config;
    initialised.store(true);

    // The saved state is read before the thread starts, so the first connection request is already
    // compared with the stored phone.
    std::string line;
    if (readFirstLine(kPairedPhoneFile, line)) {
        std::lock_guard<std::mutex> g(strLock);
        pairedUid = line;
    }
    if (readFirstLine(kHotspotModeFile, line))
        setHotspotMode(static_cast<unsigned>(atoi(line.c_str())));

    stopThread.store(false);
    try {
        depMgrThreadHandle = std::thread(&DepMgr::depMgrThread, this);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// Sets the object up without engine or receive thread. Messages then come in through
// handleMessage, and what is sent goes to sendHook if one is set; otherwise sendToPhone reports
// the phone as offline.
void DepMgr::initForTest(configParams_t *config, bool keepAliveTimer)
{
    cfg = config;
    if (keepAliveTimer && !appMonitorTimer.load())
        appMonitorTimer.store(createTimerWithParms(&DepMgr::appMonitor, this));
    initialised.store(true);
}

void DepMgr::endPlayback()
{
    // No transfer starts from here on. One running, or started and not yet
    // under way, ends Aborted (it is cut short, not finished) and is waited
    // for: its thread uses this object and the engine.
    const bool first = !closing.exchange(true);
    stopRunningTransfer(RKDepEventContentStatus::Aborted);
    if (first)
        PL_NOTICE("Event playback stopped: shutting down");
    std::unique_lock<std::mutex> transfer(transferMutex);
    stopRunningTransfer(RKDepEventContentStatus::Aborted); // armed while this waited for the lock
    waitForTransferThread(transfer);
    releaseEventContentResources();
}

// Waits for queued messages to leave, for at most kFlushTimeoutMs. False means they were not
// confirmed; there is no retry here.
bool DepMgr::flushSent()
{
    // Without a phone nothing waits to reach one.
    if (sendHook || !depEngine || !isConnected.load())
        return true;
    Status status = depEngine->Flush(kFlushTimeoutMs);
    if (status == Status::Success)
        return true;
    PL_WARN("DEP messages not confirmed sent: status: %s", nameOf(status));
    return false;
}

// Ends things in order of use: the transfer first, then the receive thread, then the timer, then
// the engine. The receive thread uses both timer and engine, so neither may go before the join.
void DepMgr::cleanup()
{
    endPlayback();
    if (!depEngine) {
        camTimer_t timer = appMonitorTimer.exchange(nullptr); // one made without an engine
        if (timer)
            deleteTimer(timer);
        return;
    }
    stopThread.store(true);
    if (depMgrThreadHandle.joinable())
        depMgrThreadHandle.join();
    PL_NOTICE("depMgrThread Done...");
    // Swapping in null before the delete means a later restartKeepAlive finds no timer and does
    // nothing.
    camTimer_t timer = appMonitorTimer.exchange(nullptr);
    if (timer)
        deleteTimer(timer);
    PL_NOTICE("appMonitorTimer Deleted...");
    depEngine.reset();
}

// ------------------------------------------------------------ receive side

void *DepMgr::depMgrThread(void *self)
{
    static_cast<DepMgr *>(self)->receiveLoop();
    return nullptr;
}

// Body of the receive thread. Each message is put in rxInfo and rxElement, and the handlers read
// it from there, on this same thread. A slow handler therefore delays the next receive as well as
// the end of the thread.
void DepMgr::receiveLoop()
{
    PL_NOTICE("DEP management thread started, using DEP framework library");
    while (!stopThread.load()) {
        PL_DEBUG("Reading from DEP engine");
        Status status = depEngine->Receive(rxInfo, rxElement, kReceiveSliceMs);
        // An expired slice is normal; it brings the loop back to the stopThread test.
        if (status == Status::E_Timeout)
            continue;
        if (status == Status::Shutdown)
            break;
        if (!isReceiveSuccessful(status))
            continue;
        dispatch();
    }
}

// Takes a message by hand along the same way as receiveLoop, with sender check and dispatch. It
// overwrites rxInfo and rxElement without a lock, so it must not run beside the receive thread.
void DepMgr::handleMessage(const dcp::ReceiveInfo<MsgId> &info, std::unique_ptr<dcp::DataElement> element)
{
    rxInfo = info;
    rxElement = std::move(element);
    if (isReceiveSuccessful(Status::Success))
        dispatch();
}

// Decides whether the message in rxInfo goes on to dispatch. While a phone is connected, other
// senders are dropped; without a connection each message passes, and handlers that need a link
// test isConnected themselves.
bool DepMgr::isReceiveSuccessful(Status status)
{
    if (status != Status::Success) {
        PL_ERROR("depEngine->Receive error: status: %d", static_cast<int>(status));
        return false;
    }
    if (isConnected.load()) {
        if (rxInfo.srcUID != connectedSender.load()) {
            // Another phone: only its connection request is answered.
            if (rxInfo.messageId == MsgId::ConnectionRequest)
                return true;
            PL_DEBUG("Dropping %s from a phone that is not connected", msgName(rxInfo.messageId));
            return false;
        }
        // Each message from the connected phone starts the keep-alive period again. A request from
        // another phone has returned above, so it does not prolong the connection.
        if (keepAliveNeeded.load())
            restartKeepAlive();
        // GetState is logged at debug level, like the StateReport that sendToPhone sends, to keep
        // these two out of the notice log.
        if (rxInfo.messageId == MsgId::GetState)
            PL_DEBUG("Connected: Received message from DEP smartphone engine: %s", msgName(rxInfo.messageId));
        else
            PL_NOTICE("Connected: Received message from DEP smartphone engine: %s", msgName(rxInfo.messageId));
        return true;
    }
    PL_NOTICE("Not Connected: Received message from DEP smartphone engine: %s", msgName(rxInfo.messageId));
    return true;
}

// Maps each request to its handler; a new request needs an entry here, or dispatch logs it as
// unknown. The notice functions get RemoteInitiated, which tells them to carry out the request as
// well as report it. The table is built on the first call and shared afterwards.
const std::map<MsgId, DepMgr::Handler> &DepMgr::dispatchTable()
{
    static const std::map<MsgId, Handler> table = {
        {MsgId::ConnectionRequest, [](DepMgr &m) { m.sendConnectionResponse(); }},
        {MsgId::Disconnect, [](DepMgr &m) { m.sendDisconnecting(Report::RemoteInitiated); }},
        {MsgId::EnableCovert, [](DepMgr &m) { m.sendCovertEnabled(Report::RemoteInitiated); }},
        {MsgId::DisableCovert, [](DepMgr &m) { m.sendCovertDisabled(Report::RemoteInitiated); }},
        {MsgId::PowerDown, [](DepMgr &m) { m.sendPoweringDown(Report::RemoteInitiated); }},
        {MsgId::StartEvent, [](DepMgr &m) { m.sendEventStarted(Report::RemoteInitiated, nullptr); }},
        {MsgId::StopEvent, [](DepMgr &m) { m.sendEventStopped(Report::RemoteInitiated); }},
        {MsgId::StartStateCapture, [](DepMgr &m) { m.sendStateCaptureStarted(Report::RemoteInitiated); }},
        {MsgId::GetCameraInfo, [](DepMgr &m) { m.sendCameraInfoReport(); }},
        {MsgId::GetState, [](DepMgr &m) { m.sendStateReport(); }},
        {MsgId::GetPreferences, [](DepMgr &m) { m.sendPreferenceReport(); }},
        {MsgId::GetConfiguration, [](DepMgr &m) { m.sendConfigurationReport(); }},
        {MsgId::SetPreferences, [](DepMgr &m) { m.setPreferences(); }},
        {MsgId::GetEventList, [](DepMgr &m) { m.sendEventList(); }},
        {MsgId::GetEventDescription, [](DepMgr &m) { m.sendEventDescription(); }},
        {MsgId::SetEventDescription, [](DepMgr &m) { m.setEventDescription(); }},
        {MsgId::GetEventThumbnail, [](DepMgr &m) { m.sendEventThumbnail(); }},
        {MsgId::GetFileContent, [](DepMgr &m) { m.sendFileContent(); }},
        {MsgId::GetEventContent, [](DepMgr &m) { m.sendEventContent(); }},
        {MsgId::PauseEventContent, [](DepMgr &m) { m.pauseEventContent(); }},
        {MsgId::ResumeEventContent, [](DepMgr &m) { m.resumeEventContent(); }},
        {MsgId::CancelEventContent, [](DepMgr &m) { m.cancelEventContent(); }},
        {MsgId::StartLiveStreaming, [](DepMgr &m) { m.sendLiveStreamingStarted(); }},
        {MsgId::StopLiveStreaming, [](DepMgr &m) { m.sendLiveStreamingStopped(Report::RemoteInitiated); }},
    };
    return table;
}

void DepMgr::dispatch()
{
    const auto &table = dispatchTable();
    auto it = table.find(rxInfo.messageId);
    if (it == table.end()) {
        PL_ERROR("Unknown DEP request received: %d", static_cast<int>(rxInfo.messageId));
        return;
    }
    it->second(*this);
}

// ------------------------------------------------------------ send layer

bool DepMgr::sendToPhone(MsgId id, std::unique_ptr<dcp::DataElement> element)
{
    Status status;
    if (sendHook)
        status = sendHook(id, std::move(element));
    else if (depEngine)
        status = element ? depEngine->Send(id, std::move(element), 0) : depEngine->Send(id, 0);
    else
        status = Status::E_Offline;
    if (status != Status::Success) {
        PL_ERROR("depEngine->Send failure to smartphone: status: %s, message: %s", nameOf(status), msgName(id));
        return false;
    }
    if (id == MsgId::StateReport)
        PL_DEBUG("Successfully sent message: %s to smartphone", msgName(id));
    else
        PL_NOTICE("Successfully sent message: %s to smartphone", msgName(id));
    return true;
}

bool DepMgr::sendToPhone(MsgId id)
{
    return sendToPhone(id, nullptr);
}

bool DepMgr::sendReportStatus(MsgId id, ReportStatus status)
{
    PL_INFO("Sending ReportStatus: %s, reason: %s to smartphone", msgName(id), nameOf(status));
    return sendToPhone(id, std::make_unique<dcp::RKDepReportStatusElement>(status));
}

bool DepMgr::sendResultStatus(MsgId id, dcp::ResultStatus status)
{
    PL_INFO("Sending ResultStatus: %s, reason: %s to smartphone", msgName(id), nameOf(status));
    return sendToPhone(id, std::make_unique<dcp::ResultStatusElement>(status));
}

bool DepMgr::sendXml(MsgId id, std::unique_ptr<dcp::XmlElement> xml)
{
    if (!xml)
        return false;
    // The text is logged before the element is moved into sendToPhone, because xml is empty after
    // that.
    PL_DEBUG("Sending XML: %s, size: %d, to smartphone:\n%s", msgName(id), static_cast<int>(xml->text.size()),
             xml->text.c_str());
    return sendToPhone(id, std::move(xml));
}

bool DepMgr::sendString(MsgId id, const char *text)
{
    return sendString(id, std::string(text ? text : ""));
}

bool DepMgr::sendString(MsgId id, const std::string &text)
{
    PL_INFO("Sending String: %s, size: %d, value: %s to smartphone", msgName(id), static_cast<int>(text.size()),
            text.c_str());
    return sendToPhone(id, std::make_unique<dcp::StringElement>(text));
}

bool DepMgr::sendIpAddr(MsgId id, std::unique_ptr<dcp::IpAddrPortElement> addr)
{
    if (!addr)
        return false;
    in_addr a{};
    // inet_ntop expects network byte order and the address is copied unswapped, so the element has
    // to hold it in that order.
    a.s_addr = addr->address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    PL_INFO("Sending IpAddr: %s, ipAddr: %s, port: %d to smartphone", msgName(id), dotted,
            static_cast<int>(addr->port));
    return sendToPhone(id, std::move(addr));
}

bool DepMgr::sendEventContentStatus(RKDepEventContentStatus status, const std::string &reid)
{
    PL_INFO("Sending EventContentStatus: %s, reid: %s, reason: %s to smartphone", msgName(MsgId::EventContent),
            reid.c_str(), nameOf(status));
    auto e = std::make_unique<dcp::RKDepEventContentElement>();
    e->reid = reid;
    e->status = status;
    return sendToPhone(MsgId::EventContent, std::move(e));
}

bool DepMgr::sendEventContentStatus(RKDepEventContentStatus status)
{
    // The stream table (and its REID) comes with the event list handlers.
    return sendEventContentStatus(status, std::string());
}

bool DepMgr::sendAlert(const char *type, const char *text)
{
    // Type and text are escaped, so characters such as < or & in them can't break the document. A
    // null argument becomes an empty element.
    std::string doc = "<zel.alert>\n";
    doc += "  <alert-type>";
    doc += xmlEscape(type ? type : "");
    doc += "</alert-type>\n";
    doc += "  <alert-text>";
    doc += xmlEscape(text ? text : "");
    doc += "</alert-text>\n";
    doc += "</zel.alert>\n";
    return sendXml(MsgId::Alert, std::make_unique<dcp::XmlElement>(std::move(doc)));
}

// Stores the mode and passes it to radiolink. sendEventStopped later compares the stored value:
// with 2 it asks radiolink for the hotspot when a recording stops, with 0 or 1 it does not.
void DepMgr::setHotspotMode(unsigned int mode)
{
    hotspotMode.store(mode);
    send_int_msg("radiolink", MSG_WIFI_HOTSPOT_MODE, static_cast<int32_t>(mode));
}

// ------------------------------------------------------------ phone link

void DepMgr::restartKeepAlive()
{
    camTimer_t timer = appMonitorTimer.load();
    if (timer)
        startTimer(timer, kKeepAliveSeconds);
}

// Handles a connection request. The phone that is already paired is accepted at once. Another one,
// while nobody is connected, is accepted if pairing is overridden; otherwise it gets no answer yet
// and waits for pairPhone. With a phone connected, a different sender or a different uid gets an
// alert.
void DepMgr::sendConnectionResponse()
{
    std::string text = receivedXmlText();
    PL_INFO("XML Info:\n%s", text.c_str());

    // ezxml parses in place and its nodes point into the text, so it gets a writable copy, and buf
    // has to outlive doc.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    ezxml_t doc = ezxml_parse_str(buf.data(), text.size());
    ezxml_t uid = doc && ezxml_error(doc)[0] == '\0' ? ezxml_child(doc, "uid") : nullptr;
    if (!uid) {
        if (doc)
            ezxml_free(doc);
        PL_ERROR("Could not parse XML for uid");
        sendAlert("Error", "Could not parse XML for uid");
        return;
    }
    // The uid is copied before the document is freed, since uid->text is gone after that.
    std::string uidText = uid->text ? uid->text : "";
    ezxml_free(doc);

    // linkLock is held from the decision to the end of acceptConnection, so pairPhone can't accept
    // in between. strLock is taken inside it, and that order has to be kept.
    std::lock_guard<std::mutex> link(linkLock);
    const dcp::DeviceUID_t sender = rxInfo.srcUID;
    bool paired;
    {
        std::lock_guard<std::mutex> g(strLock);
        requestedUid = uidText;
        // No paired phone yet: an empty uid names nobody.
        paired = !pairedUid.empty() && requestedUid == pairedUid;
    }
    // acceptConnection takes the sender from here. The request may be accepted much later, by
    // pairPhone, when rxInfo already holds another message.
    requestedSender.store(sender);
    if (isConnected.load() && sender != connectedSender.load()) {
        // Whatever uid it names, a second phone does not take the link over.
        PL_ERROR("Another phone already connected, disconnect current phone");
        sendAlert("Error", "Another phone already connected, disconnect current phone");
        return;
    }
    if (paired) {
        acceptConnection();
        return;
    }
    if (!isConnected.load()) {
        if (pairingOverridden.load())
            acceptConnection();
        else
            pairingPending.store(true);
        return;
    }
    // Reached when the connected sender itself asks again, but with a uid that is not the paired
    // one.
    PL_ERROR("Another phone already connected, disconnect current phone");
    sendAlert("Error", "Another phone already connected, disconnect current phone");
}

// Completes a request that sendConnectionResponse left pending, using the uid and sender stored
// then. With nothing pending and no connection it does nothing.
void DepMgr::pairPhone()
{
    std::lock_guard<std::mutex> link(linkLock);
    if (pairingPending.load()) {
        acceptConnection();
    } else if (isConnected.load()) {
        std::string uid = getPairedUid();
        PL_NOTICE("Kavro already paired with device: %s", uid.c_str());
    }
}

// Answers the stored request and makes its phone the paired one. The caller holds linkLock. The
// link state is set before the answer goes out; the pairing is stored and announced only after the
// send has succeeded.
void DepMgr::acceptConnection()
{
    std::string doc = "<zel.connection-response>\n";
    doc += "    <status>accepted</status>\n";
    doc += "</zel.connection-response>\n";
    // The earlier state is kept for the failure path, which puts the previous sender back if there
    // was a connection.
    bool wasConnected = isConnected.exchange(true);
    dcp::DeviceUID_t previous = connectedSender.load();
    connectedSender.store(requestedSender.load()); // its answers pass the sender check
    if (!sendXml(MsgId::ConnectionResponse, std::make_unique<dcp::XmlElement>(std::move(doc)))) {
        PL_WARN("XML connection accepted send error, setting isConnected to FALSE");
        isConnected.store(false);
        if (wasConnected)
            connectedSender.store(previous);
        return;
    }
    std::string uid;
    {
        // The lock ends with this block, so the file write and its syncs below do not hold up
        // readers of the strings.
        std::lock_guard<std::mutex> g(strLock);
        pairedUid = requestedUid;
        uid = pairedUid;
    }
    PL_NOTICE("Kavro accepted pairing with device: %s", uid.c_str());
    writePairedPhone(uid);
    keepAliveNeeded.store(true);
    // An override is good for one connection; the next unknown phone needs pairing again.
    pairingOverridden.store(false);
    pairingPending.store(false);
    numConnects.fetch_add(1);
    // Subscribers learn of the phone and are told to deny sleep; sendDisconnecting sends the
    // matching pair.
    send_msg_to_subsc(MSG_REMOTE_APP_CONNECTED, nullptr, 0);
    send_msg_to_subsc(MSG_DENY_SLEEP, nullptr, 0);
    if (keepAliveNeeded.load())
        restartKeepAlive();
}

void DepMgr::writePairedPhone(const std::string &uid)
{
    writeReplacing(zel::RootPath(kPairedPhoneFile), uid);
}

// Written under a temporary name, synced and renamed: a power loss leaves
// the old file or the new one, never an empty one.
bool DepMgr::writeReplacing(const std::string &path, const std::string &data)
{
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The data must be on the disk before the rename. Otherwise the new name could survive a power
    // loss without its content.
    bool ok = zel::WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // For /var/lastPairedPhone.txt the last slash is at index 4, which gives "/var/". Without a
    // slash, npos + 1 wraps to 0 and the result is empty, so the current directory is used.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        // Syncing the directory makes the rename itself durable. A failure here is not reported,
        // because the new content is already in place.
        fsync(d);
        close(d);
    }
    return true;
}

// Ends live streaming and event transfer, then the link. transferMutex is taken before linkLock,
// so code holding linkLock must not wait for transferMutex, or the two can block each other.
void DepMgr::sendDisconnecting(ReportStatus status)
{
    send_msg("mediacore", MSG_STOP_LIVE_STREAMING, nullptr, 0);
    // Set before waiting for the mutex, so that a running transfer sees the stop and gives up the
    // lock soon. The status comes before the flag, since the run reads it once it sees the stop.
    contentStatus.store(RKDepEventContentStatus::Canceled);
    transferActive.store(false);
    std::unique_lock<std::mutex> transfer(transferMutex);
    // A run armed while this waited for the lock is stopped as well; a
    // started thread reports its end before the link goes.
    contentStatus.store(RKDepEventContentStatus::Canceled);
    transferActive.store(false);
    waitForTransferThread(transfer);
    releaseEventContentResources(); // a paused transfer's socket and buffer
    std::lock_guard<std::mutex> link(linkLock);
    // The connection state changes only when the report could be sent. After a failed send,
    // isConnected stays set and the timer is left as it is.
    if (sendReportStatus(MsgId::Disconnecting, status)) {
        isConnected.store(false);
        camTimer_t timer = appMonitorTimer.load();
        if (timer)
            stopTimer(timer);
        send_msg_to_subsc(MSG_REMOTE_APP_DISCONNECTED, nullptr, 0);
        send_msg_to_subsc(MSG_ALLOW_SLEEP, nullptr, 0);
    }
}

// Timer callback; self is the manager given when the timer was created. It fires when
// restartKeepAlive has not been called for kKeepAliveSeconds, and ends the connection through
// sendDisconnecting. Without a connection it does nothing.
void DepMgr::appMonitor(void *self)
{
    auto *m = static_cast<DepMgr *>(self);
    if (!m || !m->isConnected.load())
        return;
    PL_NOTICE("No client app keep-alive for one minute, sending app disconnect");
    m->sendDisconnecting(Report::UserInitiated);
}

// ------------------------------------------------------------ notices

void DepMgr::sendCovertEnabled(ReportStatus status)
{
    if (!isConnected.load())
        return;
    if (status == Report::RemoteInitiated)
        send_msg_to_subsc(MSG_COVERT_ON, nullptr, 0);
    sendReportStatus(MsgId::CovertEnabled, status);
}

void DepMgr::sendCovertDisabled(ReportStatus status)
{
    if (!isConnected.load())
        return;
    if (status == Report::RemoteInitiated)
        send_msg_to_subsc(MSG_COVERT_OFF, nullptr, 0);
    sendReportStatus(MsgId::CovertDisabled, status);
}

void DepMgr::sendPoweringDown(ReportStatus status)
{
    if (!isConnected.load())
        return;
    if (status == Report::RemoteInitiated)
        send_int_msg_to_subsc(MSG_SYS_SHUTDOWN, 5);
    sendReportStatus(MsgId::PoweringDown, status);
}

void DepMgr::sendStateCaptureStarted(ReportStatus status)
{
    if (!isConnected.load())
        return;
    if (status == Report::RemoteInitiated)
        send_msg_to_subsc(MSG_STATE_CAPTURE, nullptr, 0);
    sendReportStatus(MsgId::StateCaptureStarted, status);
}

void DepMgr::sendStateCaptureCompleted(dcp::ResultStatus result)
{
    if (!isConnected.load())
        return;
    sendResultStatus(MsgId::StateCaptureCompleted, result);
}

// A failed read of the system input counts as not docked, so it does not block recording.
bool DepMgr::docked() const
{
    int state = 0;
    return zelGetSystemBinary(0, &state) == 0 && state != 0;
}

// Serves both directions. RemoteInitiated asks the subscribers to start recording and leaves the
// recording state alone; UserInitiated says that recording has begun and stores its REID and start
// time. In the dock, or with a recording already running, the call is ignored.
void DepMgr::sendEventStarted(ReportStatus status, const char *reid)
{
    if (docked() || isRecording.load())
        return;
    if (status == Report::UserInitiated) {
        {
            std::lock_guard<std::mutex> g(strLock);
            // snprintf cuts a long REID to the field and ends it with a zero; a null REID is
            // stored as empty text.
            snprintf(activeReid, sizeof activeReid, "%s", reid ? reid : "");
        }
        auto now = zel::GetClock().WallNow().time_since_epoch();
        auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        // The wall time in microseconds is split in two: 1700000000123456 gives 1700000000 seconds
        // and 123456 microseconds.
        recordStartSec.store(usec / 1000000);
        recordStartUsec.store(usec % 1000000);
        // Set last, so a thread that sees the flag finds the REID and the start time already
        // stored.
        isRecording.store(true);
    }
    // Tested after the recording state is stored, because that must be right without a phone too.
    if (!isConnected.load())
        return;
    // The status before the stop: a run that sees the stop reads it.
    contentStatus.store(RKDepEventContentStatus::Aborted);
    transferActive.store(false);
    if (status == Report::RemoteInitiated) {
        // Subscribers get a record of full size with all bytes zero, as the phone's request brings
        // no event data along.
        uint8_t record[sizeof(grpMemberEventInfo_t)] = {};
        send_msg_to_subsc(MSG_REMOTE_REC_STARTED, record, sizeof record);
    } else {
        sendReportStatus(MsgId::EventStarted, status);
    }
}

// The counterpart of sendEventStarted. A request from the phone is passed on or refused, and
// isRecording stays set; the later call with another status clears it and reports the stop to the
// phone.
void DepMgr::sendEventStopped(ReportStatus status)
{
    if (!isRecording.load())
        return;
    if (status == Report::RemoteInitiated && !isConnected.load())
        return;
    if (hotspotMode.load() > 1)
        send_msg("radiolink", MSG_WIFI_START_HOTSPOT, nullptr, 0);
    if (status == Report::RemoteInitiated) {
        // Without a configuration the remote stop counts as not allowed, and panelctl is told that
        // it was ignored.
        if (cfg && cfg->remoteStopAllowed)
            send_msg_to_subsc(MSG_REMOTE_REC_STOPPED, nullptr, 0);
        else
            send_msg("panelctl", MSG_REC_STOP_IGNORED, nullptr, 0);
        return;
    }
    isRecording.store(false);
    if (isConnected.load())
        sendReportStatus(MsgId::EventStopped, status);
}

// ------------------------------------------------------------ playback switch

void DepMgr::disablePlayback()
{
    // Off first: a request that is still connecting sees it before it starts.
    playbackEnabled.store(false);
    {
        // The lock covers both reading the descriptor and shutting it down, so code that closes it
        // under the same lock can't let its number be reused in between.
        std::lock_guard<std::mutex> s(socketLock);
        int fd = transferSocket.load();
        if (fd >= 0 && transferActive.load()) {
            // The thread's blocked or next write fails; it closes the socket.
            shutdown(fd, SHUT_RDWR);
            contentStatus.store(RKDepEventContentStatus::Canceled);
        }
    }
    transferActive.store(false);
    // A paused transfer is over: its resources go now, or, while another
    // thread holds the transfer, when that thread ends its run or at the
    // next resume.
    discardHeld.store(true);
    std::unique_lock<std::mutex> transfer(transferMutex, std::try_to_lock);
    if (transfer.owns_lock())
        releaseEventContentResources();
    PL_NOTICE("Event playback disabled");
}

void DepMgr::enablePlayback()
{
    playbackEnabled.store(true);
    PL_NOTICE("Event playback enabled");
}

// ------------------------------------------------------------ debug shell

void DepMgr::throttleEvent(uint32_t size, uint32_t rate, uint32_t transfer)
{
    throttleSize.store(size);
    throttleRate.store(rate);
    // Rounds down to whole packets by integer division: two and a half packets become two, and
    // less than one packet becomes 0.
    transferSize.store(transfer / kPacketSize * kPacketSize);
}

std::string DepMgr::throttleText() const
{
    return std::to_string(throttleSize.load()) + " " + std::to_string(throttleRate.load()) + " " +
           std::to_string(transferSize.load());
}

// Returns a copy made under the lock, so the caller can use it while another phone is being
// paired. It takes strLock itself and must not be called with that lock held.
std::string DepMgr::getPairedUid() const
{
    std::lock_guard<std::mutex> g(strLock);
    return pairedUid;
}

// Prints a snapshot for the debug shell. The values are read one after another, so they may come
// from slightly different moments. The uid is shown only while a phone is connected, even if one
// is paired.
void DepMgr::showStatus()
{
    std::string uid = isConnected.load() ? getPairedUid() : "N/A";
    std::string reid = "NONE";
    if (isRecording.load()) {
        std::lock_guard<std::mutex> g(strLock);
        reid = activeReid;
    }
    pshell_printf("\n");
    pshell_printf("************************************\n");
    pshell_printf("*   DEP CONFIGURATION/STATISTICS   *\n");
    pshell_printf("************************************\n");
    pshell_printf("\n");
    pshell_printf("UID....................: %s\n", uid.c_str());
    pshell_printf("Num Connects...........: %d\n", numConnects.load());
    pshell_printf("Need Keep Alive........: %s\n", keepAliveNeeded.load() ? "YES" : "NO");
    pshell_printf("Need Pairing...........: %s\n", pairingOverridden.load() ? "NO" : "YES");
    pshell_printf("Event Transfer Size....: %d (bytes)\n", static_cast<int>(transferSize.load()));
    pshell_printf("Event Throttle Size....: %d (bytes)\n", static_cast<int>(throttleSize.load()));
    pshell_printf("Event Throttle Rate....: %d (msec)\n", static_cast<int>(throttleRate.load()));
    pshell_printf("Active REID............: %s\n", reid.c_str());
    pshell_printf("\n");
}
