// The TCP connection state machine.
#include "dcp/TcpState.h"

#include "dcp/NameTables.h"
#include "dcp/TcpConnection.h"

#include "zelLogger.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace dcp {
namespace {

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Dotted address and port of one end of a connected socket.
std::string EndText(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return "0.0.0.0:0";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Logs the start of a handler (the target too for a connection given);
// false, after the unhandled-event line, when the event is not handled.
bool Handles(const TcpConnection *c, ConnectionEvent event, std::initializer_list<ConnectionEvent> handled)
{
    // States that pass null, Initializing and Dead, skip the address line.
    if (c) {
        ZEL_LOG(zel::LogLevel::TRACE) << "ipAddr:port = " << c->GetIpAddr() << ":" << c->GetPort();
    }
    ZEL_LOG(zel::LogLevel::TRACE) << "Processing event - " << event;
    for (ConnectionEvent e : handled)
        if (e == event)
            return true;
    ZEL_LOG(zel::LogLevel::ERROR) << "Unhandled event  - " << event;
    return false;
}

} // namespace

// --- TcpState ---------------------------------------------------------------

Status TcpState::ProcessConnectionEvent(TcpConnection &connection, ConnectionEvent event)
{
    return ProcessConnectionEventImpl(connection, event);
}

Status TcpState::Send(TcpConnection &connection, const ByteVector &bytes)
{
    // The outcome depends on the current state: a state without its own SendImpl falls back to the
    // refusal below.
    return SendImpl(connection, bytes);
}

Status TcpState::SendImpl(TcpConnection &, const ByteVector &)
{
    // Default for states that cannot carry data: nothing is sent and the state does not change.
    return Status::E_Conn_Send;
}

Status TcpState::OnEntry(FsmContext &, Status)
{
    ZEL_LOG(zel::LogLevel::TRACE) << "TcpState::OnEntry()";
    return Status::Success;
}

Status TcpState::OnExit(FsmContext &, Status)
{
    ZEL_LOG(zel::LogLevel::TRACE) << "TcpState::OnExit()";
    return Status::Success;
}

std::ostream &operator<<(std::ostream &os, const TcpState &state)
{
    return state.Print(os);
}

// --- the stack ----------------------------------------------------------------

template <typename State>
void FiniteStateMachine<State>::EnterInitialState(State &state)
{
    ZEL_LOG(zel::LogLevel::TRACE) << "Entering..." << state;
    // Pushes without removing anything, so whatever is already on the stack stays beneath.
    stack_.push_back(&state);
    Publish();
}

template <typename State>
void FiniteStateMachine<State>::SetDeferredState(State &state)
{
    ZEL_LOG(zel::LogLevel::TRACE) << "Deferring..." << state;
    // The new state goes on top and covers the earlier ones. States are thus pushed in reverse
    // order of use: after pushing A and then B, B is on top and A is uncovered by
    // EnterDeferredState.
    stack_.push_back(&state);
    Publish();
}

template <typename State>
void FiniteStateMachine<State>::EnterState(State &state)
{
    // Replaces only the top and keeps what lies beneath as the fallback. With A below B, entering
    // C leaves A below C, and a later EnterDeferredState returns to A.
    if (!stack_.empty()) {
        ZEL_LOG(zel::LogLevel::TRACE) << "Exiting.." << *stack_.back();
        stack_.pop_back();
    }
    ZEL_LOG(zel::LogLevel::TRACE) << "Entering..." << state;
    stack_.push_back(&state);
    Publish();
}

template <typename State>
void FiniteStateMachine<State>::EnterDeferredState()
{
    // The bottom state never leaves: the stack is never empty.
    if (stack_.size() > 1)
        stack_.pop_back();
    // With a single state left nothing was popped, so that same state is logged and published
    // again.
    ZEL_LOG(zel::LogLevel::TRACE) << "Entering.." << *stack_.back();
    Publish();
}

// The member templates are defined in this source file, so the instantiation for TcpState must be
// requested here for other sources to link against it.
template class FiniteStateMachine<TcpState>;

// --- Initializing ---------------------------------------------------------------

std::ostream &TcpStateInitializing::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateInitializing...";
}

Status TcpStateInitializing::ProcessConnectionEventImpl(TcpConnection &c, ConnectionEvent event)
{
    if (!Handles(nullptr, event, {ConnectionEvent::Initialize}))
        return Status::E_Unknown;
    // Removes Initializing itself and uncovers the state pushed before it. The pop has to come
    // before the event, because Activate is meant for the uncovered state; Initializing accepts
    // nothing but Initialize.
    c.fsm.EnterDeferredState();
    c.HandleConnectionEvent(ConnectionEvent::Activate);
    return Status::Success;
}

// --- Opening ----------------------------------------------------------------------

std::ostream &TcpStateOpening::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateOpening...";
}

Status TcpStateOpening::ProcessConnectionEventImpl(TcpConnection &c, ConnectionEvent event)
{
    // Activate arrives when this state is uncovered on the stack; Open is accepted as an explicit
    // request for the same work.
    if (!Handles(&c, event, {ConnectionEvent::Activate, ConnectionEvent::Open}))
        return Status::E_Unknown;
    zel::TcpSocket &socket = *c.clientSocket;
    for (;;) {
        // Tested on every pass, because the loop has no retry limit and a shutdown request is what
        // ends it while socket creation keeps failing.
        if (c.shutdownRequested)
            return Status::Shutdown;
        // A connection that already holds an open socket keeps it and goes straight to the
        // options.
        if (socket.IsOpen())
            break;
        errno = 0;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        // Kept in a local, since the assignments and logging that follow may change errno.
        int error = errno;
        socket = fd;
        socket.SetOpenError(error);
        if (fd != -1)
            break;
        ZEL_LOG(zel::LogLevel::WARNING) << "Open attempt failed: " << ErrorText(error);
        c.RetryPause();
    }
    int one = 1;
    int fd = socket.GetDescriptor();
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        ZEL_LOG(zel::LogLevel::ERROR) << "Unable to set socket options: " << ErrorText(errno);
    }
    // Done before Connecting is entered, so the stream is configured before the connection
    // attempt.
    TcpConnection::ConfigureStream(fd);
    // The state changes first, then the event is raised: Opening itself would reject Connect as
    // unhandled.
    c.fsm.EnterState(TcpStateConnecting::Instance());
    c.HandleConnectionEvent(ConnectionEvent::Connect);
    return Status::Success;
}

