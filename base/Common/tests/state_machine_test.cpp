// The state machine over a real own queue: handler order and the
// multiple-change warning, global handlers, exit and entry permissions,
// fixed transitions and state objects.
#include "log_capture.h"

#include "basecommon/KavroBaseIpc.h"
#include "basecommon/StateMachine.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The numeric values matter to the expectations: Start is 0, Idle 1 and Busy 2, and both the
// recorded calls and the log lines print them. NoChange is the answer of a handler that asks for
// no transition.
enum class TState { Start, Idle, Busy, NoChange };

// Shared by the test and the machine through ctx_, so whatever a handler pushes here can be
// compared once execute() has returned.
struct Ctx {
    std::vector<std::string> calls;
};

using Machine = StateMachine<TState, Ctx>;
using Result = std::pair<MsgState, TState>;

class StateMachineTest : public ::testing::Test {
protected:
    // The LogClient singleton is rebuilt first so that settings of an earlier test don't carry
    // over; the name set here is the one in expected lines such as <WRN PeerBroker>. A failed
    // ASSERT in SetUp keeps the test body from running, so the tests use queue_ and peer_
    // unchecked.
    void SetUp() override
    {
        LogClient::DestroyInstance();
        LogClient::Instance()->ProcessName("PeerBroker");
        LogClient::Instance()->Level(0xF17 | LVL_INF | LVL_DBG);
        // Both ends belong to this process: queue_ is opened by its pid and read by the machine,
        // peer_ by the process name looked up from the same pid. A message sent through peer_
        // therefore arrives in queue_.
        queue_ = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
        ASSERT_TRUE(queue_->IsOpen());
        std::string name;
        ASSERT_TRUE(getProcessNameByPID(getpid(), name));
        peer_ = std::make_unique<IPC_MessageQueue>(name, true);
        ctx_ = std::make_shared<Ctx>();
    }
    void TearDown() override { LogClient::DestroyInstance(); }

    // The ASSERT leaves just this helper when sending fails; the test itself goes on to its own
    // expectations.
    void Send(uint16_t type) { ASSERT_TRUE(peer_->SendMsg(ZelMsgInt(type, 0), SEND_NONE)); }

    // A handler that records "<tag>:<type>" and answers r.
    Machine::Handler Recorder(const std::string &tag, Result r)
    {
        // Tag and answer are captured by value because the handler is called after Recorder has
        // returned. The message is read without a null check: in a turn with nothing queued the
        // machine passes an empty message of type 0, hence entries such as "h0:0".
        return [tag, r](Ctx *c, TState, ZelMsgBase *m) {
            c->calls.push_back(tag + ":" + std::to_string(m->type));
            return r;
        };
    }

    std::shared_ptr<IPC_MessageQueue> queue_;
    std::unique_ptr<IPC_MessageQueue> peer_;
    std::shared_ptr<Ctx> ctx_;
    SyslogCapture log_;
};

// Neither consumes the message nor asks for another state.
const Result kKeep{MsgState::NotHandled, TState::NoChange};

