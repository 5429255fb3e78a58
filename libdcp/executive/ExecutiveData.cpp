/*
 * Holds the state that the hubs share: what is known of each node, the protocols registered here
 * with their negotiation state, the device look-up by address, known peers and the executive
 * events. A protocol enters through Register or Negotiate, waits in subscriptionQueue until
 * GetProtocolToNegotiate takes it, and its outcome is stored by the version and state setters.
 * CreateSelfNodeInfo should run first, because many methods file their results under selfUid. Only
 * the event queue has a mutex here; the rest relies on the caller's lock.
 */
#include "dcp/ExecutiveData.h"

#include "dcp/LibraryLog.h"
#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <cstdio>
#include <ctime>

namespace dcp {

using zel::LogLevel;

// Pads to 16 hex digits, so 0x1234 becomes 0x0000000000001234. That is 18 characters and the
// terminator, which fit in the 24 bytes.
std::string FormatUid(DeviceUID_t uid)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(uid));
    return text;
}

namespace {

const char *TypeText(DeviceType_t type)
{
    return GetCharString(static_cast<DeviceType>(type));
}

} // namespace

// Written out because the two flags have to be read through load(). A field added to NodeInfo must
// be added here and in the assignment below, or copies will silently lack it.
ExecutiveData::NodeInfo::NodeInfo(const NodeInfo &other)
    : uid(other.uid), deviceType(other.deviceType), ipAddress(other.ipAddress),
      isFirewall(other.isFirewall.load()), discoveryEnabled(other.discoveryEnabled.load()),
      preBroadcastCB(other.preBroadcastCB), postBroadcastCB(other.postBroadcastCB), endpoints(other.endpoints),
      protocolInfo(other.protocolInfo), messageInfo(other.messageInfo)
{
}

// Copies the same fields as the constructor above, with the flags again read through load().
ExecutiveData::NodeInfo &ExecutiveData::NodeInfo::operator=(const NodeInfo &other)
{
    if (this != &other) {
        uid = other.uid;
        deviceType = other.deviceType;
        ipAddress = other.ipAddress;
        isFirewall = other.isFirewall.load();
        discoveryEnabled = other.discoveryEnabled.load();
        preBroadcastCB = other.preBroadcastCB;
        postBroadcastCB = other.postBroadcastCB;
        endpoints = other.endpoints;
        protocolInfo = other.protocolInfo;
        messageInfo = other.messageInfo;
    }
    return *this;
}

// Keeps the low 16 bits of the time in seconds: 0x65A1B2C3 gives 0xB2C3. The value starts over
// every 65536 seconds, about 18 hours, so it is no measure of age.
ExecutiveData::ExecutiveData() : creationTime(static_cast<u16>(std::time(nullptr) & 0xFFFF))
{
    UseLibraryLogger();
}

ExecutiveData::~ExecutiveData() = default;

// An unknown UID gets a default entry, so a mere look-up through here adds a node; readers such as
// GetDeviceType use find instead. The reference stays valid until the node is erased, as in
// PurgePeerNodes.
ExecutiveData::NodeInfo &ExecutiveData::FindOrCreateNode(DeviceUID_t uid)
{
    ZEL_LOG(LogLevel::TRACE) << "Pulling nodes[ " << FormatUid(uid) << " ]";
    return nodes[uid];
}

// Creates the record when it is missing. The id is written on each call, so a new record carries
// it from the start.
ExecutiveData::NodeInfo::ProtocolInfo &ExecutiveData::FindOrCreateRecord(NodeInfo &node, ProtocolId_t p)
{
    ZEL_LOG(LogLevel::TRACE) << "Pulling protocolInfo[ " << static_cast<ProtocolId>(p) << " ]";
    auto &record = node.protocolInfo[static_cast<ProtocolId>(p)];
    record.protocolId = p;
    return record;
}

void ExecutiveData::LogTopology() const
{
    // Tested here so that the whole topology text is not built when DEBUG is off; this runs after
    // nearly every update.
    if (zel::Logger::LevelIsEnabled(LogLevel::DEBUG)) {
        ZEL_LOG(LogLevel::DEBUG) << GetNetworkTopologyInfo();
    }
}

