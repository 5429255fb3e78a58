// Messages to every base process and to the docked-camera manager, over
// real queues of which only some exist.
#include "log_capture.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"

#include "zellib/LogClient.h"

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Queues of the named processes, created as the processes would.
class Queues {
public:
    // Creates the queues up front, because the sender skips a process without one. A failed
    // mq_open is reported with the process name and the test goes on.
    explicit Queues(const std::vector<std::string> &names)
    {
        for (const auto &n : names) {
            mq_attr attr{};
            attr.mq_maxmsg = 30;
            // mq_receive fails when its buffer is smaller than this size, so the buffer in Take
            // has the same 134 bytes.
            attr.mq_msgsize = 134;
            // O_NONBLOCK lets the loop in Take end with an error on an empty queue; without it the
            // last receive would wait forever.
            mqd_t q = mq_open(("/" + n + "_queue").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK, 0644, &attr);
            EXPECT_NE(q, static_cast<mqd_t>(-1)) << n;
            queues_[n] = q;
        }
    }
    ~Queues()
    {
        for (const auto &q : queues_) {
            mq_close(q.second);
            // Queue names outlive their descriptors, so without the unlink the next row would find
            // processes that should be absent.
            mq_unlink(("/" + q.first + "_queue").c_str());
        }
    }
    // The messages waiting on name's queue, each as its bytes.
    std::vector<std::string> Take(const std::string &name)
    {
        std::vector<std::string> out;
        char buf[134];
        ssize_t n;
        // at throws for a name that was not given to the constructor.
        while ((n = mq_receive(queues_.at(name), buf, sizeof buf, nullptr)) >= 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

private:
    std::map<std::string, mqd_t> queues_;
};

std::string bytesOf(const ZelMsgBase &m)
{
    // Stops at the message's length, as the received bytes do, so both can be compared directly.
    return std::string(reinterpret_cast<const char *>(m.Bytes()), static_cast<size_t>(m.length));
}

TEST(KavroBaseCommon, SendMsgToAllProcessesSkipsAbsentQueues)
{
    LogClient::DestroyInstance();
    const std::vector<std::string> all(std::begin(kavro::kAllProcesses), std::end(kavro::kAllProcesses));
    EXPECT_EQ(all, (std::vector<std::string>{"DockLinkSvc", "AirLinkSvc", "CargoSvc", "PeerBroker", "StationSvc",
                                             "RelaySvc", "PortGuard"}));
    // No queue, two queues out of sending order, and all but RelaySvc.
    const std::vector<std::vector<std::string>> kRows = {
        {},
        {"PeerBroker", "CargoSvc"},
        {"DockLinkSvc", "AirLinkSvc", "CargoSvc", "PeerBroker", "StationSvc", "PortGuard"},
    };
    for (const auto &running : kRows) {
        SCOPED_TRACE(running.size());
        Queues queues(running);
        SyslogCapture log;
        ZelMsgInt msg(SHUTTING_DOWN, 1);
        KavroBaseCommon::SendMsgToAllProcesses(msg);
        for (const auto &name : running) {
            auto got = queues.Take(name);
            ASSERT_EQ(got.size(), 1u) << name;
            EXPECT_EQ(got[0], bytesOf(msg)) << name;
        }
        EXPECT_TRUE(log.lines().empty()) << "absent processes are skipped silently";
        // Opening without O_CREAT succeeds only for an existing queue. RelaySvc is in none of the
        // rows, so finding it would mean that the send created it.
        mqd_t relay = mq_open("/RelaySvc_queue", O_RDONLY);
        EXPECT_EQ(relay, static_cast<mqd_t>(-1)) << "no queue is created";
    }
}

TEST(KavroBaseCommon, ErrorMessagesGoToTheDockedCameraManager)
{
    // PeerBroker's queue exists only to show that it receives nothing.
    Queues queues({"DockLinkSvc", "PeerBroker"});
    KavroBaseCommon::SendErrorMsg(SwitchNetworkError);
    KavroBaseCommon::ClearErrorMsg(UploadServerError);
    auto got = queues.Take("DockLinkSvc");
    ASSERT_EQ(got.size(), 2u);
    // SwitchNetworkError travels as 3 and UploadServerError as 1.
    EXPECT_EQ(got[0], bytesOf(ZelMsgInt(ERROR_ACTIVE, 3)));
    EXPECT_EQ(got[1], bytesOf(ZelMsgInt(ERROR_CLEARED, 1)));
    EXPECT_TRUE(queues.Take("PeerBroker").empty());
}

TEST(KavroBaseCommon, ErrorMessagesWithoutTheManagerAreDropped)
{
    SyslogCapture log;
    KavroBaseCommon::SendErrorMsg(DockUsbError);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
