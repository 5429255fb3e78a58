// Switch message texts, the DCP text helper and the queue-full sender.
#include "dcp/NameTables.h"
#include "log_capture.h"
#include "poehub/DcpText.h"
#include "poehub/IPC_MessageQueueCheckForFull.h"
#include "poehub/IpcMsgType.h"
#include "zellib/LogClient.h"
#include "zeltest/stubs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>

// Checks known numbers and the edges where no text exists: the gap 34 to 37, 48 just after the
// last request, the bare response bit 0x8000, and 0x8031 just after the last named value.
TEST(IpcMsgTypeTest, DisplayTexts)
{
    struct Case {
        uint16_t type;
        const char *text;
    } const cases[] = {
        {0, "Not Used"},
        {16, "Report Ignition State"},
        {30, "Update External Interface States"},
        {33, "Start PeerBroker Now"},
        {34, ""},
        {35, ""},
        {36, ""},
        {37, ""},
        {38, "Wi-Fi base Dock State"},
        {44, "Get/Set Log Level Request"},
        {47, "Unblock ExternalPorts Request"},
        {48, ""},
        {0x8027, "External Port Response"},
        {0x802C, "Get/Set Log Level Response"},
        {0x802D, "Get External IF States Response"},
        {0x8030, "Invalid Message Type"},
        {0x8031, ""},
        {0x8000, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IpcMsgText(c.type), c.text) << c.type;
    // Numbers 0 to 47 less the four without text give 44; the nine responses and the invalid type
    // bring it to 54.
    EXPECT_EQ(IpcMsgTypeToStr.size(), 54u);
    // Checks the numbering rule on one pair: 0x8000 + 45 is 0x802D.
    EXPECT_EQ(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_RESP),
              kIpcResponseBit + MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
}

// Each case checks the returned length as well as the text. In "a::b::c" the last colon is at
// index 5, so six characters go and "c" with length 1 remains; a text ending in a colon becomes
// empty.
TEST(DcpTextTest, RemoveDcpPrefix)
{
    struct Case {
        const char *in;
        const char *out;
    } const cases[] = {
        {"IgnitionState::on", "on"},
        {"DppUploadState::uploading", "uploading"},
        {"no colon", "no colon"},
        {"a::b::c", "c"},
        {"trailing::", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string t = c.in;
        EXPECT_EQ(RemoveDcpPrefix(t), strlen(c.out));
        EXPECT_EQ(t, c.out);
    }
    // the texts the switch programs shorten come from the one DCP name table
    std::string upload = dcp::GetCharString(dcp::DppUploadState::setupEncryptionPath1);
    RemoveDcpPrefix(upload);
    EXPECT_EQ(upload, "setupEncryptionPath1");
    std::string ignition = dcp::GetCharString(dcp::DppIgnitionState::off);
    RemoveDcpPrefix(ignition);
    EXPECT_EQ(ignition, "off");
}

// A full peer queue: the work-around lines and a reboot (a stub here); any
// other failure passes through without one.
TEST(QueueFullTest, RebootsOnlyWhenThePeerQueueIsFull)
{
    zeltest::StubDir stubs;
    stubs.Add("reboot");
    SyslogCapture log;

    mq_attr attr{};
    // With room for two messages and nobody receiving, the third send below is the one that finds
    // the queue full.
    attr.mq_maxmsg = 2;
    attr.mq_msgsize = 134;
    mqd_t q = mq_open("/fullpeer_queue", O_CREAT | O_RDWR | O_NONBLOCK, 0644, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1));

    IPC_MessageQueueCheckForFull peer("fullpeer", true);
    ZelMsgInt msg(3, 1);
    EXPECT_TRUE(peer.SendMsg(msg, 0));
    EXPECT_TRUE(peer.SendMsg(msg, 0));
    EXPECT_TRUE(stubs.Calls("reboot").empty());
    // The full queue makes the send return false even though the work-around ran, and the two log
    // lines and the single reboot call belong to this send alone.
    EXPECT_FALSE(peer.SendMsg(msg, 0));
    EXPECT_EQ(stubs.Calls("reboot").size(), 1u);
    EXPECT_EQ(log.count("PoeHubSvc queue full detected, applying workaround"), 1u);
    EXPECT_EQ(log.count("POEHUB will be rebooted now!"), 1u);

    // Nothing was created under this name, so the send fails for a reason other than a full queue;
    // the reboot count has to stay at 1.
    IPC_MessageQueueCheckForFull missing("nosuchpeer", true);
    EXPECT_FALSE(missing.SendMsg(msg, 0));
    EXPECT_EQ(stubs.Calls("reboot").size(), 1u);

    // A POSIX message queue outlives the process until it is unlinked. Left behind full, it would
    // make the first sends of the next run fail.
    mq_close(q);
    mq_unlink("/fullpeer_queue");
}
