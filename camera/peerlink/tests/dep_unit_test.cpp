// The companion-app manager in process: start and end, and the failure
// rows a live phone cannot provoke (sends the engine refuses), with the
// engine's Send replaced by a recording hook.
#include "camcore.h"
#include "dep_mgr.h"
#include "peerlink.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using dcp::RKDepMessageId;
using dcp::Status;
using Id = RKDepMessageId;
using Report = dcp::RKDepReportStatus;

class PeerLinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        zel_start_logging("peerlink");
        zel_register_log_filters();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PeerLinkEnv);

TEST(DepMgrStart, SecondInitReturnsAtOnceAndCleanupEndsEverything)
{
    zeltest::TempRoot root;
    configParams_t cfg{};
    zeltest::ZlogCapture log(true);
    {
        DepMgr m;
        ASSERT_TRUE(m.init(&cfg));
        ASSERT_TRUE(m.init(&cfg));
        EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.contains("DEP management thread started"); }));
        m.cleanup();
        EXPECT_EQ(log.count("DEP management thread started"), 1u);
        EXPECT_EQ(log.count("depMgrThread Done..."), 1u);
        EXPECT_EQ(log.count("appMonitorTimer Deleted..."), 1u);
        m.cleanup(); // nothing left to end
        EXPECT_TRUE(m.init(&cfg)); // stays initialised, starts nothing
    }
    EXPECT_EQ(log.count("DEP management thread started"), 1u);
    EXPECT_EQ(log.count("depMgrThread Done..."), 1u);
}

// A manager without engine whose sends go to a hook.
class DepLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.file("/var/lastPairedPhone.txt"); // makes /var
        mgr.initForTest(&cfg);
        mgr.setSendHook([this](Id id, std::unique_ptr<dcp::DataElement> e) {
            std::lock_guard<std::mutex> g(sentLock); // the keep-alive sends from the timer thread
            sent.push_back(id);
            auto *report = dynamic_cast<dcp::RKDepReportStatusElement *>(e.get());
            statuses.push_back(report ? static_cast<int>(report->status) : -1);
            return refuse == id ? Status::E_Offline : Status::Success;
        });
    }
    size_t count(Id id)
    {
        std::lock_guard<std::mutex> g(sentLock);
        size_t n = 0;
        for (Id s : sent)
            n += s == id;
        return n;
    }
    void receive(Id id, dcp::DeviceUID_t from, std::unique_ptr<dcp::DataElement> e = nullptr)
    {
        dcp::ReceiveInfo<Id> info;
        info.messageId = id;
        info.protocolVersion = dcp::ProtocolVersion::v1;
        info.srcDeviceType = 0x6001;
        info.srcUID = from;
        mgr.handleMessage(info, std::move(e));
    }
    void request(const std::string &uid, dcp::DeviceUID_t from)
    {
        receive(Id::ConnectionRequest, from,
                std::make_unique<dcp::XmlElement>("<r>\n  <uid>" + uid + "</uid>\n</r>\n"));
    }

    zeltest::TempRoot root;
    configParams_t cfg{};
    DepMgr mgr;
    std::mutex sentLock;
    std::vector<Id> sent;
    std::vector<int> statuses; // the report status of each, -1 for other elements
    Id refuse{};
};

TEST_F(DepLink, ResponseThatCannotBeSentLeavesThePhoneDisconnected)
{
    zeltest::ZlogCapture log(true);
    mgr.overridePairing(true);
    refuse = Id::ConnectionResponse;
    request("phone-A", 1);
    EXPECT_EQ(sent, std::vector<Id>{Id::ConnectionResponse});
    EXPECT_TRUE(log.contains("XML connection accepted send error, setting isConnected to FALSE"));
    EXPECT_FALSE(mgr.connected());
    EXPECT_EQ(mgr.connects(), 0);
    EXPECT_FALSE(root.exists("/var/lastPairedPhone.txt"));
    EXPECT_TRUE(mgr.pairingIsOverridden()); // only an accepted connection resets it
}

TEST_F(DepLink, DisconnectingThatCannotBeSentKeepsThePhone)
{
    mgr.overridePairing(true);
    request("phone-A", 1);
    ASSERT_TRUE(mgr.connected());
    // The paired-phone file is written whole, without a leftover.
    EXPECT_EQ(root.read("/var/lastPairedPhone.txt"), "phone-A");
    EXPECT_FALSE(root.exists("/var/lastPairedPhone.txt.tmp"));

    refuse = Id::Disconnecting;
    receive(Id::Disconnect, 1);
    EXPECT_TRUE(mgr.connected());
    refuse = Id{};
    receive(Id::Disconnect, 1);
    EXPECT_FALSE(mgr.connected());
    EXPECT_EQ(sent, (std::vector<Id>{Id::ConnectionResponse, Id::Disconnecting, Id::Disconnecting}));
}