// ---------------------------------------------------------------- own node

void ExecutiveData::CreateSelfNodeInfo(DeviceUID_t uid, DeviceType type, bool isFirewall, VoidVoidFuncPtr_t pre,
                                       VoidVoidFuncPtr_t post)
{
    selfDeviceType = type;
    // Must be set before UpdateFirewallInfo and UpdateDiscoveryInfo are called, as they compare
    // the UID with selfUid to decide whether the own flags and callbacks change too.
    selfUid = uid;
    messagingEnabled = true;
    UpdateFirewallInfo(uid, isFirewall, std::move(pre), std::move(post));
    // Other nodes do not have discovery switched on here; the DCP hub does it when a
    // DeclaringFirewall message arrives.
    if (isFirewall) {
        ZEL_LOG(LogLevel::DEBUG) << "Enabling Discovery protocol for self.";
        UpdateDiscoveryInfo(selfUid, true);
    }
    NodeInfo &node = FindOrCreateNode(uid);
    node.uid = uid;
    node.deviceType = type;
    // A placeholder until a looped message shows the address, see the loopback branch of
    // ReceiveDcp.
    node.ipAddress = "Unknown";
}

// Overwrites an existing entry and with it any negotiated version, so callers must first check
// that the protocol is absent.
void ExecutiveData::InsertRegistered(ProtocolId_t p, ProtocolVersion_t v)
{
    NegotiationInfo info;
    info.supportedVersion = v;
    info.negotiatedVersion = 0;
    info.state = NegotiationState::Unnegotiated;
    registeredProtocols[p] = info;
}

// Adds a protocol once and queues it for negotiation. Registering again leaves the table entry
// alone and only renews the own node's record: after (5, 1) and then (5, 2) the table still says 1
// and the record says 2. The result is 0 in both cases.
ProtocolVersion_t ExecutiveData::Register(ProtocolId_t p, ProtocolVersion_t v)
{
    if (registeredProtocols.find(p) == registeredProtocols.end()) {
        InsertRegistered(p, v);
        // Dcp is entered in the table but not queued; QueueRegisteredForRenegotiation leaves it
        // out as well.
        if (p != static_cast<ProtocolId_t>(ProtocolId::Dcp))
            subscriptionQueue.push_back(p);
    }
    UpdateSupportedInfo(selfUid, p, v);
    LogTopology();
    return 0;
}

// Answers with the agreed version if there is one. A known protocol that is not yet negotiated
// gives 0 and is not queued again; an unknown one is entered and queued, and also gives 0.
ProtocolVersion_t ExecutiveData::Negotiate(ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::TRACE) << "registeredProtocols.size() = " << registeredProtocols.size();
    auto it = registeredProtocols.find(p);
    if (it != registeredProtocols.end()) {
        ZEL_LOG(LogLevel::TRACE) << "Found protocol " << static_cast<unsigned>(p) << ", state = " << it->second.state;
        // The state decides, not the number: a version stored before the state reached Negotiated
        // is not reported.
        return it->second.state == NegotiationState::Negotiated ? it->second.negotiatedVersion : 0;
    }
    InsertRegistered(p, v);
    subscriptionQueue.push_back(p);
    ZEL_LOG(LogLevel::TRACE) << "Adding protocol " << static_cast<unsigned>(p) << " to queue.";
    return 0;
}

// Hands out protocols in the order they were queued, and each leaves the queue as it is taken.
// With an empty queue the result is false and out is left as it was.
bool ExecutiveData::GetProtocolToNegotiate(ProtocolId_t &out)
{
    ZEL_LOG(LogLevel::TRACE) << "subscriptionQueue has " << subscriptionQueue.size() << " entries.";
    if (subscriptionQueue.empty())
        return false;
    out = subscriptionQueue.front();
    subscriptionQueue.pop_front();
    ZEL_LOG(LogLevel::TRACE) << "Will negotiate protocol " << static_cast<unsigned>(out);
    return true;
}

