/*
 * Builds a small test network out of namespaces: one holds the bridge, and each device is linked
 * to it by a veth pair. Constructing a device joins it to the bridge and makes its executive and
 * chosen engines, but declares nothing. Start() then declares the identity, after which
 * WaitOnline() can poll the engines. Restart() tears down and rebuilds in the same namespace.
 */
#include "peer_devices.h"

#include "dcp/ExecutiveCore.h"
#include "zeltest/launcher.h"

#include <cstdio>

namespace pbtest {

BaseNetwork::BaseNetwork(const std::string &bridgeAddress)
{
    ok_ = ns_.Ok() && zeltest::MakeBridge(ns_, "br0", bridgeAddress, {});
}

bool BaseNetwork::Join(const zeltest::Netns &ns, const std::string &address)
{
    // The counter rises before use, so names run pb1, pb2 and so on; a failed join still uses up
    // its number.
    const std::string link = "pb" + std::to_string(++links_);
    return zeltest::LinkNamespaces(ns_, link, "", ns, "eth0", address, false) &&
           zeltest::JoinBridge(ns_, "br0", link) && ns.Run({"ip", "route", "add", "default", "dev", "eth0"});
}

PeerDevice::PeerDevice(BaseNetwork &net, const std::string &address, dcp::DeviceType type, dcp::DeviceUID_t uid,
                       bool firewall, PeerSets sets)
    : address_(address), type_(type), uid_(uid), firewall_(firewall), sets_(sets)
{
    ok_ = ns_.Ok() && net.Ok() && net.Join(ns_, address);
    if (ok_)
        Make();
}

PeerDevice::~PeerDevice()
{
    Drop();
}

void PeerDevice::Make()
{
    // Sockets and threads made here stay in the device's namespace: the
    // engines reach this executive's ECP hub, not the base's.
    ns_.RunIn([this] {
        executive_ = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
        if (sets_.dmp)
            dmp = std::make_unique<dcp::DmpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        if (sets_.dpp)
            dpp = std::make_unique<dcp::DppEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        if (sets_.rkbdep)
            rkbdep = std::make_unique<dcp::RKBDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    });
}

void PeerDevice::Drop()
{
    // Engines go before the executive whose hub they talk to, the reverse of Make().
    dmp.reset();
    dpp.reset();
    rkbdep.reset();
    executive_.reset();
}

dcp::Status PeerDevice::Start()
{
    if (!executive_)
        return dcp::Status::E_Illegal_Operation;
    return executive_->SetSourceInfo(type_, uid_, firewall_, {}, {}, dcp::ProtocolVersion::v1);
}

bool PeerDevice::Restart(const std::string &address)
{
    Drop();
    if (!ns_.Run({"ip", "addr", "flush", "dev", "eth0"}) ||
        !ns_.Run({"ip", "addr", "add", address.find('/') == std::string::npos ? address + "/16" : address, "dev",
                  "eth0"}))
        return false;
    // Replace works whether or not the default route survived the flush.
    ns_.Run({"ip", "route", "replace", "default", "dev", "eth0"});
    address_ = address;
    Make();
    return Start() == dcp::Status::Success;
}

std::string PeerDevice::Mac() const
{
    char text[18];
    // Highest byte first: 0x020000004002 gives 02:00:00:00:40:02, 17 characters plus the
    // terminator.
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(uid_ >> 40 & 0xFF),
             static_cast<unsigned>(uid_ >> 32 & 0xFF), static_cast<unsigned>(uid_ >> 24 & 0xFF),
             static_cast<unsigned>(uid_ >> 16 & 0xFF), static_cast<unsigned>(uid_ >> 8 & 0xFF),
             static_cast<unsigned>(uid_ & 0xFF));
    return text;
}

bool PeerDevice::WaitOnline(int timeoutMs) const
{
    return zeltest::WaitUntil(timeoutMs, [this] {
        // An engine not made counts as online.
        return (!dmp || dmp->IsOnline()) && (!dpp || dpp->IsOnline()) && (!rkbdep || rkbdep->IsOnline());
    });
}

} // namespace pbtest
