/*
 * Builds network namespaces and veth links for tests by running the ip tool and by entering
 * namespaces on short-lived threads. A namespace is made on a helper thread and kept alive by an
 * open descriptor, which later calls use to enter it again. Since unshare and setns change only
 * the calling thread, the test's own thread keeps its namespace. Each helper is joined before its
 * method returns, so results can be passed back through captured references.
 */
#include "peer_netns.h"

#include "zelsys/runner.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sys/socket.h>

#include <thread>

namespace dcptest {

bool RunHere(const std::vector<std::string> &argv)
{
    return zel::RunProgram(argv) == 0;
}

PeerNamespace::PeerNamespace(std::string hostLink_, std::string hostAddress_, std::string peerLink_,
                             std::string peerAddress_)
    : hostLink(std::move(hostLink_)), hostAddress(std::move(hostAddress_)), peerLink(std::move(peerLink_)),
      peerAddress(std::move(peerAddress_))
{
    // A thread of its own leaves for a new namespace; the descriptor keeps
    // that namespace alive after the thread ends.
    std::thread maker([this] {
        if (unshare(CLONE_NEWNET) == 0)
            nsFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    if (nsFd == -1)
        return;
    // The chain stops at the first failure and leaves ok false. The peer link is moved before it
    // gets its address, because a link loses its addresses when it changes namespace.
    ok = RunHere({"ip", "link", "add", hostLink, "type", "veth", "peer", "name", peerLink}) &&
         RunHere({"ip", "link", "set", peerLink, "netns", Path()}) &&
         RunHere({"ip", "addr", "add", hostAddress + "/16", "dev", hostLink}) &&
         RunHere({"ip", "link", "set", hostLink, "up"}) &&
         Run({"ip", "addr", "add", peerAddress + "/16", "dev", peerLink}) &&
         Run({"ip", "link", "set", peerLink, "up"}) && Run({"ip", "link", "set", "lo", "up"}) &&
         Run({"ip", "route", "add", "default", "dev", peerLink});
}

PeerNamespace::~PeerNamespace()
{
    // Deleting one end of a veth pair removes the other too. This also runs after a failed setup,
    // where the link may not exist, so the result is ignored.
    RunHere({"ip", "link", "del", hostLink});
    if (nsFd != -1)
        close(nsFd);
}

std::string PeerNamespace::Path() const
{
    // Names this process by number, because ip runs as a process of its own and "/proc/self" would
    // mean that one.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsFd);
}

int PeerNamespace::Socket(int type) const
{
    int fd = -1;
    std::thread inside([&] {
        // A socket stays in the namespace it was made in, so the caller can use it from its own
        // thread afterwards.
        if (setns(nsFd, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    });
    inside.join();
    return fd;
}

bool PeerNamespace::Run(const std::vector<std::string> &argv) const
{
    bool done = false;
    std::thread inside([&] {
        if (setns(nsFd, CLONE_NEWNET) == 0)
            done = RunHere(argv);
    });
    inside.join();
    return done;
}

Netns::Netns()
{
    std::thread maker([this] {
        if (unshare(CLONE_NEWNET) == 0)
            fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    // Without a working lo the namespace is given up, so that Ok() returns false.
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

std::string Netns::Path() const
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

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
    // If the namespace cannot be entered, the work does not run and done stays false.
    RunIn([&] { done = RunHere(argv); });
    return done;
}

bool LinkNamespaces(const Netns &a, const std::string &linkA, const std::string &addressA, const Netns &b,
                    const std::string &linkB, const std::string &addressB)
{
    // Both ends start in the caller's namespace, so both names must be free there until the ends
    // are moved.
    return RunHere({"ip", "link", "add", linkA, "type", "veth", "peer", "name", linkB}) &&
           RunHere({"ip", "link", "set", linkA, "netns", a.Path()}) &&
           RunHere({"ip", "link", "set", linkB, "netns", b.Path()}) &&
           a.Run({"ip", "addr", "add", addressA + "/16", "dev", linkA}) && a.Run({"ip", "link", "set", linkA, "up"}) &&
           a.Run({"ip", "route", "add", "default", "dev", linkA}) &&
           b.Run({"ip", "addr", "add", addressB + "/16", "dev", linkB}) && b.Run({"ip", "link", "set", linkB, "up"}) &&
           b.Run({"ip", "route", "add", "default", "dev", linkB});
}

} // namespace dcptest