void ExecutiveData::QueueRegisteredForRenegotiation()
{
    // Emptied first, so a protocol that was still waiting is not queued twice.
    subscriptionQueue.clear();
    for (const auto &entry : registeredProtocols)
        if (entry.first != static_cast<ProtocolId_t>(ProtocolId::Dcp))
            subscriptionQueue.push_back(entry.first);
}

// Unknown means the protocol was not registered at all, as opposed to Unnegotiated, which an entry
// has from the start.
NegotiationState ExecutiveData::GetState(ProtocolId_t p) const
{
    auto it = registeredProtocols.find(p);
    return it == registeredProtocols.end() ? NegotiationState::Unknown : it->second.state;
}

// Returns 0 for an unregistered protocol, so 0 has to be read as no version.
ProtocolVersion_t ExecutiveData::GetSupportedVersion(ProtocolId_t p) const
{
    auto it = registeredProtocols.find(p);
    return it == registeredProtocols.end() ? 0 : it->second.supportedVersion;
}

// Returns the stored number whatever the state; GetActiveVersion is the one that looks at the
// state.
ProtocolVersion_t ExecutiveData::GetNegotiatedVersion(ProtocolId_t p) const
{
    auto it = registeredProtocols.find(p);
    return it == registeredProtocols.end() ? 0 : it->second.negotiatedVersion;
}

// The version to use right now. With supported 3 and negotiated 2 it is 2 in the Negotiated state
// and 3 in any other, so traffic can start before the negotiation has ended.
ProtocolVersion_t ExecutiveData::GetActiveVersion(ProtocolId_t p) const
{
    auto it = registeredProtocols.find(p);
    if (it == registeredProtocols.end())
        return 0;
    const NegotiationInfo &info = it->second;
    ZEL_LOG(LogLevel::TRACE) << "Supported: " << static_cast<unsigned>(info.supportedVersion)
                             << ", Negotiated: " << static_cast<unsigned>(info.negotiatedVersion)
                             << ", State: " << static_cast<s32>(info.state);
    return info.state == NegotiationState::Negotiated ? info.negotiatedVersion : info.supportedVersion;
}

// Stores the version in the table and as the own node's utilizing version, so the two agree. The
// state is not changed: until ChangeState sets Negotiated, Negotiate and GetActiveVersion do not
// use the number. An unregistered protocol stores nothing and gives 0.
ProtocolVersion_t ExecutiveData::StoreNegotiatedVersion(ProtocolId_t p, ProtocolVersion_t v)
{
    auto it = registeredProtocols.find(p);
    if (it == registeredProtocols.end())
        return 0;
    it->second.negotiatedVersion = v;
    UpdateUtilizingInfo(selfUid, p, v);
    return v;
}

ProtocolVersion_t ExecutiveData::SetNegotiatedVersion(ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::DEBUG) << "Setting negotiated version (" << static_cast<unsigned>(p) << ", "
                             << static_cast<unsigned>(v) << ")";
    return StoreNegotiatedVersion(p, v);
}

// Does the same work as SetNegotiatedVersion; only the log line differs.
ProtocolVersion_t ExecutiveData::SetActiveVersion(ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::DEBUG) << "Setting active version (" << static_cast<unsigned>(p) << ", "
                             << static_cast<unsigned>(v) << ")";
    return StoreNegotiatedVersion(p, v);
}

// Changes the table entry only; the state in the per-node records is set by UpdateNegotiationInfo.
// An unregistered protocol is ignored and not created.
void ExecutiveData::ChangeState(ProtocolId_t p, NegotiationState state)
{
    auto it = registeredProtocols.find(p);
    if (it == registeredProtocols.end())
        return;
    it->second.state = state;
    ZEL_LOG(LogLevel::DEBUG) << "Protocol " << static_cast<unsigned>(p) << " changed state to " << state;
}

