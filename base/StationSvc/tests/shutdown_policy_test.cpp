// The shutdown policy of StationSvc run in process on virtual time: the
// grace after start, the upload and charge allowances of a pending request
// with the timer thread's KRB_TIMEOUT, the final countdown, the ways out of
// it and the immediate paths to SHUTTING_DOWN.
#include "station_fixture.h"

#include "basecommon/KavroBaseIpc.h"
#include "zeltest/launcher.h"

#include <limits>

namespace stationtest {
namespace {

using S = StationSvcState;

// Drives the daemon's loop through shutdown scenarios by queueing messages and stepping a virtual
// clock, then checks the state, the elapsed seconds and the log counts. A typical test calls
// Start, queues dock, charge or upload reports, and then uses the return value of
// RequestShutdownAt as the zero point for its deadline checks. The accepted ranges leave room for
// one-second steps and for the 10 s polls of the timer thread. Where the broadcast is checked,
// Stop comes first, so the loop has been joined and Finish has run. Two table tests rebuild the
// fixture for each row with TearDown and SetUp.
class ShutdownPolicy : public StationFixture {
protected:
    // A pending request at t (seconds after start); returns when it was
    // taken, with the timer thread asleep.
    seconds RequestShutdownAt(seconds t)
    {
        // Time only moves forward: with a t already reached, as in RequestShutdownAt(Elapsed()),
        // the request goes out at once.
        if (Elapsed() < t)
            Advance(t - Elapsed());
        SendInt(SHUTDOWN_PENDING_STATUS, 2);
        // The loop takes the message during this second, so the result lies one second after the
        // send: a request at 25 s returns 26.
        Advance(seconds(1));
        seconds taken = Elapsed();
        // Both the loop and the timer thread must be asleep on the clock before a caller makes a
        // long Advance; otherwise the timer thread could start its wait after time has already
        // moved.
        Settle(2);
        return taken;
    }

    // A docked camera with a full battery that uploads.
    void DockUploadingCharged()
    {
        SendText(KAVRO_DOCKED, 33, "SN0001");
        SendInt(KAVRO_CHARGE_STATE, 2);
        // The first value marks a running upload; FinishedUploadEndsTheWaitAtOnce sends {0, 1} to
        // end it.
        SendInts(KAVRO_UPLOAD_IN_PROGRESS, {1, 0});
    }

    void ExpectShutdownBroadcast()
    {
        for (auto *p : {dockLink_.get(), peerBroker_.get(), cargo_.get()}) {
            ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !IntsOf(*p, SHUTTING_DOWN).empty(); })) << p->name();
            // Comparing the whole vector also catches a repeated broadcast: {1, 1} would fail.
            EXPECT_EQ(IntsOf(*p, SHUTTING_DOWN), std::vector<int32_t>{1}) << p->name();
        }
    }
};

TEST_F(ShutdownPolicy, PendingRequestReachesCountdownInTheSamePassThenShutsDown)
{
    Start();
    // 25 s is past the 20 s grace and nothing is docked, so no allowance delays the countdown.
    seconds taken = RequestShutdownAt(seconds(25));
    ASSERT_EQ(State(), S::FinalCountdown) << "readiness runs after the request in the same pass";
    EXPECT_EQ(log_.count("Ready for shutdown"), 1u);
    EXPECT_EQ(log_.count("Starting final countdown..."), 1u);

    // With the request taken at 26 s this stops at 324 s, two seconds before the earliest
    // permitted end at 326 s.
    Advance(seconds(298));
    EXPECT_EQ(State(), S::FinalCountdown);
    EXPECT_TRUE(IntsOf(*dockLink_, SHUTTING_DOWN).empty());
    seconds down = StepUntil(S::ShuttingDown, seconds(5));
    // StepUntil gives -1 when the state is not reached, which must be ruled out before the
    // subtraction below.
    ASSERT_GT(down.count(), 0);
    EXPECT_GE((down - taken).count(), 300);
    EXPECT_LE((down - taken).count(), 302);

    Stop();
    ExpectShutdownBroadcast();
    EXPECT_EQ(stubs_.Calls("systemctl"), (std::vector<std::vector<std::string>>{{"start", "haltguard.service"}}));
    EXPECT_EQ(log_.count("Shutting down"), 1u);
}

