// Executive core: protocol version negotiation, engine subscriptions and the
// fixed-version answers to administrative messages that came over TCP.
#include "dcp/ExecutiveCore.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include "CoreIds.h"

#include <algorithm>

namespace dcp {

using zel::LogLevel;
using Core = ProtocolExecutive::Core;

using detail::kDcpId;
using detail::kRKDepId;
using detail::Named;

// Picks the version to use but does not store it; the callers do that. With active 3, an offer of
// 2 gives 2 and sets lowered. With active 2, an offer of 3 gives 2 and lowered stays false. With
// active 0, an offer of 3 and support up to 2 give 2, again without lowered.
ProtocolVersion_t Core::ApplyVersionRule(ProtocolId_t p, ProtocolVersion_t offered, bool &lowered)
{
    lowered = false;
    auto locked = data.Lock();
    const ProtocolVersion_t active = locked->GetActiveVersion(p);
    if (offered < active) {
        ZEL_LOG(LogLevel::DEBUG) << "Downgrading from version " << static_cast<unsigned>(active) << " to "
                                 << static_cast<unsigned>(offered);
        lowered = true;
        return offered;
    }
    // Zero stands for no active version yet, so the limit is what we support. An offer of 0 yields
    // 0 here.
    if (active == 0) {
        ProtocolVersion_t result = std::min(offered, locked->GetSupportedVersion(p));
        ZEL_LOG(LogLevel::TRACE) << "Upgrading from version " << 0 << " to " << static_cast<unsigned>(result);
        return result;
    }
    ZEL_LOG(LogLevel::TRACE) << "Setting version to " << static_cast<unsigned>(active);
    return active;
}

// Offers our highest supported version of p to the peers. The data lock is taken in short blocks
// and released while the package is built and handed to the hub.
void Core::DeclareVersion(ProtocolId_t p)
{
    // Messages about DCP itself go out as version 1, as its own version may still be open. For
    // other protocols the active DCP version is used.
    ProtocolVersion_t dcpVer = 1;
    ProtocolVersion_t supported;
    {
        auto locked = data.Lock();
        if (p != kDcpId)
            dcpVer = locked->GetActiveVersion(kDcpId);
        supported = locked->GetSupportedVersion(p);
    }
    auto package = BuildDcpAdmin(dcpVer, p, supported, 0xB001, true, ConnectionType::Unknown);
    {
        auto locked = data.Lock();
        locked->UpdateDeclaringInfo(locked->selfUid, p, supported);
    }
    ToDcpHub(package, "DeclareVersion");
    auto locked = data.Lock();
    ++locked->txDeclaringVersion;
}

// Reads the active version when the job runs, not when it was queued. The peer handlers therefore
// store the negotiated version before they queue this call.
void Core::AcceptVersion(ProtocolId_t p)
{
    ProtocolVersion_t dcpVer = 1;
    ProtocolVersion_t active;
    {
        auto locked = data.Lock();
        if (p != kDcpId)
            dcpVer = locked->GetActiveVersion(kDcpId);
        active = locked->GetActiveVersion(p);
    }
    auto package = BuildDcpAdmin(dcpVer, p, active, 0xB002, false, ConnectionType::Unknown);
    {
        auto locked = data.Lock();
        locked->UpdateAcceptingInfo(locked->selfUid, p, active);
        ++locked->txAcceptingVersion;
    }
    ToDcpHub(package, "AcceptVersion");
}

// Tells the engines which version of p is in force. DCP is skipped, and so is a protocol whose
// active version is still 0.
void Core::SetVersion(ProtocolId_t p)
{
    ZEL_LOG(LogLevel::DEBUG) << "Executing SetVersion( " << static_cast<unsigned>(p) << " )";
    if (p == kDcpId)
        return;
    ProtocolVersion_t active;
    DeviceType_t ownType;
    DeviceUID_t ownUid;
    {
        auto locked = data.Lock();
        // RKDep takes no part in the negotiation, so its version is set to 1 here before it is
        // read back. For the same reason it is not recorded as accepted further down.
        if (p == kRKDepId) {
            ZEL_LOG(LogLevel::DEBUG) << "Setting active version for " << Named(p) << " to ProtocolVersion::v1";
            locked->SetActiveVersion(kRKDepId, 1);
        }
        active = locked->GetActiveVersion(p);
        if (active == 0)
            return;
        ownType = static_cast<DeviceType_t>(locked->selfDeviceType);
        ownUid = locked->selfUid;
        if (p != kRKDepId)
            locked->UpdateAcceptingInfo(ownUid, p, active);
    }
    SendEcpAdmin(EcpMessageId::SetVersion, p, active, ownType, ownUid, "ECP[SetVer]", "SetVersion...",
                 "SetVersion");
}

// The other protocols wait for DCP: until its state is Negotiated this returns without declaring
// anything. It is called again after each peer version message, so the wait ends once DCP is
// settled.
void Core::ProcessPendingNegotiations()
{
    NegotiationState dcpState;
    {
        auto locked = data.Lock();
        dcpState = locked->GetState(kDcpId);
    }
    ZEL_LOG(LogLevel::TRACE) << "State of '0' is " << dcpState;
    if (dcpState != NegotiationState::Negotiated)
        return;
    ZEL_LOG(LogLevel::TRACE) << "Looking for a protocol to negotiate.";
    // Nothing in the loop marks a protocol as handled, since DeclareVersion is just queued. The
    // loop ends only because GetProtocolToNegotiate stops handing out protocols; if it returned
    // the same one again and again, this would spin.
    for (;;) {
        ProtocolId_t p = 0;
        {
            auto locked = data.Lock();
            if (!locked->GetProtocolToNegotiate(p))
                break;
        }
        ZEL_LOG(LogLevel::TRACE) << "Found one... " << Named(p);
        if (p == kRKDepId) {
            ZEL_LOG(LogLevel::TRACE) << "Ignoring negotiation for " << Named(p);
            continue;
        }
        ZEL_LOG(LogLevel::TRACE) << "QUEUEING DeclareVersion for " << Named(p);
        Queue([this, p] { DeclareVersion(p); });
    }
}

// A declaration settles the protocol at once on our side: the rule is applied, the result stored,
// and the state set to Negotiated without waiting for the peer's acceptance.
void Core::PeerDeclaringVersion(const DcpHeader &h)
{
    const ProtocolId_t p = h.dProt;
    const ProtocolVersion_t v = h.dProtVer;
    ZEL_LOG(LogLevel::DEBUG) << "\nProcessing 'DeclaringVersion for : \n"
                             << "\tProtocolId       = " << static_cast<unsigned>(p) << "\n"
                             << "\tDeclared Version = " << static_cast<unsigned>(v);
    {
        auto locked = data.Lock();
        ++locked->rxDeclaringVersion;
    }
    bool lowered;
    ProtocolVersion_t result = ApplyVersionRule(p, v, lowered);
    {
        auto locked = data.Lock();
        // Has to happen before the jobs below are queued, as AcceptVersion and SetVersion look the
        // version up again when they run.
        locked->SetNegotiatedVersion(p, result);
        locked->ChangeState(p, NegotiationState::Negotiated);
        locked->UpdateNegotiationInfo(h.srcUID, p, NegotiationState::Negotiated);
        locked->SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, h.srcDeviceType, h.srcUID});
    }
    const DeviceUID_t uid = h.srcUID;
    const DeviceType_t type = h.srcDeviceType;
    Queue([this, p] { AcceptVersion(p); });
    ZEL_LOG(LogLevel::TRACE) << "QUEUEING SetVersion for " << Named(p);
    Queue([this, p] { SetVersion(p); });
    Queue([this, uid, type, p] { NotifyPeerDetected(uid, type, p); });
    // When p was DCP, its state has just become Negotiated, so this call is what lets the
    // remaining protocols start.
    ProcessPendingNegotiations();
}

