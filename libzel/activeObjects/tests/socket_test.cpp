// Socket wrappers over real loopback sockets: round trips, address texts
// that are not addresses, a reset peer without SIGPIPE, closing on
// destruction, kept error numbers.
#include "zelTcpSocket.h"
#include "zelUdpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using zel::TcpSocket;
using zel::UdpSocket;
using Bytes = std::vector<uint8_t>;

uint16_t BoundPort(int fd)
{
    // The zeroed address leaves sin_port at 0 if getsockname fails, so the result is then 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket bound to an ephemeral port of addr; listening when listen is set.
int Bound(int type, in_addr_t addr, bool listening)
{
    int fd = socket(AF_INET, type, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port; BoundPort then
    // reads back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    if (listening && listen(fd, 10) != 0)
        return -1;
    return fd;
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A limit of 0 makes this an immediate check. Besides data, a pending connection on a listener
    // and the end of a peer's stream also count as readable, and the tests use all three.
    return poll(&p, 1, ms) == 1;
}

bool IsClosed(int fd)
{
    errno = 0;
    // Both parts are needed: fcntl returns -1 for other errors too, and EBADF alone says that the
    // number is not open.
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A connected pair: client wrapper and the accepted descriptor.
struct Pair {
    TcpSocket client;
    int server = -1;
    // Closes the accepted side only, as the client wrapper closes its own. A test that closes the
    // server descriptor or hands it to another owner must set it to -1, or it would be closed
    // twice.
    ~Pair()
    {
        if (server != -1)
            close(server);
    }
};

// Returns void because the fatal assertions need it. They leave only this function, so callers
// wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void Connect(Pair &p)
{
    int lfd = Bound(SOCK_STREAM, htonl(INADDR_LOOPBACK), true);
    ASSERT_NE(lfd, -1);
    p.client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog before accept is called, so one
    // thread can play both sides.
    ASSERT_EQ(p.client.Connect("127.0.0.1", BoundPort(lfd)), 0);
    p.server = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_NE(p.server, -1);
}

TEST(TcpSocket, RoundTripAndAdoptedDescriptor)
{
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(p));
    TcpSocket served(p.server);
    p.server = -1; // now owned by served
    EXPECT_EQ(served.GetFamily(), AF_INET);
    EXPECT_EQ(served.GetSocketType(), SOCK_STREAM);
    EXPECT_EQ(served.GetProtocol(), 6);
    EXPECT_EQ(p.client.GetFamily(), 0) << "only adopted descriptors record their kind";

    EXPECT_EQ(p.client.Send(Bytes{1, 2, 3, 4, 5}), 5);
    // The filler value shows where Receive stopped writing: five bytes arrive and the sixth must
    // still be 0xEE.
    Bytes buf(16, 0xEE);
    ASSERT_TRUE(Readable(served.GetDescriptor(), 2000));
    EXPECT_EQ(served.Receive(buf), 5);
    EXPECT_EQ(buf.size(), 16u) << "the size is not changed";
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0xEE}));

    // Both start with values that differ from the expected ones, which proves that GetLastRcv
    // overwrites them even though no sender address was recorded.
    std::string addr = "x";
    uint16_t port = 1;
    served.GetLastRcv(addr, port);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(port, 0);
}