TEST_F(ShutdownPolicy, NeverReadyInTheFirstTwentySeconds)
{
    Start();
    // Taken at about 4 s, inside the grace, so the request has to stay pending until 20 s.
    RequestShutdownAt(seconds(3));
    EXPECT_EQ(State(), S::Running);
    seconds ready = StepUntil(S::FinalCountdown, seconds(30));
    EXPECT_GE(ready.count(), 20);
    EXPECT_LE(ready.count(), 21);
}

// Allowances of the default configuration: the countdown starts once the
// timer thread reported the deadline (10 s polls) and the loop took it.
TEST_F(ShutdownPolicy, UploadAndChargeAllowancesExpireWithinTenSecondsOfTheirDeadlines)
{
    struct Row {
        const char *what;
        bool uploading;
        int32_t chargeState; // -1: no charge report (docked: charging)
        // Time from taking the request to the deadline that decides; where upload and charge both
        // apply, the longer one.
        seconds allowance;
    };
    const Row kRows[] = {
        {"uploading, charged", true, 2, minutes(30)},
        {"charging", false, 1, minutes(300)},
        {"low battery counts as charging", false, 0, minutes(300)},
        {"uploading and charging", true, -1, minutes(300)},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // The framework has already run SetUp once, so even the first row starts with a TearDown.
        // The clock keeps its time across rows, but Start takes a new zero point, so Elapsed
        // begins at 0 again.
        TearDown();
        SetUp();
        Start();
        SendText(KAVRO_DOCKED, 33, "SN0001");
        if (row.uploading)
            SendInts(KAVRO_UPLOAD_IN_PROGRESS, {1, 0});
        if (row.chargeState >= 0)
            SendInt(KAVRO_CHARGE_STATE, row.chargeState);
        seconds taken = RequestShutdownAt(seconds(30));
        ASSERT_EQ(State(), S::Running);

        const seconds deadline = taken + row.allowance;
        // For the first row: taken at 31 s, deadline 31 + 1800 = 1831 s, so this stops at 1829 s,
        // still Running.
        Advance(deadline - Elapsed() - seconds(2));
        EXPECT_EQ(State(), S::Running);
        // Holds only for the row that uploads and charges: its 30 minutes for the upload run out
        // long before the 300 for the charge.
        if (row.uploading && row.allowance > minutes(30)) {
            EXPECT_GT(log_.count("Shutdown pending, done uploading, still charging"), 0u)
                << "the upload allowance expired first";
        }
        seconds ready = StepUntil(S::FinalCountdown, seconds(15));
        ASSERT_GT(ready.count(), 0);
        EXPECT_GT(ready, deadline);
        // Up to 10 s for the timer thread's next poll and one for the loop to take its message; in
        // the first row the countdown must start after 1831 s and by 1842 s.
        EXPECT_LE(ready, deadline + seconds(11));
    }
}

TEST_F(ShutdownPolicy, FinishedUploadEndsTheWaitAtOnce)
{
    Start();
    DockUploadingCharged();
    RequestShutdownAt(seconds(30));
    Advance(minutes(10));
    EXPECT_EQ(State(), S::Running);
    EXPECT_GT(log_.count("Shutdown pending, still uploading"), 0u);
    // Sent some 20 minutes before the upload allowance would run out, so only the report itself
    // can explain the countdown one second later.
    SendInts(KAVRO_UPLOAD_IN_PROGRESS, {0, 1});
    Advance(seconds(1));
    EXPECT_EQ(State(), S::FinalCountdown);
}

TEST_F(ShutdownPolicy, SecondRequestRestartsBothAllowances)
{
    Start();
    DockUploadingCharged();
    RequestShutdownAt(seconds(30));
    Advance(minutes(20));
    seconds second = RequestShutdownAt(Elapsed());
    // The first request is taken at 31 s and the second at 1232 s, so this reaches 3027 s: well
    // past the first deadline of 1831 s, five seconds short of the second at 3032 s.
    Advance(minutes(30) - seconds(5));
    EXPECT_EQ(State(), S::Running) << "the first request's deadline no longer counts";
    seconds ready = StepUntil(S::FinalCountdown, seconds(20));
    EXPECT_GT(ready, second + minutes(30));
    EXPECT_LE(ready, second + minutes(30) + seconds(11));
}

