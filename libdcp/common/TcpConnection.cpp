/*
 * Runs one TCP stream with two threads. Events are queued and handled by the current state on the
 * event thread, while a receive thread cuts incoming bytes into messages and hands them to the
 * owner's callback. Sends come from callers' threads and go through the current state or, in
 * SendNow, straight to the socket. Locks are taken in the order sendMutex, shutdownMutex,
 * socketMutex; the second guards state changes and the third the socket's use and closing.
 * Shutdown is signalled by a flag, a condition variable and a trigger, one for each place a thread
 * may wait.
 */
#include "dcp/TcpConnection.h"

#include "SocketWait.h"
#include "dcp/LibraryLog.h"
#include "dcp/MessageFramer.h"
#include "dcp/NameTables.h"

#include "zelLogger.h"
#include "zelsys/clock.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dcp {
namespace {

// One end of the stream; false (address and port untouched) when the
// socket no longer has it, as after a reset.
bool EndOf(int fd, bool peer, std::string &address, u16 &port)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Both calls fill the same IPv4 address form; the flag chooses the remote or the local end.
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(addr.sin_port);
    return true;
}

} // namespace

// A descriptor other than -1 is an accepted stream, which makes this the served side; with -1 the
// object starts with a new socket of its own as a client. The states are set up before the first
// event is queued, because the event thread may handle it at once.
TcpConnection::TcpConnection(ssize_t headerSize_, DecoderCallback_t decoder_, RxCallback_t receiver_,
                             StatusCallback_t status_, const std::string &ipAddr, u16 port, int fd)
    : Connection(ConnectionType::TCP, ipAddr, port),
      clientSocket(fd != -1 ? std::make_unique<zel::TcpSocket>(fd) : std::make_unique<zel::TcpSocket>()),
      headerSize(headerSize_), decoder(std::move(decoder_)), receiver(std::move(receiver_)),
      status(std::move(status_)), served(fd != -1), shutdownTrigger(std::make_shared<zel::SelectTrigger>())
{
    UseLibraryLogger();
    ZEL_LOG(zel::LogLevel::TRACE) << ".==================== fd_ == " << fd;
    zel::Logger::SetThreadName(eventProcessor.GetThreadId(), served ? "TCP Conn. (S)" : "TCP Conn. (C)");
    {
        std::lock_guard<std::mutex> lock(shutdownMutex);
        InitializeFSM();
    }
    if (served)
        ConfigureStream(fd);
    // With a missing callback, address, port or header size no event is posted, so the connection
    // does not start by itself.
    if (IsInitialized())
        HandleConnectionEvent(ConnectionEvent::Initialize);
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "TcpConnection CTOR(" << id << ")";
}

// The order matters. The flag goes up first so that no new event is queued and a retry pause can
// end, then the pause is woken, and only then is the state lock taken, which a handler in that
// pause would still be holding.
TcpConnection::~TcpConnection()
{
    shutdownRequested = true;
    {
        // An empty locked section on purpose: a waiter that has just seen the flag unset is either
        // asleep or has not yet checked when the lock is released, so the wake-up below cannot
        // fall in between.
        std::lock_guard<std::mutex> lock(retryMutex);
    }
    retryWake.notify_all();
    {
        ZEL_LOG(zel::LogLevel::TRACE) << "Waiting for shutdownMutex...";
        std::lock_guard<std::mutex> lock(shutdownMutex);
        ZEL_LOG(zel::LogLevel::TRACE) << "Received lock...";
        // Makes the trigger readable, which ends a receive thread's wait in WaitForInput so that
        // the join can finish.
        shutdownTrigger->Set();
        if (receiveThread && receiveThread->joinable()) {
            ZEL_LOG(zel::LogLevel::TRACE) << "Waiting to join receiveThread...";
            receiveThread->join();
            ZEL_LOG(zel::LogLevel::TRACE) << "Thread joined...";
        }
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "TcpConnection DTOR(" << id << ")";
    }
    // Events still queued run as eventProcessor goes, first of the
    // members; none starts a receiver or posts another event any more.
}

