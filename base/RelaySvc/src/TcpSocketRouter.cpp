// The relay on libevent: listener, per-client buffered events, fan-out.
#include "relaysvc/TcpSocketRouter.h"

#include "zellib/LogClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

// "SocketRouter: <line> [<function>] : " in place of the source file and line.
#define ROUTER_LOG(level) ZEL_LOG(SystemdLogMsg, level) << "SocketRouter: " << __LINE__ << " [" << __func__ << "] : "

// Relays bytes between TCP clients on one libevent loop. Each accepted socket becomes a connection
// object that owns its buffered event; whatever one client sends is drained into a shared scratch
// buffer and queued on each connection with a different address. End of file, an error, a
// reconnection or an overfull output queue removes a connection, which also closes its socket. The
// public class only forwards to the implementation, and connect must succeed before the loop has
// anything to serve.
void FormatPeerAddress(uint32_t networkOrder, char out[9])
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&networkOrder);
    uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
    snprintf(out, 9, "%x", v);
}

namespace {

constexpr size_t kMaxSingleIo = 256 * 1024;

struct AddressText {
    explicit AddressText(uint32_t a) { FormatPeerAddress(a, text); }
    char text[9];
};

std::ostream &operator<<(std::ostream &os, const AddressText &a)
{
    return os << a.text;
}

} // namespace

// Sole owner of one client's bufferevent; copying is deleted because a second destructor would
// free it again. Its address is the identity used for replacing, skipping and removing clients.
struct DcpConnection {
    DcpConnection(TcpSocketRouterImpl *o, bufferevent *b, const sockaddr_in &a) : owner(o), bev(b), peerAddress(a) {}
    ~DcpConnection()
    {
        ROUTER_LOG(LVL_INF) << "Freeing DCP connection from " << AddressText(address());
        bufferevent_free(bev);
    }
    DcpConnection(const DcpConnection &) = delete;
    DcpConnection &operator=(const DcpConnection &) = delete;

    uint32_t address() const { return peerAddress.sin_addr.s_addr; }

    TcpSocketRouterImpl *owner;
    bufferevent *bev;
    sockaddr_in peerAddress;
};

// The callbacks are static because libevent takes plain function pointers; their arg carries the
// router for listener and signal events, and the DcpConnection for client events.
class TcpSocketRouterImpl {
public:
    TcpSocketRouterImpl(uint32_t p, size_t hw) : port(p), highWater(hw) {}
    ~TcpSocketRouterImpl()
    {
        if (base)
            event_base_loopbreak(base);
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            // Bufferevents, the signal event and the listener are all registered with the base, so
            // they go before event_base_free.
            connections.clear();
        }
        if (sigint)
            event_free(sigint);
        if (listener)
            evconnlistener_free(listener);
        if (base)
            event_base_free(base);
    }

    bool connect();
    static void accept_conn_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen,
                               void *arg);
    static void accept_error_cb(evconnlistener *listener, void *arg);
    static void echo_read_cb(bufferevent *bev, void *arg);
    static void echo_event_cb(bufferevent *bev, short events, void *arg);
    static void sigint_cb(evutil_socket_t, short, void *arg);

    // Frees every connection from address; the caller holds the lock.
    void removeAddress(uint32_t address, const char *why);

    event_base *base = nullptr;
    evconnlistener *listener = nullptr;
    event *sigint = nullptr;
    uint32_t port;
    size_t highWater;
    std::atomic<bool> stop{false};
    std::mutex connectionsMutex;
    std::list<std::unique_ptr<DcpConnection>> connections;
    // Keeps its capacity between reads, which saves an allocation per chunk; the contents matter
    // only within one echo_read_cb call.
    std::vector<uint8_t> scratch; // the chunk being relayed
};

