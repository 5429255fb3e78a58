/*
 * Builds DCP messages field by field and moves them over plain IPv4 sockets, so that tests can
 * play the far end of a connection. The header builders fill in the fields, Wire and OutPackage
 * settle totalLength and then serialize, and the peers send such bytes and read the replies. A
 * socket that could not be bound or connected is kept as -1, which Ok reports and the destructors
 * skip. Reads poll with a time limit first, so a silent far end makes a call return false instead
 * of hanging the test.
 */
#include "dcp_wire.h"

#include "zeltest/netns.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dcptest {

using namespace dcp;

namespace {

sockaddr_in Address(const char *ip, u16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// poll ignores a negative fd, so waiting on a peer that failed to open runs out the time and
// returns false. A closed stream also counts as readable; only the read that follows tells it from
// data.
bool WaitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// The time-out covers one wait and starts again after each piece, so a slow but steady sender can
// take longer than timeoutMs in total. A stream that ends before n bytes fails.
bool ReadExactly(int fd, u8 *to, size_t n, int timeoutMs)
{
    while (n > 0) {
        if (!WaitReadable(fd, timeoutMs))
            return false;
        ssize_t got = read(fd, to, n);
        if (got <= 0)
            return false;
        to += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

DcpHeader DataHeader(DeviceUID_t uid, u16 sequence)
{
    DcpHeader h;
    h.dcpVer = 1;
    h.hLen = kDcpHeaderWords;
    h.ttlFlags = 0xF000;
    h.dProt = kTestProtocol;
    h.dProtVer = 1;
    h.mTypeMessageId = 0x2005;
    h.sequenceId = sequence;
    h.srcDeviceType = 0x6001;
    h.srcUID = uid;
    return h;
}

DcpHeader AdminHeader(DeviceUID_t uid, u16 mTypeMessageId, u16 sequence, u8 protocol, u8 version)
{
    DcpHeader h;
    h.dcpVer = 1;
    h.hLen = kDcpHeaderWords;
    h.ttlFlags = 0xF000;
    h.dProt = protocol;
    h.dProtVer = version;
    h.mTypeMessageId = mTypeMessageId;
    h.sequenceId = sequence;
    h.srcDeviceType = 0x4001;
    h.dstDeviceType = 0xFFFF;
    h.srcUID = uid;
    h.dstUID = kAllDevicesUID;
    h.totalLength = kDcpAdminTotalLength;
    return h;
}

// The header comes by value, so setting the length leaves the caller's copy alone. With 5 payload
// bytes a data header gets 40 + 5 = 45, while an admin header keeps the 10 it was built with.
ByteVector Wire(DcpHeader header, const ByteVector &payload)
{
    if (MessageClassOf(header.mTypeMessageId) != static_cast<u8>(MessageType::Admin))
        header.totalLength = static_cast<u32>(kDcpHeaderSize + payload.size());
    ByteVector bytes;
    DcpHeaderOffsets offsets;
    Serialize(bytes, header, offsets);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

MessagePackage_t OutPackage(u8 protocol, const ByteVector &payload, ConnectionType type)
{
    auto package = MakeMessagePackage();
    package->dcpHeader = std::make_shared<DcpHeader>(DataHeader(kSelfUid, 900));
    package->dcpHeader->dProt = protocol;
    package->dcpHeader->srcDeviceType = 0x4001;
    package->dcpHeader->totalLength = static_cast<u32>(kDcpHeaderSize + payload.size());
    package->dcpOffsets = std::make_shared<DcpHeaderOffsets>();
    package->buffer = std::make_shared<ByteVector>();
    // totalLength has to be final before this call, which writes it into the buffer; the payload
    // then goes behind the header.
    Serialize(*package->buffer, *package->dcpHeader, *package->dcpOffsets);
    package->buffer->insert(package->buffer->end(), payload.begin(), payload.end());
    package->connectionType = type;
    return package;
}

bool SendDatagram(const ByteVector &bytes, const char *fromIp, const char *toIp, u16 port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose the source port, so only the source address is fixed.
    sockaddr_in from = Address(fromIp, 0);
    sockaddr_in to = Address(toIp, port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
              sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                  static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

TcpPeer::TcpPeer(const char *fromIp, const char *toIp, u16 port)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(fromIp, 0);
    sockaddr_in to = Address(toIp, port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding before connecting is what makes the far end see fromIp as the peer's address.
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
    }
}

TcpPeer::~TcpPeer()
{
    if (fd != -1)
        close(fd);
}

bool TcpPeer::Send(const ByteVector &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed stream into an error return; a SIGPIPE would end the whole test program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpPeer::Read(ByteVector &message, int timeoutMs)
{
    message.assign(kDcpHeaderSize, 0);
    if (!ReadExactly(fd, message.data(), kDcpHeaderSize, timeoutMs))
        return false;
    // totalLength fills bytes 36 to 39, the last of the header. A value of 45 leaves 5 bytes to
    // read; an admin message says 10, so its header is already the whole message.
    u32 total = ReadBE<u32>(message, 36);
    if (total > kDcpHeaderSize) {
        message.resize(total);
        return ReadExactly(fd, message.data() + kDcpHeaderSize, total - kDcpHeaderSize, timeoutMs);
    }
    return true;
}

bool TcpPeer::Readable(int timeoutMs)
{
    return WaitReadable(fd, timeoutMs);
}

void TcpPeer::Reset()
{
    if (fd == -1)
        return;
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // socket.
    fd = -1;
}

UdpListener::UdpListener(u16 port)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Bind(port);
}

UdpListener::UdpListener(const PeerNamespace &ns, u16 port)
{
    fd = ns.Socket(SOCK_DGRAM);
    Bind(port);
}

void UdpListener::Bind(u16 port)
{
    if (fd == -1)
        return;
    sockaddr_in any = Address("0.0.0.0", port);
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(fd);
        fd = -1;
    }
}

UdpListener::~UdpListener()
{
    if (fd != -1)
        close(fd);
}

bool UdpListener::Receive(ByteVector &datagram, int timeoutMs)
{
    if (!WaitReadable(fd, timeoutMs))
        return false;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short; the
    // resize below then sets the real size. A datagram of 0 bytes is a success here, unlike 0 from
    // a stream.
    datagram.assign(65536, 0);
    ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
    if (n < 0)
        return false;
    datagram.resize(static_cast<size_t>(n));
    return true;
}

bool UdpListener::SendTo(const ByteVector &bytes, const std::string &ip, u16 port)
{
    sockaddr_in to = Address(ip.c_str(), port);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

} // namespace dcptest