TEST_F(StateMachineTest, AllStateHandlersRunAndTheLastChangeWins)
{
    struct Row {
        const char *what;
        std::vector<Result> answers;
        TState final;
        // One less than the number of answers other than NoChange: three changes give 2. An answer
        // that names the current state counts too, so Start followed by Busy gives 1.
        size_t warnings;
        // The value 2 says that the winning answer differs from the current state; the 1 for a
        // received message is missing here because nothing is sent. Busy followed by Start ends
        // where it began and gives 0.
        int result; // without a message
    };
    const Row kRows[] = {
        {"no change", {kKeep, kKeep}, TState::Start, 0, 0},
        {"one change", {{MsgState::NotHandled, TState::Idle}, kKeep}, TState::Idle, 0, 2},
        {"two changes", {{MsgState::Handled, TState::Idle}, {MsgState::NotHandled, TState::Busy}}, TState::Busy, 1, 2},
        {"three changes",
         {{MsgState::NotHandled, TState::Idle}, {MsgState::NotHandled, TState::Busy}, {MsgState::NotHandled, TState::Idle}},
         TState::Idle,
         2,
         2},
        {"current state asked for", {{MsgState::NotHandled, TState::Start}}, TState::Start, 0, 0},
        {"current state then another", {{MsgState::NotHandled, TState::Start}, {MsgState::NotHandled, TState::Busy}},
         TState::Busy, 1, 2},
        {"another then current", {{MsgState::NotHandled, TState::Busy}, {MsgState::NotHandled, TState::Start}},
         TState::Start, 1, 0},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        ctx_->calls.clear();
        log_.clear();
        Machine m(TState::Start, queue_, ctx_);
        std::vector<std::string> expectedCalls;
        // In "two changes" the first handler answers Handled and the second is still expected to
        // run: consuming a message does not stop the other handlers of the same state.
        for (size_t i = 0; i < row.answers.size(); ++i) {
            m.AddHandler(TState::Start, Recorder("h" + std::to_string(i), row.answers[i]));
            expectedCalls.push_back("h" + std::to_string(i) + ":0");
        }
        m.SetExitHandler(TState::Start, [](Ctx *c, TState next) {
            c->calls.push_back("exit->" + std::to_string(static_cast<int>(next)));
            return Permission::Allow;
        });
        EXPECT_EQ(m.execute(), row.result);
        EXPECT_EQ(m.CurrentState(), row.final);
        // The exit handler is expected only for a real transition. Busy followed by Start leaves
        // the state as it was, so there is no "exit->" entry although a change was asked for.
        if (row.final != TState::Start)
            expectedCalls.push_back("exit->" + std::to_string(static_cast<int>(row.final)));
        EXPECT_EQ(ctx_->calls, expectedCalls) << "every handler, in order, with the empty message";
        EXPECT_EQ(log_.count("<WRN PeerBroker> StateMachine: 0 : Multiple handlers changing state, prioritizing last"),
                  row.warnings);
        // The number after "StateMachine:" is the state being left, the last one the state
        // entered, so a move to Busy logs "0 : Transitioning states 2".
        if (row.final != TState::Start) {
            EXPECT_EQ(log_.count("<DBG PeerBroker> StateMachine: 0 : Transitioning states " +
                                 std::to_string(static_cast<int>(row.final))),
                      1u);
        }
    }
}

TEST_F(StateMachineTest, GlobalHandlersSeeOnlyUnconsumedMessages)
{
    struct Row {
        const char *what;
        int sendType; // -1: no message
        MsgState stateAnswer;
        std::vector<MsgState> globalAnswers;
        std::vector<std::string> calls;
        int result;
    };
    // KAVRO_DOCKED is recorded as 1 and TERMINATE as 14. In the first row the state handler
    // answers NotHandled and the global handler is still not called, since without a message there
    // is nothing to pass on.
    const Row kRows[] = {
        {"no message", -1, MsgState::NotHandled, {MsgState::NotHandled}, {"s:0"}, 0},
        {"consumed by the state", KAVRO_DOCKED, MsgState::Handled, {MsgState::NotHandled}, {"s:1"}, 1},
        {"left over reaches all", KAVRO_DOCKED, MsgState::NotHandled, {MsgState::NotHandled, MsgState::NotHandled},
         {"s:1", "g0:1", "g1:1"}, 1},
        {"first global consumes", TERMINATE, MsgState::NotHandled, {MsgState::Handled, MsgState::NotHandled},
         {"s:14", "g0:14"}, 1},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        ctx_->calls.clear();
        Machine m(TState::Idle, queue_, ctx_);
        m.AddHandler(TState::Idle, Recorder("s", {row.stateAnswer, TState::NoChange}));
        for (size_t i = 0; i < row.globalAnswers.size(); ++i)
            m.AddGlobalHandler(Recorder("g" + std::to_string(i), {row.globalAnswers[i], TState::NoChange}));
        // One message for one execute(): the turn below takes it off the queue, so nothing is left
        // for the machine of the next row, which reads the same queue.
        if (row.sendType >= 0)
            Send(static_cast<uint16_t>(row.sendType));
        EXPECT_EQ(m.execute(), row.result);
        EXPECT_EQ(ctx_->calls, row.calls);
    }

    // a global handler's change counts like a state handler's
    Machine m(TState::Idle, queue_, ctx_);
    // NotHandled lets the message through to the global handler, whose Busy comes after the Start
    // asked for here and therefore wins. Two requests give one warning, and the result is 3: 1 for
    // the message plus 2 for the change.
    m.AddHandler(TState::Idle, Recorder("s", {MsgState::NotHandled, TState::Start}));
    m.AddGlobalHandler(Recorder("g", {MsgState::Handled, TState::Busy}));
    log_.clear();
    Send(SHUTTING_DOWN);
    EXPECT_EQ(m.execute(), 3);
    EXPECT_EQ(m.CurrentState(), TState::Busy);
    EXPECT_EQ(log_.count("Multiple handlers changing state, prioritizing last"), 1u);
}

