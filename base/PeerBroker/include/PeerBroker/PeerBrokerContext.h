// The PeerBroker daemon's context and the handler of its working state.
//
// PeerBrokerContext owns the device-management manager ("DmpMgr", a
// GenericMgr over Dmp), starts the device database and the power protocol
// with its heartbeat, enters the base into the database, and turns DCP
// events into queue messages for the other base daemons (CargoSvc,
// StationSvc, DockLinkSvc) and queue messages into DCP messages for the
// switch. DcpRunStateImpl dispatches the base's queue messages in DcpRun.
//
// Threads: the state handler, parseAssociates, dockKavro, undockKavro and
// the debug sub-commands run on the main thread; the manager's callbacks
// (sendDeviceConfigurationMessage on engine events, parseDeviceConfiguration)
// on its listener; handleShutdownState also on the power protocol's
// listener. Only the docked flag crosses threads (atomic). Each peer queue
// is opened for one send and closed after it; a missing queue drops the
// message.
#ifndef PEERBROKER_PEERBROKERCONTEXT_H
#define PEERBROKER_PEERBROKERCONTEXT_H

#include "basecommon/StateMachine.h"
#include "dcp/Dmp.h"
#include "dcp/ExecutiveData.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/ProtocolEngine.h"
#include "zellib/ZelMsg.h"
#include "zellib/genericmgr.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace dcp {
class ProtocolExecutive;
}

enum class PeerBrokerState { Init = 0, ConfigureDcp = 1, DcpRun = 2, ShuttingDown = 3, NoChange = 4 };

class PeerBrokerContext {
public:
    using DmpMgr = GenericMgr<dcp::Dmp>;

    // What the base reports as its running software version.
    static constexpr const char kSoftwareVersion[] = "1-4-0-37";

    PeerBrokerContext();
    virtual ~PeerBrokerContext();
    PeerBrokerContext(const PeerBrokerContext &) = delete;
    PeerBrokerContext &operator=(const PeerBrokerContext &) = delete;

    void setExecutive(std::weak_ptr<dcp::ProtocolExecutive> executive);
    std::weak_ptr<dcp::ProtocolExecutive> getExecutive() const;

    static bool IsDeviceZR8(dcp::DeviceType type);
    static bool IsDevicePOEHUB(dcp::DeviceType type);

    // Announces discovered switches (to CargoSvc, with the network check)
    // and recorders (to StationSvc) when the association is of their kind.
    void parseAssociates(const dcp::AssociateList_t &associates, const dcp::ExecutiveEventInfo &event);
    // SHUTDOWN_PENDING_STATUS to StationSvc: cancelled 1, now 3 from the
    // switch and 2 from others; pending and other states send nothing.
    static void handleShutdownState(dcp::DeviceType type, dcp::DppShutDownState state);
    // The base's device facts as DeviceConfiguration to the DMP peers.
    void sendDeviceConfigurationMessage();
    bool dockKavro(const std::string &serial);
    bool undockKavro(const std::string &serial);
    // Follows a switch's UPGRADE_STATUS; a change to Staging or Pending
    // goes to DockLinkSvc as DEVICE_UPGRADE_STATUS 2 or 3.
    void parseDeviceConfiguration(dcp::ReceiveInfo<dcp::DmpMessageId> info,
                                  std::unique_ptr<dcp::DeviceConfigurationElement> element);
    bool sendUpgradeMessage(const std::string &version, const std::string &path, const std::string &ipAddress);
    // Whether the marker "/tmp/drop-shutdown-msg" (under the device root)
    // exists; read afresh on every call.
    static bool IsUsingDroppedShutdownReq();

    const std::string &baseIdentity() const { return baseIdentity_; }
    bool isDocked() const { return docked_.load() != 0; }
    DmpMgr &dmpMgr() { return *dmpMgr_; }

private:
    bool setDocked(const std::string &serial, bool docked);

    std::shared_ptr<DmpMgr> dmpMgr_;
    std::string baseIdentity_;
    std::weak_ptr<dcp::ProtocolExecutive> executive_;
    std::atomic<uint8_t> docked_{0};
    // The last UPGRADE_STATUS of each switch (listener thread only).
    std::unordered_map<uint64_t, std::string> upgradeStatus_;
};

// The working state's handler, entry and exit callbacks.
class DcpRunStateImpl : public StateMachine<PeerBrokerState, PeerBrokerContext>::StateImpl {
public:
    Permission enterHandler(PeerBrokerContext *ctx, PeerBrokerState previous) override;
    Permission exitHandler(PeerBrokerContext *ctx, PeerBrokerState next) override;
    std::pair<MsgState, PeerBrokerState> stateHandler(PeerBrokerContext *ctx, PeerBrokerState current,
                                                      ZelMsgBase *msg) override;
    // An UPLOAD_PROGRESS_ZR8 message as a transfer report to the recorder.
    MsgState handleUpdateProgressMsg(const ZelMsgBase *msg);

    const std::string &uploadServerAddress() const { return uploadServerAddress_; }
    const std::string &dockedSerial() const { return dockedSerial_; }
    const std::string &dockedMac() const { return dockedMac_; }

private:
    std::string uploadServerAddress_;
    // The camera docked last (kept after undocking) and its approved Wi-Fi
    // MAC in lower case: for the whole run.
    std::string dockedSerial_;
    std::string dockedMac_;
};

#endif
