/*
 * Plays the executive's side of an ECP connection over plain TCP sockets. EcpHubPeer listens and
 * hands each accepted stream to a HubClient, which owns it and reads messages in two steps, the
 * fixed header and then the rest that totalLength announces. The Make functions produce the bytes
 * to send, and all of them end in MakeEcp, which sets the header length, checksum field and total
 * length itself.
 */
#include "ecp_hub_peer.h"

#include "dcp/NameTables.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace dcptest {

// Takes over the descriptor and closes it in the destructor. Nagle's delay is switched off so that
// small messages leave at once.
HubClient::HubClient(int fd_) : fd(fd_)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HubClient::~HubClient()
{
    if (fd != -1)
        close(fd);
}

// The deadline is fixed at the start, so a sender that trickles bytes cannot stretch the wait.
// With a time-out of 0 it fails even when data is waiting, because the time left is checked before
// the socket is.
bool HubClient::ReadExactly(u8 *to, std::size_t n, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t r = recv(fd, to + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool HubClient::Read(ByteVector &message, int timeoutMs)
{
    EcpHeader header;
    return Read(header, message, timeoutMs);
}

// Header and remainder each get the full timeoutMs, so a call can last up to twice that. A
// totalLength of 32 or less means there is no payload, and message stays at the 32 header bytes.
bool HubClient::Read(EcpHeader &header, ByteVector &message, int timeoutMs)
{
    message.assign(dcp::kEcpHeaderSize, 0);
    if (!ReadExactly(message.data(), dcp::kEcpHeaderSize, timeoutMs))
        return false;
    dcp::Deserialize(message, header, 0);
    if (header.totalLength > dcp::kEcpHeaderSize) {
        // Checked before the resize, so a wild length cannot make the test allocate a huge buffer.
        // The rest of that message stays unread in the stream.
        if (header.totalLength > dcp::kMaxMessageLength)
            return false;
        message.resize(header.totalLength);
        return ReadExactly(message.data() + dcp::kEcpHeaderSize, header.totalLength - dcp::kEcpHeaderSize,
                           timeoutMs);
    }
    return true;
}

bool HubClient::Send(const ByteVector &bytes)
{
    return SendAll(fd, bytes);
}

// The caller owns the returned descriptor and has to close it.
int ConnectLoopback(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const ByteVector &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The caller sizes bytes beforehand to say how much to read; an empty vector succeeds at once.
// There is no time-out, so this blocks until the bytes arrive or the stream ends.
bool RecvAll(int fd, ByteVector &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = recv(fd, bytes.data() + done, bytes.size() - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

EcpHubPeer::EcpHubPeer(u16 port_, const char *address) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port(port_)
{
    int one = 1;
    // Lets a new hub bind the same port while closed connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("hub cannot listen");
    socklen_t len = sizeof addr;
    // With port 0 the system has picked a number at bind; this reads it back for Port().
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
}

EcpHubPeer::~EcpHubPeer()
{
    Close();
}

// Setting fd to -1 makes a second call, and the destructor's, do nothing. Clients accepted earlier
// own their streams and stay connected.
void EcpHubPeer::Close()
{
    if (fd != -1)
        close(fd);
    fd = -1;
}

std::unique_ptr<HubClient> EcpHubPeer::Accept(int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return nullptr;
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client == -1)
        return nullptr;
    return std::make_unique<HubClient>(client);
}

// The three fields set here override whatever the caller put in the header.
ByteVector MakeEcp(EcpHeader header, const ByteVector &payload)
{
    header.hLen = dcp::kEcpHeaderWords;
    header.crc16 = dcp::kEcpCrc16;
    ByteVector out;
    dcp::EcpHeaderOffsets offsets;
    dcp::Serialize(out, header, offsets);
    out.insert(out.end(), payload.begin(), payload.end());
    // Comes after the payload is appended, since only then is the size of the whole message known.
    dcp::PatchEcpLength(out, header, offsets);
    return out;
}

ByteVector MakeAdmin(dcp::EcpMessageId id, dcp::ProtocolId_t protocol, u8 version, u16 srcType, u64 srcUid)
{
    EcpHeader h;
    h.messageId = static_cast<u16>(id);
    h.protocolId = protocol;
    h.protocolVersion = version;
    h.messageType = static_cast<u16>(dcp::MessageType::Admin);
    h.srcDeviceType = srcType;
    h.srcUID = srcUid;
    return MakeEcp(h);
}

ByteVector MakeUser(dcp::ProtocolId_t protocol, u8 version, u16 messageId, const ByteVector &payload, u16 srcType,
                    u64 srcUid)
{
    EcpHeader h;
    h.messageId = messageId;
    h.protocolId = protocol;
    h.protocolVersion = version;
    h.messageType = static_cast<u16>(dcp::MessageType::User);
    h.srcDeviceType = srcType;
    h.srcUID = srcUid;
    return MakeEcp(h, payload);
}

} // namespace dcptest
