// Queues by process name against real fakeproc processes. Runs isolated:
// the queue names are the fixed process names.
#include "cam_common.h"
#include "camcore.h"
#include "fakeproc/fakeproc.h"

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using zeltest::FakeProc;

// An empty payload becomes "-" so that a send command still carries its last argument. Bytes 0x01
// and 0xA5 give "01a5".
std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s.empty() ? "-" : s;
}

// Copies the raw memory of v, padding included, so T must be a plain record. Callers clear the
// record with memset first, so that its padding has known values when payloads are compared.
template <typename T> Bytes bytesOf(const T &v)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    return Bytes(p, p + sizeof v);
}

class CamcoreQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue has to exist before a test starts its peer, because the peers send to it by
        // name.
        q_ = create_msg_q();
        ASSERT_GE(q_, 0);
    }
    void TearDown() override
    {
        // The subscription list belongs to the library, not to the fixture. Subscribers left in it
        // would make publications in a later test fail or go to the wrong process.
        cleanSubscriptionList();
        delete_msg_q(q_);
    }
    // Waits up to 5 s for one message.
    int receive(CamIpcMsg &m)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int n;
        // receive_msg gives 0 for an empty queue, so only 0 is retried. An error or a message ends
        // the loop at once, and a timeout returns 0, which fails the size check in the caller.
        while ((n = receive_msg(q_, &m)) == 0 && std::chrono::steady_clock::now() < end)
            usleep(1000);
        return n;
    }
    int q_ = -1;
};

TEST_F(CamcoreQueue, QueueIsNamedAfterTheProgram)
{
    EXPECT_STREQ("camcore_queue_test", getProcessName());
    // Without O_CREAT the open succeeds only if the queue exists already, so this checks the name
    // that create_msg_q chose.
    mqd_t q = mq_open("/camcore_queue_test", O_WRONLY);
    EXPECT_NE(q, static_cast<mqd_t>(-1));
    mq_close(q);
}

TEST_F(CamcoreQueue, PayloadsArriveAtByteSixInBothDirections)
{
    grpMemberEventInfo_t grp;
    memset(&grp, 0, sizeof grp);
    memcpy(grp.srcReid, "0123456789ABCDEF0123456789ABCDEF", 32); // 32 characters: no NUL
    grp.srcStartTime = 0x01020304;
    liveStreamTarget_t live;
    memset(&live, 0, sizeof live);
    strcpy(live.address, "192.168.1.5");
    live.port = 8000;
    live.enable = 1;
    Bytes maxPayload(CAM_IPC_PAYLOAD_MAX);
    // Since 7 is odd, the values repeat only after 256 bytes and neighbours always differ, so a
    // payload shifted by a byte would not compare equal.
    for (size_t i = 0; i < maxPayload.size(); ++i)
        maxPayload[i] = static_cast<uint8_t>(i * 7);

    struct Case {
        uint8_t id;
        Bytes payload;
    };
    const Case cases[] = {
        {MSG_REC_STOP, {}},
        {MSG_REC_START, bytesOf(grp)},
        {MSG_START_LIVE_STREAMING, bytesOf(live)},
        {MSG_GPS_DATA, Bytes(32, 0xA5)},
        {MSG_METADATA_SIM_BATT_ABNORMAL, maxPayload},
    };
    // One peer serves all cases, so its record of messages builds up in case order and is compared
    // after the loop.
    FakeProc peer("cardkeeper");
    for (const auto &c : cases) {
        SCOPED_TRACE(camMsgName(c.id));
        // to the peer
        ASSERT_EQ(0, send_msg("cardkeeper", c.id, c.payload.empty() ? nullptr : c.payload.data(),
                              static_cast<uint16_t>(c.payload.size())));
        // and back from it
        ASSERT_TRUE(peer.Command("send camcore_queue_test " + std::to_string(c.id) + " " + hex(c.payload)));
        CamIpcMsg m;
        // The result counts the 6 header bytes too: 6 for the empty payload, 38 for the 32 GPS
        // bytes.
        ASSERT_EQ(static_cast<int>(6 + c.payload.size()), receive(m));
        EXPECT_EQ(c.id, m.id);
        // The payload length sits in the first two header bytes, low byte first: 32 is stored as
        // 0x20, 0x00. The shift binds tighter than the OR.
        EXPECT_EQ(c.payload.size(), static_cast<size_t>(m.header[0] | m.header[1] << 8));
        EXPECT_EQ(c.payload, Bytes(m.payload, m.payload + c.payload.size()));
        // For the empty payload this covers the whole payload area; for the largest one both sides
        // are empty. Nothing in the test clears m, so the zeros are expected from receive_msg.
        EXPECT_EQ(Bytes(CAM_IPC_PAYLOAD_MAX - c.payload.size(), 0), Bytes(m.payload + c.payload.size(), m.payload + CAM_IPC_PAYLOAD_MAX))
            << "bytes after the message are cleared";
    }
    // The peer is another process and may lag behind the sends. The check is fatal because got is
    // indexed below without a bounds check.
    ASSERT_TRUE(peer.WaitReceived(std::size(cases)));
    auto got = peer.Received();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].id, got[i].id);
        EXPECT_EQ(cases[i].payload, got[i].payload);
    }
    // fixed places inside the records
    EXPECT_EQ(Bytes(grp.srcReid, grp.srcReid + 32), Bytes(got[1].payload.begin() + 309, got[1].payload.begin() + 341));
    // Port 8000 is 0x1f40, so byte 20 holds 0x40 and byte 21 holds 0x1f. The enable flag follows
    // at byte 22.
    EXPECT_EQ(0x40, got[2].payload[20]);
    EXPECT_EQ(0x1f, got[2].payload[21]);
    EXPECT_EQ(1, got[2].payload[22]);
}

