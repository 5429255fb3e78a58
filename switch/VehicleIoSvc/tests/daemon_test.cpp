// VehicleIoSvc's loop in process: a played input device, a manual clock,
// its own queue and a stand-in queue "PeerBroker" read by the test.
#include "fake_input.h"
#include "log_capture.h"
#include "poehub/IpcMsgType.h"
#include "vehicleio/VehicleIoDaemon.h"
#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Sent {
    uint16_t type;
    std::vector<uint8_t> payload;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel::SetClock(&clock);
        mask_ = LogClient::Instance()->Level();
        LogClient::Instance()->Level(0xFFFF);
        mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = 134;
        peer_ = mq_open("/PeerBroker_queue", O_CREAT | O_RDONLY | O_NONBLOCK, 0644, &attr);
        ASSERT_NE(peer_, static_cast<mqd_t>(-1));
        own = std::make_unique<IPC_MessageQueue>(getpid());
        ASSERT_TRUE(own->IsOpen());
        getProcessNameByPID(getpid(), name);
    }
    void TearDown() override
    {
        daemon.reset();
        own.reset();
        mq_close(peer_);
        mq_unlink("/PeerBroker_queue");
        LogClient::Instance()->Level(mask_);
        zel::SetClock(nullptr);
    }
    void start() { daemon = std::make_unique<VehicleIoDaemon>(*own, FakeDeviceFactory(dev)); }
    long elapsedMs(zel::Clock::Steady::time_point from)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - from).count();
    }
    // Loop passes (50 ms apart) until ms have gone by.
    void runFor(long ms)
    {
        auto from = clock.Now();
        while (elapsedMs(from) < ms) {
            daemon->Pass();
            clock.Advance(50ms);
        }
    }
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        char buf[134];
        ssize_t n;
        while ((n = mq_receive(peer_, buf, sizeof buf, nullptr)) >= 6) {
            Sent s;
            memcpy(&s.type, buf + 4, 2);
            s.payload.assign(buf + 6, buf + n);
            out.push_back(s);
        }
        return out;
    }
    // Sends msg to the daemon's queue from another thread and runs passes
    // until the answer is back; the answer's byte count (0: none).
    int request(ZelMsgBase &msg)
    {
        auto answer = std::async(std::launch::async, [&] {
            IPC_MessageQueue peer(name, true);
            timespec t{3, 0};
            return peer.Request(msg, &t);
        });
        while (answer.wait_for(5ms) != std::future_status::ready)
            daemon->Pass();
        return answer.get();
    }

    zel::ManualClock clock;
    std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
    std::unique_ptr<IPC_MessageQueue> own;
    std::unique_ptr<VehicleIoDaemon> daemon;
    std::string name;
    SyslogCapture log;

private:
    mqd_t peer_ = -1;
    uint32_t mask_ = 0;
};

} // namespace

TEST(VehicleStatusMessageTest, Bytes)
{
    dcp::VehicleStatusElement status;
    status.ignition = dcp::IgnitionState::on;
    status.lights = true;
    status.aux = true;
    status.brakes = true;
    status.furtherInputs = {true, false, false, true};
    ZelMsgBase msg = BuildVehicleStatusMessage(status);
    EXPECT_EQ(msg.type, 30);
    EXPECT_EQ(msg.length, 22);
    EXPECT_EQ(std::vector<uint8_t>(msg.payload, msg.payload + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 2, 1, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0}));
}

