// Stream framer and message cutting over a real socket pair.
#include "dcp/DcpHeader.h"
#include "dcp/EcpHeader.h"
#include "dcp/EcpMessage.h"
#include "dcp/LogHook.h"
#include "dcp/MessageFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dcp {
namespace {

// CaptureLine gets no context argument and so can't reach the fixture; the captured lines live at
// namespace scope instead, and each access takes this lock.
std::mutex gLinesLock;
std::vector<std::string> gLines;

void CaptureLine(u16, const char *, int, const char *, const std::string &text)
{
    std::lock_guard<std::mutex> lock(gLinesLock);
    gLines.push_back(text);
}

class FramerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Static, because SetLogHook is given the address and the hook must outlive SetUp, which
        // returns before the test body logs anything.
        static const LogHook hook{nullptr, &CaptureLine};
        SetLogHook(&hook);
        std::lock_guard<std::mutex> lock(gLinesLock);
        // Lines left by an earlier test would otherwise satisfy Logged in this one.
        gLines.clear();
    }
    void TearDown() override
    {
        // The hook goes first, so nothing is captured once the sockets are being closed. A
        // descriptor of -1 was never opened or was already closed by ClosePeer.
        SetLogHook(nullptr);
        if (fds_[0] >= 0)
            close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }

    // Writes from the peer's end, from which the framer under test reads. The assertion demands
    // that one write takes every byte, so this suits small amounts that the socket can hold with
    // nobody reading.
    void Send(const ByteVector &bytes)
    {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void ClosePeer()
    {
        close(fds_[1]);
        // Marks the end as closed, or TearDown would close the same number twice.
        fds_[1] = -1;
    }

    // Reads what is there without waiting; chunk limits each read.
    MessageFramer::ReadFunction Reader(int chunk = 1 << 20)
    {
        // The descriptor is copied so that the lambda doesn't depend on the fixture. With
        // MSG_DONTWAIT an empty socket gives -1 and a closed peer gives 0, which lets a test see
        // both cases without blocking.
        int fd = fds_[0];
        return [fd, chunk](u8 *dst, int length) {
            return static_cast<int>(recv(fd, dst, static_cast<std::size_t>(std::min(length, chunk)), MSG_DONTWAIT));
        };
    }

    // Compares whole lines, so the expected text must match the logged one exactly, numbers
    // included.
    static bool Logged(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(gLinesLock);
        return std::find(gLines.begin(), gLines.end(), text) != gLines.end();
    }

    int fds_[2] = {-1, -1};
};

// Bytes count up from start and wrap after 255, so a lost, doubled or shifted byte breaks the
// comparison. Pattern(45, 100) runs from 100 to 144.
ByteVector Pattern(std::size_t n, u8 start = 0)
{
    ByteVector v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(start + i);
    return v;
}

TEST_F(FramerTest, SplitDeliveryCompletesOnlyWhenAllBytesAreHeld)
{
    ByteVector bytes = Pattern(40);
    MessageFramer framer(Reader());
    Send(ByteVector(bytes.begin(), bytes.begin() + 25));
    // Success means that the read went well, not that the request is met: 25 of 40 bytes are held,
    // and complete() has to be asked separately.
    EXPECT_EQ(framer.Frame(40), Status::Success);
    EXPECT_FALSE(framer.complete());
    EXPECT_EQ(framer.held(), 25);
    EXPECT_TRUE(Logged("Framer read 25 bytes; now has 25 of 40 requested bytes."));

    Send(ByteVector(bytes.begin() + 25, bytes.end()));
    EXPECT_EQ(framer.Frame(40), Status::Success);
    EXPECT_TRUE(framer.complete());
    EXPECT_EQ(*framer.buffer(), bytes);

    // A smaller request reads nothing and stays complete.
    Send(Pattern(3));
    // With 40 bytes held, a request for 10 is already met. The 3 new bytes stay in the socket and
    // held() does not shrink to 10.
    EXPECT_EQ(framer.Frame(10), Status::Success);
    EXPECT_TRUE(framer.complete());
    EXPECT_EQ(framer.held(), 40);
}

TEST_F(FramerTest, GrowingTheRequestKeepsHeldBytesAndReadsTheRest)
{
    ByteVector bytes = Pattern(45, 100);
    Send(bytes);
    MessageFramer framer(Reader());
    EXPECT_EQ(framer.Frame(40), Status::Success);
    EXPECT_TRUE(framer.complete());
    // The other 5 bytes were already waiting, but must not be taken early: they could belong to
    // the next message. Raising the request to 45 then fetches them behind the first 40, as when a
    // header reveals the full length.
    EXPECT_EQ(framer.buffer()->size(), 40u);

    EXPECT_EQ(framer.Frame(45), Status::Success);
    EXPECT_TRUE(framer.complete());
    EXPECT_EQ(*framer.buffer(), bytes);
}