// Takes one node back to the point before negotiation. The registered protocols belong to this
// node, yet they are reset whichever known UID is given.
void ExecutiveData::ResetProtocolInfo(DeviceUID_t uid)
{
    auto node = nodes.find(uid);
    // An unknown UID ends here, before the registered protocols are reset.
    if (node == nodes.end()) {
        ZEL_LOG(LogLevel::ERROR) << " No entry found device UID (" << FormatUid(uid) << ")";
        return;
    }
    // A firewall keeps its discovery running. On other nodes both copies of the flag, the own one
    // and the one in the node entry, go off together.
    if (uid == selfUid && !selfIsFirewall) {
        discoveryEnabled = false;
        node->second.discoveryEnabled = false;
    }
    for (auto &record : node->second.protocolInfo) {
        // The RKDep record keeps its versions and its state.
        if (record.first == ProtocolId::RKDep)
            continue;
        ZEL_LOG(LogLevel::TRACE) << "Pulling protocolInfo[ " << record.first << " ]";
        // -1 marks a version that has not been heard; VersionOf turns it into 0 for callers. The
        // supported version stays, since it does not come from negotiation.
        record.second.utilizingVersion = -1;
        record.second.declaringVersion = -1;
        record.second.acceptingVersion = -1;
        record.second.state = NegotiationState::Unnegotiated;
    }
    for (auto &entry : registeredProtocols) {
        entry.second.negotiatedVersion = 0;
        entry.second.state = NegotiationState::Unnegotiated;
    }
    LogTopology();
}

// ------------------------------------------------------ per-node protocols

void ExecutiveData::UpdateSupportedInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", protId = " << static_cast<unsigned>(p)
                             << ", supported = " << static_cast<unsigned>(v);
    // Creates the node and the record when they are missing, so the order in which facts about a
    // peer arrive does not matter. The three methods that follow work the same way on their own
    // field.
    FindOrCreateRecord(FindOrCreateNode(uid), p).supportedVersion = v;
}

void ExecutiveData::UpdateUtilizingInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", protId = " << static_cast<unsigned>(p)
                             << ", utilizing = " << static_cast<unsigned>(v);
    FindOrCreateRecord(FindOrCreateNode(uid), p).utilizingVersion = v;
}

// Called by the DCP hub for a DeclaringVersion message. A non-zero version is enough for
// ProtocolIsSupported to let messages go to that node.
void ExecutiveData::UpdateDeclaringInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", protId = " << static_cast<unsigned>(p)
                             << ", declaring = " << static_cast<unsigned>(v);
    FindOrCreateRecord(FindOrCreateNode(uid), p).declaringVersion = v;
    LogTopology();
}

// The counterpart for AcceptingVersion messages. A version of 0 is stored as well and then counts
// as not supported.
void ExecutiveData::UpdateAcceptingInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", protId = " << static_cast<unsigned>(p)
                             << ", accepting = " << static_cast<unsigned>(v);
    FindOrCreateRecord(FindOrCreateNode(uid), p).acceptingVersion = v;
    LogTopology();
}

// Sets the state for the own node as well as for the given one.
void ExecutiveData::UpdateNegotiationInfo(DeviceUID_t uid, ProtocolId_t p, NegotiationState s)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", protId = " << static_cast<unsigned>(p)
                             << ", state = " << s;
    FindOrCreateRecord(FindOrCreateNode(selfUid), p).state = s;
    // For the own UID the line above has already done it.
    if (uid != selfUid)
        FindOrCreateRecord(FindOrCreateNode(uid), p).state = s;
    LogTopology();
}

// Notes where a node was last seen, both for the node as a whole and for the protocol's
// connection. The port of that connection is not set here.
void ExecutiveData::UpdateTopologyInfo(DeviceUID_t uid, DeviceType type, ConnectionType cType,
                                       const std::string &address, ProtocolId_t p)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", dType = " << type << ", cType = " << cType
                             << ", peerIp = " << address << ", protId = " << static_cast<unsigned>(p);
    NodeInfo &node = FindOrCreateNode(uid);
    node.deviceType = type;
    node.uid = uid;
    node.ipAddress = address;
    auto &record = FindOrCreateRecord(node, p);
    record.connection.type = cType;
    record.connection.ipAddress = address;
    LogTopology();
}

