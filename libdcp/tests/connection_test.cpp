// TCP connections on real loopback sockets: connection records, the client's
// retry and state machine, served connections, framing of the stream, and
// the dead state after a failed send.
#include "dcp/DcpHeader.h"
#include "dcp/NameTables.h"
#include "dcp/TcpConnection.h"

#include "ecp_hub_peer.h"
#include "log_capture.h"

#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace dcp;
using dcptest::WaitForLog;
using dcptest::WaitUntil;
using zel::LogLevel;
using Clock = std::chrono::steady_clock;

// Exercises TcpConnection against raw loopback sockets that the tests hold themselves, so the
// bytes and the stream's end are checked from the far side. A test makes a listener or an accepted
// pair, lets an Owner build the connection and record its callbacks under one mutex, and waits
// until enough records have arrived before it asserts. The retry tests also put a virtual clock
// under the client. The connection is declared after the Owner, so its threads are joined before
// the records they write to go. Tests that use the port share this one number, so they cannot run
// side by side on one host.
constexpr u16 kPort = 60000;

// The process clock is a virtual one while this lives: the client's pause
// between attempts lasts until the test moves time on (declare it before
// the connection, which must end first).
struct VirtualTime {
    VirtualTime() { zel::SetClock(&clock); }
    ~VirtualTime() { zel::SetClock(nullptr); }
    // Moves time on once the retry pause waits on the clock.
    void Advance(std::chrono::milliseconds d)
    {
        // Moving time before the pause has begun would not shorten it, so one sleeper must be
        // waiting first. A failure here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30)));
        clock.Advance(d);
    }
    zel::VirtualClock clock;
};

// Returns a listening loopback socket that the caller closes. Failures of bind and listen are
// recorded but do not stop the test.
int Listen(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Streams of an earlier test may still be in TIME_WAIT on the port, and without this option
    // the bind would then fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The backlog lets a connect complete before anyone calls accept, which AcceptedPair needs
    // because it does both on one thread.
    EXPECT_EQ(listen(fd, 8), 0);
    return fd;
}

void WriteAll(int fd, const ByteVector &bytes)
{
    // One send call must take the whole segment, which suits the short messages used here.
    // MSG_NOSIGNAL turns a closed peer into an error where SIGPIPE would end the process.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A DCP message: 40-byte header announcing totalLength, then payload bytes.
ByteVector DcpMessage(u32 totalLength, std::size_t payload, u8 fill)
{
    DcpHeader h;
    h.hLen = kDcpHeaderWords;
    h.totalLength = totalLength;
    ByteVector out;
    DcpHeaderOffsets offsets;
    Serialize(out, h, offsets);
    // The announced length and the real payload are independent: DcpMessage(45, 5, 0xAB) yields 40
    // + 5 = 45 matching bytes, while a test can also announce far more than it writes.
    out.resize(out.size() + payload, fill);
    return out;
}

// What a connection hands its owner, kept for the test to inspect.
struct Owner {
    // Guards every record below: the callbacks write them on the connection's threads while the
    // test reads them on its own.
    std::mutex m;
    std::condition_variable cv;
    std::vector<ReceiveData> received;
    int decodes = 0;
    int successes = 0;

    // The returned total length tells the connection how many bytes complete the message. The call
    // count shows that a header arriving in pieces is still decoded once. The callback holds a
    // pointer to this Owner, so the Owner must outlive the connection.
    DecoderCallback_t Decoder()
    {
        return [this](const std::shared_ptr<ByteVector> &header) {
            DcpHeader h;
            Deserialize(*header, h, 0);
            std::lock_guard<std::mutex> lock(m);
            ++decodes;
            return static_cast<int>(h.totalLength);
        };
    }
    RxCallback_t Receiver()
    {
        return [this](const ReceiveData &data) {
            std::lock_guard<std::mutex> lock(m);
            received.push_back(data);
            cv.notify_all();
        };
    }
    StatusCallback_t Status()
    {
        // The parameter type is qualified because the member function Status hides the type of
        // that name inside this struct.
        return [this](dcp::Status s) {
            std::lock_guard<std::mutex> lock(m);
            if (s == dcp::Status::Success)
                ++successes;
            cv.notify_all();
        };
    }
    // The header size of 40 matches what DcpMessage writes. A descriptor of -1 makes a client that
    // connects to the address; another one is adopted as a served stream.
    std::unique_ptr<TcpConnection> Make(const std::string &address, u16 port, int fd)
    {
        return std::make_unique<TcpConnection>(40, Decoder(), Receiver(), Status(), address, port, fd);
    }
    // The predicate is tested before waiting, so a delivery that came earlier is not missed. It is
    // also true when more than n have come, so a test that needs an exact number checks the size
    // afterwards.
    bool WaitReceived(std::size_t n, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received.size() >= n; });
    }
    bool WaitSuccesses(int n, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return successes >= n; });
    }
    int Successes()
    {
        std::lock_guard<std::mutex> lock(m);
        return successes;
    }
};

