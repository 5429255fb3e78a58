/*
 * Drives the upload session of a docked camera in steps. executeUploadStateMachine reports
 * progress and, once the previous step has ended, starts the next on its own thread; that step
 * begins a session when no client is connected and otherwise runs one protocol exchange. Methods
 * here take lock_ again while holding it, so it must be recursive. Connecting, parsing and
 * exchanging run without it, and their results are adopted only after stepCancelled is checked
 * under the lock. An undock during a step therefore only requests that the client be dropped, and
 * runStep does so at the end.
 */
#include "cargosvc/CargoSvcContext.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/UtilityFunctions.h"
#include "cargosvc/CargoLog.h"
#include "cargosvc/UploadManagerBaseImpl.h"
#include "eeprom/EepromContents.h"
#include "xmldoc.h"
#include "zelsys/root.h"

#include <stdint.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace {

using UploadInProgressMsg = ZelMsgMultiInt<KAVRO_UPLOAD_IN_PROGRESS, 2>;
using ServerAddressMsg = ZelMsgString<UPLOAD_SERVER_ADDRESS, 17>;
constexpr unsigned kSendFlags = SEND_REOPEN | SEND_CLOSE;
// Samples are more than a second apart, so a full window of 30 has 29 gaps and covers more than 29
// seconds.
constexpr size_t kMaxRateSamples = 30;

// A missing attribute becomes an empty string, because building a std::string from a null pointer
// is undefined.
std::string Attr(xmldoc *node, const char *name)
{
    const char *v = xml_get_attr(node, name);
    return v ? v : "";
}

} // namespace

CargoSvcContext::CargoSvcContext()
    : serverConfig(new ServerConfigManager()),
      dockLinkQueue(std::make_shared<IPC_MessageQueue>(kavro::kDockLinkSvc, true)),
      stationQueue(std::make_shared<IPC_MessageQueue>(kavro::kStationSvc, true)),
      peerBrokerQueue(std::make_shared<IPC_MessageQueue>(kavro::kPeerBroker, true)),
      retryAt(zel::GetClock().Now())
{
    // When the load fails the service still starts, and serialNumber and roomId keep their initial
    // values; beginUploadProtocol later passes both to the client.
    EepromContents eeprom(zel::RootPath(kavro::kBaseEeprom));
    if (eeprom.Load()) {
        serialNumber = eeprom.GetSerialNumber();
        roomId = eeprom.GetRoomID();
    } else {
        CARGO_LOG(LVL_ERR) << "Unable to load EEPROM contents";
    }
}

CargoSvcContext::~CargoSvcContext()
{
    // A step still running uses the members: let it end first.
    std::future<bool> task;
    {
        // The future is moved out under the lock but waited for outside it: the step takes lock_
        // itself, so waiting with the lock held could deadlock.
        Lock g(lock_);
        task = std::move(uploadTask);
    }
    if (task.valid())
        task.wait();
}

void CargoSvcContext::send(const std::shared_ptr<IPC_MessageQueue> &queue, const ZelMsgBase &msg)
{
    Lock g(lock_);
    queue->SendMsg(msg, kSendFlags);
}

void CargoSvcContext::setIsDocked(bool docked)
{
    Lock g(lock_);
    isDocked = docked;
}

bool CargoSvcContext::isCheckoutAvailable() const
{
    Lock g(lock_);
    return checkoutAvailable;
}

void CargoSvcContext::setCheckoutAvailable(bool available)
{
    Lock g(lock_);
    checkoutAvailable = available;
}

// The value is kept even without a connected client, since beginUploadProtocol copies the stored
// charge and storage values into a new one. The valid flag stays set until shutdownUploadClient
// clears it.
void CargoSvcContext::updateChargeState(KavroChargeState state)
{
    Lock g(lock_);
    chargeState = state;
    chargeStateValid = true;
    if (uploadProtocolActive())
        updateClientBatteryStatus();
}

void CargoSvcContext::updateChargePercent(int percent)
{
    Lock g(lock_);
    chargePercent = percent;
    chargePercentValid = true;
    if (uploadProtocolActive())
        updateClientBatteryStatus();
}

