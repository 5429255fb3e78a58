// A scripted ECP hub for engine tests and benchmarks: a plain TCP listener
// (written without the library's connection classes) that accepts engines,
// reads their messages whole and sends them whatever the script says.
#ifndef DCP_TESTS_ECP_HUB_PEER_H
#define DCP_TESTS_ECP_HUB_PEER_H

#include "dcp/EcpHeader.h"
#include "dcp/Serialize.h"

#include <memory>
#include <string>

namespace dcptest {

using dcp::ByteVector;
using dcp::EcpHeader;
using dcp::u16;
using dcp::u64;
using dcp::u8;

// One accepted engine.
class HubClient {
public:
    explicit HubClient(int fd);
    ~HubClient();
    HubClient(const HubClient &) = delete;
    HubClient &operator=(const HubClient &) = delete;

    // Reads one whole message (32-byte header, then up to its totalLength).
    bool Read(ByteVector &message, int timeoutMs = 30000);
    // Reads one message and its header.
    bool Read(EcpHeader &header, ByteVector &message, int timeoutMs = 30000);
    bool Send(const ByteVector &bytes);
    int Fd() const { return fd; }

private:
    bool ReadExactly(dcp::u8 *to, std::size_t n, int timeoutMs);
    int fd;
};

class EcpHubPeer {
public:
    // Port 0 takes a free port (see Port()).
    explicit EcpHubPeer(u16 port = 60010, const char *address = "127.0.0.1");
    ~EcpHubPeer();
    EcpHubPeer(const EcpHubPeer &) = delete;
    EcpHubPeer &operator=(const EcpHubPeer &) = delete;

    u16 Port() const { return port; }
    // The next engine that connects, or nullptr after timeoutMs.
    std::unique_ptr<HubClient> Accept(int timeoutMs = 30000);
    // Stops listening: engines that connect again are refused.
    void Close();

private:
    int fd;
    u16 port;
};

// Plain socket helpers: a stream connected to 127.0.0.1:port without Nagle
// delay (-1 when refused); writing and reading exactly bytes.size() bytes.
int ConnectLoopback(u16 port);
bool SendAll(int fd, const ByteVector &bytes);
bool RecvAll(int fd, ByteVector &bytes);

// A whole ECP message: header (hLen 8, crc16 0xFFFF, totalLength patched)
// and payload.
ByteVector MakeEcp(EcpHeader header, const ByteVector &payload = ByteVector());
// An administrative message from the executive with the given source.
ByteVector MakeAdmin(dcp::EcpMessageId id, dcp::ProtocolId_t protocol, u8 version, u16 srcType = 0x4001,
                     u64 srcUid = 0x1122334455667788ull);
// A user message with an encoded payload.
ByteVector MakeUser(dcp::ProtocolId_t protocol, u8 version, u16 messageId, const ByteVector &payload,
                    u16 srcType = 0x6001, u64 srcUid = 42);

} // namespace dcptest

#endif