// An accepted stream on 127.0.0.1:60000: the served side's descriptor and
// the raw peer.
struct AcceptedPair {
    // The initialisers run in declaration order, and the order matters: the connect needs the
    // listener, and accept4 would block without a pending connect.
    int listener = Listen(kPort);
    int peer = dcptest::ConnectLoopback(kPort);
    // Not closed by the destructor, because the connection made from it takes it over.
    int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ~AcceptedPair()
    {
        // ClosePeer sets -1 so that the descriptor is not closed twice; by then its number could
        // belong to another socket.
        if (peer != -1)
            close(peer);
        close(listener);
    }
    void ClosePeer()
    {
        close(peer);
        peer = -1;
    }
};

TEST(ConnectionInfoTest, EqualityOrderAndText)
{
    const ConnectionInfo tcpA{ConnectionType::TCP, "10.0.0.1", 60000};
    struct Case {
        ConnectionInfo a, b;
        bool less, greater;
    };
    static const Case cases[] = {
        {tcpA, tcpA, false, false},
        {tcpA, {ConnectionType::UDP, "10.0.0.1", 60000}, true, false},
        {{ConnectionType::UDP, "10.0.0.1", 1}, {ConnectionType::Unknown, "10.0.0.1", 1}, true, false},
        {{ConnectionType::Unknown, "10.0.0.1", 1}, {ConnectionType::TCP, "10.0.0.1", 1}, false, true},
        {tcpA, {ConnectionType::TCP, "10.0.0.1", 60001}, true, false},
        // the address decides first, byte-wise, a prefix first
        {{ConnectionType::Unknown, "10.0.0.1", 9}, {ConnectionType::TCP, "10.0.0.10", 1}, true, false},
        {{ConnectionType::TCP, "9.0.0.1", 1}, {ConnectionType::TCP, "10.0.0.1", 1}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a.ipAddress + " / " + c.b.ipAddress);
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.b < c.a, c.greater);
        EXPECT_EQ(c.a == c.b, !c.less && !c.greater);
    }
    std::ostringstream text;
    text << tcpA;
    EXPECT_EQ(text.str(), "\nConnection Information: \n\ttype      = ConnectionType::TCP\n"
                          "\tipAddress = 10.0.0.1\n\tipPort    = 60000\n");
}

TEST(TcpConnectionTest, IdsCountFromOneInAProcess)
{
    Owner owner;
    auto first = owner.Make("127.0.0.1", kPort, -1);
    auto second = owner.Make("127.0.0.1", kPort, -1);
    // These numbers hold only if nothing earlier in the process has made a connection.
    EXPECT_EQ(first->GetId(), 1u);
    EXPECT_EQ(second->GetId(), 2u);
}

