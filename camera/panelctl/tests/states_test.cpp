// The UI state stacks in process: the template's rules and the run-stack
// handlers that initializeStates registers.
#include "fresh_states.h"
#include "panelctl.h"
#include "states.h"

#include "zeltest/capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using RunStack = std::vector<run_state>;
using MsgStack = std::vector<message_state>;

// Lists the names bottom to top, in the order of contents(), so that a failed comparison prints
// states rather than enum numbers.
std::string show(const RunStack &s)
{
    std::ostringstream o;
    for (run_state r : s)
        o << run_states.display_state(r) << " ";
    return o.str();
}

// Adds recording watchers beside the handlers that initializeStates registers. Each test then
// assigns a stack, drives set and clear, and compares both the contents and what the watchers saw.
// gtest builds a new fixture for each test, so the records start empty.
class StateStacks : public FreshStates {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so the watchers are added to the stacks it leaves behind.
        FreshStates::SetUp();
        // watchers: count DOCKED exits and every entry request
        run_states.add_exit_handler(DOCKED, [this](const run_state &removed, const run_state &other) {
            dockedExits.push_back({removed, other});
        });
        run_states.add_exit_handler(MUTED_AUDIO, [this](const run_state &removed, const run_state &other) {
            mutedExits.push_back({removed, other});
        });
        // A handler registered under UNDEFINED runs whichever state is being set: a later set of
        // STATE_MFD raises entries to 1 although nothing was registered for that state.
        run_states.add_entry_handler(UNDEFINED, [this](const run_state &, const run_state &) { ++entries; });
    }

    // Each pair holds the removed state first, then the other state the exit handler was given:
    // the one below if the removed state was the top, or the current top if it lay deeper.
    std::vector<std::pair<run_state, run_state>> dockedExits;
    std::vector<std::pair<run_state, run_state>> mutedExits;
    int entries = 0;
};

TEST_F(StateStacks, InitialStacks)
{
    // contents() lists the bottom first, so the last element, STARTING_UP, is the one get()
    // returns.
    EXPECT_EQ((RunStack{RUNNING, STARTING_UP}), run_states.contents());
    EXPECT_EQ(STARTING_UP, run_states.get());
    EXPECT_EQ(NO_ERROR, error_states.get());
    EXPECT_EQ(NO_MESSAGE, message_states.get());
    EXPECT_EQ("GPS_LOCK", run_states.display_state(GPS_LOCK));
    EXPECT_EQ("SECURED", message_states.display_state(SECURED));
    // 77 has no name in the table, so the lookup must fall back to a fixed text.
    EXPECT_EQ("Unknown", run_states.display_state(static_cast<run_state>(77)));
}

// One step of a case: set or clear (of a state, or of the top) on the run
// or the message stack.
struct Step {
    enum Kind { Set, Clear, ClearTop, SetMsg } kind;
    // An int, so that one field can carry a run_state, a message_state or a number outside both,
    // such as 99. ClearTop ignores it.
    int state;
};

// Start stacks, the steps to run on them, and the stacks expected afterwards, all written bottom
// first. dockedExits is the number of times DOCKED must leave through its exit handlers during the
// steps.
struct Case {
    const char *what;
    RunStack start;
    MsgStack startMsg;
    std::vector<Step> steps;
    RunStack run;
    MsgStack msg;
    size_t dockedExits;
};

