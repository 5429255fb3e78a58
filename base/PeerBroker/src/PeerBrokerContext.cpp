/*
 * Connects the base's network peers with its local processes. Construction brings up the DMP
 * manager, the Kavro database and the power protocol, then records this base in the database under
 * its MAC address, the same identity that later dock updates use. Associate lists, shutdown states
 * and received device configurations are reduced to small queue messages for local services. In
 * the other direction, dock changes and engine events make the object send its own device
 * configuration through the DMP engine. That engine pointer may be null, in which case nothing is
 * sent.
 */
#include "PeerBroker/PeerBrokerContext.h"

#include "PeerBroker/KavroDB.h"
#include "PeerBroker/PeerBrokerLog.h"
#include "PeerBroker/PowerProtocol.h"
#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "dcp/NameTables.h"
#include "zel/UniquePtr.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/NetworkUtils.h"
#include "zellib/StringTools.h"
#include "zelsys/root.h"
#include "zelupg/DmpHelper.h"

#include <errno.h>
#include <sys/stat.h>

namespace {

// Only the presence of this file counts; its content is not read.
const char kDropShutdownMarker[] = "/tmp/drop-shutdown-msg";

// One message through a queue opened for this send.
void SendTo(const char *process, const ZelMsgBase &msg)
{
    IPC_MessageQueue queue(process, true);
    queue.SendMsg(msg, 0);
}

} // namespace

PeerBrokerContext::PeerBrokerContext() : dmpMgr_(std::make_shared<DmpMgr>("DmpMgr"))
{
    // The engine first; the listener once the callbacks are in place.
    dmpMgr_->start();
    // Both lambdas capture this, so the manager must be stopped before the object goes away. A
    // version being set or a peer being detected makes the base send its current configuration.
    dmpMgr_->eventCallback = [this](dcp::EngineEvent &event) {
        if (event == dcp::EngineEvent::SetVersion || event == dcp::EngineEvent::PeerDetected)
            sendDeviceConfigurationMessage();
    };
    dmpMgr_->receiveCallback = [this](dcp::ReceiveInfo<dcp::DmpMessageId> info,
                                      std::unique_ptr<dcp::DataElement> element) {
        if (info.messageId != dcp::DmpMessageId::DeviceConfiguration)
            return;
        // The cast takes over the element. An element of another type gives null here and the
        // message is ignored.
        auto facts = zel::dynamic_unique_pointer_cast<dcp::DeviceConfigurationElement>(std::move(element));
        if (facts)
            parseDeviceConfiguration(info, std::move(facts));
    };
    // Stopping and starting again makes the manager run with both callbacks set, so these two
    // calls must stay below the assignments.
    dmpMgr_->stop();
    dmpMgr_->start();

    KavroDB::start();
    PowerProtocol::start(true);

    std::string ip, mac, gateway;
    NetworkUtils::GetIpAddressString(kavro::kBaseInterface, ip);
    NetworkUtils::GetMacAddressString(kavro::kBaseInterface, mac);
    NetworkUtils::GetDefaultGatewayString(kavro::kBaseInterface, gateway);
    // The MAC address is both the row id of this base and the key that setDocked() passes with
    // each Kavro update; the two have to stay equal for updates to refer to this base.
    baseIdentity_ = mac;
    kdb::kavroBase base;
    base.id = mac;
    base.ipAddress = ip;
    base.macAddress = mac;
    base.gateway = gateway;
    base.status = dcp::RKBDepKavroBaseStatus::Connected;
    KavroDB::AddBase(base);
}

PeerBrokerContext::~PeerBrokerContext()
{
    // Stopped first, because its callbacks use this object. The database goes last, the reverse of
    // its place before the power protocol in the constructor.
    dmpMgr_->stop();
    PowerProtocol::stop();
    KavroDB::stop();
}

void PeerBrokerContext::setExecutive(std::weak_ptr<dcp::ProtocolExecutive> executive)
{
    executive_ = std::move(executive);
}

std::weak_ptr<dcp::ProtocolExecutive> PeerBrokerContext::getExecutive() const { return executive_; }

bool PeerBrokerContext::IsDeviceZR8(dcp::DeviceType type)
{
    return type == dcp::DeviceType::ZR8Core || type == dcp::DeviceType::ZR8Plus;
}

bool PeerBrokerContext::IsDevicePOEHUB(dcp::DeviceType type) { return type == dcp::DeviceType::PoeHubUnit; }

void PeerBrokerContext::parseAssociates(const dcp::AssociateList_t &associates, const dcp::ExecutiveEventInfo &event)
{
    // An associate is forwarded only if its type and the type of the event's device belong to the
    // same family. A ZR8Core listed in an event from a ZR8Plus passes, while a PoeHubUnit listed
    // in that event is skipped.
    const auto eventType = static_cast<dcp::DeviceType>(event.deviceType);
    for (const auto &associate : associates) {
        const dcp::DeviceType type = associate.first;
        const std::string &address = associate.second;
        PB_LOG(LVL_DBG) << "Discovered " << dcp::GetCharString(type) << " at " << address;
        if (IsDevicePOEHUB(type) && IsDevicePOEHUB(eventType)) {
            SendTo(kavro::kCargoSvc, ZelMsgString<DISCOVERED_POEHUB, 17>(address));
            // The address is reported to the service either way; being outside the base
            // interface's network only decides whether the network error is raised or cleared.
            if (NetworkUtils::CheckInNetwork(kavro::kBaseInterface, address))
                KavroBaseCommon::ClearErrorMsg(SwitchNetworkError);
            else
                KavroBaseCommon::SendErrorMsg(SwitchNetworkError);
        } else if (IsDeviceZR8(type) && IsDeviceZR8(eventType)) {
            SendTo(kavro::kStationSvc, ZelMsgString<DISCOVERED_DVR, 17>(address));
        }
    }
}