// The connections are listed in the own node, each with the set of protocols that use it. Two
// protocols to the same peer record share one key, and repeating a pair changes nothing.
void ExecutiveData::UpdateEndpointInfo(ProtocolId_t p, ConnectionInfo info)
{
    ZEL_LOG(LogLevel::TRACE) << "protocolId = " << static_cast<unsigned>(p) << ", cInfo = " << info;
    NodeInfo &node = FindOrCreateNode(selfUid);
    ZEL_LOG(LogLevel::TRACE) << "Pulling connectionInfo[ " << info << " ]";
    node.endpoints[info].insert(p);
    LogTopology();
}

// Updates the node entry and, for the own UID, also the copies that ProcessBroadcast reads.
void ExecutiveData::UpdateFirewallInfo(DeviceUID_t uid, bool isFirewall, VoidVoidFuncPtr_t pre,
                                       VoidVoidFuncPtr_t post)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", isFirewall = " << isFirewall;
    ZEL_LOG(LogLevel::TRACE) << "Registering preBroadcastCB = " << ((isFirewall && pre) ? "True" : "False");
    ZEL_LOG(LogLevel::TRACE) << "Registering postBroadcastCB = " << ((isFirewall && post) ? "True" : "False");
    if (uid == selfUid) {
        selfIsFirewall = isFirewall;
        // When the flag goes off the old callbacks are kept; ProcessBroadcast does not use them,
        // because it tests selfIsFirewall first.
        if (isFirewall) {
            // Copied here and moved only further down, since the node entry needs the same
            // callbacks.
            preBroadcastCB = pre;
            postBroadcastCB = post;
        }
    }
    NodeInfo &node = FindOrCreateNode(uid);
    node.isFirewall = isFirewall;
    if (isFirewall) {
        node.preBroadcastCB = std::move(pre);
        node.postBroadcastCB = std::move(post);
    }
}

// For the own UID the flag that the DCP hub tests on incoming version messages changes too; for a
// peer only its node entry does.
void ExecutiveData::UpdateDiscoveryInfo(DeviceUID_t uid, bool isEnabled)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", isEnabled = " << isEnabled;
    if (uid == selfUid)
        discoveryEnabled = isEnabled;
    FindOrCreateNode(uid).discoveryEnabled = isEnabled;
}

// Does not create a node: an unknown UID gives false and leaves out as it was.
bool ExecutiveData::GetDeviceType(DeviceUID_t uid, DeviceType &out)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid);
    auto it = nodes.find(uid);
    if (it == nodes.end()) {
        ZEL_LOG(LogLevel::ERROR) << " No entry found for  UID (" << FormatUid(uid) << ")";
        return false;
    }
    out = it->second.deviceType;
    ZEL_LOG(LogLevel::TRACE) << "Found dType = " << out;
    return true;
}

namespace {

// declaringVersion or acceptingVersion of (uid, p), 0 when unknown.
template <typename Field>
ProtocolVersion_t VersionOf(const std::map<DeviceUID_t, ExecutiveData::NodeInfo> &nodes, DeviceUID_t uid,
                            ProtocolId_t p, const char *name, const char *field, Field get)
{
    std::string head = std::string(name) + "(" + std::to_string(uid) + ", " + std::to_string(p) + ")...";
    auto node = nodes.find(uid);
    if (node == nodes.end()) {
        ZEL_LOG(LogLevel::DEBUG) << head << "could not find dUID...returning Unsupported";
        return 0;
    }
    // Uses find at both levels, so asking about an unknown node or protocol adds no entry.
    auto record = node->second.protocolInfo.find(static_cast<ProtocolId>(p));
    if (record == node->second.protocolInfo.end()) {
        ZEL_LOG(LogLevel::DEBUG) << head << "could not find protId...returning Unsupported";
        return 0;
    }
    // The field is wider than a version so that it can hold -1. A stored 0 and a missing version
    // both come out as 0, and only the log tells them apart.
    s32 v = get(record->second);
    if (v == -1) {
        ZEL_LOG(LogLevel::DEBUG) << head << field << " == -1...returning Unsupported";
        return 0;
    }
    ZEL_LOG(LogLevel::DEBUG) << head << field << " == " << v << "...returning " << v;
    return static_cast<ProtocolVersion_t>(v);
}

} // namespace