TEST_F(FramerTest, PeerClosingMidMessageAndReadErrors)
{
    MessageFramer framer(Reader());
    Send(Pattern(10));
    EXPECT_EQ(framer.Frame(40), Status::Success);
    // Nothing to read yet: recv fails with EAGAIN.
    EXPECT_EQ(framer.Frame(40), Status::E_Conn_Recv);
    ClosePeer();
    EXPECT_EQ(framer.Frame(40), Status::E_Conn_Closed);
    EXPECT_FALSE(framer.complete());
    // An orderly close is expected to be logged with error 0, not with the EAGAIN of the read
    // before it.
    EXPECT_TRUE(Logged(std::string("MessageFramer: Receive socket shutdown...") + strerror(0)));

    // Return values that recv would not give: -7 is neither a count nor the usual -1 and has its
    // own status, while a count above the offered length must be refused, since accepting it would
    // claim bytes that were not delivered.
    MessageFramer odd([](u8 *, int) { return -7; });
    EXPECT_EQ(odd.Frame(4), Status::E_Unknown);
    MessageFramer liar([](u8 *, int length) { return length + 1; });
    EXPECT_EQ(liar.Frame(4), Status::E_Conn_Recv);
}

TEST_F(FramerTest, RequestsOutsideTheMaximumAreReceiveErrors)
{
    // Covers both ends of the range. Where ssize_t has 64 bits, 0xFFFFFFFF stays 4294967295 and
    // tests the upper limit, whereas -1 tests the lower one.
    static const ssize_t refused[] = {-1, static_cast<ssize_t>(kMaxMessageLength) + 1, 0x7FFFFFFF,
                                      static_cast<ssize_t>(0xFFFFFFFFu)};
    for (ssize_t n : refused) {
        MessageFramer framer(Reader());
        EXPECT_EQ(framer.Frame(n), Status::E_Conn_Recv) << n;
        EXPECT_TRUE(framer.buffer()->empty()) << n;
    }
}

TEST_F(FramerTest, LargeRequestTakesMemoryOnlyAsBytesArrive)
{
    MessageFramer framer(Reader());
    Send(Pattern(100));
    EXPECT_EQ(framer.Frame(kMaxMessageLength), Status::Success);
    EXPECT_EQ(framer.held(), 100);
    // Though the largest permitted length was requested, capacity may not pass 1 MiB with 100
    // bytes delivered. A length announced by the peer therefore doesn't decide how much memory is
    // taken.
    EXPECT_LE(framer.buffer()->capacity(), 1u << 20);

    // A message larger than the first growth step still ends up whole.
    const ByteVector big = Pattern(300 * 1024, 3);
    int fd = fds_[1];
    // Writing 300 KiB may block until someone reads, so it needs its own thread. The first framer
    // has already taken its 100 bytes, and the stream starts cleanly with big.
    std::thread writer([fd, &big] {
        std::size_t at = 0;
        while (at < big.size()) {
            ssize_t n = write(fd, big.data() + at, big.size() - at);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    });
    int in = fds_[0];
    // A blocking recv, unlike Reader: the writer may lag behind, and an EAGAIN would end the loop
    // below with an error.
    MessageFramer whole([in](u8 *dst, int length) { return static_cast<int>(recv(in, dst, static_cast<std::size_t>(length), 0)); });
    Status status = Status::Success;
    while (status == Status::Success && !whole.complete())
        status = whole.Frame(static_cast<ssize_t>(big.size()));
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    writer.join();
    EXPECT_EQ(status, Status::Success);
    ASSERT_EQ(whole.buffer()->size(), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), whole.buffer()->begin()));
}

// Header decoders as the hubs and the engine give them to a connection.
int DcpTotal(const std::shared_ptr<ByteVector> &header)
{
    // Gives -1 for an undecodable header. For administrative messages the result is 10 although 40
    // bytes are on the wire, so the stream can't use it directly as a byte count.
    DcpHeader h;
    return DeserializeOk(Deserialize(*header, h, 0)) ? static_cast<int>(h.totalLength) : -1;
}

int EcpTotal(const std::shared_ptr<ByteVector> &header)
{
    EcpHeader h;
    return DeserializeOk(Deserialize(*header, h, 0)) ? static_cast<int>(h.totalLength) : -1;
}

