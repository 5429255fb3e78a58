// Network namespaces for tests of devices that talk over a link: a fresh
// namespace per device, veth pairs between them with link-local addresses
// (169.254.x.y/16) under the devices' own link names (br0, usb0, eth0), a
// bridge, and a way to run a function, a program or a daemon inside one.
// Needs root (the isolated test runner).
#ifndef ZELTEST_NETNS_H
#define ZELTEST_NETNS_H

#include <functional>
#include <string>
#include <vector>

namespace zeltest {

// Runs argv (no shell) here; true on exit status 0.
bool RunHere(const std::vector<std::string> &argv);

// Whether a TCP socket of the calling thread's namespace listens on port
// (read from the kernel's table, so no probe connection reaches anyone).
bool TcpListening(int port);

// A fresh network namespace (only lo, brought up). Work run through RunIn
// happens on a thread inside it, and every socket and thread made there
// stays there: a whole executive built in RunIn is a device of its own.
// Path() names it for `ip ... netns`, for LaunchOptions::netns and setns.
class Netns {
public:
    Netns();
    ~Netns();
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool Ok() const { return fd != -1; }
    std::string Path() const;
    void RunIn(const std::function<void()> &work) const;
    // Runs argv (no shell) inside; true on exit status 0.
    bool Run(const std::vector<std::string> &argv) const;
    // A socket (SOCK_DGRAM, SOCK_STREAM) inside, or -1.
    int Socket(int type) const;

private:
    int fd = -1;
};

// Addresses are /16 unless they carry their own prefix ("169.254.1.1/24").

// Joins a and b by a veth pair (linkA in a, linkB in b) with the
// addresses (an empty address: none) and, with routes, a default route over
// the link on each side. Called twice on one namespace, pass routes = false
// the second time (one default route each).
bool LinkNamespaces(const Netns &a, const std::string &linkA, const std::string &addressA, const Netns &b,
                    const std::string &linkB, const std::string &addressB, bool routes = true);

// Makes a bridge named bridge in ns over the given links (already there,
// without addresses), gives it the address and a default route over it: a
// base's br0 joining several devices.
bool MakeBridge(const Netns &ns, const std::string &bridge, const std::string &address,
                const std::vector<std::string> &links);
// Adds one more link (already in ns, without address) to the bridge.
bool JoinBridge(const Netns &ns, const std::string &bridge, const std::string &link);

// A second network namespace joined to the test's own by a veth pair with
// link-local addresses, for tests that need a peer device: sockets made
// with Socket() live in the peer's namespace and see only the link.
class PeerNamespace {
public:
    // hostAddress on hostLink here, peerAddress on peerLink there.
    PeerNamespace(std::string hostLink, std::string hostAddress, std::string peerLink, std::string peerAddress);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace &) = delete;
    PeerNamespace &operator=(const PeerNamespace &) = delete;

    bool Ok() const { return ok; }
    const std::string &HostAddress() const { return hostAddress; }
    const std::string &PeerAddress() const { return peerAddress; }
    int Socket(int type) const { return ns.Socket(type); }
    bool Run(const std::vector<std::string> &argv) const { return ns.Run(argv); }
    void RunIn(const std::function<void()> &work) const { ns.RunIn(work); }
    std::string Path() const { return ns.Path(); }

private:
    Netns ns;
    bool ok = false;
    std::string hostLink, hostAddress, peerLink, peerAddress;
};

} // namespace zeltest

#endif