TEST_F(StateMachineTest, ExitAndEntryPermissions)
{
    struct Row {
        const char *what;
        Permission exit;
        Permission entry;
        bool withMessage;
        int result;
        TState final;
        std::vector<std::string> calls;
        const char *line; // expected line, "" for none
        int priority;
    };
    // A denied exit still gives 2, or 3 with a message: the result tells that a change was asked
    // for, not that it took place. A denied entry comes too late to hold the old state; the
    // machine is in Busy and logs an error.
    const Row kRows[] = {
        {"both allow", Permission::Allow, Permission::Allow, false, 2, TState::Busy,
         {"exit Idle->2", "entry Busy<-1"}, "", 0},
        {"exit denies", Permission::Deny, Permission::Allow, false, 2, TState::Idle, {"exit Idle->2"},
         "<INF PeerBroker> StateMachine: 1 : Exit handler inhibiting state change", LOG_INFO},
        {"exit denies, with message", Permission::Deny, Permission::Allow, true, 3, TState::Idle, {"exit Idle->2"},
         "<INF PeerBroker> StateMachine: 1 : Exit handler inhibiting state change", LOG_INFO},
        {"entry denies", Permission::Allow, Permission::Deny, false, 2, TState::Busy,
         {"exit Idle->2", "entry Busy<-1"}, "<ERR PeerBroker> StateMachine: 1 : Don't currently handle rollback ",
         LOG_ERR},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        ctx_->calls.clear();
        log_.clear();
        Machine m(TState::Idle, queue_, ctx_);
        m.AddHandler(TState::Idle, [](Ctx *, TState, ZelMsgBase *) { return Result{MsgState::Handled, TState::Busy}; });
        Permission exit = row.exit, entry = row.entry;
        // The exit handler gets the state to come, the entry handler the state just left. Exit is
        // asked first, and its denial keeps the entry handler from being called.
        m.SetExitHandler(TState::Idle, [exit](Ctx *c, TState next) {
            c->calls.push_back("exit Idle->" + std::to_string(static_cast<int>(next)));
            return exit;
        });
        m.SetEntryHandler(TState::Busy, [entry](Ctx *c, TState prev) {
            c->calls.push_back("entry Busy<-" + std::to_string(static_cast<int>(prev)));
            return entry;
        });
        if (row.withMessage)
            Send(DEBUG_MESSAGE);
        EXPECT_EQ(m.execute(), row.result);
        EXPECT_EQ(m.CurrentState(), row.final);
        EXPECT_EQ(ctx_->calls, row.calls);
        // Each captured line pairs a syslog priority with its text. Both must match in the same
        // entry, so the right words logged at another level don't pass.
        if (*row.line) {
            bool found = false;
            for (const auto &l : log_.lines())
                found |= l.second == row.line && l.first == row.priority;
            EXPECT_TRUE(found) << row.line;
        }
    }

    // the exit callback is asked again on every turn: it holds the state
    // only while it keeps denying
    int denials = 2;
    // The first two turns find denials at 2 and 1 and are refused, the third finds 0 and is
    // allowed. The counter is captured by reference, so it carries over from turn to turn.
    Machine m(TState::Idle, queue_, ctx_);
    m.AddHandler(TState::Idle, [](Ctx *, TState, ZelMsgBase *) { return Result{MsgState::NotHandled, TState::Busy}; });
    m.SetExitHandler(TState::Idle, [&](Ctx *, TState) { return denials-- > 0 ? Permission::Deny : Permission::Allow; });
    EXPECT_EQ(m.execute(), 2);
    EXPECT_EQ(m.execute(), 2);
    EXPECT_EQ(m.CurrentState(), TState::Idle);
    EXPECT_EQ(m.execute(), 2);
    EXPECT_EQ(m.CurrentState(), TState::Busy);
    EXPECT_EQ(m.execute(), 0) << "Busy has no handlers";
}