void CargoSvcContext::updateStoragePercent(int percent)
{
    Lock g(lock_);
    storagePercent = percent;
    storagePercentValid = true;
    // An active protocol implies a client, so the pointer needs no check of its own here.
    if (uploadProtocolActive())
        protoClient->updateFreeStoragePercent(storagePercent);
}

bool CargoSvcContext::isKavroStatusValid() const
{
    Lock g(lock_);
    return chargeStateValid && chargePercentValid && storagePercentValid;
}

void CargoSvcContext::updateClientBatteryStatus()
{
    Lock g(lock_);
    CARGO_LOG(LVL_TRC) << "Setting to " << ChargeStateToString(chargeState) << " " << chargePercent << "%";
    if (protoClient)
        protoClient->updateBatteryStatus(static_cast<int>(chargeState), chargePercent);
}

void CargoSvcContext::addServerIpAddress(const std::string &address)
{
    Lock g(lock_);
    serverConfig->addIpAddress(Priority::Primary, address);
    // RecordOnly stores the address as if it had been announced: a session that later begins on
    // the same address finds no change and sends nothing.
    updateConnectedServerIp(address, UpdateIp::RecordOnly);
}

void CargoSvcContext::addServerIpAddressSecondary(const std::string &address)
{
    Lock g(lock_);
    serverConfig->addIpAddress(Priority::Secondary, address);
}

void CargoSvcContext::addServerHostName(const std::string &name)
{
    Lock g(lock_);
    serverConfig->addHostName(Priority::Primary, name);
}

void CargoSvcContext::addServerHostNameSecondary(const std::string &name)
{
    Lock g(lock_);
    serverConfig->addHostName(Priority::Secondary, name);
}

void CargoSvcContext::setServerEncryptionMode(ServerEncryptionMode mode)
{
    Lock g(lock_);
    serverConfig->setEncryptionState(mode);
}

void CargoSvcContext::setKavroMounted(KavroMountState state)
{
    Lock g(lock_);
    mountState_ = state;
    // A camera that shows as mounted without a request outstanding still gets one, which sets
    // mountRequested and so lets markSessionComplete release the mount later.
    if (state != KavroMountState::NotMounted && !mountRequested) {
        CARGO_LOG(LVL_INF) << "Automatic requesting KAVRO Mount";
        requestKavroMount();
    }
}

KavroMountState CargoSvcContext::mountState() const
{
    Lock g(lock_);
    return mountState_;
}

void CargoSvcContext::sendMountRequest(int value)
{
    send(dockLinkQueue, ZelMsgInt(KAVRO_MASS_STORAGE_REQ, value));
}

// mountRequested reduces repeated calls to one message until markSessionComplete clears it.
// Session result 1 (complete) blocks new requests, while 0 (under way) and 2 (failed) allow them.
void CargoSvcContext::requestKavroMount()
{
    Lock g(lock_);
    if (sessionResult_ == 1 || mountRequested)
        return;
    CARGO_LOG(LVL_INF) << "Requesting KAVRO Mount";
    sendMountRequest(1);
    mountRequested = true;
}

// Tells whether the step may go on. A completed session goes on without a mount. The call that
// sends the request returns false even if the camera already shows as mounted; a later step looks
// at the state.
bool CargoSvcContext::ensureCorrectKavroMountState()
{
    Lock g(lock_);
    if (sessionResult_ == 1)
        return true;
    // A step that was under way when the camera left must not ask for a
    // mount of a camera that is gone.
    if (!isDocked)
        return false;
    if (!mountRequested) {
        requestKavroMount();
        return false;
    }
    if (mountState_ != KavroMountState::NotMounted)
        return true;
    CARGO_LOG(LVL_INF) << "KAVRO is not currently mounted.  Waiting";
    return false;
}

