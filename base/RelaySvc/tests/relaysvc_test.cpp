// RelaySvc as a process in the test's own network namespace, among clients
// bound to 127.0.0.2, .3 and .4; its lines reach the test through the
// rooted system log.
#include "relaysvc/TcpSocketRouter.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/temp_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using zeltest::Daemon;
using zeltest::LaunchOptions;

// Runs the relay as a child process and checks it from outside, by the bytes its clients get and
// the lines it logs. The fixture starts the daemon, proves with a throwaway connection that the
// port answers, and clears the log so that each test counts from zero. Tests then connect clients
// from distinct loopback addresses, wait for the accept lines before sending, and compare what
// arrives with the log. The address a client binds to is its identity in those lines. Data and log
// lines travel separately, so a test waits for a line before it counts or compares.
constexpr uint16_t kPort = 60000;

// A client connected from 127.0.0.<host>.
class Client {
public:
    explicit Client(int host, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect because TCP settles its window scaling in the handshake; a small
        // buffer makes a client that stops reading push back early.
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        // Host 2 gives 0x7f000002, sent as bytes 7f 00 00 02; read as a little-endian number these
        // print as 200007f, the form the log expectations use. The port stays 0, so the kernel
        // picks a free one.
        me.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
        bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // Resetting fd_ keeps the destructor from closing the number again, when it may already belong
    // to another descriptor.
    void close_() { close(fd_); fd_ = -1; }

    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // One call may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return instead of a SIGPIPE that would
            // end the test process.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until want bytes arrived, EOF or timeoutMs of silence.
    std::string receive(size_t want, int timeoutMs = 30000)
    {
        std::string got;
        char buf[65536];
        while (got.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout starts anew for each wait, so it limits silence and not the total time.
            // Running out leaves eof_ unset, which lets sawEof() tell a quiet connection from a
            // closed one.
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // A receive error such as a connection reset counts as EOF too.
            if (n <= 0) {
                eof_ = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Whether anything (or EOF) arrives within timeoutMs.
    bool readable(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }
    bool sawEof() const { return eof_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
};

class RelaySvc : public ::testing::Test {
protected:
    RelaySvc()
    {
        // this namespace's own limit: room for a burst of log lines
        std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "1024\n";
    }

    void start(const LaunchOptions::Env &env = {})
    {
        LaunchOptions o;
        o.name = "RelaySvc";
        o.env = env;
        relay = std::make_unique<Daemon>(RELAYSVC_PATH, o);
        ASSERT_TRUE(syslog.WaitFor("Starting TCP octopus")) << relay->Log();
        // The daemon logs its starting line before it opens the port, so that line alone does not
        // prove it is listening. A refused probe is simply tried again with a new socket.
        ASSERT_TRUE(zeltest::WaitUntil(30000, [] {
            Client probe(9);
            return probe.ok();
        }));
        // the probe's connection is freed before the test's clients come
        ASSERT_TRUE(syslog.WaitFor("Freeing DCP connection from 900007f"));
        // Without this the probe's own accept line would count towards accepted(n).
        syslog.Clear();
    }

    // Waits until n clients were accepted since the last Clear.
    bool accepted(size_t n) { return syslog.WaitFor("Accepting client ", 30000, n); }

    std::vector<std::string> linesWith(const std::string &needle)
    {
        std::vector<std::string> out;
        for (const auto &m : syslog.Messages())
            if (m.find(needle) != std::string::npos)
                out.push_back(m.substr(m.find(needle)));
        return out;
    }

    zeltest::TempRoot root;
    zeltest::SyslogListener syslog;
    // Declared last and so destroyed first, while the log listener and the temporary root still
    // exist.
    std::unique_ptr<Daemon> relay;
};

TEST(PeerAddress, PrintedAsTheLittleEndianReadingOfItsBytes)
{
    char out[9];
    // The bytes c0 a8 01 14 read from the last to the first give 1401a8c0. The second case shows
    // that leading zeros are dropped: 01000000 prints as seven digits.
    FormatPeerAddress(inet_addr("192.168.1.20"), out);
    EXPECT_STREQ("1401a8c0", out);
    FormatPeerAddress(inet_addr("0.0.0.1"), out);
    EXPECT_STREQ("1000000", out);
}

TEST_F(RelaySvc, FansOutInAcceptanceOrderWithoutEcho)
{
    start();
    Client a(2), b(3), c(4);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // connect() succeeds as soon as the kernel has queued the connection, so a client may be
    // connected before the relay has accepted it and can send to it.
    ASSERT_TRUE(accepted(3));

    ASSERT_TRUE(b.send("from B"));
    EXPECT_EQ("from B", a.receive(6));
    EXPECT_EQ("from B", c.receive(6));
    EXPECT_FALSE(b.readable(200)) << "no echo to the sender";

    // The last client's line closes the fan-out; a snapshot taken earlier could miss it even
    // though the bytes have arrived.
    ASSERT_TRUE(syslog.WaitFor(" - Send to client 400007f"));
    std::vector<std::string> order;
    for (const auto &m : syslog.Messages())
        for (const char *n : {"Message received", " - Send to client", " - Receive from client"})
            if (m.find(n) != std::string::npos)
                order.push_back(m.substr(m.find(n)));
    // The sender's place in the acceptance order, second of three, is marked by the receive line
    // instead of a send line.
    EXPECT_EQ((std::vector<std::string>{"Message received [6]", " - Send to client 200007f",
                                        " - Receive from client 300007f", " - Send to client 400007f"}),
              order);

    // bytes pass unchanged, whatever they hold
    std::string binary("\x00\xff\x7e\x0d\x0a<msg/>", 10);
    ASSERT_TRUE(a.send(binary));
    EXPECT_EQ(binary, b.receive(binary.size()));
    EXPECT_EQ(binary, c.receive(binary.size()));
}

TEST_F(RelaySvc, ASameAddressReconnectReplacesTheOldConnection)
{
    start();
    Client first(2), other(3);
    ASSERT_TRUE(accepted(2));
    Client second(2);
    ASSERT_TRUE(accepted(3));
    ASSERT_TRUE(syslog.WaitFor("Reconnection from existing client"));
    EXPECT_EQ("", first.receive(1));
    EXPECT_TRUE(first.sawEof()) << "the older connection is closed";
    ASSERT_TRUE(syslog.WaitFor("Freeing DCP connection from 200007f"));
    // Exactly one of each: the replaced connection must not be freed a second time.
    EXPECT_EQ(1u, syslog.Count("Reconnection from existing client"));
    EXPECT_EQ(1u, syslog.Count("Freeing DCP connection from 200007f"));

    ASSERT_TRUE(other.send("x"));
    EXPECT_EQ("x", second.receive(1));
}

TEST_F(RelaySvc, ALoneClientReachesNobodyAndALeavingClientAffectsNoOther)
{
    start();
    {
        Client alone(2);
        ASSERT_TRUE(accepted(1));
        ASSERT_TRUE(alone.send("hello"));
        ASSERT_TRUE(syslog.WaitFor("Message received [5]"));
        ASSERT_TRUE(syslog.WaitFor(" - Receive from client 200007f"));
        EXPECT_EQ(0u, syslog.Count(" - Send to client"));
        EXPECT_FALSE(alone.readable(200));
    }
    // Waiting here keeps the next client from the same address from being taken for a
    // reconnection.
    ASSERT_TRUE(syslog.WaitFor("Freeing DCP connection from 200007f"));

    Client a(2), b(3), c(4);
    // The log was not cleared, so the count is the lone client plus these three.
    ASSERT_TRUE(accepted(4));
    c.close_();
    ASSERT_TRUE(syslog.WaitFor("Freeing DCP connection from 400007f"));
    ASSERT_TRUE(a.send("after"));
    EXPECT_EQ("after", b.receive(5));
    ASSERT_TRUE(b.send("back"));
    EXPECT_EQ("back", a.receive(4));
}

TEST_F(RelaySvc, AClientThatStopsReadingIsCutOffWhileTheOthersGetEveryByte)
{
    const size_t highWater = 1u << 20;
    // freed memory goes back at once, so that resident size shows what is queued
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    start({{"RELAYSVC_HIGH_WATER", std::to_string(highWater)},
           {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}});
    // The third client gets a 4096-byte receive buffer and does not read until the end, so its
    // data soon has to queue in the relay.
    Client sender(2), reader(3), stalled(4, 4096);
    ASSERT_TRUE(accepted(3));
    // per-chunk lines off (the mask re-read on SIGUSR1 lacks INF): warnings stay
    root.write("/tmp/loglevel", "f17");
    relay->Signal(SIGUSR1);

    // Resident size in kB: stol skips the blanks after the label and stops before the unit. The
    // result is -1 if the line is absent.
    auto rss = [&] {
        std::ifstream f("/proc/" + std::to_string(relay->Pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    long before = rss();

    const size_t total = 32u << 20;
    std::string chunk(256 * 1024, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before repeating, so lost or
    // shifted bytes show up in the comparison unless the shift is a multiple of 256.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7);
    // in step with the reader, whose queue thus stays short
    std::string received;
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
        ASSERT_TRUE(sender.send(chunk)) << sent;
        // Asks for exactly what is still due: in the second round 262144 + 262144 - 262144 =
        // 262144 bytes. The next chunk is sent only after this one arrived.
        received += reader.receive(sent + chunk.size() - received.size());
    }
    ASSERT_EQ(total, received.size()) << "the reading client gets every byte";
    for (size_t i = 0; i < received.size(); i += chunk.size())
        ASSERT_EQ(0, received.compare(i, chunk.size(), chunk)) << "at " << i;

    EXPECT_TRUE(syslog.WaitFor("Client 400007f is not reading"));
    EXPECT_EQ(0u, syslog.Count("Client 300007f is not reading"));
    std::string held = stalled.receive(total);
    EXPECT_TRUE(stalled.sawEof()) << "cut off after " << held.size() << " bytes";
    // Less than 16 of the 32 MiB shows that the connection ended long before the traffic did.
    EXPECT_LT(held.size(), total / 2);
    long after = rss();
    // The limit is 12 MiB, far above the 1 MiB high water but far below the 32 MiB an unlimited
    // queue could hold.
    EXPECT_LT(after - before, 12L * 1024) << "kB resident growth: queued data stays bounded";
}

TEST_F(RelaySvc, PortTakenExitsWithStatus1AndTwoErrorLines)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    // The zeroed address is INADDR_ANY, so the port is taken on every local address before the
    // daemon starts.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));

    LaunchOptions o;
    o.name = "RelaySvc";
    Daemon d(RELAYSVC_PATH, o);
    int ws = d.Wait();
    close(holder);
    ASSERT_TRUE(WIFEXITED(ws)) << d.Log();
    EXPECT_EQ(1, WEXITSTATUS(ws));
    ASSERT_TRUE(syslog.WaitFor("Could not create TcpSocketRouter"));
    std::vector<std::string> errors;
    // The low three bits of a syslog priority are the severity, and 3 is error. The text after the
    // last colon and blank drops the line's prefix.
    for (const auto &l : syslog.Lines())
        if ((l.priority & 7) == 3)
            errors.push_back(l.text.substr(l.text.rfind(": ") + 2));
    EXPECT_EQ((std::vector<std::string>{"Error creating port listener", "Could not create TcpSocketRouter"}), errors);
}

TEST_F(RelaySvc, SigintEndsWithStatus0)
{
    start();
    Client a(2);
    ASSERT_TRUE(accepted(1));
    relay->Signal(SIGINT);
    int ws = relay->Wait();
    // A normal exit, not death by the signal, shows that the daemon handled SIGINT itself.
    ASSERT_TRUE(WIFEXITED(ws)) << relay->Log();
    EXPECT_EQ(0, WEXITSTATUS(ws));
    EXPECT_TRUE(syslog.WaitFor("Time to shut down"));
    EXPECT_TRUE(syslog.WaitFor("Shutting down"));
    EXPECT_EQ("", a.receive(1));
    EXPECT_TRUE(a.sawEof());
}

} // namespace
