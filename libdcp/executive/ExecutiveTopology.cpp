// Network topology texts of the executive data.
#include "dcp/ExecutiveData.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <iomanip>
#include <sstream>

namespace dcp {

namespace {

// Parentheses matter here: with braces the string would hold two characters, code 2 and a space,
// instead of two spaces.
const std::string kI2(2, ' ');
const std::string kI16(16, ' ');
const std::string kI37(37, ' ');
const char kHidden[] = "xxx.xxx.xxx.xxx";

// Writes one line and flushes.
struct Line {
    explicit Line(std::ostream &os_) : os(os_) {}
    // A temporary Line lives until the end of its full statement, so the newline and flush follow
    // everything chained onto it. A bare Line{os} therefore prints an empty line; written as
    // Line(os); it would declare a variable named os instead.
    ~Line() { os << '\n' << std::flush; }
    template <typename T>
    Line &operator<<(const T &value)
    {
        os << value;
        return *this;
    }
    std::ostream &os;
};

const char *TypeText(DeviceType_t type)
{
    return GetCharString(static_cast<DeviceType>(type));
}

std::string VersionText(s32 version)
{
    // Only -1 means no version here; 0 is printed as the number, unlike in DeclaredText.
    return version == -1 ? std::string("-") : std::to_string(version);
}

// Gives 0 a meaning of its own: -1 becomes "-", 0 becomes "Unsupported", and 3 becomes "3".
std::string DeclaredText(s32 version)
{
    if (version == -1)
        return "-";
    if (version == 0)
        return "Unsupported";
    return std::to_string(version);
}

} // namespace

// Prints one node in the chosen rendering. Whether the node is the local one decides which
// sections appear, since registered protocols, associated devices, peers and counters come from
// this object's members and not from the node. Nothing is locked here, so those containers must
// not change during the call.
std::ostream &ExecutiveData::PrintNode(std::ostream &os, const NodeInfo &node, Rendering how) const
{
    const bool self = node.uid == selfUid;
    const bool state = how == Rendering::State;
    // Returns a reference to avoid copying each address. The replacement text is static so that
    // the reference stays valid after the lambda returns; otherwise it refers to the caller's
    // string, which must outlive the statement.
    auto address = [state](const std::string &text) -> const std::string & {
        static const std::string hidden(kHidden);
        return state ? hidden : text;
    };

    Line(os) << kI2 << "Device UID  : " << FormatUid(node.uid);
    Line(os) << kI2 << "Device Type : " << node.deviceType;
    Line(os) << kI2 << "IP Address  : " << address(node.ipAddress);

    // For the local node a false flag is a definite "No" or "Disabled". For a remote node it only
    // means that nothing is known, so "Unknown" is printed.
    if (self) {
        Line(os) << kI2 << "Firewall    : " << (node.isFirewall ? "Yes" : "No");
        if (node.isFirewall && !state) {
            Line(os) << kI2 << "PreBcastCB  : " << (node.preBroadcastCB ? "Registered" : "Not registered");
            Line(os) << kI2 << "PostBcastCB : " << (node.postBroadcastCB ? "Registered" : "Not registered");
        }
        Line(os) << kI2 << "Messaging   : " << (messagingEnabled ? "Enabled" : "Disabled");
        Line(os) << kI2 << "Discovery   : " << (node.discoveryEnabled ? "Enabled" : "Disabled");
    } else {
        Line(os) << kI2 << "Firewall    : " << (node.isFirewall ? "Yes" : "Unknown");
        Line(os) << kI2 << "Discovery   : " << (node.discoveryEnabled ? "Enabled" : "Unknown");
    }

    if (self) {
        Line(os) << kI2 << "Supporting  : ";
        for (const auto &entry : registeredProtocols)
            Line(os) << kI16 << static_cast<ProtocolId>(entry.first);
        if (!state)
            Line{os};

        Line(os) << kI2 << "Associated  : <A> = Active, <I> = Inactive, <U> = Unknown";
        for (const auto &device : deviceLookup) {
            Line(os) << kI16 << FormatUid(device.first) << " : ";
            for (const auto &entry : device.second) {
                // The State rendering puts <U> and the masked address on every entry, whatever
                // status is stored, and keeps only the device type.
                if (state)
                    Line(os) << kI37 << "<U> " << kHidden << " - " << TypeText(std::get<1>(entry));
                else
                    Line(os) << kI37 << "<" << std::get<2>(entry) << "> " << std::get<0>(entry) << " - "
                             << TypeText(std::get<1>(entry));
            }
        }
        Line{os};

        Line(os) << kI2 << "Peers       : ";
        for (const auto &peer : knownPeers) {
            Line(os) << kI16 << "Device     : " << FormatUid(peer.first.first) << ", " << peer.first.second;
            for (ProtocolId p : peer.second)
                Line(os) << kI16 << "Protocol   : " << p;
        }
        Line{os};
    }

    // Short ends here, before endpoints, protocol records and counters; Full and State carry on.
    if (how == Rendering::Short)
        return os;

    if (self) {
        Line(os) << kI2 << "Endpoints   : ";
        for (const auto &endpoint : node.endpoints) {
            Line(os) << kI16 << "Connection : " << address(endpoint.first.ipAddress) << ", "
                     << endpoint.first.type;
            for (ProtocolId_t p : endpoint.second)
                Line(os) << kI16 << "Protocol   : " << static_cast<ProtocolId>(p);
        }
        Line{os};
    }

    Line(os) << kI2 << "Protocols   : ";
    // The declaring and accepting versions are labelled from the local side: Tx for the local
    // node's record, Rx for a remote node's.
    const char *direction = self ? "Tx " : "Rx ";
    for (const auto &entry : node.protocolInfo) {
        const NodeInfo::ProtocolInfo &record = entry.second;
        Line(os) << kI16 << "Protocol     : " << static_cast<ProtocolId>(record.protocolId);
        if (self) {
            Line(os) << kI16 << "Supported    : " << VersionText(record.supportedVersion);
            Line(os) << kI16 << "Utilizing    : " << VersionText(record.utilizingVersion);
        }
        // State leaves out the negotiation values but still prints the protocol's state and
        // connection type.
        if (!state) {
            Line(os) << kI16 << direction << "Declaring : " << DeclaredText(record.declaringVersion);
            Line(os) << kI16 << direction << "Accepting : " << DeclaredText(record.acceptingVersion);
        }
        Line(os) << kI16 << "State        : " << record.state;
        Line(os) << kI16 << "Connection   : " << address(record.connection.ipAddress) << ", "
                 << record.connection.type;
        Line{os};
    }

    if (self && !state) {
        // Copies the counters into a table so that one loop can print them all in the same layout.
        const std::pair<const char *, u32> counters[] = {
            {"Tx 'DeclaringFirewall'     : ", txDeclaringFirewall},
            {"Rx 'DeclaringFirewall'     : ", rxDeclaringFirewall},
            {"Tx 'DeclaringDiscoverable' : ", txDeclaringDiscoverable},
            {"Rx 'DeclaringDiscoverable' : ", rxDeclaringDiscoverable},
            {"Tx 'DeclaringVersion'      : ", txDeclaringVersion},
            {"Rx 'DeclaringVersion'      : ", rxDeclaringVersion},
            {"Tx 'AcceptingVersion'      : ", txAcceptingVersion},
            {"Rx 'AcceptingVersion'      : ", rxAcceptingVersion},
        };
        Line(os) << kI2 << "Admin Msgs  : ";
        // The width applies only to the next value, so it must come directly before the counter: 7
        // is printed as three spaces and a 7. Line can take these manipulators because they are
        // objects with a type of their own; std::endl, a function template, would not compile
        // there.
        for (const auto &counter : counters)
            Line(os) << kI16 << counter.first << std::setw(4) << std::setfill(' ') << counter.second;
        Line{os};
    }
    return os;
}

std::ostream &ExecutiveData::PrintNodeInfo(std::ostream &os, const NodeInfo &node) const
{
    return PrintNode(os, node, Rendering::Full);
}

std::ostream &ExecutiveData::PrintShortFormNodeInfo(std::ostream &os, const NodeInfo &node) const
{
    return PrintNode(os, node, Rendering::Short);
}

std::ostream &ExecutiveData::PrintNodeState(std::ostream &os, const NodeInfo &node) const
{
    return PrintNode(os, node, Rendering::State);
}

// Shared by the three topology printers. The local node is printed first, then, unless ownOnly is
// set, the others in container order.
void ExecutiveData::PrintTopology(std::ostream &os, const char *title, Rendering how, bool ownOnly,
                                  const char *failure) const
{
    os << '\n' << std::flush;
    Line(os) << title;
    auto self = nodes.find(selfUid);
    // The title has already been written by now, so without a local entry the output is just the
    // title. The failure text goes to the log, not to os, and no remote node is printed either.
    if (self == nodes.end()) {
        ZEL_LOG(zel::LogLevel::ERROR) << failure << " No entry found for self UID (" << FormatUid(selfUid) << ")";
        return;
    }
    PrintNode(os, self->second, how);
    if (ownOnly)
        return;
    for (const auto &node : nodes)
        if (node.second.uid != selfUid)
            PrintNode(os, node.second, how);
}

std::ostream &ExecutiveData::PrintNetworkTopologyInfo(std::ostream &os) const
{
    PrintTopology(os, "=== NETWORK TOPOLOGY INFORMATION ===", Rendering::Full, false,
                  "Unable to print network topology. ");
    return os;
}

// Passes ownOnly as true, so remote nodes are left out altogether, not just shortened.
std::ostream &ExecutiveData::PrintShortFormTopologyInfo(std::ostream &os) const
{
    PrintTopology(os, "=== SHORT FORM TOPOLOGY INFO ===", Rendering::Short, true,
                  "Unable to print short form topology. ");
    return os;
}

// Covers all nodes like the full topology, but with IP addresses masked and callbacks, negotiated
// versions and message counters omitted.
void ExecutiveData::PrintNetworkTopologyState(std::ostream &os) const
{
    PrintTopology(os, "=== NETWORK TOPOLOGY STATE ===", Rendering::State, false,
                  "Unable to print network topology. ");
}

// Renders into a string through the stream version, so both give the same text. If the local node
// is missing, the result still holds the title and is not empty.
std::string ExecutiveData::GetNetworkTopologyInfo() const
{
    std::ostringstream os;
    PrintNetworkTopologyInfo(os);
    return os.str();
}

std::string ExecutiveData::GetShortFormTopologyInfo() const
{
    std::ostringstream os;
    PrintShortFormTopologyInfo(os);
    return os.str();
}

std::string ExecutiveData::GetNetworkTopologyState() const
{
    std::ostringstream os;
    PrintNetworkTopologyState(os);
    return os.str();
}

} // namespace dcp