// Vehicle status waits for 15 s after start and carries the states of the
// moment it is sent; the ignition waits for 600 s and travels alone.
TEST_F(DaemonTest, HoldBacks)
{
    start();
    EXPECT_TRUE(log.count("Input device name: Fake vehicle inputs") == 1);
    EXPECT_TRUE(log.count("Input device ID: Bus = 19, Vendor = 1d6b, product = abc") == 1);
    runFor(1000);
    dev->Key(111, 1); // brakes on at 1 s
    runFor(1000);
    dev->Key(112, 1); // lights on at 2 s
    runFor(1000);
    dev->Key(111, 0); // brakes off at 3 s
    runFor(11900);    // to 14.9 s
    EXPECT_TRUE(sent().empty());
    runFor(300);
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 30);
    // the ignition settled off at 7 s: byte 4 = 1, lights on, brakes off
    EXPECT_EQ(msgs[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.count("Brakes pressed"), 1u);
    EXPECT_EQ(log.count("Brakes released"), 1u);
    EXPECT_EQ(log.count("Ignition switch turned off"), 1u);

    // the trigger is only logged
    dev->Key(116, 1);
    runFor(500);
    EXPECT_EQ(log.count("ZR8 Trigger input activated"), 1u);
    EXPECT_TRUE(sent().empty());

    // the ignition change waits for 600 s
    runFor(500 * 1000);
    EXPECT_TRUE(sent().empty());
    runFor(90 * 1000);
    msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 16);
    EXPECT_EQ(msgs[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));

    // ignition on alone: message 16 only, the status waits for another input
    dev->Key(115, 1);
    runFor(7500);
    msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 16);
    EXPECT_EQ(msgs[0].payload[0], 2);
    dev->Key(114, 1);
    runFor(500);
    msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 30);
    EXPECT_EQ(msgs[0].payload[4], 2);
    EXPECT_EQ(msgs[0].payload[6], 1);
}

// The answer to 45: raw states, the settled flag, the request's length.
TEST_F(DaemonTest, InputStatesAnswer)
{
    dev->Set(115, 1);
    start();
    dev->Key(116, 1);
    dev->Key(113, 1);
    daemon->Pass();

    ZelMsgBase req(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    req.length = 13;
    EXPECT_EQ(request(req), 13);
    EXPECT_EQ(req.type, 0x802D);
    EXPECT_EQ(std::vector<uint8_t>(req.payload, req.payload + 7), (std::vector<uint8_t>{0, 0, 1, 0, 1, 1, 0}));

    runFor(7200);
    ZelMsgBase again(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    again.length = 13;
    EXPECT_EQ(request(again), 13);
    EXPECT_EQ(again.payload[6], 1); // the ignition has settled

    // without its 7 payload bytes the answer carries no states
    ZelMsgBase bare(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    EXPECT_EQ(request(bare), 6);
    EXPECT_EQ(bare.type, 0x802D);
    EXPECT_EQ(bare.payload[2], 0);

    // the log level through the same queue
    ZelMsgInt level(MsgType(IpcMsgType::LOG_LEVEL_REQ), static_cast<int32_t>(0xB0000000));
    EXPECT_EQ(request(level), 10);
    EXPECT_EQ(level.type, 0x802C);
    EXPECT_EQ(static_cast<uint32_t>(level.Data()), 0xFFFFu);

    ZelMsgInt odd(99, 1);
    IPC_MessageQueue(name, true).SendMsg(odd, 0);
    daemon->Pass();
    EXPECT_EQ(log.count("Unexpected message rcvd: 99"), 1u);
}

// Message 32 builds a new reader: the ignition is reported again after 7 s
// and again sent once the 600 s have passed.
TEST_F(DaemonTest, ResetRebuildsTheReader)
{
    dev->Set(115, 1);
    start();
    EXPECT_EQ(dev->opens, 1);
    runFor(7200);
    EXPECT_EQ(log.count("Ignition switch turned on"), 1u);
    runFor(600 * 1000);
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 16);

    IPC_MessageQueue(name, true).SendMsg(ZelMsgBase(MsgType(IpcMsgType::RESET_EXTERNAL_IF)), 0);
    daemon->Pass();
    EXPECT_EQ(dev->opens, 2);
    runFor(6800);
    EXPECT_EQ(log.count("Ignition switch turned on"), 1u);
    runFor(400);
    EXPECT_EQ(log.count("Ignition switch turned on"), 2u);
    msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 16);
    EXPECT_EQ(msgs[0].payload[0], 2);

    // a device that cannot be opened: the loop goes on, message 32 tries again
    dev->present = false;
    IPC_MessageQueue(name, true).SendMsg(ZelMsgBase(MsgType(IpcMsgType::RESET_EXTERNAL_IF)), 0);
    runFor(500);
    EXPECT_FALSE(daemon->Reader().HasDevice());
    ZelMsgBase req(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    req.length = 13;
    EXPECT_EQ(request(req), 13);
    EXPECT_EQ(req.payload[4], 0);
    dev->present = true;
    IPC_MessageQueue(name, true).SendMsg(ZelMsgBase(MsgType(IpcMsgType::RESET_EXTERNAL_IF)), 0);
    daemon->Pass();
    EXPECT_TRUE(daemon->Reader().HasDevice());
}