// The getter passed in selects the field; the two strings are used only for the log.
ProtocolVersion_t ExecutiveData::GetDeclaringInfo(DeviceUID_t uid, ProtocolId_t p)
{
    return VersionOf(nodes, uid, p, "GetDeclaringInfo", "declaringVersion",
                     [](const NodeInfo::ProtocolInfo &r) { return r.declaringVersion; });
}

ProtocolVersion_t ExecutiveData::GetAcceptingInfo(DeviceUID_t uid, ProtocolId_t p)
{
    return VersionOf(nodes, uid, p, "GetAcceptingInfo", "acceptingVersion",
                     [](const NodeInfo::ProtocolInfo &r) { return r.acceptingVersion; });
}

// Decides whether the DCP hub may send a protocol to a node over a connection other than TCP.
bool ExecutiveData::ProtocolIsSupported(DeviceUID_t uid, ProtocolId_t p)
{
    // RKDep is judged by device type, not by exchanged versions.
    if (p == static_cast<ProtocolId_t>(ProtocolId::RKDep)) {
        DeviceType type;
        if (!GetDeviceType(uid, type))
            return false;
        auto raw = static_cast<u16>(type);
        // Both ends belong to the range: 0x6000 and 0x7FFF pass, 0x5FFF and 0x8000 do not.
        return raw >= 0x6000 && raw <= 0x7FFF;
    }
    // One direction is enough: a peer that only declared the protocol counts as well as one that
    // only accepted it.
    bool supported = GetDeclaringInfo(uid, p) != 0 || GetAcceptingInfo(uid, p) != 0;
    ZEL_LOG(LogLevel::DEBUG) << "Supported = " << (supported ? "Yes" : "No");
    return supported;
}

// Forgets the peers but keeps the own node with its protocol records. With the look-up empty,
// GetDeviceInfo finds no address, so the DCP hub skips its endpoints until the peers are heard
// again.
void ExecutiveData::PurgePeerNodes()
{
    knownPeers.clear();
    deviceLookup.clear();
    auto self = nodes.find(selfUid);
    // The peer list and the look-up are already empty at this point; the nodes stay as they are.
    if (self == nodes.end()) {
        ZEL_LOG(LogLevel::ERROR) << " No entry found for self UID (" << FormatUid(selfUid) << ")";
        return;
    }
    self->second.endpoints.clear();
    for (auto it = nodes.begin(); it != nodes.end();) {
        // Compares the UID stored in the node, not the map key; CreateSelfNodeInfo stores it for
        // the own node.
        if (it->second.uid != selfUid)
            it = nodes.erase(it);
        else
            ++it;
    }
    LogTopology();
}

// ------------------------------------------- look-up, peers, duplicates

void ExecutiveData::UpdateDeviceLookupInfo(DeviceUID_t uid, DeviceType_t type, const std::string &address)
{
    ZEL_LOG(LogLevel::TRACE) << "dUID = " << FormatUid(uid) << ", dType = " << TypeText(type)
                             << ", peerIp = " << address;
    // Each device keeps a set of (address, type, state) entries, 'A' for active and 'I' for
    // inactive. This method keeps at most one active entry per device and one per address, which
    // GetDeviceInfo relies on.
    auto &entries = deviceLookup[uid];
    const LookupEntry_t active{address, type, 'A'};
    // The usual case of a peer that has not moved ends here, with nothing rewritten.
    if (entries.count(active)) {
        ZEL_LOG(LogLevel::DEBUG) << "Match found... aborting.";
        return;
    }
    // Turns active entries into inactive ones, either all of them or only those at the given
    // address. Elements of a set cannot be changed in place, so each is erased and inserted again
    // with 'I'; as only 'A' entries are converted, meeting an 'I' entry does no harm.
    auto deactivate = [](std::set<LookupEntry_t> &set, const std::string *onlyAddress) {
        for (auto it = set.begin(); it != set.end();) {
            if (std::get<2>(*it) == 'A' && (!onlyAddress || std::get<0>(*it) == *onlyAddress)) {
                LookupEntry_t inactive{std::get<0>(*it), std::get<1>(*it), 'I'};
                it = set.erase(it);
                set.insert(inactive);
            } else {
                ++it;
            }
        }
    };
    // The device has a new address or type, so its former entry is retired.
    deactivate(entries, nullptr);
    // Another device may have held the address. If device 1 was active at it and device 2 now
    // reports from there, device 1's entry turns to 'I' and messages to the address carry device
    // 2's UID.
    for (auto &other : deviceLookup)
        deactivate(other.second, &address);
    // Comes last, as either pass above would retire the new entry again.
    entries.insert(active);
}