// Switches off the delay that gathers small writes, so a short message leaves at once, and limits
// how long a send may block.
void TcpConnection::ConfigureStream(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading cannot hold a send (and the locks) for ever.
    timeval limit{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void TcpConnection::InitializeFSM()
{
    fsm.SetDeferredState(TcpStateError::Instance());
    fsm.SetDeferredState(TcpStateDead::Instance());
    // An accepted stream is connected already and can go on to Operating, while a client still has
    // to open its own.
    if (served)
        fsm.SetDeferredState(TcpStateOperating::Instance());
    else
        fsm.SetDeferredState(TcpStateOpening::Instance());
    fsm.EnterInitialState(TcpStateInitializing::Instance());
}

// The settings a connection cannot work without. The constructor asks before posting Initialize,
// and IsUsableImpl asks again along with the open socket.
bool TcpConnection::IsInitialized() const
{
    return headerSize != 0 && !info.ipAddress.empty() && info.ipPort != 0 && receiver && status && decoder;
}

bool TcpConnection::IsDeadImpl() const
{
    TcpState *state = fsm.Current();
    // With no current state the connection counts as neither dead nor operational.
    return state && state->IsDead();
}

bool TcpConnection::IsOperationalImpl() const
{
    TcpState *state = fsm.Current();
    return state && state->IsOperational();
}

bool TcpConnection::IsUsableImpl() const
{
    return clientSocket->IsOpen() && IsInitialized();
}

int TcpConnection::GetLastErrorImpl()
{
    return clientSocket->GetLastError();
}

// Queues the event instead of handling it here, so a caller that holds the state lock, as SendNow
// does, can post one without locking the same mutex twice. Success means the event was accepted or
// dropped because of shutdown, not that it was handled.
Status TcpConnection::HandleConnectionEvent(ConnectionEvent event)
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Handling event... " << event;
    if (shutdownRequested)
        return Status::Success;
    eventProcessor.Enqueue([this, event] { ProcessConnectionEvent(event); });
    return Status::Success;
}

void TcpConnection::ProcessConnectionEvent(ConnectionEvent event)
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Processing event... " << event;
    // Held for the handler's whole run, so sends and other events do not see a state halfway
    // through a change.
    std::lock_guard<std::mutex> lock(shutdownMutex);
    fsm.Current()->ProcessConnectionEvent(*this, event);
}

void TcpConnection::RetryPause()
{
    // Called by a state handler, which keeps the state lock for its whole
    // run: a send waits until the handler returns. The destructor wakes
    // this wait through retryWake, without the state lock.
    // on the process clock: a test's virtual time drives it
    std::unique_lock<std::mutex> lock(retryMutex);
    // Ends after kRetryMs or as soon as shutdown is requested. The predicate also catches a
    // request made before the wait began.
    zel::GetClock().WaitFor(retryWake, lock, std::chrono::milliseconds(kRetryMs),
                            [this] { return shutdownRequested.load(); });
}

// Holding sendMutex while waiting for the state lock keeps the sender's place: a SendNow arriving
// meanwhile finds it taken and steps back, so it cannot overtake this message.
Status TcpConnection::SendImpl(const ByteVector &bytes)
{
    std::lock_guard<std::mutex> sendLock(sendMutex);
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Sending... " << bytes.size() << " bytes.";
    std::lock_guard<std::mutex> stateLock(shutdownMutex);
    return fsm.Current()->Send(*this, bytes);
}

// Tries to send without waiting for another sender or a state handler. NotSent promises that no
// byte has left, so the caller may send the same message another way; Failed means that part of it
// may be out and the stream has been ended.
TcpConnection::Immediate TcpConnection::SendNow(const ByteVector &bytes)
{
    std::unique_lock<std::mutex> sendLock(sendMutex, std::try_to_lock);
    if (!sendLock || bytes.empty())
        return Immediate::NotSent;
    std::unique_lock<std::mutex> stateLock(shutdownMutex, std::try_to_lock);
    if (!stateLock || !fsm.Current()->IsOperational() || !IsUsable())
        return Immediate::NotSent;
    std::size_t done = 0;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        const int fd = clientSocket->GetDescriptor();
        while (fd != -1 && done < bytes.size()) {
            // MSG_DONTWAIT returns at once when the socket's buffer is full, and MSG_NOSIGNAL
            // turns a closed peer into an error instead of a SIGPIPE that could end the process.
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (!(n == -1 && errno == EINTR))
                break;
        }
    }
    // A full buffer and a broken stream look alike here; nothing went out in either case.
    if (done == 0)
        return Immediate::NotSent;
    // Once some bytes are out, the rest must follow or the peer loses its framing, so this part
    // may block. If 300 of 1000 bytes were taken above, SendAll continues at 300. The inner block
    // has released socketMutex by now, because SendAll locks it itself.
    if (done < bytes.size() && SendAll(bytes, done) < 0) {
        ZEL_LOG(zel::LogLevel::ERROR) << std::strerror(clientSocket->GetLastError());
        // The state lock is already held, so the state changes here directly, and the follow-up
        // event waits in the queue until the lock is free.
        fsm.EnterDeferredState();
        HandleConnectionEvent(ConnectionEvent::Activate);
        return Immediate::Failed;
    }
    ZEL_LOG(zel::LogLevel::DEBUG) << "TcpConnection sent : " << bytes.size() << " of " << bytes.size() << " bytes";
    return Immediate::Sent;
}