void CargoSvcContext::executeUploadStateMachine()
{
    Lock g(lock_);
    updateUploadProgress();
    // The same future stands for steps and for client teardowns, so no new step starts while
    // either is still running.
    if (UtilityFunctions::IsFuturePending(uploadTask)) {
        CARGO_LOG(LVL_TRC) << "Previous protocol action is still in progress";
        return;
    }
    auto &clock = zel::GetClock();
    // get() empties the future, so a result is looked at once. A false result starts the delay at
    // this moment, not when the step ended.
    if (uploadTask.valid() && !uploadTask.get()) {
        CARGO_LOG(LVL_CNF) << "Failed to execute state machine.  Delaying";
        retryPending = true;
        retryAt = clock.Now() + std::chrono::seconds(kRetryDelaySeconds);
    }
    if (retryPending && clock.Now() <= retryAt)
        return;
    retryPending = false;
    // Set before the thread exists and under the lock, so an undock right after this method sees a
    // running step and leaves the client to it.
    stepRunning = true;
    try {
        uploadTask = std::async(std::launch::async, [this] { return runStep(); });
    } catch (const std::system_error &e) {
        stepRunning = false;
        CARGO_LOG(LVL_ERR) << "Unable to start upload step: " << e.what();
    }
}

bool CargoSvcContext::runStep()
{
    const bool result = executeUploadStateMachineImpl();
    std::shared_ptr<ProtoClient> dropped;
    std::function<void()> hook;
    {
        // The step's end and the look at the drop request are one: an undock
        // after this finds no step running and drops the client itself.
        Lock g(lock_);
        stepRunning = false;
        if (abortRequested.load(std::memory_order_seq_cst)) {
            CARGO_LOG(LVL_INF) << "Resetting upload client after state machine returned";
            dropped = takeClient();
        }
        hook = stepEndHook_;
    }
    dropped.reset(); // outside the lock: waits for a running transfer
    // The hook was copied under the lock and is called without it, after the step has let go of a
    // dropped client.
    if (hook)
        hook();
    return result;
}

// Callers hold lock_, so the answer still holds while they act on it. The abort flag matters
// beyond isDocked: if a camera docks again before the old step has returned, isDocked is true once
// more, but the step stays cancelled until takeClient clears the flag.
bool CargoSvcContext::stepCancelled() const
{
    return !isDocked || abortRequested.load(std::memory_order_seq_cst);
}

// False makes the next step wait, and only a failed begin that was not cancelled returns it. The
// result of executeUploadProtocol is not passed on, so a failed exchange adds no delay.
bool CargoSvcContext::executeUploadStateMachineImpl()
{
    bool active;
    {
        Lock g(lock_);
        active = uploadProtocolActive();
        if (!ensureCorrectKavroMountState())
            return true;
        if (!active && retryPending && zel::GetClock().Now() < retryAt)
            return true;
    }
    if (active) {
        executeUploadProtocol();
        return true;
    }
    const bool begun = beginUploadProtocol();
    Lock g(lock_);
    // Undocked meanwhile: the dock's session is over, nothing of the begin
    // is adopted (its client goes when the step returns).
    if (stepCancelled())
        return true;
    if (!begun) {
        CARGO_LOG(LVL_INF) << "Could not begin upload protocol to " << currentServerIp;
        // Switched before the delay starts, so the next begin asks getCurrentIp after the switch.
        serverConfig->switchToNextServer();
        sendServerUnavailable();
        retryPending = true;
        retryAt = zel::GetClock().Now() + std::chrono::seconds(kRetryDelaySeconds);
        return false;
    }
    updateConnectedServerIp(currentServerIp, UpdateIp::Announce);
    retryPending = false;
    sendServerAvailable();
    return true;
}

bool CargoSvcContext::parseKavroResponsesXml(const std::string &path, KavroResponses &out)
{
    xmldoc *doc = xml_parse_filename(path.c_str());
    xmldoc *msg = doc ? xml_get_last_child(doc, "msg") : nullptr;
    if (!msg) {
        CARGO_LOG(LVL_ERR) << "Unable to parse [" << path << "]";
        xml_free(doc);
        return false;
    }
    // Text that does not start with a number gives 0, and so does a value beyond 32 bits: where
    // long has 64 bits, "2147483648" becomes 0 instead of wrapping to a negative type.
    long type = strtol(Attr(msg, "deviceType").c_str(), nullptr, 10);
    out.deviceType = type < INT32_MIN || type > INT32_MAX ? 0 : static_cast<int>(type);
    out.configVersion = Attr(msg, "configVersion");
    out.softwareVersion = Attr(msg, "softwareVersion");
    out.dvr = Attr(msg, "dvr");
    out.uid = Attr(msg, "uid");
    out.source = Attr(msg, "source");
    // Attr has copied the texts into out by now, so nothing there points into the document when it
    // is freed.
    xml_free(msg);
    xml_free(doc);
    return true;
}