TEST_F(CamcoreQueue, IntegerMessagesAreLittleEndianAtByteSix)
{
    // The values cover the sign and byte boundaries: 277 (0x0115) needs two bytes, -1 sets every
    // bit, and INT32_MIN sets only the top one.
    static const int32_t values[] = {0, 1, 277, -1, 0x7fffffff, INT32_MIN};
    FakeProc peer("lifecycled");
    for (int32_t v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(0, send_int_msg("lifecycled", MSG_ERROR, v));
        // The peer's script takes message ids as numbers; the check on m.id below ties 61 to
        // MSG_ERROR_CLEARED.
        ASSERT_TRUE(peer.Command("sendint camcore_queue_test 61 " + std::to_string(v)));
        CamIpcMsg m;
        // Six header bytes plus a four-byte integer.
        ASSERT_EQ(10, receive(m));
        EXPECT_EQ(MSG_ERROR_CLEARED, m.id);
        EXPECT_EQ(v, camMsgIntValue(&m));
        // The unsigned copy lets the shifts take out bytes without sign extension: 277 becomes 15
        // 01 00 00 in hex, and -1 becomes four 0xff bytes.
        uint32_t u = static_cast<uint32_t>(v);
        EXPECT_EQ(Bytes({uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)}), Bytes(m.payload, m.payload + 4));
    }
    ASSERT_TRUE(peer.WaitReceived(std::size(values)));
    auto got = peer.Received();
    for (size_t i = 0; i < std::size(values); ++i) {
        uint32_t u = static_cast<uint32_t>(values[i]);
        EXPECT_EQ(Bytes({uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)}), got[i].payload);
    }
}

TEST_F(CamcoreQueue, NothingEverBlocks)
{
    CamIpcMsg m;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, receive_msg(q_, &m)) << "empty queue";
    // EXPECT_GT(0, x) asks for a negative result. No FakeProc runs in this test, so neither name
    // has a queue.
    EXPECT_GT(0, send_msg("settingsd", MSG_CFG_REQUEST, nullptr, 0)) << "no such queue";
    EXPECT_GT(0, send_int_msg("nobody", MSG_PING, 1));
    // fill our own queue: the send after the 30th is refused, not blocked
    for (int i = 0; i < CAM_QUEUE_DEPTH; ++i)
        ASSERT_EQ(0, send_int_msg("camcore_queue_test", MSG_PING, i)) << i;
    // The value 99 lies outside the run 0, 1, 2 and so on queued above, so it would stand out in
    // the drain below if it had been accepted.
    EXPECT_GT(0, send_int_msg("camcore_queue_test", MSG_PING, 99)) << "full queue";
    // a blocked call would never return: any bound a loaded machine keeps
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // This process did the sending itself, so the messages are already queued and can be read
    // without polling.
    for (int i = 0; i < CAM_QUEUE_DEPTH; ++i) {
        ASSERT_EQ(10, receive_msg(q_, &m));
        EXPECT_EQ(i, camMsgIntValue(&m)) << "in order";
    }
    // The queue is empty after exactly CAM_QUEUE_DEPTH messages, so the refused send left nothing
    // behind.
    EXPECT_EQ(0, receive_msg(q_, &m));
}

