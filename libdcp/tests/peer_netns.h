// A second network namespace joined to the test's own by a veth pair with
// link-local addresses, for tests that need a peer device: sockets made
// with Socket() live in the peer's namespace and see only the link.
// Needs root (the isolated test runner).
#ifndef DCP_TESTS_PEER_NETNS_H
#define DCP_TESTS_PEER_NETNS_H

#include <functional>
#include <string>
#include <vector>

namespace dcptest {

class PeerNamespace {
public:
    // hostAddress on hostLink here, peerAddress on peerLink there (/16).
    PeerNamespace(std::string hostLink, std::string hostAddress, std::string peerLink, std::string peerAddress);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace &) = delete;
    PeerNamespace &operator=(const PeerNamespace &) = delete;

    bool Ok() const { return ok; }
    const std::string &HostAddress() const { return hostAddress; }
    const std::string &PeerAddress() const { return peerAddress; }
    // A socket (SOCK_DGRAM, SOCK_STREAM) in the peer namespace, or -1.
    int Socket(int type) const;
    // Runs argv (no shell) in the peer namespace; true on exit status 0.
    bool Run(const std::vector<std::string> &argv) const;
    // A path naming the peer namespace while this object lives.
    std::string Path() const;

private:
    int nsFd = -1;
    bool ok = false;
    std::string hostLink, hostAddress, peerLink, peerAddress;
};

// Runs argv (no shell) here; true on exit status 0.
bool RunHere(const std::vector<std::string> &argv);

// A fresh network namespace (only lo, brought up). Work run through RunIn
// happens on a thread inside it, and every socket and thread made there
// stays there: a whole executive built in RunIn is a device of its own.
class Netns {
public:
    Netns();
    ~Netns();
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool Ok() const { return fd != -1; }
    std::string Path() const;
    void RunIn(const std::function<void()> &work) const;
    bool Run(const std::vector<std::string> &argv) const;

private:
    int fd = -1;
};

// Joins a and b by a veth pair (linkA in a, linkB in b) with the /16
// addresses and a default route over the link on each side.
bool LinkNamespaces(const Netns &a, const std::string &linkA, const std::string &addressA, const Netns &b,
                    const std::string &linkB, const std::string &addressB);

} // namespace dcptest

#endif