TEST(TcpConnectionTest, ClientRetriesEverySecondThenReportsOneSuccess)
{
    VirtualTime time; // the pause between attempts: a second of virtual time
    Owner owner;
    auto connection = owner.Make("127.0.0.1", kPort, -1);
    const std::string failed = "Connection attempt failed: Connection refused, for 127.0.0.1:60000";

    ASSERT_TRUE(WaitForLog(failed, LogLevel::WARNING, 1));
    // Not operating yet: a send waits while the retries hold the state lock
    const ByteVector early = DcpMessage(40, 0, 0);
    // Atomic because it is read while the sender still runs; earlyStatus needs no such care, being
    // read only after the join.
    std::atomic<bool> sent{false};
    Status earlyStatus = Status::E_Unknown;
    // The send blocks on the state lock until the retries end, so it needs a thread of its own; on
    // the test's thread, time would never be moved on.
    std::thread sender([&] {
        earlyStatus = connection->Send(early);
        sent = true;
    });
    EXPECT_FALSE(connection->IsOperational());
    EXPECT_FALSE(connection->IsDead());

    // The attempts in virtual time: the first at 0 ms fails, nothing happens at 999 ms, the second
    // at 1000 ms fails, and the third at 2000 ms finds the listener.
    time.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(dcptest::CountLog(failed, LogLevel::WARNING), 1) << "no attempt before the second is over";
    time.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitForLog(failed, LogLevel::WARNING, 2));
    EXPECT_FALSE(sent) << "the send waits for the retries";

    int listener = Listen(kPort);
    time.Advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(owner.WaitSuccesses(1));
    sender.join();
    EXPECT_EQ(earlyStatus, Status::Success) << "sent once the connect handler returned";
    EXPECT_TRUE(connection->IsOperational());
    EXPECT_TRUE(connection->IsUsable());
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(peer, -1);
    ByteVector gotEarly(early.size());
    // The early message must be the first on the stream. MSG_WAITALL gathers it even if it arrives
    // in pieces.
    ASSERT_EQ(recv(peer, gotEarly.data(), gotEarly.size(), MSG_WAITALL), static_cast<ssize_t>(gotEarly.size()));
    EXPECT_EQ(gotEarly, early);
    ByteVector message = DcpMessage(45, 5, 0xAB);
    EXPECT_EQ(connection->Send(message), Status::Success);
    ByteVector got(message.size());
    ASSERT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, message);
    // Real time, in which a wrongly repeated Success would show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(owner.Successes(), 1);
    close(peer);
    close(listener);
}

TEST(TcpConnectionTest, DestroyedWhileRetryingReturnsPromptlyAndNeverOperates)
{
    VirtualTime time; // the pause never ends by itself: only the wake ends it
    Owner owner;
    auto connection = owner.Make("127.0.0.1", kPort, -1);
    ASSERT_TRUE(WaitForLog("Connection attempt failed: ", LogLevel::WARNING, 1));
    // Destruction must start while the pause is really waiting, so that it is the wake that ends
    // it and not a check made before the wait.
    ASSERT_TRUE(time.clock.WaitForSleepers(1, std::chrono::seconds(30))) << "in the pause";
    // The destructor runs on another thread so that one that hangs can be reported: after 30
    // seconds the failure is recorded and time moves by kRetryMs, which lets the pause end and the
    // test finish.
    auto destroyed = std::async(std::launch::async, [&] { connection.reset(); });
    if (destroyed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the destructor waited for the pause to end";
        time.clock.Advance(std::chrono::milliseconds(TcpConnection::kRetryMs));
    }
    destroyed.wait();
    EXPECT_EQ(owner.Successes(), 0);
}

TEST(TcpConnectionTest, IncompleteConnectionNeverStarts)
{
    Owner owner;
    // Port 0 and an empty address: never initialised, never usable.
    static const std::pair<const char *, u16> targets[] = {{"127.0.0.1", 0}, {"", kPort}};
    for (const auto &t : targets) {
        auto connection = owner.Make(t.first, t.second, -1);
        EXPECT_FALSE(connection->IsInitialized());
        EXPECT_FALSE(connection->IsUsable());
        // The connection never reaches Operating, and the other states refuse to send.
        EXPECT_EQ(connection->Send(DcpMessage(40, 0, 0)), Status::E_Conn_Send);
    }
    EXPECT_EQ(dcptest::CountLog("Connection attempt failed"), 0);
}