// The expected stacks show pushes and handler effects together. In the second case the set gives
// RUNNING, MUTED_AUDIO, STATE_MFD, MUTED_AUDIO, and the clear then takes the last entry, not the
// one at index 1. In the recording start, PRE_RECORDING and SLEEPING are both gone once RECORDING
// is set, while BACKLIGHT_START stays.
const Case kCases[] = {
    {"set of the top is a no-op", {RUNNING, MUTED_AUDIO}, {}, {{Step::Set, MUTED_AUDIO}}, {RUNNING, MUTED_AUDIO}, {}, 0},
    {"a deeper state is pushed again, clear takes the upper copy",
     {RUNNING, MUTED_AUDIO, STATE_MFD},
     {},
     {{Step::Set, MUTED_AUDIO}, {Step::Clear, MUTED_AUDIO}},
     {RUNNING, MUTED_AUDIO, STATE_MFD},
     {},
     0},
    {"clear below the top keeps the order", {RUNNING, STATE_MFD, MUTED_AUDIO, CREATING_RATF}, {},
     {{Step::Clear, STATE_MFD}}, {RUNNING, MUTED_AUDIO, CREATING_RATF}, {}, 0},
    {"clear of an absent state", {RUNNING}, {}, {{Step::Clear, SLEEPING}}, {RUNNING}, {}, 0},
    {"clear of the top on an empty stack", {}, {}, {{Step::ClearTop, 0}}, {}, {}, 0},
    {"DOCKED replaces everything, without the old DOCKED's exit",
     {RUNNING, DOCKED, RECORDING, BACKLIGHT},
     {},
     {{Step::Set, DOCKED}},
     {RUNNING, DOCKED},
     {},
     0},
    {"RUNNING over DOCKED removes it through its exit", {RUNNING, DOCKED}, {}, {{Step::Set, RUNNING}}, {RUNNING},
     {}, 1},
    {"GPS_LOCK stays while set", {RUNNING}, {}, {{Step::Set, GPS_LOCK}}, {RUNNING, GPS_LOCK}, {}, 0},
    {"any other state removes GPS_LOCK", {RUNNING, GPS_LOCK}, {}, {{Step::Set, MUTED_AUDIO}},
     {RUNNING, MUTED_AUDIO}, {}, 0},
    {"SLEEPING clears the sleep warning", {RUNNING, PRE_RUNNING_NOT_DOCKED}, {CHECKOUT_ALERT, SLEEP_WARNING},
     {{Step::Set, SLEEPING}}, {RUNNING, SLEEPING}, {CHECKOUT_ALERT}, 0},
    {"a recording start", {RUNNING, BACKLIGHT_START, SLEEPING}, {}, {{Step::Set, PRE_RECORDING}, {Step::Set, RECORDING}},
     {RUNNING, BACKLIGHT_START, RECORDING}, {}, 0},
    {"selection after a recording", {RUNNING, RECORDING, RECORDING_MAX_EVENT_TIME_WARNING}, {},
     {{Step::Set, PRE_SELECTION}, {Step::Set, SELECTION_RESTART}, {Step::Set, SELECTION}, {Step::Set, POST_SELECTION}},
     {RUNNING, POST_SELECTION}, {}, 0},
    {"RUNNING sweeps the docked and backlight states",
     {RUNNING, STAGING_DONE, PRE_RUNNING, BACKLIGHT, SLEEPING, RECORDING_MAX_EVENT_TIME_WARNING},
     {},
     {{Step::Set, RUNNING}},
     {RUNNING},
     {},
     0},
    {"shutting down", {RUNNING, UPDATING, BACKLIGHT_DOCKED}, {}, {{Step::Set, SHUTTING_DOWN}, {Step::Set, SHUT_DOWN}},
     {SHUT_DOWN}, {}, 0},
    {"warning cancelled", {RUNNING, RECORDING, RECORDING_MAX_EVENT_TIME_WARNING}, {},
     {{Step::Set, RECORDING_MAX_EVENT_TIME_WARNING_CANCELED}},
     {RUNNING, RECORDING, RECORDING_MAX_EVENT_TIME_WARNING_CANCELED}, {}, 0},
    {"download done", {RUNNING, DOWNLOADING}, {}, {{Step::Set, DOWNLOADING_DONE}}, {RUNNING, DOWNLOADING_DONE}, {}, 0},
    {"a value outside the table is pushed", {RUNNING}, {}, {{Step::Set, 99}}, {RUNNING, static_cast<run_state>(99)},
     {}, 0},
    {"message stack: push and pop only", {RUNNING}, {SENSOR_CONNECTING},
     {{Step::SetMsg, UPLOAD_DONE}, {Step::SetMsg, CRITICAL_DONE}}, {RUNNING}, {SENSOR_CONNECTING, UPLOAD_DONE, CRITICAL_DONE}, 0},
};

TEST_F(StateStacks, Transitions)
{
    // All cases run in one fixture with the same handlers, so both stacks are assigned again
    // before each case and nothing carries over from the one before.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        run_states.assign(c.start);
        message_states.assign(c.startMsg);
        // Emptied after the stacks are assigned, so the count covers the steps alone.
        dockedExits.clear();
        for (const Step &s : c.steps) {
            switch (s.kind) {
            case Step::Set:
                run_states.set(static_cast<run_state>(s.state));
                break;
            case Step::Clear:
                run_states.clear(static_cast<run_state>(s.state));
                break;
            case Step::ClearTop:
                // The expected result is fixed to UNDEFINED, which is what clearing an empty run
                // stack returns. A case that uses ClearTop must therefore reach this step with no
                // states left.
                EXPECT_EQ(UNDEFINED, run_states.clear());
                break;
            case Step::SetMsg:
                message_states.set(static_cast<message_state>(s.state));
                break;
            }
        }
        EXPECT_EQ(c.run, run_states.contents()) << show(run_states.contents());
        EXPECT_EQ(c.msg, message_states.contents());
        EXPECT_EQ(c.dockedExits, dockedExits.size());
    }
}

