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
constexpr size_t kMaxRateSamples = 30;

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

void CargoSvcContext::requestKavroMount()
{
    Lock g(lock_);
    if (sessionResult_ == 1 || mountRequested)
        return;
    CARGO_LOG(LVL_INF) << "Requesting KAVRO Mount";
    sendMountRequest(1);
    mountRequested = true;
}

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
    if (UtilityFunctions::IsFuturePending(uploadTask)) {
        CARGO_LOG(LVL_TRC) << "Previous protocol action is still in progress";
        return;
    }
    auto &clock = zel::GetClock();
    if (uploadTask.valid() && !uploadTask.get()) {
        CARGO_LOG(LVL_CNF) << "Failed to execute state machine.  Delaying";
        retryPending = true;
        retryAt = clock.Now() + std::chrono::seconds(kRetryDelaySeconds);
    }
    if (retryPending && clock.Now() <= retryAt)
        return;
    retryPending = false;
    try {
        uploadTask = std::async(std::launch::async, [this] {
            bool result = executeUploadStateMachineImpl();
            if (abortRequested.load(std::memory_order_seq_cst)) {
                CARGO_LOG(LVL_INF) << "Resetting upload client after state machine returned";
                resetUploadClient();
            }
            return result;
        });
    } catch (const std::system_error &e) {
        CARGO_LOG(LVL_ERR) << "Unable to start upload step: " << e.what();
    }
}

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
    if (!beginUploadProtocol()) {
        Lock g(lock_);
        CARGO_LOG(LVL_INF) << "Could not begin upload protocol to " << currentServerIp;
        serverConfig->switchToNextServer();
        sendServerUnavailable();
        retryPending = true;
        retryAt = zel::GetClock().Now() + std::chrono::seconds(kRetryDelaySeconds);
        return false;
    }
    Lock g(lock_);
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
    long type = strtol(Attr(msg, "deviceType").c_str(), nullptr, 10);
    out.deviceType = type < INT32_MIN || type > INT32_MAX ? 0 : static_cast<int>(type);
    out.configVersion = Attr(msg, "configVersion");
    out.softwareVersion = Attr(msg, "softwareVersion");
    out.dvr = Attr(msg, "dvr");
    out.uid = Attr(msg, "uid");
    out.source = Attr(msg, "source");
    xml_free(msg);
    xml_free(doc);
    return true;
}

bool CargoSvcContext::beginUploadProtocol()
{
    std::string ip;
    bool checkout;
    {
        Lock g(lock_);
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
        markSessionComplete(false);
        return false;
    }

    auto client = std::make_shared<ProtoClient>(PROTO_VERSION_2_3, kavro.deviceType, kavro.configVersion,
                                                kavro.softwareVersion, kavro.dvr, kavro.uid, kavro.source,
                                                checkout);
    std::shared_ptr<ProtoClient> previous;
    {
        Lock g(lock_);
        previous = std::move(protoClient);
        protoClient = client;
        clientConnected = false;
        abortRequested.store(false, std::memory_order_seq_cst);
    }
    previous.reset(); // on this thread: may wait for the old client's transfer

    if (ip.empty()) {
        CARGO_LOG(LVL_ERR) << "Unable to determine server IP";
        markSessionComplete(false);
        return false;
    }
    if (!client->connect(ip, ServerConfigManager::kUploadPort)) {
        CARGO_LOG(LVL_ERR) << "Unable to connect to server: [" << ip << "]";
        markSessionComplete(false);
        return false;
    }
    KavroBaseCommon::ClearErrorMsg(UploadServerError);

    client->registerBaseCallbacks(std::make_shared<UploadManagerBaseImpl>(this));
    auto dvr = std::make_shared<DockedKavroUpload>(this, ip);
    client->registerDvrCallbacks(dvr);

    std::shared_ptr<KavroUploadProgress> sessionProgress = std::make_shared<KavroUploadProgress>();
    std::set<std::string> acked;
    {
        Lock g(lock_);
        progress = sessionProgress;
        acked.insert(ackedReids.begin(), ackedReids.end());
        if (protoClient == client)
            clientConnected = true;
    }

    bool parsed = dvr->parseRecordedEvents(acked, sessionProgress);
    Lock g(lock_);
    if (!parsed) {
        CARGO_LOG(LVL_ERR) << "Unable to parse KAVRO's contents";
        markSessionComplete(false);
        return false;
    }
    CARGO_LOG(LVL_TRC) << "Setting to " << ChargeStateToString(chargeState) << " " << chargePercent << "%";
    client->updateBatteryStatus(static_cast<int>(chargeState), chargePercent);
    client->updateFreeStoragePercent(storagePercent);
    client->updateEventTransferStatus(0, sessionProgress->eventCount);
    client->updateBytesTransferStatus(0, dvr->getTotalBytesToUpload());
    client->updateAssortedStatus(kavro.deviceType, 0, roomId, serialNumber);

    if (!dvr->isEventUploadNecessary()) {
        markSessionComplete(true);
        return true;
    }
    sendUploadInProgress(1, 1);
    return true;
}