// Sends from the given offset to the end and returns the total including the bytes before it, or
// -1. A partial send just moves the offset on, and an interrupted one is repeated. Anything else,
// such as the send timeout, ends the stream.
int TcpConnection::SendAll(const ByteVector &bytes, std::size_t from)
{
    std::lock_guard<std::mutex> lock(socketMutex);
    std::size_t done = from;
    while (done < bytes.size()) {
        int n = clientSocket->Send(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1 && clientSocket->PeekLastError() == EINTR) {
            clientSocket->GetLastError();
            continue;
        }
        break;
    }
    if (done == bytes.size() && done > 0)
        return static_cast<int>(done);
    // Part of a message may be out: the peer's framing is lost, so the
    // stream ends here (the connection is dead from now on).
    int fd = clientSocket->GetDescriptor();
    if (fd != -1)
        shutdown(fd, SHUT_RDWR);
    return -1;
}

// Starts a receive thread, first stopping an earlier one. Success is also returned when the
// connection is unusable or shutting down and nothing was started. It joins the old thread, so it
// must not be called from it.
Status TcpConnection::StartReceiver()
{
    if (!IsUsable() || shutdownRequested)
        return Status::Success;
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Starting Rx thread.";
    if (receiveThread) {
        shutdownTrigger->Set();
        if (receiveThread->joinable())
            receiveThread->join();
        // Has to come after the join and before the new thread starts: cleared too early, the old
        // thread could miss it; left set, the new one would stop at its first wait.
        shutdownTrigger->Clear();
    }
    receiveThread = std::make_unique<std::thread>(&TcpConnection::Receive, this);
    zel::Logger::SetThreadName(receiveThread->get_id(), "TCP Rx Thread");
    return Status::Success;
}

// One read from the socket: the byte count, 0 when the peer has ended the stream, or -1 on an
// error other than an interruption.
int TcpConnection::ReadSocket(u8 *destination, int count)
{
    for (;;) {
        ssize_t n = recv(clientSocket->GetDescriptor(), destination, static_cast<std::size_t>(count), 0);
        if (n == -1 && errno == EINTR)
            continue;
        // The ends are noted with the first bytes, while the socket still knows its peer. Asking
        // at delivery could be too late after a reset.
        if (n > 0 && !ends.known)
            NoteEnds();
        return static_cast<int>(n);
    }
}

void TcpConnection::NoteEnds()
{
    const int fd = clientSocket->GetDescriptor();
    // a stream reset before its bytes are read has no peer any more: it is
    // the one it was accepted from or connected to
    if (!EndOf(fd, true, ends.peerAddress, ends.peerPort)) {
        ends.peerAddress = info.ipAddress;
        ends.peerPort = info.ipPort;
    }
    if (!EndOf(fd, false, ends.localAddress, ends.localPort)) {
        ends.localAddress = "0.0.0.0";
        ends.localPort = 0;
    }
    ends.known = true;
}