TEST_F(ShutdownPolicy, CancelStopsTheTimerAndClearsExpiredAllowances)
{
    Start();
    SendText(KAVRO_DOCKED, 33, "SN0001");
    SendInts(KAVRO_UPLOAD_IN_PROGRESS, {1, 0});
    RequestShutdownAt(seconds(30));
    // Past the 30 minutes for the upload but far within the 300 for the charge; with no charge
    // report the docked camera counts as charging.
    Advance(minutes(31));
    ASSERT_GT(log_.count("Shutdown pending, done uploading, still charging"), 0u);

    Deliver(SHUTDOWN_PENDING_STATUS, 1);
    Settle(1); // the timer thread ended
    // Six hours exceed the 300 minute charge allowance too, so a deadline that outlived the cancel
    // would show up as a countdown.
    Advance(hours(6));
    EXPECT_EQ(State(), S::Running) << "no shutdown is pending";

    // Counts add up over the test, and the lines from the first request would otherwise spoil the
    // zero expected below.
    log_.clear();
    RequestShutdownAt(Elapsed());
    Advance(seconds(5));
    EXPECT_GT(log_.count("Shutdown pending, still uploading"), 0u) << "the upload allowance starts afresh";
    EXPECT_EQ(log_.count("done uploading"), 0u);
}

TEST_F(ShutdownPolicy, CancelOrDockingDuringTheCountdownReturnsToRunning)
{
    Start();
    RequestShutdownAt(seconds(30));
    ASSERT_EQ(State(), S::FinalCountdown);
    Advance(seconds(100));
    Deliver(SHUTDOWN_PENDING_STATUS, 1);
    EXPECT_EQ(State(), S::Running);
    EXPECT_EQ(log_.count("Abandoning the countdown"), 1u);
    // Twice the 300 s countdown, so one that kept running after the cancel would have ended by
    // now.
    Advance(minutes(10));
    EXPECT_EQ(State(), S::Running);

    // docking during a new countdown: back to Running, the grace again, then
    // a countdown of 300 s from its own start (the docking left the charge
    // flag as it was)
    RequestShutdownAt(Elapsed());
    ASSERT_EQ(State(), S::FinalCountdown);
    Advance(seconds(200));
    SendText(KAVRO_DOCKED, 33, "SN0002");
    Advance(seconds(1));
    EXPECT_EQ(State(), S::Running);
    seconds docked = Elapsed();
    // No new request is sent: unlike a cancel, docking leaves the request pending, and the
    // countdown comes back by itself once the grace is over.
    seconds again = StepUntil(S::FinalCountdown, seconds(25));
    EXPECT_GE((again - docked).count(), 20);
    seconds down = StepUntil(S::ShuttingDown, seconds(310));
    // The 200 s spent in the interrupted countdown must not be credited; otherwise this one would
    // end after about 100 s.
    EXPECT_GE((down - again).count(), 300);
    EXPECT_LE((down - again).count(), 302);
}

TEST_F(ShutdownPolicy, ImmediateRequestTerminateAndSigintShutDownAtOnce)
{
    struct Row {
        const char *what;
        bool inCountdown;
        int how; // 0: state 3, 1: TERMINATE, 2: SIGINT
    };
    const Row kRows[] = {
        {"state 3", false, 0},   {"TERMINATE", false, 1},           {"SIGINT", false, 2},
        {"TERMINATE in the countdown", true, 1}, {"SIGINT in the countdown", true, 2},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        Start();
        if (row.inCountdown) {
            RequestShutdownAt(seconds(30));
            ASSERT_EQ(State(), S::FinalCountdown);
        }
        if (row.how == 0)
            SendInt(SHUTDOWN_PENDING_STATUS, 3);
        else if (row.how == 1)
            SendBare(TERMINATE);
        else
            sigint_ = true;
        // The stub directory lives through the TearDown and SetUp of each row, so the check below
        // compares with a count taken here instead of expecting exactly one call.
        size_t calls = stubs_.Calls("systemctl").size();
        seconds before = Elapsed();
        seconds down = StepUntil(S::ShuttingDown, seconds(3));
        ASSERT_GT(down.count(), 0);
        EXPECT_LE((down - before).count(), 2);
        Stop();
        ExpectShutdownBroadcast();
        EXPECT_EQ(stubs_.Calls("systemctl").size(), calls + 1);
    }
}