// Takes the peer's answer to our declaration. Version 0 skips the version rule and SetVersion, but
// the state still becomes Negotiated, so the protocol does not stay pending.
void Core::PeerAcceptingVersion(const DcpHeader &h)
{
    const ProtocolId_t p = h.dProt;
    const ProtocolVersion_t v = h.dProtVer;
    const DeviceUID_t uid = h.srcUID;
    const DeviceType_t type = h.srcDeviceType;
    ZEL_LOG(LogLevel::DEBUG) << "\nProcessing 'AcceptingVersion for : \n"
                             << "\tProtocolId       = " << static_cast<unsigned>(p) << "\n"
                             << "\tAccepted Version = " << static_cast<unsigned>(v);
    {
        auto locked = data.Lock();
        ++locked->rxAcceptingVersion;
    }
    if (v != 0) {
        bool lowered;
        ProtocolVersion_t result = ApplyVersionRule(p, v, lowered);
        // We answer an acceptance only if it brought our version down. With active 3, an accepted
        // 2 is stored and confirmed, while an accepted 3 gets no reply; otherwise two peers could
        // go on confirming to each other.
        if (lowered)
            Queue([this, p] { AcceptVersion(p); });
        {
            auto locked = data.Lock();
            locked->SetNegotiatedVersion(p, result);
        }
        ZEL_LOG(LogLevel::TRACE) << "QUEUEING SetVersion for " << Named(p);
        Queue([this, p] { SetVersion(p); });
        Queue([this, uid, type, p] { NotifyPeerDetected(uid, type, p); });
    }
    bool known;
    {
        auto locked = data.Lock();
        locked->ChangeState(p, NegotiationState::Negotiated);
        locked->UpdateNegotiationInfo(uid, p, NegotiationState::Negotiated);
        locked->SignalExecutiveEvent({ExecutiveEvent::DeviceAssociation, type, uid});
        // The list is built while the lock is held, because it walks the shared data, and only at
        // TRACE, because the text can be long.
        if (zel::Logger::LevelIsEnabled(LogLevel::TRACE)) {
            std::string list;
            for (const auto &associate : locked->GetAssociates())
                list += std::string(GetCharString(associate.first)) + "@" + associate.second + "\n";
            ZEL_LOG(LogLevel::TRACE) << "************ aList contains :\n" << list << locked->GetNetworkTopologyInfo();
        }
        known = locked->LocatePeerInfo(uid, static_cast<DeviceType>(type), Named(p));
    }
    // Reaches the engines also when the version was 0 and the branch above queued no notice.
    if (!known)
        Queue([this, uid, type, p] { NotifyPeerDetected(uid, type, p); });
    ProcessPendingNegotiations();
}

