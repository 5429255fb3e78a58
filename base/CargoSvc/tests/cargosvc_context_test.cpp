// CargoSvcContext in process, without a session: the mount handshake, the
// error report, the server announcement and the acknowledged REIDs, with
// zelproc stand-ins for DockLinkSvc and PeerBroker.
#include "cargosvc/CargoSvcContext.h"

#include "fakeproc/fakeproc.h"
#include "zellib/LogClient.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Trace(const zeltest::FakeProc &p)
{
    std::vector<std::string> out;
    for (auto &m : p.Received()) {
        std::string s = std::to_string(m.id);
        if (m.id == KAVRO_MASS_STORAGE_REQ || m.id == ERROR_ACTIVE || m.id == ERROR_CLEARED)
            s += ":" + std::to_string(m.payload.at(0));
        else if (m.id == UPLOAD_SERVER_ADDRESS || m.id == KAVRO_MARK_FOR_DELETION)
            s += ":" + std::string(reinterpret_cast<const char *>(m.payload.data()));
        out.push_back(s);
    }
    return out;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        LogClient::Instance()->Level(0xFFFFFFFF);
        ctx = std::make_unique<CargoSvcContext>();
    }
    void TearDown() override
    {
        ctx.reset();
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    // Waits until dock_ holds n messages.
    std::vector<std::string> DockAfter(size_t n)
    {
        EXPECT_TRUE(dock.WaitReceived(n, 30000));
        return Trace(dock);
    }

    zeltest::TempRoot root;
    zeltest::ZelProc dock{"DockLinkSvc"};
    zeltest::ZelProc peer{"PeerBroker"};
    std::unique_ptr<CargoSvcContext> ctx;
};

TEST_F(ContextTest, MountHandshake)
{
    ctx->setIsDocked(true);
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState()) << "asks first";
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState()) << "then waits for the mount";
    ctx->requestKavroMount();
    ctx->setKavroMounted(KavroMountState::Mounted);
    EXPECT_TRUE(ctx->ensureCorrectKavroMountState());
    ctx->markSessionComplete(true);
    EXPECT_EQ(1, ctx->sessionResult());
    EXPECT_TRUE(ctx->ensureCorrectKavroMountState()) << "a completed session needs no storage";
    ctx->requestKavroMount();
    ctx->markSessionComplete(false);
    EXPECT_EQ(2, ctx->sessionResult());
    // A mount reported without a request is adopted, so that it is released.
    ctx->setKavroMounted(KavroMountState::MountedReadWrite);
    EXPECT_EQ(KavroMountState::MountedReadWrite, ctx->mountState());
    ctx->setIsDocked(false);
    EXPECT_FALSE(ctx->ensureCorrectKavroMountState());
    EXPECT_EQ((std::vector<std::string>{"30:1", "30:0", "24", "30:1"}), DockAfter(4));
}

TEST_F(ContextTest, ErrorReportsOncePerEpisodeAndOnlyWhileDocked)
{
    ctx->setUploadError();
    ctx->setIsDocked(true);
    ctx->setUploadError();
    ctx->setUploadError();
    ctx->undockedCleanup();
    ctx->setIsDocked(true);
    ctx->setUploadError();
    EXPECT_EQ((std::vector<std::string>{"4:1", "24", "13", "5:1", "4:1"}), DockAfter(5));
}

TEST_F(ContextTest, AnnouncesOnlyANewServerAddress)
{
    ctx->addServerIpAddress("10.1.1.1");
    ctx->updateConnectedServerIp("10.1.1.1", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.2", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.2", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.3", CargoSvcContext::UpdateIp::RecordOnly);
    ctx->updateConnectedServerIp("10.1.1.3", CargoSvcContext::UpdateIp::Announce);
    ctx->updateConnectedServerIp("10.1.1.1", CargoSvcContext::UpdateIp::Announce);
    EXPECT_EQ((std::vector<std::string>{"3:10.1.1.2", "3:10.1.1.1"}), DockAfter(2));
    ASSERT_TRUE(peer.WaitReceived(2, 30000));
    EXPECT_EQ((std::vector<std::string>{"3:10.1.1.2", "3:10.1.1.1"}), Trace(peer));
}

TEST_F(ContextTest, ReidsAreAckedOncePerDock)
{
    EXPECT_FALSE(ctx->markReidAcked("R1"));
    EXPECT_TRUE(ctx->markReidAcked("R1"));
    EXPECT_FALSE(ctx->markReidAcked("R2"));
    ctx->undockedCleanup();
    EXPECT_FALSE(ctx->markReidAcked("R1")) << "nothing of a dock survives the undock";
}

TEST_F(ContextTest, ResponseFileReadsTheLastMsg)
{
    root.write("/r.xml", "<responses><msg uid=\"first\"/><msg req=\"OK\" source=\"s\" configVersion=\"c\" "
                         "softwareVersion=\"v\" dvr=\"d\" deviceType=\"12\" uid=\"u\"/></responses>");
    KavroResponses r;
    ASSERT_TRUE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r));
    EXPECT_EQ(12, r.deviceType);
    EXPECT_EQ("u", r.uid);
    EXPECT_EQ("s", r.source);
    EXPECT_EQ("c", r.configVersion);
    EXPECT_EQ("v", r.softwareVersion);
    EXPECT_EQ("d", r.dvr);
    root.write("/r.xml", "<responses><msg/></responses>");
    ASSERT_TRUE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r));
    EXPECT_EQ(0, r.deviceType) << "missing attributes read as empty";
    EXPECT_EQ("", r.uid);
    for (const char *bad : {"", "<responses/>", "garbage <"}) {
        root.write("/r.xml", bad);
        EXPECT_FALSE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/r.xml", r)) << bad;
    }
    EXPECT_FALSE(CargoSvcContext::parseKavroResponsesXml(root.path() + "/missing.xml", r));
}

} // namespace