TEST_F(CamcoreQueue, BadSendsAreRefused)
{
    // One byte over the limit. The size goes into a uint16_t inside braces, which would not
    // compile if it did not fit.
    uint8_t big[CAM_IPC_PAYLOAD_MAX + 1] = {};
    struct Case {
        const char *what;
        const char *process;
        const void *data;
        uint16_t length;
    };
    // The two bad lengths are aimed at this process's own, valid queue, so only the length can
    // cause the refusal, and a message let through would be found by the receive below.
    const Case cases[] = {
        {"null name", nullptr, nullptr, 0},
        {"empty name", "", nullptr, 0},
        {"name with a slash", "../camcore_queue_test", nullptr, 0},
        {"payload too long", "camcore_queue_test", big, sizeof big},
        {"length without data", "camcore_queue_test", nullptr, 4},
    };
    for (const auto &c : cases)
        EXPECT_GT(0, send_msg(c.process, MSG_PING, c.data, c.length)) << c.what;
    CamIpcMsg m;
    EXPECT_EQ(0, receive_msg(q_, &m)) << "nothing was queued";
    EXPECT_EQ(0, add_subscriber(MSG_PING, "camcore_queue_test"));
    // Names are checked when subscribing, not first when publishing: a slash or a null pointer is
    // refused here.
    EXPECT_GT(0, add_subscriber(MSG_PING, "a/b"));
    EXPECT_GT(0, add_subscriber(MSG_PING, nullptr));
}

TEST_F(CamcoreQueue, SubscribersGetEachPublicationOnce)
{
    // settingsd runs but never subscribes, so it shows that publications don't reach processes
    // that did not ask for them.
    FakeProc radio("radiolink"), card("cardkeeper"), life("lifecycled"), settings("settingsd");
    ASSERT_EQ(0, add_subscriber(MSG_MIC_STATE_CHANGED, "radiolink"));
    ASSERT_EQ(0, add_subscriber(MSG_MIC_STATE_CHANGED, "cardkeeper"));
    ASSERT_EQ(0, add_subscriber(MSG_MIC_STATE_CHANGED, "radiolink")); // again: still once
    ASSERT_EQ(0, add_subscriber(MSG_GPS_DATA, "lifecycled"));

    EXPECT_EQ(0, send_int_msg_to_subsc(MSG_MIC_STATE_CHANGED, 1));
    const uint8_t gps[32] = {1, 1, 'N'};
    EXPECT_EQ(0, send_msg_to_subsc(MSG_GPS_DATA, gps, sizeof gps));
    // Having nobody to send to counts as success, so a publisher need not know whether anyone
    // listens.
    EXPECT_EQ(0, send_msg_to_subsc(MSG_REC_PRESSED, nullptr, 0)) << "no subscribers";

    // a subscriber without a queue fails the publication, the others still get it
    ASSERT_EQ(0, add_subscriber(MSG_MIC_STATE_CHANGED, "factlog"));
    // No FakeProc named factlog runs, so one of the three sends fails and the result is negative.
    // The two live subscribers must still get this message, which makes two for each of them.
    EXPECT_GT(0, send_int_msg_to_subsc(MSG_MIC_STATE_CHANGED, 0));

    // WaitReceived shows that at least this many arrived. The exact number is checked below, after
    // the pause.
    ASSERT_TRUE(radio.WaitReceived(2));
    ASSERT_TRUE(card.WaitReceived(2));
    ASSERT_TRUE(life.WaitReceived(1));
    usleep(50000); // time for a duplicate to show up
    struct Expect {
        FakeProc *peer;
        std::vector<int> ids;
    };
    const Expect expects[] = {
        {&radio, {MSG_MIC_STATE_CHANGED, MSG_MIC_STATE_CHANGED}},
        {&card, {MSG_MIC_STATE_CHANGED, MSG_MIC_STATE_CHANGED}},
        {&life, {MSG_GPS_DATA}},
        {&settings, {}},
    };
    for (const auto &e : expects) {
        std::vector<int> ids;
        for (const auto &m : e.peer->Received())
            ids.push_back(m.id);
        EXPECT_EQ(e.ids, ids) << e.peer->name();
    }
    // The first publication carried 1, stored low byte first.
    EXPECT_EQ(Bytes({1, 0, 0, 0}), radio.Received()[0].payload);
    EXPECT_EQ(Bytes(gps, gps + 32), life.Received()[0].payload);

    cleanSubscriptionList();
    EXPECT_EQ(0, send_int_msg_to_subsc(MSG_MIC_STATE_CHANGED, 1));
    // A message that should not come gives nothing to wait for, so the test pauses for a fixed
    // time and then checks that the count is still 2.
    usleep(50000);
    EXPECT_EQ(2u, radio.Received().size()) << "no subscribers after the list was cleaned";
}