// The package must carry an ECP header, which is dereferenced without a test. Besides Flush, only
// Subscribe is acted on; other ids are logged and dropped.
void Core::ProcessEcpAdminMessage(const MessagePackage_t &package)
{
    ZEL_LOG(LogLevel::TRACE) << "Processing ECP Administration message.";
    const EcpHeader &h = *package->ecpHeader;
    if (h.messageId == static_cast<u16>(EcpMessageId::Flush)) {
        // behind the engine's messages the Core passed on before it; the
        // DCP hub returns it to the engines once it has sent those
        ToDcpHub(package, "Flush");
        return;
    }
    if (h.messageId != static_cast<u16>(EcpMessageId::Subscribe)) {
        ZEL_LOG(LogLevel::WARNING) << "Unhandled ECP message...";
        return;
    }
    const ProtocolId_t p = h.protocolId;
    ProtocolVersion_t negotiated;
    std::vector<ExecutiveData::PeerKey_t> peers;
    {
        auto locked = data.Lock();
        negotiated = locked->Negotiate(p, h.protocolVersion);
        // The peers are copied out under the lock, so the notices can be queued after it is
        // released.
        if (negotiated != 0)
            peers = locked->GetKnownPeers(Named(p));
    }
    if (negotiated != 0) {
        ZEL_LOG(LogLevel::DEBUG) << "Negotiated version = " << static_cast<unsigned>(negotiated);
        ZEL_LOG(LogLevel::TRACE) << "QUEUEING SetVersion for " << Named(p);
        Queue([this, p] { SetVersion(p); });
        ZEL_LOG(LogLevel::DEBUG) << "Notifications being queued for " << peers.size() << " known peers.";
        // These peers were found before the engine subscribed, so it is told about each of them
        // now. SetVersion was queued ahead of the notices.
        for (const auto &peer : peers) {
            const DeviceUID_t uid = peer.first;
            const DeviceType_t type = static_cast<DeviceType_t>(peer.second);
            Queue([this, uid, type, p] { NotifyPeerDetected(uid, type, p); });
        }
    } else {
        // No version could be settled from what is known so far, so the protocol may have to be
        // declared to the peers first.
        ProcessPendingNegotiations();
    }
    // Done whatever Negotiate returned: ProcessPendingNegotiations passes over RKDep, so a result
    // of 0 would otherwise leave the engine without a SetVersion.
    if (p == kRKDepId) {
        ZEL_LOG(LogLevel::TRACE) << "QUEUEING unnegotiated SetVersion for " << Named(p);
        Queue([this] { SetVersion(kRKDepId); });
    }
}

// Answers a declaration with a declaration and an acceptance with an acceptance, from the fixed
// table. No counter, negotiation state or peer record is touched, and protocols other than DCP and
// RKDep are ignored without a log entry.
void Core::ProcessQZAdminMessage(const MessagePackage_t &package)
{
    const DcpHeader &h = *package->dcpHeader;
    const ProtocolId_t p = h.dProt;
    if (p != kDcpId && p != kRKDepId)
        return;
    switch (MessageIdOf(h.mTypeMessageId)) {
    case static_cast<u16>(DcpMessageId::DeclaringVersion):
        Queue([this, p] { DeclareQZVersion(p); });
        break;
    case static_cast<u16>(DcpMessageId::AcceptingVersion):
        Queue([this, p] { AcceptQZVersion(p); });
        break;
    default:
        break;
    }
}

namespace {

// Returns the second version of the pair: an entry of {1, 3} gives 3. A protocol missing from the
// table gives 1.
ProtocolVersion_t FixedVersionOf(const std::map<ProtocolId_t, std::pair<ProtocolVersion_t, ProtocolVersion_t>> &table,
                                 ProtocolId_t p)
{
    auto it = table.find(p);
    return it == table.end() ? 1 : it->second.second;
}

} // namespace

// Unlike DeclareVersion, this neither reads nor updates the shared data, and it asks for TCP
// explicitly instead of leaving the connection type Unknown.
void Core::DeclareQZVersion(ProtocolId_t p)
{
    auto package = BuildDcpAdmin(FixedVersionOf(fixedVersionTable, kDcpId), p, FixedVersionOf(fixedVersionTable, p),
                                 0xB001, false, ConnectionType::TCP);
    ToDcpHub(package, "DeclareQZVersion");
}

void Core::AcceptQZVersion(ProtocolId_t p)
{
    auto package = BuildDcpAdmin(FixedVersionOf(fixedVersionTable, kDcpId), p, FixedVersionOf(fixedVersionTable, p),
                                 0xB002, false, ConnectionType::TCP);
    ToDcpHub(package, "AcceptQZVersion");
}

} // namespace dcp