TEST(TcpSocket, TextThatIsNotAnAddressFailsWithoutConnecting)
{
    // The listener takes any local address, so a connection to 0.0.0.0
    // would be accepted here.
    int lfd = Bound(SOCK_STREAM, htonl(INADDR_ANY), true);
    ASSERT_NE(lfd, -1);
    const uint16_t port = BoundPort(lfd);
    // The rejected texts include short and hexadecimal forms that looser parsers such as inet_aton
    // accept, for example "127.1" and "0x7f.0.0.1". Only four plain decimal parts within range,
    // with no blanks around them, may connect.
    static const struct {
        const char *text;
        bool connects;
    } cases[] = {
        {"", false},           {"localhost", false},   {"not an address", false},
        {"256.0.0.1", false},  {"1.2.3", false},       {"127.1", false},
        {"0x7f.0.0.1", false}, {"127.0.0.1 ", false},  {" 127.0.0.1", false},
        {"127.0.0.1", true},   {"0.0.0.0", true}, // an explicit address is honoured
    };
    for (const auto &c : cases) {
        TcpSocket s;
        s = socket(AF_INET, SOCK_STREAM, 0);
        int rc = s.Connect(c.text, port);
        if (c.connects) {
            EXPECT_EQ(rc, 0) << '"' << c.text << '"';
            ASSERT_TRUE(Readable(lfd, 2000));
            // Takes the connection off the listener's queue, so that the next case's Readable
            // check answers for that case alone.
            close(accept(lfd, nullptr, nullptr));
        } else {
            EXPECT_EQ(rc, -1) << '"' << c.text << '"';
            EXPECT_EQ(s.GetLastError(), EFAULT) << '"' << c.text << '"';
            EXPECT_EQ(s.GetLastError(), 0) << "reading resets the error";
            EXPECT_FALSE(Readable(lfd, 0)) << '"' << c.text << "\" reached the listener";
        }
    }
    close(lfd);
}

// Counted at namespace scope because a signal handler is a plain function and can capture nothing.
std::atomic<int> sigpipes{0};
void CountSigpipe(int) { ++sigpipes; }

TEST(TcpSocket, SendToGonePeerFailsWithoutSigpipe)
{
    struct sigaction sa {}, old{};
    sa.sa_handler = CountSigpipe;
    sigemptyset(&sa.sa_mask);
    // With the default action a SIGPIPE would end the whole test process. The handler turns it
    // into a count that can be checked.
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);

    static const struct {
        const char *what;
        bool reset; // close with linger 0 (RST) or normally (FIN)
    } cases[] = {{"reset peer", true}, {"closed peer", false}};
    for (const auto &c : cases) {
        Pair p;
        ASSERT_NO_FATAL_FAILURE(Connect(p));
        if (c.reset) {
            // Linger switched on with a time of 0 makes close drop the connection with a reset,
            // where a normal close sends an orderly end.
            linger lg{1, 0};
            setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(p.server);
        p.server = -1;
        int rc = 0;
        // The first sends can succeed, because the kernel learns that the peer is gone only from
        // the reply to them. The loop therefore sends until one fails, at most 200 times with a
        // short pause between.
        for (int i = 0; i < 200 && rc != -1; ++i) {
            rc = p.client.Send(Bytes(512, 0x55));
            if (rc != -1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rc, -1) << c.what;
        int err = p.client.GetLastError();
        // Which of the two comes depends on whether the reset is first noticed by this send or had
        // already ended the connection.
        EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << c.what << ": " << err;
    }
    EXPECT_EQ(sigpipes.load(), 0);
    // Signal handling belongs to the whole process, so the earlier action is put back for the
    // tests that follow.
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpSocket, FailuresKeepTheirErrorNumber)
{
    // Bound but not listening: connections to this port are refused, and keeping the socket open
    // until the end stops anyone else from taking the port.
    int notListening = Bound(SOCK_STREAM, htonl(INADDR_LOOPBACK), false);
    ASSERT_NE(notListening, -1);
    const uint16_t refusedPort = BoundPort(notListening);

    TcpSocket refused;
    refused = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(refused.Connect("127.0.0.1", refusedPort), -1);
    EXPECT_EQ(refused.GetLastError(), ECONNREFUSED);

    TcpSocket none; // descriptor -1
    EXPECT_EQ(none.Connect("127.0.0.1", refusedPort), -1);
    EXPECT_EQ(none.GetLastError(), EBADF);
    EXPECT_EQ(none.Send(Bytes{1}), -1);
    EXPECT_EQ(none.GetLastError(), EBADF);
    Bytes buf(4);
    EXPECT_EQ(none.Receive(buf), -1);
    EXPECT_EQ(none.GetLastError(), EBADF);
    EXPECT_EQ(errno, 0) << "errno is cleared after keeping it";

    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(p));
    Bytes empty;
    // A zero-length recv on a stream returns 0, just as the end of the stream does, so the wrapper
    // has to refuse the empty buffer itself.
    EXPECT_EQ(p.client.Receive(empty), -1) << "an empty buffer would read as the peer's end";
    EXPECT_EQ(p.client.GetLastError(), EINVAL);
    close(notListening);
}

