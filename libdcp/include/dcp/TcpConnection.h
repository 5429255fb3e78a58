// A connection over one TCP stream.
//
// A client connection (descriptor -1) makes its own socket and connects to
// ipAddr:port, retrying every second until the peer accepts. A served
// connection adopts a descriptor a TcpServer accepted and operates at once.
// Either way the connection frames the stream into messages (a header of
// headerSize bytes, whose total length the decoder gives, then the rest),
// hands each to the receive callback on its receiver thread (with the
// stream's ends as they were when its bytes arrived, so that a peer that
// resets the stream at once is still named), and calls the
// status callback with Success (on its event thread) each time it becomes
// operational. A send that fails, or finds the stream closed by the peer,
// leaves the connection dead for good: the owner drops it and makes a new
// one. A send made while the open or connect retries run waits until they
// end. The end of the stream is delivered to the receive callback before
// the socket closes.
//
// The callbacks run on the connection's own threads and must not destroy
// the connection, whose destructor joins them. The owner destroys it only
// when none of its threads is inside Send.
#ifndef DCP_TCPCONNECTION_H
#define DCP_TCPCONNECTION_H

#include "dcp/Connection.h"
#include "dcp/TcpState.h"

#include "zelCommandProcessor.h"
#include "zelSelectTrigger.h"
#include "zelTcpSocket.h"

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace dcp {

class TcpConnection : public Connection {
public:
    TcpConnection(ssize_t headerSize, DecoderCallback_t decoder, RxCallback_t receiver,
                  StatusCallback_t status, const std::string &ipAddr, u16 port, int fd);
    ~TcpConnection() override;

    // Header size not 0, address not empty, port not 0, every callback set.
    bool IsInitialized() const;
    // Queues the event on the event thread; always Success.
    Status HandleConnectionEvent(ConnectionEvent event);
    // Runs one event through the current state (event thread only).
    void ProcessConnectionEvent(ConnectionEvent event);
    // Starts (or restarts) the receiver while the socket is usable and no
    // shutdown has been requested; always Success.
    Status StartReceiver();

    enum class Immediate { Sent, NotSent, Failed };
    // Sends on the caller's thread without waiting for another sender, for
    // the state or for room on the stream: NotSent when none of the bytes
    // went (not operating, another send under way, the stream full or
    // failing), and the caller sends them with Send. Once the stream has
    // taken some, the rest follows as Send would send it; Failed leaves the
    // connection dead, as a failed Send does.
    Immediate SendNow(const ByteVector &bytes);

    // Interval between two attempts to make the socket or connect.
    static constexpr int kRetryMs = 1000;
    // A send that makes no progress for this long gives the connection up.
    static constexpr int kSendTimeoutMs = 10000;

private:
    friend class TcpState;
    friend class TcpStateInitializing;
    friend class TcpStateOpening;
    friend class TcpStateConnecting;
    friend class TcpStateOperating;
    friend class TcpStateDead;
    friend class TcpStateError;

    bool IsDeadImpl() const override;
    bool IsOperationalImpl() const override;
    bool IsServedSocketImpl() const override { return served; }
    bool IsUsableImpl() const override;
    Status SendImpl(const ByteVector &bytes) override;
    int GetLastErrorImpl() override;

    void InitializeFSM();
    void Receive();
    int ReadSocket(u8 *destination, int count);
    // The receiver's reads: each read of the socket takes up to
    // kReadAheadBytes, so that a header and a short message after it, or
    // several short messages, cost one call.
    static constexpr std::size_t kReadAheadBytes = 16 * 1024;
    struct ReadAhead {
        ByteVector bytes;
        std::size_t at = 0, end = 0;
        bool Empty() const { return at == end; }
        int Read(TcpConnection &c, u8 *destination, int count);
    };
    void Deliver(const std::shared_ptr<ByteVector> &buffer, Status status);
    // Takes the stream's two ends into ends (receiver only): the peer's
    // address, or the one the connection was made with once the socket
    // has lost it (a reset), and the local one.
    void NoteEnds();
    // Shuts the stream down and closes the descriptor (receiver only).
    void CloseFromReceiver();
    // Writes every byte or fails; used by the operating state's send.
    int SendAll(const ByteVector &bytes, std::size_t from = 0);
    // Sends each message without waiting for earlier ones to be
    // acknowledged, and bounds the time one send call may wait for the peer
    // to read.
    static void ConfigureStream(int fd);
    // Waits up to kRetryMs, returning early when shutdown is requested; the
    // caller's state lock stays held.
    void RetryPause();

    FiniteStateMachine<TcpState> fsm;
    std::unique_ptr<zel::TcpSocket> clientSocket;
    ssize_t headerSize;
    DecoderCallback_t decoder;
    RxCallback_t receiver;
    StatusCallback_t status;
    bool served;
    std::shared_ptr<zel::SelectTrigger> shutdownTrigger;
    // The ends of the stream as they were when its first bytes arrived,
    // for every delivery of the receiver that read them.
    struct Ends {
        bool known = false;
        std::string peerAddress;
        u16 peerPort = 0;
        std::string localAddress;
        u16 localPort = 0;
    } ends;
    std::atomic<bool> shutdownRequested{false};
    std::mutex shutdownMutex; // the state lock
    std::mutex retryMutex;
    std::condition_variable retryWake;
    std::mutex socketMutex; // a send's use of the descriptor against its close
    std::unique_ptr<std::thread> receiveThread;
    std::mutex sendMutex;
    // Last, so destroyed first: events still queued at destruction run
    // while the members above are alive.
    zel::CommandProcessor eventProcessor;
};

using SharedTcpConnection_t = std::shared_ptr<TcpConnection>;

} // namespace dcp

#endif