TEST_F(ShutdownPolicy, UnexpectedShutdownTypeAndUnhandledMessagesAreLogged)
{
    Start();
    // The other tests send 1 to cancel, 2 for a pending request and 3 for an immediate one; 7 is
    // none of these.
    Deliver(SHUTDOWN_PENDING_STATUS, 7);
    EXPECT_EQ(log_.count("Received unexpected ShutdownType"), 1u);
    Deliver(UPLOAD_SERVER_AVAILABLE, 0);
    // The bracketed number follows the state: 1 while Running here, 2 in FinalCountdown below.
    EXPECT_EQ(log_.count("[1] Didn't handle msg of type UPLOAD_SERVER_AVAILABLE"), 1u);
    RequestShutdownAt(seconds(30));
    ASSERT_EQ(State(), S::FinalCountdown);
    Deliver(KAVRO_UNDOCKED, 0);
    EXPECT_EQ(log_.count("[2] Didn't handle msg of type KAVRO_UNDOCKED"), 1u);
    EXPECT_EQ(State(), S::FinalCountdown);
}

TEST_F(ShutdownPolicy, DebugMessageMovesAPendingDeadline)
{
    Start();
    Deliver(DEBUG_MESSAGE, 25);
    EXPECT_EQ(log_.count("Shutdown is not pending. Adjustment ignored"), 1u);
    EXPECT_EQ(log_.count("Adjusting timeouts"), 0u);

    DockUploadingCharged();
    seconds taken = RequestShutdownAt(seconds(30));
    // A positive value brings the deadline closer, in minutes: 30 less 25 leaves 5 from the time
    // the request was taken.
    Deliver(DEBUG_MESSAGE, 25);
    EXPECT_EQ(log_.count("Adjusting timeouts by 25"), 1u);
    EXPECT_EQ(log_.count(" Uploading active: 4 minutes left"), 1u) << "5 minutes less one second, truncated";
    EXPECT_EQ(log_.count(" Charging complete"), 1u);

    const seconds deadline = taken + minutes(5);
    // The request taken at 31 s is now due at 331 s instead of 1831 s; this stops at 329 s.
    Advance(deadline - Elapsed() - seconds(2));
    EXPECT_EQ(State(), S::Running);
    seconds ready = StepUntil(S::FinalCountdown, seconds(15));
    EXPECT_GT(ready, deadline);
    EXPECT_LE(ready, deadline + seconds(11));
}

// Adjustments far beyond the clock's range saturate (no overflow), and one
// far back keeps the base waiting.
TEST_F(ShutdownPolicy, ExtremeAdjustmentsSaturate)
{
    Start();
    SendText(KAVRO_DOCKED, 33, "SN0001");
    SendInts(KAVRO_UPLOAD_IN_PROGRESS, {1, 0});
    RequestShutdownAt(seconds(30));
    // A negative value moves the deadlines away, here by more than 4000 years each time. Sending
    // it twice also tests adding to a deadline that is already at the limit.
    Deliver(DEBUG_MESSAGE, std::numeric_limits<int32_t>::min());
    Deliver(DEBUG_MESSAGE, std::numeric_limits<int32_t>::min());
    // Longer than both default allowances (30 and 300 minutes), so a wrapped deadline would have
    // expired by now.
    Advance(hours(6));
    EXPECT_EQ(State(), S::Running);
    EXPECT_EQ(log_.count("done uploading"), 0u);
    Deliver(DEBUG_MESSAGE, std::numeric_limits<int32_t>::max());
    Deliver(DEBUG_MESSAGE, std::numeric_limits<int32_t>::max());
    seconds ready = StepUntil(S::FinalCountdown, seconds(15));
    EXPECT_GT(ready.count(), 0) << "both deadlines now lie in the past";
}

} // namespace
} // namespace stationtest