TEST(TcpConnectionTest, ServedConnectionOperatesAtOnceAndSendsWhole)
{
    AcceptedPair pair;
    Owner owner;
    auto connection = owner.Make("127.0.0.1", 12345, pair.served);
    ASSERT_TRUE(owner.WaitSuccesses(1));
    EXPECT_TRUE(connection->IsServedSocket());
    EXPECT_TRUE(connection->IsOperational());

    // A message far larger than the socket buffers, read slowly: all of it
    // arrives, in order.
    ByteVector big = DcpMessage(40 + (8u << 20), 8u << 20, 0);
    // The bytes after the header count up in steps of 7 modulo 256, so index 40 holds 280 - 256 =
    // 24. A lost or displaced piece breaks the pattern.
    for (std::size_t i = 40; i < big.size(); ++i)
        big[i] = static_cast<u8>(i * 7);
    // Nothing reads yet and 8 MiB exceeds the socket buffers, so the send has to wait for room; on
    // the test's thread the reading would never start.
    std::thread sender([&] { EXPECT_EQ(connection->Send(big), Status::Success); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ByteVector got;
    static u8 chunk[65536];
    while (got.size() < big.size()) {
        ssize_t n = recv(pair.peer, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk, chunk + n);
    }
    sender.join();
    EXPECT_TRUE(got == big);
}

TEST(TcpConnectionTest, AfterThePeerLeavesTheFirstSendKillsTheConnectionForGood)
{
    AcceptedPair pair;
    Owner owner;
    auto connection = owner.Make("127.0.0.1", 12345, pair.served);
    ASSERT_TRUE(owner.WaitSuccesses(1));
    sockaddr_in peerEnd{};
    socklen_t peerLen = sizeof peerEnd;
    // The peer's own local end is the source the connection must report. It is read now because
    // the descriptor is gone after ClosePeer.
    ASSERT_EQ(0, getsockname(pair.peer, reinterpret_cast<sockaddr *>(&peerEnd), &peerLen));
    pair.ClosePeer();
    ASSERT_TRUE(owner.WaitReceived(1));
    {
        std::lock_guard<std::mutex> lock(owner.m);
        // delivered before the socket closed: both ends still read
        EXPECT_EQ(owner.received[0].rxStatus, Status::E_Conn_Closed);
        EXPECT_EQ(owner.received[0].srcIpAddr, "127.0.0.1");
        EXPECT_EQ(owner.received[0].srcPort, ntohs(peerEnd.sin_port));
        EXPECT_EQ(owner.received[0].dstIpAddr, "127.0.0.1");
        EXPECT_EQ(owner.received[0].dstPort, kPort);
    }
    EXPECT_TRUE(WaitUntil([&] { return !connection->IsUsable(); })) << "closed after the delivery";
    // The framer's own line reaches the library logger too.
    EXPECT_TRUE(WaitForLog("MessageFramer: Receive socket shutdown...", LogLevel::ERROR));
    // The end of the stream closes the socket but leaves the state alone; only a send moves the
    // connection to Dead.
    EXPECT_TRUE(connection->IsOperational());

    // This status comes from the Operating state, which finds the socket closed. The later send
    // gets E_Conn_Send instead, as the Dead state refuses it outright.
    EXPECT_EQ(connection->Send(DcpMessage(40, 0, 0)), Status::E_Unknown);
    EXPECT_TRUE(connection->IsDead());
    EXPECT_FALSE(connection->IsOperational());
    // No event brings it back.
    for (auto event : {ConnectionEvent::Activate, ConnectionEvent::Initialize, ConnectionEvent::Operate,
                       ConnectionEvent::Connect, ConnectionEvent::Open})
        connection->HandleConnectionEvent(event);
    // Open was queued last, so once its line is logged the earlier events have been through the
    // state machine too.
    ASSERT_TRUE(WaitForLog("Unhandled event  - ConnectionEvent::Open", LogLevel::ERROR));
    EXPECT_TRUE(connection->IsDead());
    EXPECT_EQ(connection->Send(DcpMessage(40, 0, 0)), Status::E_Conn_Send);
    EXPECT_EQ(owner.Successes(), 1);
}

TEST(TcpConnectionTest, PeerResetMakesTheNextSendFail)
{
    AcceptedPair pair;
    Owner owner;
    auto connection = owner.Make("127.0.0.1", 12345, pair.served);
    ASSERT_TRUE(owner.WaitSuccesses(1));
    // Lingering on with a time of zero makes close send a reset rather than an orderly end, so the
    // receiver reports E_Conn_Recv and not E_Conn_Closed.
    linger hard{1, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    pair.ClosePeer();
    ASSERT_TRUE(owner.WaitReceived(1));
    EXPECT_EQ(owner.received[0].rxStatus, Status::E_Conn_Recv);
    EXPECT_NE(connection->Send(DcpMessage(40, 0, 0)), Status::Success);
    EXPECT_TRUE(connection->IsDead());
}

// One row of the framing table: what the peer writes, whether it then closes, and what the owner
// must have been handed by the end. The decode count covers completed headers only, so the notice
// of a close between messages adds a delivery but no decode.
struct FramingCase {
    const char *name;
    std::vector<ByteVector> segments; // written with a pause between them
    bool closeAfter;
    std::vector<std::pair<std::size_t, Status>> deliveries; // size, status
    int decodes;
    bool usableAfter;
};

// Puts several messages into one buffer, so that a single send carries them.
ByteVector Join(std::initializer_list<ByteVector> parts)
{
    ByteVector out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TcpConnectionTest, FramesTheStreamIntoMessages)
{
    const ByteVector a = DcpMessage(45, 5, 0xA1);
    const ByteVector b = DcpMessage(43, 3, 0xB2);
    const ByteVector admin = DcpMessage(kDcpAdminTotalLength, 0, 0);
    // The split header arrives as 7, 23 and 15 bytes, together the 45 of one message. A close
    // between messages still delivers a 40-byte buffer, and a close after 41 of 45 bytes delivers
    // the full 45-byte buffer, both marked E_Conn_Closed. A length over the limit delivers an
    // empty buffer, and the socket is given up.
    const std::vector<FramingCase> cases = {
        {"two messages in one segment", {Join({a, b})}, false,
         {{45, Status::Success}, {43, Status::Success}}, 2, true},
        {"header split across segments",
         {ByteVector(a.begin(), a.begin() + 7), ByteVector(a.begin() + 7, a.begin() + 30),
          ByteVector(a.begin() + 30, a.end())},
         false, {{45, Status::Success}}, 1, true},
        {"payload split across segments", {ByteVector(a.begin(), a.begin() + 42), ByteVector(a.begin() + 42, a.end())},
         false, {{45, Status::Success}}, 1, true},
        {"header-only message of 10", {admin}, false, {{40, Status::Success}}, 1, true},
        {"close between messages", {a}, true, {{45, Status::Success}, {40, Status::E_Conn_Closed}}, 1, false},
        {"close inside a message", {ByteVector(a.begin(), a.begin() + 41)}, true, {{45, Status::E_Conn_Closed}}, 1,
         false},
        {"length beyond the limit", {DcpMessage(kMaxMessageLength + 1, 0, 0)}, false, {{0, Status::E_Conn_Recv}}, 1,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AcceptedPair pair;
        Owner owner;
        auto connection = owner.Make("127.0.0.1", 12345, pair.served);
        ASSERT_TRUE(owner.WaitSuccesses(1));
        for (const auto &segment : c.segments) {
            WriteAll(pair.peer, segment);
            // Gives the receiver time to read each segment by itself; written back to back, they
            // could arrive as one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.closeAfter)
            pair.ClosePeer();
        ASSERT_TRUE(owner.WaitReceived(c.deliveries.size()));
        // Lets a surplus delivery arrive, so that the exact count below means something.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Declared after the connection and so released before its destructor runs; a callback
        // waiting for this mutex would otherwise keep the join from ending.
        std::lock_guard<std::mutex> lock(owner.m);
        ASSERT_EQ(owner.received.size(), c.deliveries.size());
        for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
            const ReceiveData &d = owner.received[i];
            EXPECT_EQ(d.rxBuffer->size(), c.deliveries[i].first);
            EXPECT_EQ(d.rxBytes, static_cast<int>(c.deliveries[i].first));
            EXPECT_EQ(d.rxStatus, c.deliveries[i].second);
            EXPECT_EQ(d.type, ConnectionType::TCP);
            EXPECT_EQ(d.srcIpAddr, "127.0.0.1");
            EXPECT_EQ(d.dstIpAddr, "127.0.0.1");
            EXPECT_EQ(d.dstPort, kPort);
        }
        if (c.deliveries[0].second == Status::Success) {
            ByteVector written;
            for (const auto &segment : c.segments)
                written.insert(written.end(), segment.begin(), segment.end());
            // Only the first delivery is compared: two joined messages make 45 + 43 = 88 bytes,
            // cut here to the first 45.
            written.resize(c.deliveries[0].first);
            EXPECT_EQ(*owner.received[0].rxBuffer, written);
        }
        // The second delivery is then the notice of the close, whose header buffer received
        // nothing and is still all zeros.
        if (c.closeAfter && c.deliveries.size() == 2) {
            EXPECT_EQ(*owner.received[1].rxBuffer, ByteVector(40, 0));
        }
        EXPECT_EQ(owner.decodes, c.decodes);
        EXPECT_EQ(connection->IsUsable(), c.usableAfter);
        // Holds even in the cases where the socket was given up, since no send has failed.
        EXPECT_TRUE(connection->IsOperational());
    }
}

TEST(TcpConnectionTest, RestartingTheReceiverKeepsOneReader)
{
    AcceptedPair pair;
    Owner owner;
    auto connection = owner.Make("127.0.0.1", 12345, pair.served);
    ASSERT_TRUE(owner.WaitSuccesses(1));
    // The receiver is already running here. Two readers on one descriptor would divide the bytes
    // between them, so both messages arriving whole, in order and once shows that one reader
    // remains.
    EXPECT_EQ(connection->StartReceiver(), Status::Success);
    WriteAll(pair.peer, Join({DcpMessage(41, 1, 1), DcpMessage(42, 2, 2)}));
    ASSERT_TRUE(owner.WaitReceived(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(owner.m);
    ASSERT_EQ(owner.received.size(), 2u);
    EXPECT_EQ(owner.received[0].rxBytes, 41);
    EXPECT_EQ(owner.received[1].rxBytes, 42);
}

TEST(TcpConnectionTest, LogsItsLifeWhenEveryLevelIsOn)
{
    dcptest::ScopedLogLevel all(LogLevel::ALL);
    AcceptedPair pair;
    Owner owner;
    {
        // The inner scope destroys the connection, so the destructor's lines are written before
        // they are looked for.
        auto connection = owner.Make("127.0.0.1", 12345, pair.served);
        ASSERT_TRUE(owner.WaitSuccesses(1));
        WriteAll(pair.peer, DcpMessage(44, 4, 4));
        ASSERT_TRUE(owner.WaitReceived(1));
        EXPECT_EQ(connection->Send(DcpMessage(40, 0, 0)), Status::Success);
    }
    // Operating is deferred beneath Initializing at the start and entered when that state leaves.
    // The sizes follow from the messages: 40 + 4 = 44 bytes received, and a bare header of 40
    // sent. The line for the send stops before the peer's port, which differs from run to run.
    for (const char *line : {"Deferring...dcp::TcpStateOperating...", "Entering...dcp::TcpStateInitializing...",
                             "Entering..dcp::TcpStateOperating...", "Complete message has been received... 44 bytes.",
                             "TcpConnection sent : 40 of 40 bytes from 127.0.0.1:60000 to 127.0.0.1:",
                             "TcpConnection DTOR(1)", "DTOR(1)"})
        EXPECT_TRUE(WaitForLog(line)) << line;
}

} // namespace