// The order matters: the client is built from the camera's responses file, stored, connected and
// given its callbacks before clientConnected is set, and the status values follow last. True also
// covers a session with nothing to upload. False means failure or cancellation, which the caller
// tells apart with stepCancelled.
bool CargoSvcContext::beginUploadProtocol()
{
    // Each stage adopts its result under the lock, and only while the step
    // is not cancelled: an undock meanwhile has ended the session and sent
    // its messages, and none may follow them.
    auto fail = [this] {
        Lock g(lock_);
        if (!stepCancelled())
            markSessionComplete(false);
        return false;
    };
    std::string ip;
    bool checkout;
    {
        Lock g(lock_);
        if (stepCancelled())
            return false;
        // Result 0 marks a session under way and lets markSessionComplete report its end. Clearing
        // uploadErrorActive lets a new failure raise the error message again.
        sessionResult_ = 0;
        uploadErrorActive = false;
        currentServerIp = serverConfig->getCurrentIp();
        ip = currentServerIp;
        checkout = checkoutAvailable;
        if (protoClient)
            CARGO_LOG(LVL_WRN) << "Restarting connection to Upload Server " << ip << " with encryption "
                               << (serverConfig->isEncrypted() ? 1 : 0);
    }

    KavroResponses kavro;
    if (!parseKavroResponsesXml(zel::RootPath(kavro::kKavroResponses), kavro)) {
        CARGO_LOG(LVL_ERR) << "Unable to parse responses.xml file";
        return fail();
    }

    auto client = std::make_shared<ProtoClient>(PROTO_VERSION_2_3, kavro.deviceType, kavro.configVersion,
                                                kavro.softwareVersion, kavro.dvr, kavro.uid, kavro.source,
                                                checkout);
    std::shared_ptr<ProtoClient> previous;
    {
        Lock g(lock_);
        if (stepCancelled())
            return false;
        previous = takeClient();
        protoClient = client;
    }
    previous.reset(); // on this thread: may wait for the old client's transfer

    if (ip.empty()) {
        CARGO_LOG(LVL_ERR) << "Unable to determine server IP";
        return fail();
    }
    if (!client->connect(ip, ServerConfigManager::kUploadPort)) {
        CARGO_LOG(LVL_ERR) << "Unable to connect to server: [" << ip << "]";
        return fail();
    }
    {
        Lock g(lock_);
        if (stepCancelled())
            return false;
        KavroBaseCommon::ClearErrorMsg(UploadServerError);
    }

    client->registerBaseCallbacks(std::make_shared<UploadManagerBaseImpl>(this));
    auto dvr = std::make_shared<DockedKavroUpload>(this, ip);
    client->registerDvrCallbacks(dvr);

    // This method keeps its own pointer to the record, because an undock may put a fresh one into
    // progress while the events are still being parsed into this one.
    std::shared_ptr<KavroUploadProgress> sessionProgress = std::make_shared<KavroUploadProgress>();
    std::set<std::string> acked;
    {
        Lock g(lock_);
        if (stepCancelled())
            return false;
        progress = sessionProgress;
        acked.insert(ackedReids.begin(), ackedReids.end());
        // Only now does uploadProtocolActive turn true. Charge and storage updates that came
        // earlier were stored but not forwarded, so the stored values are handed to the client
        // below.
        if (protoClient == client)
            clientConnected = true;
    }

    bool parsed = dvr->parseRecordedEvents(acked, sessionProgress);
    Lock g(lock_);
    if (stepCancelled())
        return false;
    if (!parsed) {
        CARGO_LOG(LVL_ERR) << "Unable to parse KAVRO's contents";
        markSessionComplete(false);
        return false;
    }
    CARGO_LOG(LVL_TRC) << "Setting to " << ChargeStateToString(chargeState) << " " << chargePercent << "%";
    client->updateBatteryStatus(static_cast<int>(chargeState), chargePercent);
    client->updateFreeStoragePercent(storagePercent);
    int32_t events;
    {
        // progressLock_ is taken inside lock_, as in updateUploadProgress; taking the two in the
        // opposite order elsewhere could deadlock.
        std::lock_guard<std::mutex> pg(progressLock_);
        events = sessionProgress->eventCount;
    }
    client->updateEventTransferStatus(0, events);
    client->updateBytesTransferStatus(0, dvr->getTotalBytesToUpload());
    client->updateAssortedStatus(kavro.deviceType, 0, roomId, serialNumber);

    // With nothing to upload the session completes at once: the mount is released and the pair 0,
    // 1 is sent without a 1, 1 before it.
    if (!dvr->isEventUploadNecessary()) {
        markSessionComplete(true);
        return true;
    }
    sendUploadInProgress(1, 1);
    return true;
}

