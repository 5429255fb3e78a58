// Message 44 between a requester and a daemon-side handler on this
// process's own queue, and the interactive editor.
#include "log_capture.h"
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Serves message 44 on the own queue from a thread, as a daemon does, and
// records the values it received.
class LogLevelServer {
public:
    // The server listens on the queue of the test process itself, and name_ is the process name a
    // requester must use to reach it. The thread is started last, in the constructor body, when
    // the members it uses are already constructed.
    LogLevelServer() : own_(getpid())
    {
        getProcessNameByPID(getpid(), name_);
        thread_ = std::thread([this] {
            while (!stop_) {
                ZelMsgBase msg;
                if (own_.ReceiveMsg(msg) > 0 && msg.type == MsgType(IpcMsgType::LOG_LEVEL_REQ)) {
                    {
                        // The value is recorded before the answer goes out, so a test that has its
                        // answer finds the value in values(). The lock is released before
                        // answering.
                        std::lock_guard<std::mutex> g(lock_);
                        values_.push_back(static_cast<uint32_t>(ZelMsgPayloadInt(msg, 0)));
                    }
                    ProcessLogLevelMessage(msg, own_);
                }
                usleep(1000);
            }
        });
    }
    // The thread uses the other members, so it has to be stopped and joined before they are
    // destroyed; destroying a joinable std::thread would also end the program.
    ~LogLevelServer()
    {
        stop_ = true;
        thread_.join();
    }
    const std::string &name() const { return name_; }
    // Returns a copy, so a test can look through it while the thread goes on adding values.
    std::vector<uint32_t> values()
    {
        std::lock_guard<std::mutex> g(lock_);
        return values_;
    }

private:
    IPC_MessageQueue own_;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<uint32_t> values_;
    std::thread thread_;
};

// The log mask belongs to the whole process and these tests change it, so it is saved before and
// restored after each of them.
class LogLevelTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = LogClient::Instance()->Level(); }
    void TearDown() override { LogClient::Instance()->Level(saved_); }
    uint32_t saved_ = 0;
};

} // namespace

// Handler and requester share one process, so a mask set over the queue can be read directly from
// LogClient here.
TEST_F(LogLevelTest, RequestAndReply)
{
    LogLevelServer server;
    LogClient::Instance()->Level(0xF17);
    EXPECT_EQ(GetCurrentLogLevel(server.name()), 0xF17u);
    EXPECT_EQ(LogClient::Instance()->Level(), 0xF17u);
    EXPECT_TRUE(SetLogLevel(server.name(), 0x4057));
    EXPECT_EQ(LogClient::Instance()->Level(), 0x4057u);
    EXPECT_EQ(GetCurrentLogLevel(server.name()), 0x4057u);
    // 0 turns all logging off and is answered with 0
    EXPECT_TRUE(SetLogLevel(server.name(), 0));
    EXPECT_EQ(LogClient::Instance()->Level(), 0u);
    LogClient::Instance()->Level(0xF17);
    // Four requests arrived, in this order. The direct Level() calls do not go through the queue
    // and so leave no entry.
    EXPECT_EQ(server.values(), (std::vector<uint32_t>{kLogLevelQuery, 0x4057, kLogLevelQuery, 0}));

    // nobody answers: mask 0, set fails
    EXPECT_EQ(GetCurrentLogLevel("nosuchdaemon"), 0u);
    EXPECT_FALSE(SetLogLevel("nosuchdaemon", 0x17));
}

TEST_F(LogLevelTest, Editor)
{
    LogLevelServer server;
    // Each case starts from 0xF17. '1' flips 0x1 and gives 0xF16; 'a' clears 0x200 and 'e' sets
    // 0x2000, which gives 0x2D17; '9' clears 0x100 and gives 0xE17.
    struct Case {
        const char *input;
        bool result;
        uint32_t sent; // 0: nothing sent after the query
        uint32_t maskAfter;
    } const cases[] = {
        {"1 q", true, 0xF16, 0xF16},
        {"1\n1\nq\n", false, 0, 0xF17},
        {"x", false, 0, 0xF17},
        {"3 x", false, 0, 0xF17},
        {"a e q", true, 0x2D17, 0x2D17},
        {"9 q", true, 0xE17, 0xE17},
        {"z ? 0 f q", false, 0, 0xF17}, // other keys change nothing
        {"6", false, 0, 0xF17},         // input ends: abort
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        LogClient::Instance()->Level(0xF17);
        // The server collects values across all cases, so each case looks only at the entries
        // after this count.
        size_t before = server.values().size();
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(HandleLogLevel(server.name(), in, out), c.result);
        auto values = server.values();
        // An assertion rather than an expectation, because the next line indexes the vector.
        ASSERT_GE(values.size(), before + 1);
        EXPECT_EQ(values[before], kLogLevelQuery);
        if (c.sent) {
            ASSERT_EQ(values.size(), before + 2);
            EXPECT_EQ(values[before + 1], c.sent);
        } else {
            EXPECT_EQ(values.size(), before + 1);
        }
        EXPECT_EQ(LogClient::Instance()->Level(), c.maskAfter);
        // rfind with position 0 matches only at the start, so this is a prefix check.
        EXPECT_EQ(out.str().rfind(" mask = f17\n", 0), 0u) << out.str();
    }

    std::istringstream in("5 z q");
    std::ostringstream out;
    // Starting from 0x3, '5' flips 0x10 and gives 0x13, and 'z' changes nothing.
    LogClient::Instance()->Level(0x3);
    EXPECT_TRUE(HandleLogLevel(server.name(), in, out));
    const std::string legend =
        "CRI(1) ERR(2) WRN(3) NOT(4) CNF(5) INF(6) DBG(7) TRC(8) SUP(9) SDN(a) UPG(b) KEY(c) I2C(d) PRO(e)\n";
    const std::string prompt = "Select number to toggle specific level ('q' when done, 'x' for abort): \n";
    std::string off = "off    ";
    std::string on = "on     ";
    std::string row1 = on + on;
    std::string row2 = on + on + off + off + on;
    // The rows are filled up to 14 columns: 2 + 12 and 5 + 9.
    for (int i = 0; i < 12; ++i)
        row1 += off;
    for (int i = 0; i < 9; ++i)
        row2 += off;
    // Three keys give three rounds of legend, row and prompt. A toggle shows in the row of the
    // next round, and 'q' prints nothing more.
    EXPECT_EQ(out.str(), " mask = 3\n" + legend + row1 + "\n" + prompt + legend + row2 + "\n" + prompt +
                             "    Invalid response\n" + legend + row2 + "\n" + prompt);
    EXPECT_EQ(LogClient::Instance()->Level(), 0x13u);
}
