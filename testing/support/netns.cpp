/*
 * Gives tests their own network namespaces and wires them together with veth pairs and bridges by
 * running the ip tool. A namespace is held by an open descriptor, and work enters it on a
 * short-lived thread, so the caller's thread stays where it was. Commands and sockets go through
 * that one path, and the linking helpers are chains of such commands. A link is made in the
 * caller's namespace, moved by descriptor path, then given its address and brought up inside.
 */
#include "zeltest/netns.h"

#include "zelsys/runner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeltest {

// Looks for an IPv4 socket in state 0A (listening). The port is the hex part after the colon:
// "0100007F:1F90" is port 8080.
bool TcpListening(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

bool RunHere(const std::vector<std::string> &argv)
{
    // A child process starts in the network namespace of the thread that launches it, which is why
    // Run can call this inside RunIn.
    return zel::RunProgram(argv) == 0;
}

Netns::Netns()
{
    // A thread of its own leaves for a new namespace; the descriptor keeps
    // that namespace alive after the thread ends.
    std::thread maker([this] {
        if (unshare(CLONE_NEWNET) == 0)
            fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    // The join must come first: the thread is what sets fd.
    maker.join();
    // Loopback starts out down in a new namespace. If it can't be raised, fd goes back to -1, the
    // mark of an unusable object.
    if (fd != -1 && !Run({"ip", "link", "set", "lo", "up"})) {
        close(fd);
        fd = -1;
    }
}

Netns::~Netns()
{
    if (fd != -1)
        close(fd);
}

// Names the descriptor through this process's pid, as in "/proc/812/fd/5", so a child such as ip
// can open it although the descriptor is close-on-exec. The path holds while this object lives.
std::string Netns::Path() const
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// setns moves just the calling thread, hence the extra one. When it fails, work is skipped and the
// caller isn't told, so callers preset a failure value. work must not throw: an exception leaving
// a thread ends the process.
void Netns::RunIn(const std::function<void()> &work) const
{
    std::thread inside([&] {
        if (setns(fd, CLONE_NEWNET) == 0)
            work();
    });
    inside.join();
}

bool Netns::Run(const std::vector<std::string> &argv) const
{
    bool done = false;
    RunIn([&] { done = RunHere(argv); });
    return done;
}

int Netns::Socket(int type) const
{
    int s = -1;
    // A socket stays in the namespace it was created in, so the caller can use it from its own
    // thread. The caller closes it.
    RunIn([&] { s = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    return s;
}

namespace {

// "a.b.c.d" is a /16 address; "a.b.c.d/n" keeps its own prefix.
std::string WithPrefix(const std::string &address)
{
    return address.find('/') == std::string::npos ? address + "/16" : address;
}

bool Configure(const Netns &ns, const std::string &link, const std::string &address, bool route)
{
    // The link has to be up before a route through it is accepted, so the route comes last. An
    // empty address skips the first step.
    return (address.empty() || ns.Run({"ip", "addr", "add", WithPrefix(address), "dev", link})) &&
           ns.Run({"ip", "link", "set", link, "up"}) &&
           (!route || ns.Run({"ip", "route", "add", "default", "dev", link}));
}

} // namespace

bool LinkNamespaces(const Netns &a, const std::string &linkA, const std::string &addressA, const Netns &b,
                    const std::string &linkB, const std::string &addressB, bool routes)
{
    // made under temporary names: the final ones may exist here already
    static std::atomic<int> serial{0};
    // Pid 123456 and serial 1 give "zt23456_1" and "zt23456_1b". The two remainders keep the
    // longest name at 12 characters, under the kernel's limit of 15.
    std::string tmpA = "zt" + std::to_string(getpid() % 100000) + "_" + std::to_string(++serial % 1000);
    std::string tmpB = tmpA + "b";
    bool ok = RunHere({"ip", "link", "add", tmpA, "type", "veth", "peer", "name", tmpB}) &&
              RunHere({"ip", "link", "set", tmpA, "netns", a.Path()}) &&
              RunHere({"ip", "link", "set", tmpB, "netns", b.Path()}) &&
              a.Run({"ip", "link", "set", tmpA, "name", linkA}) && b.Run({"ip", "link", "set", tmpB, "name", linkB});
    // Deleting one end of a veth pair removes the other too.
    if (!ok)
        RunHere({"ip", "link", "del", tmpA});
    return ok && Configure(a, linkA, addressA, routes) && Configure(b, linkB, addressB, routes);
}

bool MakeBridge(const Netns &ns, const std::string &bridge, const std::string &address,
                const std::vector<std::string> &links)
{
    if (!ns.Run({"ip", "link", "add", bridge, "type", "bridge"}))
        return false;
    for (const auto &l : links)
        if (!JoinBridge(ns, bridge, l))
            return false;
    return Configure(ns, bridge, address, true);
}

bool JoinBridge(const Netns &ns, const std::string &bridge, const std::string &link)
{
    return ns.Run({"ip", "link", "set", link, "master", bridge}) && ns.Run({"ip", "link", "set", link, "up"});
}

PeerNamespace::PeerNamespace(std::string hostLink_, std::string hostAddress_, std::string peerLink_,
                             std::string peerAddress_)
    : hostLink(std::move(hostLink_)), hostAddress(std::move(hostAddress_)), peerLink(std::move(peerLink_)),
      peerAddress(std::move(peerAddress_))
{
    if (!ns.Ok())
        return;
    // The host end gets an address but no default route, so the caller's own routing stays as it
    // was; the peer sends everything through the pair.
    ok = RunHere({"ip", "link", "add", hostLink, "type", "veth", "peer", "name", peerLink}) &&
         RunHere({"ip", "link", "set", peerLink, "netns", Path()}) &&
         RunHere({"ip", "addr", "add", WithPrefix(hostAddress), "dev", hostLink}) &&
         RunHere({"ip", "link", "set", hostLink, "up"}) && Configure(ns, peerLink, peerAddress, true);
}

PeerNamespace::~PeerNamespace()
{
    RunHere({"ip", "link", "del", hostLink});
}

} // namespace zeltest