bool TcpSocketRouterImpl::connect()
{
    // Must run before event_base_new, since a base created earlier has no locks and could not be
    // woken from another thread. The static makes it happen once per process.
    static const bool threads = evthread_use_pthreads() == 0; // shutdown() from another thread
    (void)threads;
    base = event_base_new();
    if (!base) {
        ROUTER_LOG(LVL_ERR) << "Error creating event base";
        return false;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    listener = evconnlistener_new_bind(base, accept_conn_cb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                       reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (!listener) {
        ROUTER_LOG(LVL_ERR) << "Error creating port listener";
        return false;
    }
    evconnlistener_set_error_cb(listener, accept_error_cb);
    return true;
}

void TcpSocketRouterImpl::removeAddress(uint32_t address, const char *why)
{
    // Erasing destroys the DcpConnection, so any raw pointer to it, such as a callback's arg,
    // dangles afterwards. A null why removes without the warning.
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->address() == address) {
            if (why)
                ROUTER_LOG(LVL_WRN) << why;
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpSocketRouterImpl::accept_conn_cb(evconnlistener *, evutil_socket_t fd, sockaddr *address, int socklen,
                                         void *arg)
{
    auto *self = static_cast<TcpSocketRouterImpl *>(arg);
    sockaddr_in peer{};
    if (address && address->sa_family == AF_INET && socklen >= static_cast<int>(sizeof peer))
        memcpy(&peer, address, sizeof peer);
    ROUTER_LOG(LVL_INF) << "Accepting client " << AddressText(peer.sin_addr.s_addr);
    // With BEV_OPT_CLOSE_ON_FREE the bufferevent takes over fd; only when its creation fails must
    // fd be closed by hand.
    bufferevent *bev = bufferevent_socket_new(self->base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        ROUTER_LOG(LVL_ERR) << "Error creating bufferevent";
        evutil_closesocket(fd);
        return;
    }
    auto conn = std::make_unique<DcpConnection>(self, bev, peer);
    std::lock_guard<std::mutex> lock(self->connectionsMutex);
    // Has to precede the push_back below, or the new connection would match its own address and be
    // erased with the old one.
    self->removeAddress(peer.sin_addr.s_addr, "Reconnection from existing client");
    // larger single reads and writes than libevent's 16 KiB: fewer passes per byte
    bufferevent_set_max_single_read(bev, kMaxSingleIo);
    bufferevent_set_max_single_write(bev, kMaxSingleIo);
    // The raw pointer stays valid after the move into the list, because moving a unique_ptr does
    // not move the object it owns.
    bufferevent_setcb(bev, echo_read_cb, nullptr, echo_event_cb, conn.get());
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    self->connections.push_back(std::move(conn));
}

void TcpSocketRouterImpl::accept_error_cb(evconnlistener *, void *arg)
{
    auto *self = static_cast<TcpSocketRouterImpl *>(arg);
    // Read first, before logging or another call can overwrite errno.
    int err = EVUTIL_SOCKET_ERROR();
    ROUTER_LOG(LVL_ERR) << "Got an error " << err << " on socket " << evutil_socket_error_to_string(err);
    // Ends only the current pass: stop is not set, so stopped() stays false.
    event_base_loopexit(self->base, nullptr);
}

void TcpSocketRouterImpl::echo_read_cb(bufferevent *bev, void *arg)
{
    auto *from = static_cast<DcpConnection *>(arg);
    TcpSocketRouterImpl *self = from->owner;
    evbuffer *input = bufferevent_get_input(bev);
    size_t n = evbuffer_get_length(input);
    std::vector<uint8_t> &chunk = self->scratch;
    chunk.resize(n);
    // Takes everything buffered, so the input is emptied even when no other client is there to
    // receive it.
    int removed = evbuffer_remove(input, chunk.data(), n);
    if (removed < 0 || static_cast<size_t>(removed) < n) {
        ROUTER_LOG(LVL_ERR) << "Error reading from socket " << removed;
        return;
    }
    ROUTER_LOG(LVL_INF) << "Message received [" << n << "]";
    std::lock_guard<std::mutex> lock(self->connectionsMutex);
    // Erasing inside the loop would invalidate its iterator, so addresses are gathered and removed
    // afterwards. The sender is skipped before the check and never lands here, so its own
    // connection outlives this callback.
    std::vector<uint32_t> stalled;
    for (auto &c : self->connections) {
        if (c->address() == from->address()) {
            ROUTER_LOG(LVL_INF) << " - Receive from client " << AddressText(c->address());
            continue;
        }
        ROUTER_LOG(LVL_INF) << " - Send to client " << AddressText(c->address());
        size_t queued = evbuffer_get_length(bufferevent_get_output(c->bev));
        // With the default limit of 8388608, 8323072 queued plus a 65536 chunk just fits; one more
        // queued byte cuts the client off. The chunk counts too, so one larger than the limit
        // disconnects even a client with an empty queue.
        if (queued + n > self->highWater) {
            ROUTER_LOG(LVL_WRN) << "Client " << AddressText(c->address()) << " is not reading: " << queued
                                << " bytes queued, disconnecting";
            stalled.push_back(c->address());
            continue;
        }
        // Copies the data into the output buffer and returns without waiting for the socket, so
        // scratch can be reused for the next chunk.
        bufferevent_write(c->bev, chunk.data(), n);
    }
    for (uint32_t a : stalled)
        self->removeAddress(a, nullptr);
}

void TcpSocketRouterImpl::echo_event_cb(bufferevent *, short events, void *arg)
{
    auto *conn = static_cast<DcpConnection *>(arg);
    TcpSocketRouterImpl *self = conn->owner;
    if (events & BEV_EVENT_ERROR)
        ROUTER_LOG(LVL_ERR) << "Error from bufferevent";
    // Output still queued for this client is dropped with it; a peer that merely shuts down its
    // sending side also reports EOF and is removed.
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        uint32_t address = conn->address(); // conn is freed below
        std::lock_guard<std::mutex> lock(self->connectionsMutex);
        self->removeAddress(address, nullptr);
    }
}

// libevent calls this from the loop, not from the signal handler itself, so ordinary code is
// allowed here.
void TcpSocketRouterImpl::sigint_cb(evutil_socket_t, short, void *arg)
{
    auto *self = static_cast<TcpSocketRouterImpl *>(arg);
    self->stop = true;
    event_base_loopbreak(self->base);
}

TcpSocketRouter::TcpSocketRouter(uint32_t port, size_t highWater)
    : impl(std::make_shared<TcpSocketRouterImpl>(port, highWater))
{
}

TcpSocketRouter::~TcpSocketRouter() = default;

bool TcpSocketRouter::connect()
{
    return impl->connect();
}

void TcpSocketRouter::executeSingle()
{
    // EVLOOP_ONCE blocks until an event is active. Before connect, or once stop is set, this
    // returns at once without waiting, so a calling loop must test stopped().
    if (impl->base && !impl->stop)
        event_base_loop(impl->base, EVLOOP_ONCE);
}

void TcpSocketRouter::shutdown()
{
    // Set before the break: a loopbreak that arrives between passes is forgotten when the next one
    // starts, while the flag keeps executeSingle from starting it.
    impl->stop = true;
    if (impl->base)
        event_base_loopbreak(impl->base);
}

bool TcpSocketRouter::stopped() const
{
    return impl->stop;
}

bool TcpSocketRouter::handleSigint()
{
    // The signal event needs a base, so connect comes first; otherwise the result is false and
    // SIGINT keeps its previous handling.
    if (!impl->base)
        return false;
    impl->sigint = evsignal_new(impl->base, SIGINT, TcpSocketRouterImpl::sigint_cb, impl.get());
    return impl->sigint && event_add(impl->sigint, nullptr) == 0;
}

uint32_t TcpSocketRouter::boundPort() const
{
    if (!impl->listener)
        return impl->port;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(evconnlistener_get_fd(impl->listener), reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return impl->port;
    return ntohs(sin.sin_port);
}

size_t TcpSocketRouter::connectionCount() const
{
    // The lock lets another thread poll this while the loop accepts; a client counts once
    // accept_conn_cb has added it to the list.
    std::lock_guard<std::mutex> lock(impl->connectionsMutex);
    return impl->connections.size();
}