bool CargoSvcContext::executeUploadProtocol()
{
    std::shared_ptr<ProtoClient> client;
    {
        Lock g(lock_);
        client = protoClient;
    }
    int result = client ? client->executeSingle() : Disconnected;

    Lock g(lock_);
    if (client && protoClient == client)
        clientConnected = client->isConnected();
    switch (result) {
    case Failed:
        if (!uploadErrorActive)
            CARGO_LOG(LVL_ERR) << "Error executing upload protocol";
        setUploadError();
        markSessionComplete(false);
        if (++protocolErrorCount < kMaxProtocolErrors)
            return false;
        // The tenth in a row: as for a lost connection.
        [[fallthrough]];
    case Disconnected:
        serverConfig->switchToNextServer();
        sendServerUnavailable();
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

void CargoSvcContext::markSessionComplete(bool complete)
{
    Lock g(lock_);
    if (mountRequested) {
        mountRequested = false;
        sendMountRequest(0);
    }
    if (sessionResult_ == 0)
        sendUploadInProgress(0, complete ? 1 : 0);
    if (!complete && progress)
        clearProgress();
    updateUploadProgress();
    rateSamples.clear();
    sessionResult_ = complete ? 1 : 2;
}

void CargoSvcContext::shutdownUploadClient()
{
    Lock g(lock_);
    markSessionComplete(false);
    chargeStateValid = chargePercentValid = storagePercentValid = false;
    if (UtilityFunctions::IsFuturePending(uploadTask)) {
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
        client = std::move(protoClient);
        clientConnected = false;
        abortRequested.store(false, std::memory_order_seq_cst);
        if (!client)
            return;
        // No step runs (the caller checked): the teardown takes the step's
        // place, so the main loop never waits for a transfer to end.
        try {
            uploadTask = std::async(std::launch::async, [c = std::move(client)]() mutable {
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

void CargoSvcContext::resetUploadClient()
{
    std::shared_ptr<ProtoClient> client;
    {
        Lock g(lock_);
        client = std::move(protoClient);
        clientConnected = false;
        abortRequested.store(false, std::memory_order_seq_cst);
    }
    client.reset(); // outside the lock: waits for a running transfer
}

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

bool CargoSvcContext::markReidAcked(const std::string &reid)
{
    Lock g(lock_);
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
    if (protoClient)
        protoClient->updateBytesTransferStatus(done, total);
}

void CargoSvcContext::sendKavroMfdMessage(const std::string &reid)
{
    send(dockLinkQueue, MarkForDeletionMsg(reid));
}

void CargoSvcContext::sendKavroCriticalDone()
{
    send(dockLinkQueue, ZelMsgBase(KAVRO_UPLOAD_CRIT_DONE));
}

int CargoSvcContext::sessionResult() const
{
    Lock g(lock_);
    return sessionResult_;
}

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

void CargoSvcContext::updateUploadProgress()
{
    Lock g(lock_);
    if (!progress)
        return;
    auto now = zel::GetClock().Now();
    if (now - lastRateSample > std::chrono::seconds(1)) {
        rateSamples.emplace_front(static_cast<uint32_t>(progress->transferredKB), now);
        lastRateSample = now;
        while (rateSamples.size() > kMaxRateSamples)
            rateSamples.pop_back();
    }
    if (rateSamples.size() >= 2) {
        const auto &newest = rateSamples.front();
        const auto &oldest = rateSamples.back();
        double d = std::chrono::duration<double>(newest.second - oldest.second).count();
        if (d > 0) {
            double kb = static_cast<double>(newest.first) - static_cast<double>(oldest.first);
            progress->rateKBPerS = static_cast<int32_t>(std::lround(kb / d));
            rateRecomputed = true;
        }
    }
    bool idle = progress->eventCount == 0 && progress->uploadType == 0;
    if (!idle) {
        if (!rateRecomputed)
            return;
        if (!(*progress != lastSentProgress) && now - lastProgressSent <= std::chrono::seconds(30))
            return;
    }
    lastProgressSent = now;
    lastSentProgress = *progress;
    send(peerBrokerQueue, ZelMsgUploadProgress(*progress));
    rateRecomputed = false;
}

void CargoSvcContext::sendServerAvailable()
{
    send(dockLinkQueue, ZelMsgBase(UPLOAD_SERVER_AVAILABLE));
}

void CargoSvcContext::sendServerUnavailable()
{
    send(dockLinkQueue, ZelMsgBase(UPLOAD_SERVER_UNAVAILABLE));
}