// Serves a read from bytes fetched earlier and may return fewer than asked. If the socket gave 100
// bytes, a request for 32 gets 32, and the next request for 100 gets the remaining 68.
int TcpConnection::ReadAhead::Read(TcpConnection &c, u8 *destination, int count)
{
    // Buffered bytes are used up before the socket is read again, even for a large request; going
    // past them would put the stream out of order.
    if (at == end) {
        // A large request goes straight to its place; a small one (a
        // header, a short message) takes what else has arrived with it.
        if (static_cast<std::size_t>(count) >= kReadAheadBytes)
            return c.ReadSocket(destination, count);
        if (bytes.size() < kReadAheadBytes)
            bytes.resize(kReadAheadBytes);
        int n = c.ReadSocket(bytes.data(), static_cast<int>(kReadAheadBytes));
        // The end of the stream or an error passes through, and the buffer still counts as empty.
        if (n <= 0)
            return n;
        at = 0;
        end = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(static_cast<std::size_t>(count), end - at);
    std::memcpy(destination, bytes.data() + at, n);
    at += n;
    return static_cast<int>(n);
}

void TcpConnection::CloseFromReceiver()
{
    // The shutdown must come before the lock: a sender blocked in SendAll holds socketMutex, and
    // this is what makes its send return.
    int fd = clientSocket->GetDescriptor();
    if (fd != -1)
        shutdown(fd, SHUT_RDWR); // ends a send blocked on the stream
    std::lock_guard<std::mutex> lock(socketMutex);
    clientSocket->Close();
}

// Builds the record for the owner and calls its callback on the receive thread, so no further
// message is framed until the callback returns.
void TcpConnection::Deliver(const std::shared_ptr<ByteVector> &buffer, Status rxStatus)
{
    // the ends as they were when the stream's bytes arrived (now when none
    // did)
    if (!ends.known)
        NoteEnds();
    const std::string &peerAddress = ends.peerAddress, &localAddress = ends.localAddress;
    const u16 peerPort = ends.peerPort, localPort = ends.localPort;
    ReceiveData data;
    data.srcIpAddr = peerAddress;
    data.srcPort = peerPort;
    data.dstIpAddr = localAddress;
    data.dstPort = localPort;
    data.type = ConnectionType::TCP;
    // The owner gets a real buffer in every case, an empty one when the stream ended with nothing
    // pending.
    data.rxBuffer = buffer ? buffer : std::make_shared<ByteVector>();
    data.rxBytes = static_cast<int>(data.rxBuffer->size());
    data.rxStatus = rxStatus;
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "TcpConnection: " << localAddress << ":" << localPort << " received "
                                       << data.rxBytes << " of " << data.rxBytes << " bytes from " << peerAddress
                                       << ":" << peerPort;
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "ENTER RX CALLBACK";
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "TcpConnection(" << id << ")";
    receiver(data);
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "EXIT RX CALLBACK";
}

// The receive thread's loop: wait, advance the framing by one step, deliver a finished message,
// and repeat until shutdown or the end of the stream.
void TcpConnection::Receive()
{
    const int fd = clientSocket->GetDescriptor();
    // A restarted receiver may serve a new stream, whose addresses have to be found afresh.
    ends = Ends();
    auto decode = [this](const std::shared_ptr<ByteVector> &header) {
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "ENTER DECODE CALLBACK";
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "TcpConnection(" << id << ")";
        int total = decoder(header);
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "EXIT DECODE CALLBACK";
        return total;
    };
    // Local to this run, so bytes left over from an earlier stream cannot leak into the new one.
    ReadAhead ahead;
    MessageStream stream(static_cast<int>(headerSize), decode,
                         [this, &ahead](u8 *destination, int count) { return ahead.Read(*this, destination, count); });

    for (;;) {
        // Bytes read ahead are framed before the socket is asked again.
        detail::Wake wake = ahead.Empty() ? detail::WaitForInput(shutdownTrigger->GetFd(), fd)
                            : shutdownRequested ? detail::Wake::Shutdown
                                                : detail::Wake::Input;
        if (wake == detail::Wake::Nothing)
            continue;
        if (wake == detail::Wake::Failed) {
            ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Select: " << std::strerror(errno);
            CloseFromReceiver();
            return;
        }
        if (wake == detail::Wake::Shutdown) {
            ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Received shutdown notification: " << std::strerror(errno);
            return;
        }
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Received socket notification...";
        std::shared_ptr<ByteVector> message;
        Status result = stream.Step(message);
        if (result != Status::Success) {
            // The owner hears of the end first, then the socket closes.
            Deliver(stream.Pending(), result);
            // Closing last also lets Deliver look up the addresses when no byte ever came, since
            // that needs the open descriptor.
            CloseFromReceiver();
            return;
        }
        // A step that succeeds with no message has taken in part of one, and the loop goes on for
        // the rest.
        if (message) {
            ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "Complete message has been received... " << message->size()
                                               << " bytes.";
            Deliver(message, Status::Success);
        }
    }
}

} // namespace dcp