// Maps a peer's shutdown state to the number sent to the station service: 1 for cancelled, 2 for
// now, and 3 for now from a PoeHubUnit. So now from a ZR8Core gives 2. Pending and unknown states
// return early and send nothing.
void PeerBrokerContext::handleShutdownState(dcp::DeviceType type, dcp::DppShutDownState state)
{
    int32_t status = 0;
    switch (state) {
    case dcp::DppShutDownState::cancelled:
        status = 1;
        break;
    case dcp::DppShutDownState::now:
        status = IsDevicePOEHUB(type) ? 3 : 2;
        break;
    case dcp::DppShutDownState::pending:
        PB_LOG(LVL_INF) << "Ignoring Shutdown Pending message";
        return;
    default:
        PB_LOG(LVL_WRN) << "Invalid shutdown message";
        return;
    }
    PB_LOG(LVL_INF) << "Received Shutdown State " << dcp::GetCharString(state);
    SendTo(kavro::kStationSvc, ZelMsgInt(SHUTDOWN_PENDING_STATUS, status));
}

void PeerBrokerContext::sendDeviceConfigurationMessage()
{
    auto element = zel::make_unique<dcp::DeviceConfigurationElement>();
    DmpHelper::retrieveDeviceConfiguration(element->configuration, kavro::kBaseInterface, kSoftwareVersion);
    // Set after the retrieve call so that the dock status comes from this object, whatever that
    // call put into the map.
    element->configuration[kDmpDockStatus] = isDocked() ? kDmpDocked : kDmpOffline;
    // Logged before the send, since the element is moved away there.
    for (const auto &entry : element->configuration)
        PB_LOG(LVL_DBG) << "Sending config [" << entry.first << "] [" << entry.second << "]";
    if (auto engine = dmpMgr_->engine)
        engine->Send(dcp::DmpMessageId::DeviceConfiguration, std::move(element), 0);
}

bool PeerBrokerContext::setDocked(const std::string &serial, bool docked)
{
    // Stored before the message is sent, because sendDeviceConfigurationMessage() asks isDocked()
    // while it builds the configuration.
    docked_.store(docked ? 1 : 0);
    KavroDB::UpdateKavro(serial, baseIdentity_,
                         docked ? dcp::RKBDepKavroStatus::Docked : dcp::RKBDepKavroStatus::Offline,
                         StringTools::BuildUTCTimestamp(), "");
    sendDeviceConfigurationMessage();
    return true;
}

bool PeerBrokerContext::dockKavro(const std::string &serial) { return setDocked(serial, true); }

bool PeerBrokerContext::undockKavro(const std::string &serial) { return setDocked(serial, false); }

// Follows the upgrade status of each PoeHubUnit, keyed by sender UID, and tells the dock link
// service only when the text changes. Repeated configurations with the same status therefore cause
// no further messages.
void PeerBrokerContext::parseDeviceConfiguration(dcp::ReceiveInfo<dcp::DmpMessageId> info,
                                                 std::unique_ptr<dcp::DeviceConfigurationElement> element)
{
    if (!element || !IsDevicePOEHUB(static_cast<dcp::DeviceType>(info.srcDeviceType)))
        return;
    // A configuration without this key yields an empty string, because operator[] inserts one.
    const std::string value = element->configuration[kDmpUpgradeStatus];
    // A reference into the map, so assigning to it below updates the stored status. A sender seen
    // for the first time starts with an empty status, and an empty first value counts as
    // unchanged.
    std::string &last = upgradeStatus_[info.srcUID];
    if (value == last)
        return;
    PB_LOG(LVL_DBG) << "POEHUB has status of: " << value;
    last = value;
    // Staging is tested first, so a text holding both words sends 2, not 3. Other texts are
    // remembered but not forwarded; going from staging to another text and back sends 2 again.
    if (value.find(kDmpStatusStaging) != std::string::npos)
        SendTo(kavro::kDockLinkSvc, ZelMsgInt(DEVICE_UPGRADE_STATUS, 2));
    else if (value.find(kDmpStatusPending) != std::string::npos)
        SendTo(kavro::kDockLinkSvc, ZelMsgInt(DEVICE_UPGRADE_STATUS, 3));
}

bool PeerBrokerContext::sendUpgradeMessage(const std::string &version, const std::string &path,
                                           const std::string &ipAddress)
{
    auto element = zel::make_unique<dcp::SoftwareUpgradeElement>(version, ipAddress, path);
    if (auto engine = dmpMgr_->engine)
        engine->Send(dcp::DmpMessageId::SoftwareUpgrade, std::move(element), 0);
    return true;
}

bool PeerBrokerContext::IsUsingDroppedShutdownReq()
{
    struct stat st;
    if (::stat(zel::RootPath(kDropShutdownMarker).c_str(), &st) == 0) {
        PB_LOG(LVL_INF) << "!! TEST FLAG !! Suppressing DPP::shutDown sending";
        return true;
    }
    // Copied at once, since the logging below may change errno. A missing file is the normal case
    // and is not logged; other errors are logged and also count as no marker.
    const int err = errno;
    if (err != ENOENT)
        PB_LOG(LVL_INF) << "Error reading drop-shutdown-msg file, error=" << err;
    return false;
}