// The pointer copied under the lock keeps the client alive through the exchange. The exchange
// itself runs unlocked, so an undock or a status update does not have to wait for the network.
bool CargoSvcContext::executeUploadProtocol()
{
    std::shared_ptr<ProtoClient> client;
    std::function<void()> hook;
    {
        Lock g(lock_);
        client = protoClient;
        hook = exchangeHook_;
    }
    if (hook)
        hook();
    int result = client ? client->executeSingle() : Disconnected;

    Lock g(lock_);
    // Undocked during the exchange: its result belongs to a dock that is over.
    if (stepCancelled())
        return false;
    if (client && protoClient == client)
        clientConnected = client->isConnected();
    switch (result) {
    case Failed:
        if (!uploadErrorActive)
            CARGO_LOG(LVL_ERR) << "Error executing upload protocol";
        setUploadError();
        markSessionComplete(false);
        // Failures below the limit keep the client and the server, and a later step tries again.
        // An exchange that ends in Idle, Progressed or Complete starts the count over.
        if (++protocolErrorCount < kMaxProtocolErrors)
            return false;
        // The tenth in a row: as for a lost connection.
        [[fallthrough]];
    case Disconnected:
        serverConfig->switchToNextServer();
        sendServerUnavailable();
        // A step is running here, so this only sets abortRequested; runStep then takes the client,
        // and the next step begins a new session.
        shutdownUploadClient();
        protocolErrorCount = 0;
        return false;
    case Complete:
        markSessionComplete(true);
        protocolErrorCount = 0;
        return true;
    default:
        protocolErrorCount = 0;
        return true;
    }
}

// Both conditions are needed: beginUploadProtocol stores the client before it is connected, and
// clientConnected tells when it is ready for use.
bool CargoSvcContext::uploadProtocolActive() const
{
    Lock g(lock_);
    return protoClient && clientConnected;
}

void CargoSvcContext::sendUploadInProgress(int uploading, int completed)
{
    UploadInProgressMsg msg;
    msg.Set(0, uploading);
    msg.Set(1, completed);
    send(dockLinkQueue, msg);
    send(stationQueue, msg);
    send(peerBrokerQueue, msg);
}

// Ends the session with result 1 (complete) or 2 (failed). The end is sent only while the result
// is still 0, so a failed exchange followed by shutdownUploadClient reports it once. The result
// must therefore be set after that check.
void CargoSvcContext::markSessionComplete(bool complete)
{
    Lock g(lock_);
    if (mountRequested) {
        mountRequested = false;
        sendMountRequest(0);
    }
    if (sessionResult_ == 0)
        sendUploadInProgress(0, complete ? 1 : 0);
    // A failed session's record is replaced before updateUploadProgress runs, so its old figures
    // are not reported again; a completed session keeps its last ones.
    if (!complete && progress)
        clearProgress();
    updateUploadProgress();
    rateSamples.clear();
    sessionResult_ = complete ? 1 : 2;
}

// Ends the session as failed, then leaves the client to the running step or hands it to a teardown
// task. Clearing the three flags makes isKavroStatusValid false until all the values have come in
// again.
void CargoSvcContext::shutdownUploadClient()
{
    Lock g(lock_);
    markSessionComplete(false);
    chargeStateValid = chargePercentValid = storagePercentValid = false;
    if (stepRunning) {
        CARGO_LOG(LVL_CNF) << "Shutting down upload protocol session while active";
        abortRequested.store(true, std::memory_order_seq_cst);
    } else {
        dropClientOffThread();
    }
}

