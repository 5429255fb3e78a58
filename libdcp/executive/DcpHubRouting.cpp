// DCP hub: outbound routing and the protocol endpoint table.
#include "dcp/DcpHub.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <cstring>
#include <set>

namespace dcp {

using zel::LogLevel;
using Hub = ProtocolExecutive::DcpHub;

namespace {

const char *YesNo(bool flag)
{
    return flag ? "Y" : "N";
}

void LogConnectionLine(const std::string &key, const Connection &c)
{
    const ConnectionInfo &info = c.GetInfo();
    ZEL_LOG(LogLevel::TRACE) << "Key = " << key << ", cInfo : " << info.type << ", " << info.ipAddress << ":"
                             << info.ipPort << ", Dead : " << YesNo(c.IsDead())
                             << ", Operational : " << YesNo(c.IsOperational())
                             << ", Served Socket : " << YesNo(c.IsServedSocket())
                             << ", Usable : " << YesNo(c.IsUsable());
}

void LogDumps(const DcpHeader &header, const char *rawTitle, const std::string &peer, const char *title)
{
    ZEL_LOG(LogLevel::INFO) << LogRawDcpHeader(header, rawTitle, peer);
    ZEL_LOG(LogLevel::DEBUG) << LogDcpHeader(header, title);
}

} // namespace

int Hub::ReapDeadConnections()
{
    int reaped = 0;
    for (auto it = activeConnections.begin(); it != activeConnections.end();) {
        if (it->second->IsDead()) {
            ZEL_LOG(LogLevel::TRACE) << "Reaping dead connection...";
            it = activeConnections.erase(it);
            ++reaped;
        } else {
            ++it;
        }
    }
    return reaped;
}

void Hub::ProcessBroadcast(const MessagePackage_t &package)
{
    VoidVoidFuncPtr_t pre;
    VoidVoidFuncPtr_t post;
    {
        auto locked = data.Lock();
        if (locked->selfIsFirewall) {
            pre = locked->preBroadcastCB;
            post = locked->postBroadcastCB;
        }
    }
    if (pre) {
        ZEL_LOG(LogLevel::DEBUG) << "Calling pre-broadcast callback function...";
        pre();
    }
    LogDumps(*package->dcpHeader, "DCP[Out:Bcast]", kDcpBroadcastAddress, "DCP Hub - Outgoing (Broadcast)");
    ZEL_LOG(LogLevel::TRACE) << "Processing Broadcast message.";
    static const ByteVector kEmpty;
    const ByteVector &bytes = package->buffer ? *package->buffer : kEmpty;
    if (broadcastSocket.Send(bytes, kDcpBroadcastAddress, kDcpUdpPort) < 0) {
        ZEL_LOG(LogLevel::ERROR) << "Broadcast: " << std::strerror(broadcastSocket.GetLastError());
    }
    if (post) {
        ZEL_LOG(LogLevel::DEBUG) << "Calling post-broadcast callback function...";
        post();
    }
}

void Hub::Process(const MessagePackage_t &package)
{
    if (!package || !package->dcpHeader) {
        ZEL_LOG(LogLevel::CRITICAL) << "Processing aborted: no message to send.";
        return;
    }
    DcpHeader &header = *package->dcpHeader;
    bool enabled;
    {
        auto locked = data.Lock();
        enabled = locked->messagingEnabled;
    }
    if (!enabled && package->connectionType != ConnectionType::TCP) {
        ZEL_LOG(LogLevel::DEBUG) << "Messaging disabled, outbound msg will be dropped.";
        LogDumps(header, "DCP[Out:Drop]", "", "DCP Hub - Outgoing (Dropped)");
        return;
    }
    if (package->broadcast) {
        ProcessBroadcast(package);
        return;
    }
    if (!package->buffer || !package->dcpOffsets) {
        ZEL_LOG(LogLevel::CRITICAL) << "Processing aborted: no message to send.";
        return;
    }

    int removed = 0;
    ZEL_LOG(LogLevel::TRACE) << "Connections... " << activeConnections.size();
    for (const auto &entry : activeConnections)
        LogConnectionLine(entry.first, *entry.second);
    removed += ReapDeadConnections();
    ZEL_LOG(LogLevel::TRACE) << "Endpoints... " << protocolEndpoints.size();
    for (auto it = protocolEndpoints.begin(); it != protocolEndpoints.end();) {
        auto connection = it->second.lock();
        if (!connection) {
            ZEL_LOG(LogLevel::INFO) << "Reaping stale endpoint...";
            it = protocolEndpoints.erase(it);
            ++removed;
            continue;
        }
        LogConnectionLine(std::to_string(it->first), *connection);
        ++it;
    }

    std::set<std::string> served;
    ZEL_LOG(LogLevel::TRACE) << "Checking range.....................";
    auto range = protocolEndpoints.equal_range(header.dProt);
    for (auto it = range.first; it != range.second;) {
        ZEL_LOG(LogLevel::TRACE) << "Found an endpoint...";
        auto connection = it->second.lock();
        if (!connection) {
            ZEL_LOG(LogLevel::INFO) << "Reaping stale endpoint...";
            it = protocolEndpoints.erase(it);
            ++removed;
            continue;
        }
        const ConnectionInfo info = connection->GetInfo();
        ZEL_LOG(LogLevel::TRACE) << "Checking endpoint...";
        ZEL_LOG(LogLevel::TRACE) << "Cinfo.... " << info.ipAddress << ":" << info.ipPort << ", type = " << info.type;
        if (served.count(info.ipAddress)) {
            ++it;
            continue;
        }
        ZEL_LOG(LogLevel::TRACE) << "Sending to endpoint - " << info.ipAddress << ":" << info.ipPort;
        DeviceType_t dstType = 0;
        DeviceUID_t dstUid = 0;
        bool known;
        bool supported = true;
        {
            auto locked = data.Lock();
            known = locked->GetDeviceInfo(info.ipAddress, dstType, dstUid);
            if (known)
                supported = locked->ProtocolIsSupported(dstUid, header.dProt);
        }
        if (!known) {
            ZEL_LOG(LogLevel::TRACE) << "Address : " << info.ipAddress << " is no longer an active endpoint."
                                     << ", ABORTING SEND";
            ++it;
            continue;
        }
        if (package->connectionType == ConnectionType::TCP) {
            ZEL_LOG(LogLevel::DEBUG) << "Overriding validation check for TCP connection.";
        } else if (!supported) {
            ZEL_LOG(LogLevel::TRACE) << "Destination : " << FormatUid(dstUid) << ", a "
                                     << static_cast<DeviceType>(dstType) << " at " << info.ipAddress
                                     << " is not a valid destination for " << static_cast<ProtocolId>(header.dProt)
                                     << ", ABORTING SEND";
            ++it;
            continue;
        }

        header.dstUID = dstUid;
        header.dstDeviceType = dstType;
        ByteVector &buffer = *package->buffer;
        const DcpHeaderOffsets &offsets = *package->dcpOffsets;
        Reserialize(buffer, dstType, offsets.dstDeviceType);
        Reserialize(buffer, dstUid, offsets.dstUID);
        LogDumps(header, "DCP[Out]", info.ipAddress, "DCP Hub - Outgoing");
        Status status = connection->Send(buffer);
        ZEL_LOG(LogLevel::TRACE) << "Send status..." << status;
        if (status == Status::Success) {
            served.insert(info.ipAddress);
            ++it;
            continue;
        }
        if (!connection->IsDead()) {
            ++it;
            continue;
        }
        ZEL_LOG(LogLevel::INFO) << "Reaping stale endpoint...";
        it = protocolEndpoints.erase(it);
        ++removed;
        if (!connection->IsServedSocket())
            Enqueue([this, info] { CreateConnection(info); });
    }

    if (removed > 0)
        ReapDeadConnections();
}

void Hub::MapProtocolToConnection(const std::shared_ptr<DcpHeader> &header, ConnectionInfo info)
{
    const ProtocolId_t p = header->dProt;
    {
        auto locked = data.Lock();
        locked->UpdateEndpointInfo(p, info);
    }
    ZEL_LOG(LogLevel::TRACE) << "Checking for active outbound connection - "
                             << "type of " << info.type << ", destination : " << info.ipAddress << ":"
                             << info.ipPort;
    SharedConnection_t candidate;
    auto range = activeConnections.equal_range(info.ipAddress);
    for (auto it = range.first; it != range.second; ++it) {
        ZEL_LOG(LogLevel::TRACE) << "Found a connection for " << it->first;
        if (it->second->GetInfo().type == info.type) {
            ZEL_LOG(LogLevel::TRACE) << "Connection type matches: " << info.type;
            candidate = it->second;
        }
    }
    if (!candidate) {
        ZEL_LOG(LogLevel::WARNING) << "No connection found for protocol : " << static_cast<ProtocolId>(p)
                                   << ", no mapping possible.";
        return;
    }

    ZEL_LOG(LogLevel::TRACE) << "Checking range prior to inserting endpoint...........";
    if (zel::Logger::LevelIsEnabled(LogLevel::TRACE) || zel::Logger::LevelIsEnabled(LogLevel::DEBUG)) {
        ZEL_LOG(LogLevel::TRACE) << "Connections... " << activeConnections.size();
        for (const auto &entry : activeConnections) {
            const ConnectionInfo &c = entry.second->GetInfo();
            ZEL_LOG(LogLevel::TRACE) << "Key = " << entry.first << ", connectionInfo : " << c.type << ", "
                                     << c.ipAddress << ":" << c.ipPort;
        }
        ZEL_LOG(LogLevel::TRACE) << "Endpoints... " << protocolEndpoints.size();
        for (const auto &entry : protocolEndpoints) {
            auto connection = entry.second.lock();
            if (!connection) {
                ZEL_LOG(LogLevel::DEBUG) << "Stale endpoint found and ignored...";
                continue;
            }
            const ConnectionInfo &c = connection->GetInfo();
            ZEL_LOG(LogLevel::TRACE) << "Key = " << static_cast<unsigned>(entry.first)
                                     << ", connectionInfo : " << c.type << ", " << c.ipAddress << ":" << c.ipPort;
        }
    }

    // Walks the endpoints of p, reaping stale ones; true when one leads to
    // a connection whose record equals wanted.
    auto mapped = [this, p](const ConnectionInfo &wanted) {
        auto endpoints = protocolEndpoints.equal_range(p);
        for (auto it = endpoints.first; it != endpoints.second;) {
            auto connection = it->second.lock();
            if (!connection) {
                ZEL_LOG(LogLevel::INFO) << "Reaping stale endpoint...";
                it = protocolEndpoints.erase(it);
                continue;
            }
            ZEL_LOG(LogLevel::TRACE) << "Checking - " << wanted << "against  - " << connection->GetInfo();
            if (connection->GetInfo() == wanted) {
                ZEL_LOG(LogLevel::TRACE) << "Found match... aborting insertion of end point.";
                return true;
            }
            ++it;
        }
        return false;
    };
    if (mapped(info))
        return;
    ZEL_LOG(LogLevel::TRACE) << "Checking range for duplicates...........";
    if (mapped(candidate->GetInfo()))
        return;
    ZEL_LOG(LogLevel::TRACE) << "No match... inserting end point.";
    // A multimap inserts after the entries with an equal key.
    protocolEndpoints.emplace(p, candidate);
}

} // namespace dcp
