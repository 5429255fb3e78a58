// RelaySvc's router: every chunk read from one client is written unchanged
// to every client connected from another IPv4 address. One connection per
// peer address; a new one from the same address replaces the old.
//
// Everything runs on the thread that calls executeSingle (the event loop);
// connectionsMutex guards the connection list all the same.
#ifndef RELAYSVC_TCPSOCKETROUTER_H
#define RELAYSVC_TCPSOCKETROUTER_H

#include <cstddef>
#include <cstdint>
#include <memory>

class TcpSocketRouterImpl;

class TcpSocketRouter {
public:
    // Past highWater bytes queued for one client (it stopped reading), that
    // client is cut off; the others go on receiving everything.
    static constexpr size_t kDefaultHighWater = 8u << 20;

    explicit TcpSocketRouter(uint32_t port, size_t highWater = kDefaultHighWater);
    virtual ~TcpSocketRouter();

    // Creates the event base and the listener on every IPv4 address.
    bool connect();
    // One pass of the event loop: waits for at least one event and runs the
    // active callbacks.
    void executeSingle();
    // Ends the loop: the current pass returns and executeSingle returns at
    // once from now on. Safe from any thread.
    void shutdown();
    // Whether shutdown was asked for (by a call or by SIGINT once
    // handleSigint was set).
    bool stopped() const;
    // Handles SIGINT inside the loop (race-free): it calls shutdown.
    bool handleSigint();
    // The port listened on (the given one, or the kernel's choice for 0).
    uint32_t boundPort() const;
    // Clients connected now.
    size_t connectionCount() const;

private:
    std::shared_ptr<TcpSocketRouterImpl> impl;
};

// "1401a8c0" for 192.168.1.20: the address as it lies in memory, read as a
// little-endian number, in hexadecimal.
void FormatPeerAddress(uint32_t networkOrder, char out[9]);

#endif
