// Message-driven state machine of a base daemon.
//
// State is the daemon's state enumeration: values 0..N-1 are its states and
// N (conventionally NoChange) is the number of states, which a handler
// returns for "no change". Context is the daemon's context class; callbacks
// get a raw pointer to it.
//
// Each execute() takes at most one message from the daemon's own queue
// without blocking, calls every handler of the current state (also with an
// empty message, type NO_TYPE, so they double as periodic work), then - for
// a message nobody consumed - the global handlers until one consumes it, and
// applies the requested change between the exit callback of the current
// state (which may deny it) and the entry callback of the next (whose denial
// is only logged). Everything runs on the calling thread; no lock is taken.
#ifndef BASECOMMON_STATEMACHINE_H
#define BASECOMMON_STATEMACHINE_H

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

enum class MsgState { NotHandled = 0, Handled = 1 };
enum class Permission { Allow = 0, Deny = 1 };

// "StateMachine: <state> : " lines at systemd priorities.
#define STATE_MACHINE_LOG(level, state) \
    ZEL_LOG(SystemdLogMsg, level) << "StateMachine: " << static_cast<int>(state) << " : "

template <typename State, typename Context>
class StateMachine {
public:
    static constexpr size_t kStates = static_cast<size_t>(State::NoChange);
    static constexpr State kNoChange = State::NoChange;

    using Handler = std::function<std::pair<MsgState, State>(Context *, State, ZelMsgBase *)>;
    using Callback = std::function<Permission(Context *, State)>;

    // A state's handler, entry and exit callbacks in one object.
    class StateImpl {
    public:
        virtual Permission enterHandler(Context *ctx, State previous) = 0;
        virtual Permission exitHandler(Context *ctx, State next) = 0;
        virtual std::pair<MsgState, State> stateHandler(Context *ctx, State current, ZelMsgBase *msg) = 0;
        virtual ~StateImpl() = default;
    };

    StateMachine(State initial, std::shared_ptr<IPC_MessageQueue> &queue, std::shared_ptr<Context> &context)
        : current_(initial), queue_(queue), context_(context)
    {
    }

    // Registrations for a value that is not a state are ignored.
    void AddHandler(State s, Handler h)
    {
        if (valid(s))
            handlers_[index(s)].push_back(std::move(h));
    }
    void AddGlobalHandler(Handler h) { globalHandlers_.push_back(std::move(h)); }
    void SetEntryHandler(State s, Callback cb)
    {
        if (valid(s))
            entry_[index(s)] = std::move(cb);
    }
    void SetExitHandler(State s, Callback cb)
    {
        if (valid(s))
            exit_[index(s)] = std::move(cb);
    }

    void AddStateImpl(State s, std::shared_ptr<StateImpl> impl)
    {
        AddHandler(s, [impl](Context *c, State cur, ZelMsgBase *m) { return impl->stateHandler(c, cur, m); });
        SetEntryHandler(s, [impl](Context *c, State prev) { return impl->enterHandler(c, prev); });
        SetExitHandler(s, [impl](Context *c, State next) { return impl->exitHandler(c, next); });
    }

    // A handler that ignores its message and moves to s.
    static Handler FixedTransition(State s)
    {
        return [s](Context *, State, ZelMsgBase *) { return std::make_pair(MsgState::NotHandled, s); };
    }

    State CurrentState() const { return current_; }

    // One turn. Bit 0: a message was taken; bit 1: a change was requested
    // (applied or denied by the exit callback).
    int execute()
    {
        ZelMsgBase msg;
        bool taken = queue_ && queue_->ReceiveMsg(msg) > 0;
        bool consumed = !taken;
        State next = current_;
        bool changeRequested = false;
        Context *ctx = context_.get();

        auto apply = [&](const std::pair<MsgState, State> &r) {
            if (r.first == MsgState::Handled)
                consumed = true;
            if (r.second != kNoChange && !valid(r.second)) {
                STATE_MACHINE_LOG(LVL_ERR, current_) << "Handler asked for unknown state " << static_cast<int>(r.second);
            } else if (r.second != kNoChange) {
                if (changeRequested)
                    STATE_MACHINE_LOG(LVL_WRN, current_) << "Multiple handlers changing state, prioritizing last";
                next = r.second;
                changeRequested = true;
            }
        };

        for (auto &h : handlers_[index(current_)])
            apply(h(ctx, current_, &msg));
        if (taken && !consumed) {
            for (auto &h : globalHandlers_) {
                apply(h(ctx, current_, &msg));
                if (consumed)
                    break;
            }
        }

        int result = taken ? 1 : 0;
        if (next == current_)
            return result;
        result |= 2;

        STATE_MACHINE_LOG(LVL_DBG, current_) << "Transitioning states " << static_cast<int>(next);
        Callback &onExit = exit_[index(current_)];
        if (onExit && onExit(ctx, next) == Permission::Deny) {
            STATE_MACHINE_LOG(LVL_INF, current_) << "Exit handler inhibiting state change";
            return result;
        }
        Callback &onEntry = entry_[index(next)];
        if (onEntry && onEntry(ctx, current_) == Permission::Deny)
            STATE_MACHINE_LOG(LVL_ERR, current_) << "Don't currently handle rollback ";
        current_ = next;
        return result;
    }

private:
    static size_t index(State s) { return static_cast<size_t>(s); }
    static bool valid(State s) { return static_cast<size_t>(s) < kStates; }

    State current_;
    std::shared_ptr<IPC_MessageQueue> queue_;
    std::array<std::deque<Handler>, kStates> handlers_;
    std::shared_ptr<Context> context_;
    std::array<Callback, kStates> entry_;
    std::array<Callback, kStates> exit_;
    std::deque<Handler> globalHandlers_;
};

#endif