// Builds a whole message: Serialize fills the offsets that PatchEcpLength needs, and the patch
// comes last because it counts the payload. EcpBytes(3, 300) gives 332 bytes, with the payload
// starting at the id so that messages differ.
ByteVector EcpBytes(u16 id, std::size_t payload)
{
    EcpMessage message;
    EcpHeader h;
    h.messageId = id;
    h.hLen = kEcpHeaderWords;
    EcpHeaderOffsets o;
    Serialize(message, h, o);
    ByteVector extra = Pattern(payload, static_cast<u8>(id));
    message.insert(message.end(), extra.begin(), extra.end());
    PatchEcpLength(message, h, o);
    return message;
}

// Steps the stream until it fails or has produced want messages.
Status Drain(MessageStream &stream, std::vector<ByteVector> &out, std::size_t want)
{
    // A step may succeed without finishing a message, so the loop is bounded. Reaching the bound
    // also returns Success, which is why callers compare the collected messages too.
    for (int step = 0; step < 10000 && out.size() < want; ++step) {
        std::shared_ptr<ByteVector> message;
        Status s = stream.Step(message);
        if (s != Status::Success)
            return s;
        if (message)
            out.push_back(*message);
    }
    return Status::Success;
}

TEST_F(FramerTest, JoinedAndSplitMessagesAreCutExactly)
{
    // The sizes surround the 32-byte header: 31 stops one byte short of it and 33 would reach into
    // the body. 4096 exceeds the 438 bytes sent, so there the cutting depends on what the stream
    // asks for.
    static const int chunks[] = {1, 5, 31, 32, 33, 4096};
    const std::vector<ByteVector> sent = {EcpBytes(1, 9), EcpBytes(2, 0), EcpBytes(3, 300), EcpBytes(4, 1)};
    for (int chunk : chunks) {
        ByteVector joined;
        for (const ByteVector &m : sent)
            joined.insert(joined.end(), m.begin(), m.end());
        Send(joined); // every message in one write
        // Each round has a new stream on the same socket, so a byte left unread would shift the
        // next round's messages.
        MessageStream stream(kEcpHeaderSize, EcpTotal, Reader(chunk));
        std::vector<ByteVector> got;
        EXPECT_EQ(Drain(stream, got, sent.size()), Status::Success) << "chunk " << chunk;
        EXPECT_EQ(got, sent) << "chunk " << chunk;
    }
}

TEST_F(FramerTest, DcpAdministrativeMessagesAreHeaderOnly)
{
    DcpHeader h;
    h.mTypeMessageId = 0xB003;
    ByteVector admin;
    DcpHeaderOffsets o;
    Serialize(admin, h, o);
    PatchDcpLengths(admin, h, o); // totalLength 10
    // The same header becomes a data message, whose length counts bytes: 40 + 1 = 41. Sent right
    // behind the administrative one, it is cut correctly only if that one was taken as 40 bytes,
    // not 10.
    h.mTypeMessageId = 0x2005;
    ByteVector data;
    Serialize(data, h, o);
    data.push_back(0xEE);
    PatchDcpLengths(data, h, o); // totalLength 41

    ByteVector joined = admin;
    joined.insert(joined.end(), data.begin(), data.end());
    Send(joined);
    MessageStream stream(kDcpHeaderSize, DcpTotal, Reader());
    std::vector<ByteVector> got;
    EXPECT_EQ(Drain(stream, got, 2), Status::Success);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], admin);
    EXPECT_EQ(got[1], data);
}

TEST_F(FramerTest, HostileTotalLengthEndsTheStreamAsAReceiveError)
{
    // As int, the last two totals turn negative, and 0xFFFFFFFF becomes the -1 that EcpTotal also
    // returns for an undecodable header. The first two stay positive but exceed the maximum.
    static const u32 totals[] = {kMaxMessageLength + 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (u32 total : totals) {
        EcpHeader h;
        // Set by hand and not patched afterwards, since PatchEcpLength would replace it with the
        // real length.
        h.totalLength = total;
        ByteVector bytes;
        EcpHeaderOffsets o;
        Serialize(bytes, h, o);
        Send(bytes);
        MessageStream stream(kEcpHeaderSize, EcpTotal, Reader());
        std::vector<ByteVector> got;
        EXPECT_EQ(Drain(stream, got, 1), Status::E_Conn_Recv) << total;
        EXPECT_TRUE(got.empty());
    }
}

// Serialize appends, so a new message must hold no bytes or the header would not start at 0. The
// reserved room lets the header be written without reallocating.
TEST(EcpMessageTest, NewMessageIsEmptyWithRoomForTheHeader)
{
    EcpMessage message;
    EXPECT_EQ(message.size(), 0u);
    EXPECT_GE(message.capacity(), kEcpHeaderSize);
}

} // namespace
} // namespace dcp
