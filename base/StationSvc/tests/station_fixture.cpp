#include "station_fixture.h"

#include "basecommon/KavroBaseIpc.h"
#include "zellib/LogClient.h"

#include <unistd.h>

namespace stationtest {

std::vector<int32_t> IntsOf(const zeltest::FakeProc &proc, int type)
{
    std::vector<int32_t> out;
    for (const auto &m : proc.Received()) {
        if (m.id != type)
            continue;
        // Builds the value from the low byte up: 01 00 00 00 gives 1. Bytes absent from a short
        // payload count as zero, so an empty one yields 0.
        uint32_t v = 0;
        for (size_t i = 0; i < 4 && i < m.payload.size(); ++i)
            v |= static_cast<uint32_t>(m.payload[i]) << (8 * i);
        out.push_back(static_cast<int32_t>(v));
    }
    return out;
}

std::vector<int> TypesOf(const zeltest::FakeProc &proc)
{
    std::vector<int> out;
    for (const auto &m : proc.Received())
        out.push_back(m.id);
    return out;
}

void StationFixture::SetUp()
{
    LogClient::DestroyInstance();
    LogClient::Instance()->Level(kDefaultLogMask | LVL_INF | LVL_DBG);
    log_.clear();
    clock_.SetSettleTime(seconds(5));
    zel::SetClock(&clock_);
    stubs_.Add("systemctl");
    stubs_.Add("cfg_timeserver.sh");
    stubs_.Add("upgrade.sh", 0, "installed");
    zeltest::MakeDirs(root_.path() + "/tmp");
    dockLink_ = std::make_unique<zeltest::ZelProc>("DockLinkSvc");
    peerBroker_ = std::make_unique<zeltest::ZelProc>("PeerBroker");
    cargo_ = std::make_unique<zeltest::ZelProc>("CargoSvc");
    own_ = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
    ASSERT_TRUE(own_->IsOpen());
    ASSERT_TRUE(getProcessNameByPID(getpid(), name_));
    peer_ = std::make_unique<IPC_MessageQueue>(name_, true);
}

void StationFixture::TearDown()
{
    // The loop thread uses the daemon, the queues and the clock, so it has to be joined before the
    // resets below.
    Stop();
    daemon_.reset();
    peer_.reset();
    own_.reset();
    cargo_.reset();
    peerBroker_.reset();
    dockLink_.reset();
    zel::SetClock(nullptr);
    LogClient::DestroyInstance();
}

void StationFixture::Start()
{
    daemon_ = std::make_unique<StationSvc>(own_, name_);
    // Taken before the thread exists, so Elapsed counts from the first pass.
    start_ = clock_.Now();
    loop_ = std::thread([this] { daemon_->Run(sigint_); });
    // One sleeper means the loop has finished its first pass, so the state can be checked without
    // a race.
    Settle(1);
    ASSERT_EQ(State(), StationSvcState::Running);
}

void StationFixture::Stop()
{
    // Covers a loop never started or already joined, so TearDown may follow a test's own Stop.
    if (!loop_.joinable())
        return;
    if (State() != StationSvcState::ShuttingDown) {
        SendBare(TERMINATE);
        // The loop sees TERMINATE only when virtual time moves, hence the steps.
        for (int i = 0; i < 10 && State() != StationSvcState::ShuttingDown; ++i)
            Advance(seconds(1));
    }
    loop_.join();
    daemon_->Finish();
}

void StationFixture::SendInt(uint16_t type, int32_t value)
{
    ASSERT_TRUE(peer_->SendMsg(ZelMsgInt(type, value), SEND_NONE));
}

void StationFixture::SendBare(uint16_t type)
{
    ASSERT_TRUE(peer_->SendMsg(ZelMsgBase(type), SEND_NONE));
}

void StationFixture::SendInts(uint16_t type, const std::vector<int32_t> &values)
{
    ZelMsgBase m(type);
    for (size_t i = 0; i < values.size(); ++i)
        ZelMsgSetPayloadInt(m, i, values[i]);
    // The payload was filled in by hand, so the length is set to match: two values make the header
    // plus 8 bytes.
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + 4 * values.size());
    ASSERT_TRUE(peer_->SendMsg(m, SEND_NONE));
}

void StationFixture::SendText(uint16_t type, size_t field, const std::string &text)
{
    ZelMsgBase m(type);
    ZelMsgSetPayloadText(m, 0, field, text);
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + field);
    ASSERT_TRUE(peer_->SendMsg(m, SEND_NONE));
}

void StationFixture::Deliver(uint16_t type, int32_t value)
{
    SendInt(type, value);
    Advance(seconds(1));
}

seconds StationFixture::Elapsed() const
{
    // Whole seconds, rounded down: 1.9 s reads as 1.
    return std::chrono::duration_cast<seconds>(const_cast<zel::VirtualClock &>(clock_).Now() - start_);
}

seconds StationFixture::StepUntil(StationSvcState state, seconds limit)
{
    for (seconds s(0); s <= limit; s += seconds(1)) {
        if (State() == state)
            return Elapsed();
        // Once shutting down, the loop reaches no other state, so further steps would be
        // pointless.
        if (!loop_.joinable() || State() == StationSvcState::ShuttingDown)
            break;
        Advance(seconds(1));
    }
    return State() == state ? Elapsed() : seconds(-1);
}

} // namespace stationtest