TEST_F(StateStacks, SetOfTheTopRunsNoHandlerAndLogsNothing)
{
    // entries is not reset after this assign, so the check for 0 below also requires that assign
    // itself runs no entry handler.
    run_states.assign({RUNNING, MUTED_AUDIO});
    // Capturing starts after the assign, which leaves only the lines of the two set calls to
    // check.
    zeltest::ZlogCapture log(true);
    run_states.set(MUTED_AUDIO);
    EXPECT_EQ(0, entries);
    EXPECT_TRUE(log.texts().empty());
    run_states.set(STATE_MFD);
    EXPECT_EQ(1, entries);
    EXPECT_TRUE(log.contains(">>>Adding Run state: STATE_MFD"));
}

TEST_F(StateStacks, ExitHandlersAndLogLines)
{
    // MUTED_AUDIO sits at index 1 with two states above it, so the clear takes the path for a
    // state that is not the top.
    run_states.assign({RUNNING, MUTED_AUDIO, STATE_MFD, CREATING_RATF});
    zeltest::ZlogCapture log(true);
    run_states.clear(MUTED_AUDIO);
    ASSERT_EQ(1u, mutedExits.size());
    EXPECT_EQ(MUTED_AUDIO, mutedExits[0].first);
    EXPECT_EQ(CREATING_RATF, mutedExits[0].second) << "the current top, for a state below it";
    // The whole list is compared, so an extra or reordered line fails too. After the removal three
    // states are left, printed from the top at index 2 down to 0.
    std::vector<std::string> expect = {">>>Clearing Run State: MUTED_AUDIO (NOT OFF THE TOP)",
                                       ">>>Current Run States (3)", ">>> 2 CREATING_RATF", ">>> 1 STATE_MFD",
                                       ">>> 0 RUNNING"};
    EXPECT_EQ(expect, log.texts());

    run_states.assign({RUNNING, MUTED_AUDIO});
    // Forgets the exit from the first half, so that index 0 below is the removal of the top.
    mutedExits.clear();
    EXPECT_EQ(MUTED_AUDIO, run_states.clear());
    ASSERT_EQ(1u, mutedExits.size());
    EXPECT_EQ(RUNNING, mutedExits[0].second) << "the state below, for the top";
    EXPECT_TRUE(log.contains(">>>Clearing Run State: MUTED_AUDIO"));

    message_states.assign({});
    // Drops the lines of the earlier removals, since the check below wants a completely empty log.
    log.clear();
    // An empty message stack answers with its own default, NO_MESSAGE, where the run stack answers
    // UNDEFINED.
    EXPECT_EQ(NO_MESSAGE, message_states.clear());
    message_states.clear(SECURED);
    EXPECT_TRUE(log.texts().empty()) << "nothing to clear, nothing logged";
}

TEST_F(StateStacks, ExecuteHoldsTheLockAndRefusesAnEmptyFunction)
{
    run_states.assign({RUNNING});
    bool ran = false;
    // The callback calls get and set from the thread that already holds the lock. With a lock that
    // cannot be taken twice by one thread, this test would hang instead of failing.
    run_states.execute([&] {
        if (run_states.get() == RUNNING) // re-entering under the held lock
            run_states.set(MUTED_AUDIO);
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(MUTED_AUDIO, run_states.get());
    EXPECT_THROW(run_states.execute(std::function<void()>()), std::bad_function_call);
}

TEST_F(StateStacks, ConcurrentRequestsKeepTheStackWhole)
{
    run_states.assign({RUNNING});
    // Each clear names the state to remove, so a thread takes back its own push even when the
    // other thread has pushed on top of it in the meantime.
    auto worker = [](run_state a, run_state b) {
        for (int i = 0; i < 300; ++i) {
            run_states.set(a);
            run_states.clear(a);
            run_states.set(b);
            run_states.clear(b);
        }
    };
    std::thread t1(worker, MUTED_AUDIO, STATE_MFD);
    std::thread t2(worker, CREATING_RATF, DISPLAY_SERIAL);
    t1.join();
    t2.join();
    // Read only after both joins. Every push was matched by a clear of the same state, so a lost
    // or doubled update shows as a leftover state or a missing RUNNING.
    EXPECT_EQ((RunStack{RUNNING}), run_states.contents());
}

} // namespace