void CargoSvcContext::dropClientOffThread()
{
    std::shared_ptr<ProtoClient> client;
    {
        Lock g(lock_);
        client = takeClient();
        if (!client)
            return;
        // No step runs (the caller checked): the teardown takes the step's
        // place, so the main loop never waits for a transfer to end. A step
        // that has just come to its end may still be on its way out: the
        // teardown waits for it instead of the main thread.
        try {
            // The old future is taken out first because assigning over one from std::async waits
            // for its task, which would block this thread. The teardown returns true so that
            // executeUploadStateMachine does not take it for a failed step and delay.
            std::future<bool> previous = std::move(uploadTask);
            uploadTask = std::async(std::launch::async, [c = std::move(client), p = std::move(previous)]() mutable {
                if (p.valid())
                    p.wait();
                c.reset();
                return true;
            });
            return;
        } catch (const std::system_error &) {
            CARGO_LOG(LVL_ERR) << "Unable to start the upload client's teardown";
        }
    }
    client.reset();
}

// Callers hold lock_. The client is handed back instead of destroyed because its destructor waits
// for a running upload. Clearing the abort flag settles a pending drop request, which would
// otherwise cancel the next session too.
std::shared_ptr<ProtoClient> CargoSvcContext::takeClient()
{
    std::shared_ptr<ProtoClient> client = std::move(protoClient);
    clientConnected = false;
    abortRequested.store(false, std::memory_order_seq_cst);
    return client;
}

// Removes only the client: the session result, the progress record and the mount request stay as
// they are.
void CargoSvcContext::resetUploadClient()
{
    std::shared_ptr<ProtoClient> client;
    {
        Lock g(lock_);
        client = takeClient();
    }
    client.reset(); // outside the lock: waits for a running transfer
}

// The lock is held throughout, so a running step finds the dock either intact or fully over.
// isDocked goes false first, which turns later callbacks of that step away. Clearing ackedReids
// makes the next dock treat a REID as new.
void CargoSvcContext::undockedCleanup()
{
    Lock g(lock_);
    isDocked = false;
    retryPending = false;
    ackedReids.clear();
    shutdownUploadClient();
    sendServerUnavailable();
    uploadErrorActive = false;
    KavroBaseCommon::ClearErrorMsg(UploadServerError);
    if (progress)
        clearProgress();
    updateUploadProgress();
    serverConfig->clearConfig();
}

void CargoSvcContext::clearProgress()
{
    // A transfer still under way writes into the record it was given:
    // a fresh one keeps it from showing through the cleared progress.
    Lock g(lock_);
    progress = std::make_shared<KavroUploadProgress>();
}

// uploadErrorActive limits this to one message until beginUploadProtocol or undockedCleanup clears
// the flag.
void CargoSvcContext::setUploadError()
{
    Lock g(lock_);
    if (!isDocked) {
        CARGO_LOG(LVL_DBG) << "Not triggering upload error, as the KAVRO has been undocked";
        return;
    }
    if (uploadErrorActive)
        return;
    uploadErrorActive = true;
    KavroBaseCommon::SendErrorMsg(UploadServerError);
}

// The recording side's callbacks come from the step's exchange: once its
// dock is over (or its client is to be dropped) they belong to a session
// that has ended, and nothing of them is kept or sent.

bool CargoSvcContext::markReidAcked(const std::string &reid)
{
    // True means a duplicate: the first ACK of a REID records it and returns false, the second
    // returns true. A cancelled step also gets false, but nothing is recorded.
    Lock g(lock_);
    if (stepCancelled())
        return false;
    if (ackedReids.count(reid)) {
        CARGO_LOG(LVL_WRN) << "Have already ACKed [" << reid << "] this dock";
        return true;
    }
    ackedReids.insert(reid);
    return false;
}

void CargoSvcContext::updateCompletedByteCount(int64_t done, int64_t total)
{
    Lock g(lock_);
    if (!stepCancelled() && protoClient)
        protoClient->updateBytesTransferStatus(done, total);
}

void CargoSvcContext::sendKavroMfdMessage(const std::string &reid)
{
    Lock g(lock_);
    if (stepCancelled()) {
        CARGO_LOG(LVL_DBG) << "Not marking [" << reid << "] for deletion, as the KAVRO has been undocked";
        return;
    }
    send(dockLinkQueue, MarkForDeletionMsg(reid));
}