TEST(Socket, DestructionAndCloseEndTheDescriptor)
{
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(p));
    const int fd = p.client.GetDescriptor();
    {
        TcpSocket owner;
        // For a moment two wrappers hold the same number. The next line must clear the first one,
        // or both would close it and the second close could hit a descriptor opened since.
        owner = fd;
        p.client = -1; // storing only: the descriptor now belongs to owner
        EXPECT_FALSE(IsClosed(fd));
    }
    EXPECT_TRUE(IsClosed(fd));
    ASSERT_TRUE(Readable(p.server, 2000));
    char c;
    EXPECT_EQ(recv(p.server, &c, 1, 0), 0) << "the peer sees the end";

    int first = socket(AF_INET, SOCK_DGRAM, 0);
    UdpSocket u;
    u = first;
    EXPECT_TRUE(u.IsOpen());
    u.Close();
    EXPECT_TRUE(IsClosed(first));
    EXPECT_EQ(u.GetDescriptor(), -1);
    EXPECT_FALSE(u.IsOpen());
}

TEST(UdpSocket, DatagramsAndAddressesOfLastSendAndReceive)
{
    UdpSocket rx;
    rx = Bound(SOCK_DGRAM, htonl(INADDR_LOOPBACK), false);
    ASSERT_NE(rx.GetDescriptor(), -1);
    const uint16_t rxPort = BoundPort(rx.GetDescriptor());
    UdpSocket tx;
    tx = Bound(SOCK_DGRAM, htonl(INADDR_LOOPBACK), false);
    const uint16_t txPort = BoundPort(tx.GetDescriptor());

    Bytes payload(20);
    // Each byte holds its own index, so the shortened copy can be checked by content: 8 bytes must
    // be 0 to 7.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i);
    EXPECT_EQ(tx.Send(payload, "127.0.0.1", rxPort), 20);
    std::string addr;
    uint16_t port = 0;
    tx.GetLastSnd(addr, port);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(port, rxPort);

    Bytes buf(8);
    ASSERT_TRUE(Readable(rx.GetDescriptor(), 2000));
    // The remaining 12 of the 20 bytes are discarded with the datagram, not kept for the next
    // call. The later check that nothing is readable depends on this.
    EXPECT_EQ(rx.Receive(buf), 8) << "a longer datagram is cut to the buffer";
    EXPECT_EQ(buf, Bytes(payload.begin(), payload.begin() + 8));
    rx.GetLastRcv(addr, port);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(port, txPort);

    // "::1" is a valid IPv6 address, but it is refused here along with short forms such as "10.1":
    // only full IPv4 texts are taken.
    static const char *const notAddresses[] = {"", "localhost", "255.255.255.256", "10.1", "::1"};
    for (const char *text : notAddresses) {
        EXPECT_EQ(tx.Send(payload, text, rxPort), -1) << '"' << text << '"';
        EXPECT_EQ(tx.GetLastError(), EFAULT) << '"' << text << '"';
        tx.GetLastSnd(addr, port);
        EXPECT_EQ(addr, "127.0.0.1") << "left as it was";
        EXPECT_EQ(port, rxPort);
    }
    EXPECT_FALSE(Readable(rx.GetDescriptor(), 20)) << "nothing was sent";

    // A send that fails at the socket still records its destination.
    UdpSocket none;
    // Unlike a refused text, a valid address is recorded even though the descriptor is -1 and the
    // send fails with EBADF.
    EXPECT_EQ(none.Send(payload, "127.0.0.2", 9), -1);
    EXPECT_EQ(none.GetLastError(), EBADF);
    none.GetLastSnd(addr, port);
    EXPECT_EQ(addr, "127.0.0.2");
    EXPECT_EQ(port, 9);
}

} // namespace
