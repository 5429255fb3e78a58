// The base build of the DCP hub: no sync-word check, no shutdown.
#include "dcp/DcpHub.h"
#include "dcp/ExecutiveMediator.h"

#include "dcp_wire.h"
#include "log_capture.h"
#include "recording_colleague.h"

#include <gtest/gtest.h>

namespace {

using namespace dcp;
using namespace dcptest;
using zel::LogLevel;

#ifdef DCP_CAMERA_BUILD
#error "the base build has no camera operations"
#endif

// The hub here is built without the camera operations, so a header is accepted whatever its sync
// word, while the length check still applies.
TEST(BaseHubTest, AnySyncWordIsProcessedAndNonTcpClosingSaysClearing)
{
    ScopedLogLevel levels(LogLevel::DEEP_TRACE);
    auto gate = std::make_shared<zel::SyncGate>();
    SharedExecutiveData data;
    auto mediator = std::make_shared<ProtocolExecutive::Mediator>();
    auto core = std::make_shared<RecordingColleague>(ExecutiveComponent::Core);
    auto hub = std::make_shared<ProtocolExecutive::DcpHub>(gate, data);
    mediator->RegisterColleague(mediator, core);
    mediator->RegisterColleague(mediator, hub);
    {
        auto locked = data.Lock();
        locked->CreateSelfNodeInfo(kSelfUid, DeviceType::KAVROBase, false, {}, {});
    }
    // The self node is in place before the gate opens, because the hub starts handling messages
    // once it is released.
    gate->Release();

    DcpHeader foreign = DataHeader(0x31, 1);
    foreign.synchronization = 0x01020304;
    ASSERT_TRUE(SendDatagram(Wire(foreign), "127.0.0.1", "127.0.0.1", kDcpUdpPort));
    auto packages = core->WaitFor(1);
    ASSERT_EQ(packages.size(), 1u);
    // The foreign word reaches the core exactly as sent, neither rejected nor replaced by the hub.
    EXPECT_EQ(packages[0]->dcpHeader->synchronization, 0x01020304u);

    // The length check holds in every build.
    ByteVector cut = Wire(DataHeader(0x32, 1), ByteVector(10, 1));
    // The 40-byte header and 10 payload bytes announce 50; only 45 are sent, so the announced
    // length exceeds what was received.
    cut.resize(45);
    ASSERT_TRUE(SendDatagram(cut, "127.0.0.1", "127.0.0.1", kDcpUdpPort));
    EXPECT_TRUE(WaitForLog("exceeds the 45 bytes received. Aborting.", LogLevel::ERROR));

    hub->CloseNonTcpConnections();
    EXPECT_TRUE(WaitForLog("Clearing non-TCP activeConnections : 1", LogLevel::DEEP_TRACE));
    EXPECT_TRUE(hub->GetActiveConnections().empty());
    EXPECT_EQ(core->Count(), 1u);
    mediator->DeregisterColleague(hub);
}

} // namespace