void CargoSvcContext::sendKavroCriticalDone()
{
    Lock g(lock_);
    if (!stepCancelled())
        send(dockLinkQueue, ZelMsgBase(KAVRO_UPLOAD_CRIT_DONE));
}

int CargoSvcContext::sessionResult() const
{
    Lock g(lock_);
    return sessionResult_;
}

// Both modes store the address, but a message goes out only for Announce with an address other
// than the stored one, so reconnecting to the same server sends nothing.
void CargoSvcContext::updateConnectedServerIp(const std::string &address, UpdateIp mode)
{
    Lock g(lock_);
    if (mode == UpdateIp::Announce && address != lastAnnouncedIp) {
        ServerAddressMsg msg(address);
        send(dockLinkQueue, msg);
        send(peerBrokerQueue, msg);
    }
    lastAnnouncedIp = address;
}

// lock_ guards the progress pointer and the sampling state, progressLock_ the contents of the
// record, which a transfer may be changing. Working on a copy keeps the second lock short.
void CargoSvcContext::updateUploadProgress()
{
    Lock g(lock_);
    if (!progress)
        return;
    KavroUploadProgress current;
    {
        std::lock_guard<std::mutex> pg(progressLock_);
        current = *progress;
    }
    const auto now = zel::GetClock().Now();
    // One sample a second at most, the rate over the last 30 of them: the
    // rate, and with it a busy progress report, moves only with a sample.
    if (now - lastRateSample > std::chrono::seconds(1)) {
        rateSamples.emplace_front(static_cast<uint32_t>(current.transferredKB), now);
        lastRateSample = now;
        while (rateSamples.size() > kMaxRateSamples)
            rateSamples.pop_back();
        const auto &newest = rateSamples.front();
        const auto &oldest = rateSamples.back();
        const double d = std::chrono::duration<double>(newest.second - oldest.second).count();
        // A single sample is both newest and oldest and spans no time, so there is nothing to
        // divide by.
        if (rateSamples.size() >= 2 && d > 0) {
            // The samples are unsigned, so they become double before the subtraction; a lower
            // newest count would otherwise wrap. 5000 KB now against 2000 KB ten seconds ago gives
            // 300 KB/s.
            const double kb = static_cast<double>(newest.first) - static_cast<double>(oldest.first);
            current.rateKBPerS = static_cast<int32_t>(std::lround(kb / d));
            // Written to the shared record as well, so that calls between two samples copy the
            // same rate.
            std::lock_guard<std::mutex> pg(progressLock_);
            progress->rateKBPerS = current.rateKBPerS;
            rateRecomputed = true;
        }
    }
    // An idle record skips both limits below and is sent on each call. A busy one needs a
    // recomputed rate, and if it equals the last one sent it is held back until more than 30
    // seconds have passed.
    const bool idle = current.eventCount == 0 && current.uploadType == 0;
    if (!idle) {
        if (!rateRecomputed)
            return;
        if (!(current != lastSentProgress) && now - lastProgressSent <= std::chrono::seconds(30))
            return;
    }
    lastProgressSent = now;
    lastSentProgress = current;
    send(peerBrokerQueue, ZelMsgUploadProgress(current));
    rateRecomputed = false;
}

void CargoSvcContext::setStepEndHook(std::function<void()> hook)
{
    Lock g(lock_);
    stepEndHook_ = std::move(hook);
}

// executeUploadProtocol copies the hook under the lock and calls it unlocked just before the
// exchange, so a change made after that copy applies from the next exchange.
void CargoSvcContext::setExchangeHook(std::function<void()> hook)
{
    Lock g(lock_);
    exchangeHook_ = std::move(hook);
}

// Only the pointer changes: a writer that still holds the earlier record goes on writing there,
// and progress reports no longer show it.
void CargoSvcContext::adoptProgressRecord(std::shared_ptr<KavroUploadProgress> record)
{
    Lock g(lock_);
    progress = std::move(record);
}

void CargoSvcContext::sendServerAvailable()
{
    send(dockLinkQueue, ZelMsgBase(UPLOAD_SERVER_AVAILABLE));
}

void CargoSvcContext::sendServerUnavailable()
{
    send(dockLinkQueue, ZelMsgBase(UPLOAD_SERVER_UNAVAILABLE));
}
