// States of the TCP connection state machine and the stack that holds them.
//
// Each state class has one instance per process, shared by every
// connection, and keeps no per-connection data. A connection keeps its
// states on a stack: the top is the current state, the entries beneath are
// deferred states that become current when the states above them leave.
//
//   client: [Error, Dead, Opening, Initializing] -Initialize-> [.., Opening]
//           -Activate-> [.., Connecting] -Connect-> [.., Operating]
//   served: [Error, Dead, Operating, Initializing] -Initialize-> [.., Operating]
//   both:   a send that fails or finds the socket closed -> [Error, Dead]
#ifndef DCP_TCPSTATE_H
#define DCP_TCPSTATE_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"
#include "zel/MeyersSingleton.h"

#include <atomic>
#include <deque>
#include <ostream>

namespace dcp {

class TcpConnection;

// Context named by OnEntry/OnExit; the machine never uses it.
struct FsmContext {};

// Tag naming the interface a state singleton is selected through.
template <typename State>
struct StateSelector {};

class TcpState {
public:
    virtual ~TcpState() = default;

    virtual std::ostream &Print(std::ostream &os) const = 0;

    // Run the handlers; the caller holds the connection's state lock.
    Status ProcessConnectionEvent(TcpConnection &connection, ConnectionEvent event);
    Status Send(TcpConnection &connection, const ByteVector &bytes);

    bool IsOperational() const { return IsOperationalImpl(); }
    bool IsDead() const { return IsDeadImpl(); }

    virtual Status OnEntry(FsmContext &context, Status status);
    virtual Status OnExit(FsmContext &context, Status status);

protected:
    virtual Status ProcessConnectionEventImpl(TcpConnection &connection, ConnectionEvent event) = 0;
    // Every state but Operating refuses to send.
    virtual Status SendImpl(TcpConnection &connection, const ByteVector &bytes);
    virtual bool IsOperationalImpl() const { return false; }
    virtual bool IsDeadImpl() const { return false; }

};

std::ostream &operator<<(std::ostream &os, const TcpState &state);

#define DCP_TCP_STATE(Name)                                                                        \
    class Name : public TcpState, public zel::MeyersSingleton<Name, StateSelector<TcpState>> {    \
        friend class zel::MeyersSingleton<Name, StateSelector<TcpState>>;                          \
                                                                                                   \
    public:                                                                                        \
        std::ostream &Print(std::ostream &os) const override;                                      \
                                                                                                   \
    protected:                                                                                     \
        Status ProcessConnectionEventImpl(TcpConnection &connection, ConnectionEvent event) override;

DCP_TCP_STATE(TcpStateInitializing)
};

DCP_TCP_STATE(TcpStateOpening)
};

DCP_TCP_STATE(TcpStateConnecting)
};

DCP_TCP_STATE(TcpStateOperating)
    Status SendImpl(TcpConnection &connection, const ByteVector &bytes) override;
    bool IsOperationalImpl() const override { return true; }
};

DCP_TCP_STATE(TcpStateDead)
    bool IsDeadImpl() const override { return true; }
};

DCP_TCP_STATE(TcpStateError)
};

#undef DCP_TCP_STATE

// A connection's state stack. Changed only under the connection's state
// lock; Current() may be read from any thread without it.
template <typename State>
class FiniteStateMachine {
public:
    void EnterInitialState(State &state);
    void SetDeferredState(State &state);
    // Pops the current state and pushes state.
    void EnterState(State &state);
    // Pops the current state; the one beneath becomes current.
    void EnterDeferredState();

    State *Current() const { return current_.load(std::memory_order_acquire); }
    std::size_t Depth() const { return stack_.size(); }

private:
    void Publish() { current_.store(stack_.empty() ? nullptr : stack_.back(), std::memory_order_release); }

    std::deque<State *> stack_; // bottom first; states are not owned
    std::atomic<State *> current_{nullptr};
};

} // namespace dcp

#endif