// Searches all devices for the active one at an address. UpdateDeviceLookupInfo leaves at most
// one, so the first hit is the answer. Without a hit, type and uid are left as they were.
bool ExecutiveData::GetDeviceInfo(const std::string &address, DeviceType_t &type, DeviceUID_t &uid) const
{
    for (const auto &device : deviceLookup)
        for (const auto &entry : device.second)
            if (std::get<2>(entry) == 'A' && std::get<0>(entry) == address) {
                type = std::get<1>(entry);
                uid = device.first;
                return true;
            }
    return false;
}

// Lists active entries only, so a device that has moved appears once, with its latest address.
AssociateList_t ExecutiveData::GetAssociates() const
{
    AssociateList_t list;
    for (const auto &device : deviceLookup)
        for (const auto &entry : device.second)
            if (std::get<2>(entry) == 'A')
                list.emplace_back(static_cast<DeviceType>(std::get<1>(entry)), std::get<0>(entry));
    return list;
}

// Adds a protocol to the peer's set; repeating the call changes nothing.
void ExecutiveData::UpdatePeerInfo(DeviceUID_t uid, DeviceType type, ProtocolId p)
{
    ZEL_LOG(LogLevel::DEBUG) << "UpdatePeerInfo(" << FormatUid(uid) << ", " << type << ", " << p << ")";
    knownPeers[{uid, type}].insert(p);
}

// The device type is part of the key, so a known UID with a different type is not found. Nothing
// is created by asking.
bool ExecutiveData::LocatePeerInfo(DeviceUID_t uid, DeviceType type, ProtocolId p) const
{
    ZEL_LOG(LogLevel::DEBUG) << "LocatePeerInfo(" << FormatUid(uid) << ", " << type << ", " << p << ")";
    auto it = knownPeers.find({uid, type});
    bool found = it != knownPeers.end() && it->second.count(p) != 0;
    ZEL_LOG(LogLevel::DEBUG) << (found ? "... returning true" : "... returning false");
    return found;
}

// Removes the peer with all its protocols; there is no removal of a single one.
void ExecutiveData::RemovePeerInfo(DeviceUID_t uid, DeviceType type)
{
    ZEL_LOG(LogLevel::DEBUG) << "RemovePeerInfo(" << FormatUid(uid) << ", " << type << ")";
    bool removed = knownPeers.erase({uid, type}) != 0;
    ZEL_LOG(LogLevel::DEBUG) << (removed ? "... removing peer" : "... unknown peer");
}

// The keys are copied, so the caller can keep the list while knownPeers changes.
std::vector<ExecutiveData::PeerKey_t> ExecutiveData::GetKnownPeers(ProtocolId p) const
{
    std::vector<PeerKey_t> peers;
    for (const auto &entry : knownPeers)
        if (entry.second.count(p))
            peers.push_back(entry.first);
    return peers;
}

void ExecutiveData::UpdateMessageInfo(DeviceUID_t uid, DeviceType type, MTypeMessageId_t m, SequenceId_t s)
{
    // std::hex stands last because it stays in force on the stream and would turn the numbers
    // before it into hex.
    ZEL_LOG(LogLevel::TRACE) << "Updating message information for :"
                             << "\ndUID        = " << FormatUid(uid) << "\ndType       = " << type
                             << "\nsequence id = " << s << "\nmType / mId = 0x" << std::hex << m;
    NodeInfo &node = FindOrCreateNode(uid);
    node.uid = uid;
    node.deviceType = type;
    // Only the latest sequence id is kept for each message type and id, so the memory does not
    // grow with the number of messages.
    node.messageInfo[m] = s;
}