// One state as a single object in place of three separate callbacks. What it records shows the
// order in which the machine calls entry, state and exit handler.
class RecordingImpl : public Machine::StateImpl {
public:
    Permission enterHandler(Ctx *c, TState prev) override
    {
        c->calls.push_back("enter<-" + std::to_string(static_cast<int>(prev)));
        return Permission::Allow;
    }
    Permission exitHandler(Ctx *c, TState next) override
    {
        c->calls.push_back("exit->" + std::to_string(static_cast<int>(next)));
        return Permission::Allow;
    }
    Result stateHandler(Ctx *c, TState, ZelMsgBase *m) override
    {
        c->calls.push_back("run:" + std::to_string(m->type));
        if (m->type == TERMINATE)
            return {MsgState::Handled, TState::Start};
        // Type 0 is the empty message of a turn without input, so there is nothing to consume;
        // other types are reported as handled.
        return {m->type ? MsgState::Handled : MsgState::NotHandled, TState::NoChange};
    }
};

TEST_F(StateMachineTest, FixedTransitionAndStateObjects)
{
    auto impl = std::make_shared<RecordingImpl>();
    // Watches the object without owning it. After impl is reset below, only the machine's
    // reference keeps the object alive.
    std::weak_ptr<RecordingImpl> alive = impl;
    {
        Machine m(TState::Start, queue_, ctx_);
        m.AddHandler(TState::Start, Machine::FixedTransition(TState::Busy));
        m.AddStateImpl(TState::Busy, impl);
        impl.reset();
        EXPECT_FALSE(alive.expired()) << "the machine keeps the object";

        // a message in the first turn is not consumed by the fixed transition
        Send(KAVRO_DOCKED);
        int globals = 0;
        m.AddGlobalHandler([&](Ctx *, TState, ZelMsgBase *) {
            ++globals;
            return kKeep;
        });
        // The fixed transition asks for Busy and leaves the message NotHandled, so the global
        // handler sees it once and the result is 1 + 2.
        EXPECT_EQ(m.execute(), 3);
        EXPECT_EQ(globals, 1);
        EXPECT_EQ(m.CurrentState(), TState::Busy);
        // No message this time: the object runs with type 0 and asks for no change.
        EXPECT_EQ(m.execute(), 0);
        Send(TERMINATE);
        EXPECT_EQ(m.execute(), 3);
        EXPECT_EQ(m.CurrentState(), TState::Start);
        // Start has no exit handler, so the list begins with the entry into Busy from state 0.
        // TERMINATE, type 14, sends the machine back to Start and so brings the exit call last.
        EXPECT_EQ(ctx_->calls, (std::vector<std::string>{"enter<-0", "run:0", "run:14", "exit->0"}));
    }
    EXPECT_TRUE(alive.expired()) << "released with the machine";
}

} // namespace
