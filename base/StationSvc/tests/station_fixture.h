// StationSvc run in process on virtual time: its main loop on a thread of
// the test, its own queue named after the test program, stand-ins for
// DockLinkSvc, PeerBroker and CargoSvc, recording stubs for the programs it
// runs and the system-log lines it writes.
#ifndef STATIONSVC_TESTS_STATION_FIXTURE_H
#define STATIONSVC_TESTS_STATION_FIXTURE_H

#include "log_capture.h"

#include "stationsvc/StationSvc.h"

#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zelsys/clock.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace stationtest {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The int32 values of the messages of type that proc received.
std::vector<int32_t> IntsOf(const zeltest::FakeProc &proc, int type);
// The types proc received, in order.
std::vector<int> TypesOf(const zeltest::FakeProc &proc);

class StationFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the daemon's main loop and waits until it sleeps after its
    // first pass (Start -> Running).
    void Start();
    // Ends the loop (TERMINATE) if it still runs, joins it and runs Finish.
    void Stop();

    void SendInt(uint16_t type, int32_t value);
    void SendBare(uint16_t type);
    void SendInts(uint16_t type, const std::vector<int32_t> &values);
    void SendText(uint16_t type, size_t field, const std::string &text);
    // Sends and lets the loop take it: one second of virtual time.
    void Deliver(uint16_t type, int32_t value);

    // Moves virtual time (the loop and the timer thread run meanwhile).
    void Advance(milliseconds d) { clock_.Advance(d); }
    // Waits until n threads sleep on the clock (the loop, and the timer
    // thread while a shutdown is pending).
    void Settle(size_t n) { ASSERT_TRUE(clock_.WaitForSleepers(n)); }
    // Virtual time since Start's first pass.
    seconds Elapsed() const;
    // Steps one second at a time (at most limit) until the daemon is in
    // state; the time since Start when it got there, or -1 s.
    seconds StepUntil(StationSvcState state, seconds limit);
    StationSvcState State() const { return daemon_->State(); }

    zeltest::TempRoot root_;
    zeltest::StubDir stubs_;
    zel::VirtualClock clock_;
    SyslogCapture log_;
    std::unique_ptr<zeltest::ZelProc> dockLink_;
    std::unique_ptr<zeltest::ZelProc> peerBroker_;
    std::unique_ptr<zeltest::ZelProc> cargo_;
    std::string name_;
    std::shared_ptr<IPC_MessageQueue> own_;
    std::unique_ptr<IPC_MessageQueue> peer_;
    std::unique_ptr<StationSvc> daemon_;
    std::atomic<bool> sigint_{false};
    std::thread loop_;
    zel::Clock::Steady::time_point start_;
};

} // namespace stationtest

#endif
