// The base watchdog's waits and recoveries, on a ManualClock without its
// thread (CheckOnce is one pass), and its thread's life.
#include "hub_fixture.h"

#include "poehub/IpcMsgType.h"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Drives the static rkbaseWatchdog through port events and simulated time, then checks each port's
// entry, the log lines and the power messages, written as "port:0" for off and "port:1" for on. An
// event starts or ends a port's wait; a later pass compares the elapsed time with the entry's
// threshold and power-cycles the port once it is exceeded. Upload and dock flags hold a wait back.
// Most tests make the passes by hand through After; the last one lets the real thread run instead.
class WatchdogTest : public HubTest {
protected:
    // Advances the clock by s seconds and makes one pass.
    void After(int s)
    {
        // The clock moves before the single pass, so one long jump gives an overdue port one
        // check, not several; three recoveries need three calls.
        clock_.Advance(std::chrono::seconds(s));
        rkbaseWatchdog::CheckOnce();
    }
};

} // namespace

TEST_F(WatchdogTest, UndiscoveredBaseIsPowerCycledThreeTimes)
{
    rkbaseWatchdog::macDetected(2);
    EXPECT_EQ(Count("watchdog for airstation IP assignment"), 1u);
    After(90);
    EXPECT_THAT(PowerMessages(), IsEmpty()); // not more than 90 whole seconds yet
    auto before = clock_.Now();
    After(1);
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "2:1"));
    EXPECT_EQ(clock_.Now() - before, 2s); // 1 s pause between off and on
    auto sent = peers_.Sent(kRailSvc, MsgType(IpcMsgType::POE_PORT_POWER));
    EXPECT_EQ(sent[0].length, 8);
    EXPECT_EQ(Count("run: ATTN!! Trigger airstation auto-recovery for port 2, Waiting for Airstation Discovery"), 1u);
    EXPECT_EQ(Count("kavro join timeout updated to 300 seconds, trigger count = 1"), 1u);
    wwdEntry e = rkbaseWatchdog::Entry(2);
    EXPECT_EQ(e.state, wwdEntry::WAIT_DISCOVERY);
    EXPECT_EQ(e.thr, 180);
    EXPECT_EQ(e.cnt, 1);

    // The retry wait counts from after the 1 s power-off pause: if it began before the pause, 1 +
    // 180 = 181 would already exceed 180 here.
    After(180);
    EXPECT_EQ(PowerMessages().size(), 2u);
    After(1);
    // The pass before this made the second cycle at 181 s; this makes the third, so six messages
    // in all, two per cycle.
    After(181);
    EXPECT_EQ(PowerMessages().size(), 6u);
    EXPECT_EQ(Count("Max trigger per recovery exceeded for port 2"), 1u);
    e = rkbaseWatchdog::Entry(2);
    EXPECT_EQ(e.state, wwdEntry::IDLE);
    EXPECT_EQ(e.cnt, 3);
    // Once the third trigger has left the entry idle, elapsed time alone starts nothing more.
    After(1000);
    EXPECT_EQ(PowerMessages().size(), 6u);
    // the count stays until the port is powered down
    rkbaseWatchdog::macDetected(2);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).cnt, 3);
    rkbaseWatchdog::portPoweredDown(2);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).cnt, 0);
}

TEST_F(WatchdogTest, JoinTimeoutGrowsAfterEachJoinFailure)
{
    rkbaseWatchdog::needKavro(3, false);
    EXPECT_EQ(Count("watchdog for kavro joining, timeout = 300 seconds"), 1u);
    After(301);
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0", "3:1"));
    // Each join failure triples the timeout: 300, then 900, then 2700. It is read without a port,
    // and an entry takes it as thr when needKavro starts a wait.
    EXPECT_EQ(Count("kavro join timeout updated to 900 seconds, trigger count = 1"), 1u);
    EXPECT_EQ(rkbaseWatchdog::NeedKavroTimeout(), 900);

    rkbaseWatchdog::needKavro(3, false); // rediscovered, waits again
    EXPECT_EQ(rkbaseWatchdog::Entry(3).thr, 900);
    After(900);
    EXPECT_EQ(PowerMessages().size(), 2u);
    After(1);
    // The trigger count reaches 2 because rediscovery restarts the wait without clearing the
    // count.
    EXPECT_EQ(Count("kavro join timeout updated to 2700 seconds, trigger count = 2"), 1u);

    // a recovery in another state, or a camera joining, goes back to 300
    rkbaseWatchdog::needKavro(3, false);
    rkbaseWatchdog::kavroFound(3);
    EXPECT_EQ(Count("kavro joined!"), 1u);
    EXPECT_EQ(rkbaseWatchdog::NeedKavroTimeout(), 300);
    EXPECT_EQ(rkbaseWatchdog::Entry(3).state, wwdEntry::IDLE);
}