TEST_F(DepLink, WhatANotConnectedPhoneGetsAnswered)
{
    // Notices and requests other than the link's own do nothing.
    for (Id id : {Id::EnableCovert, Id::DisableCovert, Id::PowerDown, Id::StartStateCapture, Id::StartEvent,
                  Id::StopEvent, Id::GetState})
        receive(id, 7);
    mgr.sendCovertEnabled(Report::UserInitiated);
    mgr.sendStateCaptureCompleted(dcp::ResultStatus::Success);
    EXPECT_TRUE(sent.empty());
    // A disconnect is answered whether or not connected.
    receive(Id::Disconnect, 7);
    EXPECT_EQ(sent, std::vector<Id>{Id::Disconnecting});
    // A request for the paired phone while none was ever paired, with an
    // empty uid, waits for the key.
    sent.clear();
    request("", 7);
    EXPECT_TRUE(sent.empty());
    mgr.pairPhone();
    EXPECT_EQ(sent, std::vector<Id>{Id::ConnectionResponse});
    EXPECT_TRUE(mgr.connected());
}

TEST_F(DepLink, PairedFileWithoutItsDirectoryIsSkipped)
{
    zeltest::TempRoot other; // a root without /var
    mgr.overridePairing(true);
    request("phone-A", 1);
    EXPECT_TRUE(mgr.connected());
    EXPECT_EQ(mgr.getPairedUid(), "phone-A");
}

// The keep-alive timer on virtual time.
class DepKeepAlive : public DepLink {
protected:
    void SetUp() override
    {
        zel::SetClock(&clock);
        DepLink::SetUp();
        mgr.initForTest(&cfg, true);
    }
    void TearDown() override
    {
        mgr.cleanup(); // the timer goes before the clock
        zel::SetClock(nullptr);
    }
    // Moves time on once the timer thread waits for its deadline.
    void advance(std::chrono::seconds d)
    {
        ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(20)));
        clock.Advance(d);
    }
    bool disconnects(size_t n)
    {
        return zeltest::WaitUntil(30000, [&] { return count(Id::Disconnecting) >= n; });
    }

    zel::VirtualClock clock;
};

// Every message of the connected phone starts the minute again, another
// sender's do not; a minute of silence ends the link once (UserInitiated),
// and nothing times out while no phone is connected. With the switch off
// the phone's messages do not start the minute again; the next accepted
// connection turns it back on.
TEST_F(DepKeepAlive, OnlyTheConnectedPhoneKeepsTheLinkAndAMinuteOfSilenceEndsIt)
{
    using std::chrono::seconds;
    zeltest::ZlogCapture log(true);
    mgr.overridePairing(true);
    request("phone-A", 1); // connected: the minute starts
    ASSERT_TRUE(mgr.connected());
    for (int i = 0; i < 4; ++i) { // four minutes, each restarted before its end
        advance(seconds(59));
        receive(Id::GetState, 1);
    }
    advance(seconds(30));
    receive(Id::GetState, 7); // another sender, then its connection request
    request("phone-B", 7);
    advance(seconds(29));
    EXPECT_EQ(count(Id::Disconnecting), 0u);
    EXPECT_TRUE(mgr.connected());
    advance(seconds(1)); // a minute since the phone's last message
    ASSERT_TRUE(disconnects(1));
    EXPECT_FALSE(mgr.connected());
    EXPECT_TRUE(log.contains("No client app keep-alive for one minute, sending app disconnect"));
    {
        std::lock_guard<std::mutex> g(sentLock);
        EXPECT_EQ(statuses.back(), static_cast<int>(Report::UserInitiated));
    }
    clock.Advance(seconds(600)); // no phone, nothing armed
    EXPECT_EQ(count(Id::Disconnecting), 1u);

    // Connected again with the switch off: its messages leave the minute
    // that the acceptance started alone.
    mgr.overridePairing(true);
    request("phone-A", 1);
    ASSERT_TRUE(mgr.connected());
    EXPECT_TRUE(mgr.keepAliveIsNeeded());
    mgr.needKeepAlive(false);
    advance(seconds(30));
    receive(Id::GetState, 1);
    advance(seconds(30));
    ASSERT_TRUE(disconnects(2));

    // Off while not connected: the next accepted connection turns it on.
    mgr.needKeepAlive(false);
    mgr.overridePairing(true);
    request("phone-A", 1);
    EXPECT_TRUE(mgr.keepAliveIsNeeded());
    advance(seconds(59));
    receive(Id::GetState, 1);
    advance(seconds(59));
    EXPECT_EQ(count(Id::Disconnecting), 2u);
    advance(seconds(1));
    EXPECT_TRUE(disconnects(3));
}

} // namespace
