// One device of a multi-device test in namespaces of its own: IPC (its
// queues), mount (its /proc and /dev/shm), PID (its processes end with it)
// and network (a Netns, joined to others by LinkNamespaces). Processes
// started from Spawn (Daemon, FakeProc, RunProgram) are the device's.
// Needs root (the isolated test runner).
#ifndef ZELTEST_DEVICE_H
#define ZELTEST_DEVICE_H

#include "zeltest/netns.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zeltest {

class Device {
public:
    Device();
    // Kills the namespace's first process (Kill) and reaps it, which waits
    // until every other process inside was reaped by its parent: end the
    // Daemon and FakeProc objects of the device first (up to 10 s).
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool Ok() const { return init_ > 0; }
    const Netns &Net() const { return net_; }
    // Runs work on a thread inside the IPC, mount and network namespaces
    // (threads it makes stay there; processes it forks are outside the PID
    // namespace).
    void RunIn(const std::function<void()> &work) const;
    // The same inside the PID namespace too: processes it forks (Daemon,
    // FakeProc, RunProgram) are the device's. work makes no threads (the
    // kernel refuses a thread whose children's PID namespace differs).
    void Spawn(const std::function<void()> &work) const;
    // Runs argv (no shell) inside; true on exit status 0.
    bool Run(const std::vector<std::string> &argv) const;
    // Kills the namespace's first process, and with it every process inside.
    void Kill() const;
    // Whether any process but the first one still lives inside.
    bool Busy() const;

private:
    void enter(const std::function<void()> &work, bool processes) const;

    Netns net_;
    pid_t init_ = -1;
    int ipc_ = -1, mnt_ = -1, pid_ = -1, netFd_ = -1;
};

} // namespace zeltest

#endif