// Compares with the last sequence id stored for the same sender and message type. After 7, another
// 7 is a repeat; in 7, 8, 7 the last one is not, since 8 has replaced the first. An unknown sender
// cannot repeat anything. Ask before UpdateMessageInfo, or each message would match itself.
bool ExecutiveData::IsRetransmission(DeviceUID_t uid, MTypeMessageId_t m, SequenceId_t s) const
{
    ZEL_LOG(LogLevel::TRACE) << "Looking for previous message information for :"
                             << "\ndUID        = " << FormatUid(uid) << "\nsequence id = " << s
                             << "\nmType / mId = 0x" << std::hex << m;
    auto node = nodes.find(uid);
    if (node == nodes.end()) {
        ZEL_LOG(LogLevel::DEBUG) << " No entry found for  UID (" << FormatUid(uid) << ")";
        return false;
    }
    auto entry = node->second.messageInfo.find(m);
    bool repeated = entry != node->second.messageInfo.end() && entry->second == s;
    ZEL_LOG(LogLevel::DEBUG) << (repeated ? "Message found; current is retransmission."
                                          : "Message NOT found; current is NOT retransmission.");
    return repeated;
}

// ------------------------------------------------------------------ timers

zel::NotificationId_t ExecutiveData::ScheduleNotification(u32 delayMs, std::function<void()> command, bool repeat,
                                                          s32 repeatCount)
{
    return notifier.Schedule(delayMs, std::move(command), repeat, repeatCount);
}

bool ExecutiveData::CancelNotification(zel::NotificationId_t id)
{
    return notifier.Cancel(id);
}

size_t ExecutiveData::PendingNotifications()
{
    return notifier.Pending();
}

// ------------------------------------------------------------------ events

Status ExecutiveData::SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger)
{
    // A trigger in place is not replaced; it has to be taken away with ClrEventTrigger first.
    if (eventTrigger)
        return Status::E_Trigger_Set;
    eventTrigger = std::move(trigger);
    return Status::Success;
}

// Drops the reference to the trigger. Events already queued stay and can still be fetched, but new
// ones are not taken.
Status ExecutiveData::ClrEventTrigger()
{
    if (!eventTrigger)
        return Status::E_Trigger_Clr;
    eventTrigger.reset();
    return Status::Success;
}

void ExecutiveData::SignalExecutiveEvent(ExecutiveEventInfo info)
{
    // Without a trigger the event is discarded, not kept for later.
    if (!eventTrigger)
        return;
    {
        // The lock covers only the push. Waking the waiters and setting the trigger follow it, so
        // whoever wakes finds the event in the queue.
        std::lock_guard<std::mutex> lock(eventMutex);
        eventQueue.push(info);
    }
    eventCondition.notify_all();
    // A descriptor of -1 means there is nothing to set; the event can still be fetched from the
    // queue.
    if (eventTrigger->GetFd() != -1)
        eventTrigger->Set();
}

// Takes the oldest event without blocking; an empty queue gives E_Queue_Empty and leaves out as it
// was.
Status ExecutiveData::GetExecutiveEvent(ExecutiveEventInfo &out)
{
    Status result = Status::E_Queue_Empty;
    {
        std::unique_lock<std::mutex> lock(eventMutex);
        if (!eventQueue.empty()) {
            // Returns at once: the queue was found filled under this same lock, so the condition
            // already holds.
            eventCondition.wait(lock, [this] { return !eventQueue.empty(); });
            out = eventQueue.front();
            eventQueue.pop();
            result = Status::Success;
        }
    }
    bool empty;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        empty = eventQueue.empty();
    }
    // The trigger stays set while events remain, so a caller waiting on it comes back for the
    // rest: with two events queued, the first call leaves it set and the second clears it.
    if (empty && eventTrigger && eventTrigger->GetFd() != -1 && eventTrigger->IsSet())
        eventTrigger->Clear();
    return result;
}

// For callers that need only the event itself; the other details are lost, since the entry has
// left the queue.
Status ExecutiveData::GetExecutiveEvent(ExecutiveEvent &out)
{
    ExecutiveEventInfo info;
    Status result = GetExecutiveEvent(info);
    if (result == Status::Success)
        out = info.event;
    return result;
}

} // namespace dcp
