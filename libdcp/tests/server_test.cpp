// TCP and UDP servers and the UDP connection on real sockets: binding with
// taken ports, accepting and handing over, datagram delivery, broadcast.
#include "dcp/NameTables.h"
#include "dcp/TcpServer.h"
#include "dcp/UdpConnection.h"
#include "dcp/UdpServer.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace dcp;
using dcptest::WaitForLog;
using zel::LogLevel;

// The ip must be dotted IPv4 text, because inet_pton resolves no host names; htons puts the port
// in network byte order.
sockaddr_in Address(const char *ip, u16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// A socket of the given type bound to ip:port (a listener for streams).
int Occupy(int type, u16 port, const char *ip = "0.0.0.0")
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Address(ip, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A bound stream socket that does not listen refuses connections, and the taken-port test
    // needs a client to get through to this one. Datagram sockets have no listen step. The port
    // stays taken until the caller closes the returned descriptor.
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

// Connects to ip:port; the descriptor, or -1 when refused.
int TryConnect(const char *ip, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Address(ip, port);
    // The kernel completes the handshake for a listening socket before the owner calls accept. A
    // valid descriptor therefore proves only that something listens there; tests wait on an
    // AcceptLog to learn that the server took the connection.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// For a socket that was never bound, the kernel picks the port at connect or at the first sendto,
// so call this afterwards.
u16 LocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Readable within ms, and what one recv then gives.
ssize_t RecvWithin(int fd, void *buffer, std::size_t size, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // -2 marks a timeout or a failed poll, which keeps it apart from -1 (recv failed) and 0 (the
    // peer closed the stream, or an empty datagram).
    if (poll(&p, 1, ms) != 1)
        return -2;
    return recv(fd, buffer, size, 0);
}

// The arguments of one accept callback; an fd of -1 means there is no socket to close.
struct Accepted {
    std::string address;
    u16 port;
    int fd;
    Status status;
};

// Gathers what the server reports from its own thread and owns the accepted descriptors: the mutex
// guards seen while callbacks run, and the destructor closes the descriptors.
struct AcceptLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Accepted> seen;

    // The returned function captures this, so the log must outlive every call made through it.
    AcceptCallback_t Callback()
    {
        return [this](std::string address, u16 port, int fd, Status status) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back({address, port, fd, status});
            cv.notify_all();
        };
    }
    // Counts all entries since construction, not just new ones, so a callback that ran before the
    // wait began still satisfies it. Gives false on timeout.
    bool Wait(std::size_t n, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
    ~AcceptLog()
    {
        for (const auto &a : seen)
            if (a.fd != -1)
                close(a.fd);
    }
};

TEST(TcpServerTest, TakenPortWithOneAttemptStartsNothingAndSaysSo)
{
    int other = Occupy(SOCK_STREAM, 60000);
    AcceptLog log;
    {
        // The inner scope ends the server before seen is read without the lock below.
        TcpServer server(60000, 1, nullptr, log.Callback());
        EXPECT_FALSE(server.IsBound());
        EXPECT_FALSE(server.HasListener());
        EXPECT_TRUE(WaitForLog("dcp::TcpServer failed to bind port 60000 on 0.0.0.0: Address already in use",
                               LogLevel::ERROR));
        int client = TryConnect("127.0.0.1", 60000); // reaches the other listener
        EXPECT_NE(client, -1);
        // Leaves time for a wrongly started listener to report the connection, as the absence of a
        // callback cannot be waited for.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(client);
    }
    EXPECT_TRUE(log.seen.empty());
    close(other);
}

TEST(TcpServerTest, TakesTheNextPortAndHandsOverAcceptedSockets)
{
    dcptest::ScopedLogLevel debug(LogLevel::DEBUG);
    int other = Occupy(SOCK_STREAM, 60000);
    AcceptLog log;
    TcpServer server(60000, 3, "127.0.0.1", log.Callback());
    ASSERT_TRUE(server.IsBound());
    EXPECT_EQ(server.GetBoundPort(), 60001);
    EXPECT_TRUE(WaitForLog("dcp::TcpServer bound to port...60001", LogLevel::DEBUG));

    int client = TryConnect("127.0.0.1", 60001);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(log.Wait(1));
    const Accepted a = log.seen[0];
    EXPECT_EQ(a.status, Status::Success);
    EXPECT_EQ(a.address, "127.0.0.1");
    // The reported port is the client's own end of the connection, not the listening port 60001.
    EXPECT_EQ(a.port, LocalPort(client));
    ASSERT_NE(a.fd, -1);
    // Bytes written to the handed-over descriptor must come out at this client, which shows that
    // it is the accepted end of the same connection.
    ASSERT_EQ(write(a.fd, "hi", 2), 2);
    char got[2];
    EXPECT_EQ(RecvWithin(client, got, 2, 30000), 2);
    close(client);
    close(other);
}

TEST(TcpServerTest, BindAddressDecidesWhoIsAccepted)
{
    struct Case {
        const char *bind;
        const char *target;
        bool accepted;
    };
    static const Case cases[] = {
        {nullptr, "127.0.0.1", true},
        {nullptr, "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bind ? c.bind : "any") + " <- " + c.target);
        AcceptLog log;
        // Each round binds the same port with a single attempt, so the server of the round before
        // must have released it by its destruction.
        TcpServer server(60000, 1, c.bind, log.Callback());
        ASSERT_TRUE(server.IsBound());
        int client = TryConnect(c.target, 60000);
        EXPECT_EQ(client != -1, c.accepted);
        if (client != -1) {
            EXPECT_TRUE(log.Wait(1));
            close(client);
        }
    }
}

TEST(TcpServerTest, WithoutCallbackTheConnectionIsClosedAndLaterOnesAreHandedOver)
{
    TcpServer server(60000, 1, nullptr);
    int early = TryConnect("127.0.0.1", 60000);
    ASSERT_NE(early, -1);
    char byte;
    // A recv result of 0 is the orderly end of the stream; a timeout would give -2.
    EXPECT_EQ(RecvWithin(early, &byte, 1, 30000), 0); // closed by the server
    EXPECT_TRUE(WaitForLog("Accept: No registered callback.\n", LogLevel::WARNING));
    EXPECT_TRUE(WaitForLog("Accept: Closing client socket.\n", LogLevel::WARNING));
    close(early);

    AcceptLog log;
    // The callback is installed while the server is already listening, and must apply to the next
    // connection without a restart.
    server.SetAcceptCallback(log.Callback());
    int later = TryConnect("127.0.0.1", 60000);
    ASSERT_NE(later, -1);
    EXPECT_TRUE(log.Wait(1));
    close(later);
}

TEST(TcpServerTest, DestructionStopsListeningButKeepsHandedSockets)
{
    AcceptLog log;
    // Held by pointer so that the test can destroy the server while the client and the accepted
    // socket are still open.
    auto server = std::make_unique<TcpServer>(60000, 1, "127.0.0.1", log.Callback());
    int client = TryConnect("127.0.0.1", 60000);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(log.Wait(1));
    auto start = std::chrono::steady_clock::now();
    server.reset(); // wakes the listener at once
    // its wait has no end of its own: only the wake ends it
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(TryConnect("127.0.0.1", 60000), -1);
    // The accepted descriptor belongs to the log by now, so it must still carry data after the
    // server is gone.
    ASSERT_EQ(write(log.seen[0].fd, "x", 1), 1);
    char byte;
    EXPECT_EQ(RecvWithin(client, &byte, 1, 30000), 1);
    close(client);
}

// --- UDP ----------------------------------------------------------------------

struct DatagramLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ReceiveData> seen;

    RxCallback_t Callback()
    {
        return [this](const ReceiveData &d) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(d);
            cv.notify_all();
        };
    }
    // Same counting rule as AcceptLog::Wait: n is the total since construction.
    bool Wait(std::size_t n, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
};

TEST(UdpServerTest, TakenPortIsReportedAtCritical)
{
    int other = Occupy(SOCK_DGRAM, 60001);
    DatagramLog log;
    UdpServer server(60001, 1, log.Callback());
    EXPECT_FALSE(server.IsBound());
    EXPECT_FALSE(server.HasReceiver());
    EXPECT_TRUE(WaitForLog("UdpServer Failed to bind port.", LogLevel::CRITICAL));

    // Starting again from the taken port with three attempts, the server moves on to 60002.
    UdpServer next(60001, 3, log.Callback());
    EXPECT_EQ(next.GetBoundPort(), 60002);
    close(other);
}

TEST(UdpServerTest, DeliversEveryDatagramCutToTheBufferSize)
{
    DatagramLog log;
    UdpServer server(60001, 1, log.Callback());
    ASSERT_TRUE(server.HasReceiver());
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Address("127.0.0.1", 60001);
    // Pairs of bytes sent and bytes expected. The empty datagram must still cause a callback,
    // 32768 just fits, and of 40000 bytes the last 7232 are lost.
    static const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0}, {1, 1}, {32768, 32768}, {40000, 32768}};
    for (const auto &s : sizes) {
        ByteVector bytes(s.first);
        // A period of 251 does not line up with powers of two: byte 256 holds 5, not 0, so a block
        // shifted by 256 bytes would be noticed.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<u8>(i % 251);
        ASSERT_EQ(sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_TRUE(log.Wait(4));
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(sizes[i].first);
        // Record i is compared with the i-th datagram sent, so this also checks that the order is
        // kept.
        const ReceiveData &d = log.seen[i];
        EXPECT_EQ(d.rxStatus, Status::Success);
        EXPECT_EQ(d.rxBytes, static_cast<int>(sizes[i].second));
        ASSERT_EQ(d.rxBuffer->size(), sizes[i].second);
        for (std::size_t j = 0; j < d.rxBuffer->size(); ++j)
            ASSERT_EQ((*d.rxBuffer)[j], static_cast<u8>(j % 251));
        EXPECT_EQ(d.type, ConnectionType::UDP);
        EXPECT_EQ(d.srcIpAddr, "127.0.0.1");
        EXPECT_EQ(d.srcPort, LocalPort(sender));
        // The destination is reported as the server's bound address, although the datagram was
        // sent to 127.0.0.1.
        EXPECT_EQ(d.dstIpAddr, "0.0.0.0");
        EXPECT_EQ(d.dstPort, 60001);
    }
    close(sender);
}

TEST(UdpServerTest, BroadcastIsDeliveredLikeUnicast)
{
    DatagramLog log;
    UdpServer server(60001, 1, log.Callback());
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to = Address(kDcpBroadcastAddress, 60001);
    // sizeof counts the terminating zero, so 13 bytes are sent and expected.
    const char text[] = "anyone there";
    ASSERT_EQ(sendto(sender, text, sizeof text, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof text));
    ASSERT_TRUE(log.Wait(1));
    EXPECT_EQ(log.seen[0].rxBytes, static_cast<int>(sizeof text));
    EXPECT_EQ(log.seen[0].dstIpAddr, "0.0.0.0");
    close(sender);
}

TEST(UdpConnectionTest, SendsDatagramsUntilTheFirstFailure)
{
    DatagramLog log;
    UdpServer server(60001, 1, log.Callback());
    UdpConnection good("127.0.0.1", 60001);
    EXPECT_EQ(good.GetInfo().type, ConnectionType::UDP);
    EXPECT_TRUE(good.IsOperational());
    EXPECT_TRUE(good.IsUsable());
    EXPECT_FALSE(good.IsServedSocket());
    // Each Send must arrive as a datagram of its own, hence the wait for two records below.
    EXPECT_EQ(good.Send(ByteVector{1, 2, 3}), Status::Success);
    EXPECT_EQ(good.Send(ByteVector{4}), Status::Success);
    ASSERT_TRUE(log.Wait(2));
    EXPECT_EQ(*log.seen[0].rxBuffer, (ByteVector{1, 2, 3}));
    EXPECT_NE(log.seen[0].srcPort, log.seen[1].srcPort); // a new socket per datagram

    // None of these is a usable IPv4 address; in the second, 256 exceeds the octet limit of 255.
    for (const char *bad : {"not.an.address", "256.1.1.1", ""}) {
        SCOPED_TRACE(bad);
        UdpConnection connection(bad, 60001);
        // Construction does not judge the address. The first Send fails, and that failure alone
        // turns the connection dead and no longer operational.
        EXPECT_FALSE(connection.IsDead());
        EXPECT_EQ(connection.Send(ByteVector{1}), Status::E_Send);
        EXPECT_TRUE(connection.IsDead());
        EXPECT_FALSE(connection.IsOperational());
    }
}

} // namespace