TEST_F(CamcoreQueue, LifecycleMessagesNameTheSender)
{
    // The peer has to run before the three sends, since a send to a missing queue fails.
    FakeProc life("lifecycled");
    EXPECT_EQ(0, send_proc_ready_msg());
    EXPECT_EQ(0, send_ping_resp_msg());
    EXPECT_EQ(0, send_proc_done_msg());
    ASSERT_TRUE(life.WaitReceived(3));
    auto got = life.Received();
    const std::string name = "camcore_queue_test";
    Bytes named(name.begin(), name.end());
    // The terminating NUL travels with the name: 18 characters make a payload of 19 bytes.
    named.push_back(0);
    const int ids[] = {MSG_PROC_RDY, MSG_PING_RESP, MSG_PROC_DONE};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ids[i], got[i].id);
        EXPECT_EQ(named, got[i].payload);
    }
}

TEST_F(CamcoreQueue, PeersReplyByScript)
{
    FakeProc life("lifecycled");
    // The reply rule has to be in place before the ping goes out, or the ping could pass
    // unanswered. It makes the peer answer message 81 with message 82 carrying the integer 7.
    ASSERT_TRUE(life.Command("on 81 sendint camcore_queue_test 82 7"));
    ASSERT_EQ(0, send_msg("lifecycled", MSG_PING, nullptr, 0));
    CamIpcMsg m;
    ASSERT_EQ(10, receive(m));
    EXPECT_EQ(MSG_PING_RESP, m.id);
    EXPECT_EQ(7, camMsgIntValue(&m));
}

// A plain TEST, because the fixture would create the queue before the test could leave one with
// other sizes. mq_open ignores the attributes when the queue exists, so create_msg_q cannot get
// its own sizes just by opening the name again.
TEST(CamcoreQueueCreate, LeftOverQueueWithOtherSizeIsReplaced)
{
    struct mq_attr attr = {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 1024;
    mqd_t old = mq_open("/camcore_queue_test", O_RDWR | O_CREAT, 0666, &attr);
    ASSERT_NE(old, static_cast<mqd_t>(-1));
    // Closing drops only the descriptor. The queue keeps its name until it is unlinked, as if a
    // previous run had left it.
    mq_close(old);
    int q = create_msg_q();
    ASSERT_GE(q, 0);
    ASSERT_EQ(0, send_int_msg("camcore_queue_test", MSG_PING, 5));
    CamIpcMsg m;
    // A whole message coming back shows that the queue has the library's sizes and that q refers
    // to the same queue the send found by name.
    EXPECT_EQ(10, receive_msg(q, &m));
    EXPECT_EQ(0, delete_msg_q(q));
    EXPECT_GT(0, send_int_msg("camcore_queue_test", MSG_PING, 5)) << "deleted";
}

} // namespace
