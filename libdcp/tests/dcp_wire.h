// DCP messages and plain-socket peers for the executive's tests: headers
// and whole messages as peers send them, packages as the core hands them to
// the DCP hub, TCP and UDP peers written without the library's classes.
#ifndef DCP_TESTS_DCP_WIRE_H
#define DCP_TESTS_DCP_WIRE_H

#include "dcp/DcpHeader.h"
#include "dcp/MessagePackage.h"

#include <memory>
#include <string>

namespace zeltest {
class PeerNamespace;
}

namespace dcptest {

using dcp::ByteVector;
using zeltest::PeerNamespace;
using dcp::DcpHeader;
using dcp::u16;
using dcp::u64;
using dcp::u8;

constexpr dcp::DeviceUID_t kSelfUid = 0x00AABBCCDDEEFF01ull;
constexpr dcp::ProtocolId_t kDcp = 0;
constexpr dcp::ProtocolId_t kTestProtocol = 224;

// A data message header (class Report, id 5) of kTestProtocol from uid, an
// iPhone; totalLength is set by Wire.
DcpHeader DataHeader(dcp::DeviceUID_t uid, u16 sequence);
// An admin header (hLen and totalLength 10) from uid, a base.
DcpHeader AdminHeader(dcp::DeviceUID_t uid, u16 mTypeMessageId, u16 sequence, u8 protocol = kDcp, u8 version = 1);
// Header then payload; a data header's totalLength becomes the size.
ByteVector Wire(DcpHeader header, const ByteVector &payload = ByteVector());
// An outgoing data message of protocol as the core builds it.
dcp::MessagePackage_t OutPackage(u8 protocol, const ByteVector &payload,
                                 dcp::ConnectionType type = dcp::ConnectionType::Unknown);

template <typename T>
T ReadBE(const ByteVector &bytes, size_t offset)
{
    u64 v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = (v << 8) | bytes.at(offset + i);
    return static_cast<T>(v);
}

// One datagram from fromIp (any port) to toIp:port.
bool SendDatagram(const ByteVector &bytes, const char *fromIp, const char *toIp, u16 port);

// A stream from fromIp to 127.0.0.1:60000.
class TcpPeer {
public:
    explicit TcpPeer(const char *fromIp, const char *toIp = "127.0.0.1", u16 port = 60000);
    ~TcpPeer();
    bool Ok() const { return fd != -1; }
    bool Send(const ByteVector &bytes);
    // One whole DCP message (40-byte header, then up to totalLength).
    bool Read(ByteVector &message, int timeoutMs = 30000);
    bool Readable(int timeoutMs);
    // Closes the stream with a reset (SO_LINGER 0): what was sent stays
    // queued at the far end, whose socket loses its peer at once.
    void Reset();

private:
    int fd = -1;
};

// A datagram socket bound to port on every address (here, or in a peer
// namespace).
class UdpListener {
public:
    explicit UdpListener(u16 port);
    UdpListener(const PeerNamespace &ns, u16 port);
    ~UdpListener();
    bool Ok() const { return fd != -1; }
    bool Receive(ByteVector &datagram, int timeoutMs = 30000);
    bool SendTo(const ByteVector &bytes, const std::string &ip, u16 port = 60001);

private:
    void Bind(u16 port);
    int fd = -1;
};

// A device on the far end of a veth link: its port 60001.
class UdpPeer : public UdpListener {
public:
    explicit UdpPeer(const PeerNamespace &ns) : UdpListener(ns, 60001) {}
};

} // namespace dcptest

#endif