TEST_F(WatchdogTest, UploadOrDockedCameraPausesTheWait)
{
    rkbaseWatchdog::needKavro(2, false);
    rkbaseWatchdog::shutdownToPoweroff(3);
    rkbaseWatchdog::isUploading(2, true);
    rkbaseWatchdog::updateDockState(3, true);
    EXPECT_EQ(Count("Global U: [0 0 1 0 0 ] D: [0 0 0 0 0 ]"), 1u);
    // Ten passes cover 4000 s, far beyond both the 300 s join wait and the 60 s power-off wait.
    for (int i = 0; i < 10; ++i)
        After(400);
    EXPECT_THAT(PowerMessages(), IsEmpty());
    rkbaseWatchdog::isUploading(2, false);
    rkbaseWatchdog::updateDockState(3, false);
    // The held time does not count: 61 s exceeds port 3's 60 s, while port 2 has used only 61 of
    // its 300 s and stays quiet.
    After(61);
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0", "3:1"));
    // Port 2 has now waited 61 + 1 + 240 = 302 s, the 1 s being the pause in port 3's power cycle.
    After(240); // port 2's wait is over; port 3 waits for rediscovery again
    auto power = PowerMessages();
    // At least four, since port 3 may be cycled again in this same pass; the assertion also guards
    // the indexing below.
    ASSERT_GE(power.size(), 4u);
    EXPECT_EQ(power[2], "2:0");
    EXPECT_EQ(power[3], "2:1");
}

TEST_F(WatchdogTest, EventsOutsideTheirPortsAndRepeatsAreIgnored)
{
    rkbaseWatchdog::macDetected(4);
    rkbaseWatchdog::needKavro(4, true);
    rkbaseWatchdog::shutdownToPoweroff(1);
    // Port 4 takes neither a discovery nor a join wait, even a forced one, and port 1 no power-off
    // wait, so all five entries stay idle.
    for (int port = 0; port < 5; ++port)
        EXPECT_EQ(rkbaseWatchdog::Entry(port).state, wwdEntry::IDLE);
    // A port number beyond the five entries is answered with false.
    EXPECT_FALSE(rkbaseWatchdog::isActive(7));

    // needKavro after a camera joined: only a forced one restarts the wait
    rkbaseWatchdog::needKavro(2, false);
    rkbaseWatchdog::kavroFound(2);
    rkbaseWatchdog::needKavro(2, false);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::IDLE);
    rkbaseWatchdog::needKavro(2, true);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_JOIN);
    // an identified base's MAC starts no discovery wait
    rkbaseWatchdog::macDetected(2);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_JOIN);

    wwdEntry e;
    e.state = 7;
    EXPECT_STREQ(e.state2str(), "Unknown state");
    e.state = 3;
    EXPECT_STREQ(e.state2str(), "Waiting for power off");
}

TEST_F(WatchdogTest, LogStateLayout)
{
    rkbaseWatchdog::shutdownToPoweroff(2);
    // Drops what starting the wait logged, so the exact comparison below sees only the dump.
    syslog_.clear();
    rkbaseWatchdog::LogState();
    std::vector<std::string> expected = {
        "===== AirStation Watchdog State =====",
        "Global U: [0 0 0 0 0 ] D: [0 0 0 0 0 ]",
        "Watchdog Port 0 S: IDLE ID: 0 V: 0 CNT: 0 THR: 0sec",
        "Watchdog Port 1 S: IDLE ID: 0 V: 0 CNT: 0 THR: 0sec",
        "Watchdog Port 2 S: Waiting for power off ID: 0 V: 0 CNT: 0 THR: 60sec",
        "Watchdog Port 3 S: IDLE ID: 0 V: 0 CNT: 0 THR: 0sec",
        "Watchdog Port 4 S: IDLE ID: 0 V: 0 CNT: 0 THR: 0sec",
        "==========",
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(WatchdogTest, ThreadRunsWhileSomePortWaits)
{
    zel::SetClock(nullptr); // the thread sleeps on real time here
    rkbaseWatchdog::SetThreadEnabled(true);
    rkbaseWatchdog::macDetected(2);
    EXPECT_TRUE(rkbaseWatchdog::ThreadRunning());
    // Ending the last wait also ends the thread, and it has finished by the time the call returns,
    // so the next check needs no sleep.
    rkbaseWatchdog::portPoweredDown(2);
    EXPECT_FALSE(rkbaseWatchdog::ThreadRunning());
    EXPECT_EQ(Count("rkbaseWatchdog stopped"), 1u);
    rkbaseWatchdog::macDetected(3);
    EXPECT_TRUE(rkbaseWatchdog::ThreadRunning());
    // Unlike the power-down above, this ends the thread while port 3 is still waiting, and resets
    // that entry to idle.
    rkbaseWatchdog::stop();
    EXPECT_FALSE(rkbaseWatchdog::ThreadRunning());
    EXPECT_EQ(rkbaseWatchdog::Entry(3).state, wwdEntry::IDLE);
    // One line for each of the two thread runs.
    EXPECT_EQ(Count("run: rkbaseWatchdog thread stopped!"), 2u);
    // The manual clock returns only after the thread has ended, so no running thread has its clock
    // swapped.
    zel::SetClock(&clock_);
}