// --- Connecting ---------------------------------------------------------------------

std::ostream &TcpStateConnecting::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateConnecting...";
}

Status TcpStateConnecting::ProcessConnectionEventImpl(TcpConnection &c, ConnectionEvent event)
{
    if (!Handles(&c, event, {ConnectionEvent::Connect}))
        return Status::E_Unknown;
    zel::TcpSocket &socket = *c.clientSocket;
    for (;;) {
        // As in Opening, attempts repeat without limit, with a pause after each failure, until one
        // succeeds or shutdown is requested. On shutdown the state stays Connecting.
        if (c.shutdownRequested)
            return Status::Shutdown;
        errno = 0;
        if (socket.Connect(c.GetIpAddr(), c.GetPort()) != -1)
            break;
        ZEL_LOG(zel::LogLevel::WARNING) << "Connection attempt failed: " << ErrorText(socket.GetLastError())
                                        << ", for " << c.GetIpAddr() << ":" << c.GetPort();
        c.RetryPause();
    }
    ZEL_LOG(zel::LogLevel::DEBUG) << "Connection attempt ok: " << ErrorText(socket.GetLastError());
    // Operating replaces Connecting on the stack, so the fallback state beneath is still there for
    // a later failed send.
    c.fsm.EnterState(TcpStateOperating::Instance());
    c.HandleConnectionEvent(ConnectionEvent::Operate);
    return Status::Success;
}

// --- Operating ----------------------------------------------------------------------

std::ostream &TcpStateOperating::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateOperating...";
}

Status TcpStateOperating::ProcessConnectionEventImpl(TcpConnection &c, ConnectionEvent event)
{
    // Operate follows a successful connect. Activate covers the case where Operating is itself the
    // state uncovered on the stack, so that no opening or connecting step is needed.
    if (!Handles(&c, event, {ConnectionEvent::Activate, ConnectionEvent::Operate}))
        return Status::E_Unknown;
    if (c.shutdownRequested)
        return Status::Shutdown; // no receiver is started once the owner is leaving
    // The receiver is started before Success is recorded as the connection's status.
    c.StartReceiver();
    c.status(Status::Success);
    return Status::Success;
}

Status TcpStateOperating::SendImpl(TcpConnection &c, const ByteVector &bytes)
{
    // Stays E_Unknown when the connection is not usable and nothing was tried; a failed or short
    // send changes it to E_Conn_Send.
    Status result = Status::E_Unknown;
    if (c.IsUsable()) {
        int sent = c.SendAll(bytes);
        ZEL_LOG(zel::LogLevel::TRACE) << "context.clientSocket->Send() returned...txBytes = " << sent;
        // A partial send counts as a failure: with 400 of 1000 bytes sent, the peer would hold a
        // truncated message and later data would be misread. A result of 0 fails too, even for an
        // empty vector.
        if (sent <= 0 || static_cast<std::size_t>(sent) != bytes.size()) {
            ZEL_LOG(zel::LogLevel::ERROR) << ErrorText(c.clientSocket->GetLastError());
            result = Status::E_Conn_Send;
        } else {
            // The level is tested first to spare the lock and two address lookups when debug
            // logging is off. The mutex is held so that the descriptor stays the same for both
            // lookups among code that takes it.
            if (zel::Logger::LevelIsEnabled(zel::LogLevel::DEBUG)) {
                std::lock_guard<std::mutex> lock(c.socketMutex);
                int fd = c.clientSocket->GetDescriptor();
                ZEL_LOG(zel::LogLevel::DEBUG) << "TcpConnection sent : " << sent << " of " << bytes.size()
                                              << " bytes from " << EndText(fd, false) << " to "
                                              << EndText(fd, true);
            }
            return Status::Success;
        }
    }
    // Give the connection up for good.
    c.fsm.EnterDeferredState();
    // Operating has been popped, so Activate goes to the state beneath it. Its result is dropped,
    // and the caller gets the reason the send failed.
    c.HandleConnectionEvent(ConnectionEvent::Activate);
    return result;
}

// --- Dead -----------------------------------------------------------------------------

std::ostream &TcpStateDead::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateDead...";
}

Status TcpStateDead::ProcessConnectionEventImpl(TcpConnection &, ConnectionEvent event)
{
    // Activate is merely logged as expected; the answer is E_FSM_Error for every event, and no
    // transition leads out of this state.
    if (Handles(nullptr, event, {ConnectionEvent::Activate})) {
        ZEL_LOG(zel::LogLevel::TRACE) << "Activating state DEAD";
    }
    return Status::E_FSM_Error;
}

// --- Error ------------------------------------------------------------------------------

std::ostream &TcpStateError::Print(std::ostream &os) const
{
    return os << "dcp::TcpStateError...";
}

Status TcpStateError::ProcessConnectionEventImpl(TcpConnection &, ConnectionEvent)
{
    ZEL_LOG(zel::LogLevel::TRACE) << "TcpStateError::ProcessTransportEventImpl()";
    // No event is examined or handled here, so the state does not change.
    return Status::E_FSM_Error;
}

} // namespace dcp
