// The devices of the system tests, each in namespaces of its own
// (zeltest::Device): the camera's daemons among fakeproc stand-ins. Logs of
// every process a test started are printed when it failed.
#ifndef SYSTEM_DEVICES_H
#define SYSTEM_DEVICES_H

#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/queue_allowance.h"
#include "zeltest/device.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace systest {

using zeltest::FakeProc;
using zeltest::WaitUntil;

inline std::string scratch()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A fresh directory under the scratch directory: a device's root.
inline std::string freshDir(const std::string &name)
{
    std::string templ = scratch() + "/" + name + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The files a base's daemons read of "br0" under its root: the MAC, and a
// route table with the gateway 169.254.58.3 on the link-local network.
inline void writeBaseLinkFiles(const std::string &root, const std::string &mac)
{
    for (const char *d : {"/sys/class/net/br0", "/proc/net", "/var/zel/persist", "/tmp", "/dev"})
        zeltest::MakeDirs(root + d);
    std::ofstream(root + "/sys/class/net/br0/address") << mac << "\n";
    std::ofstream(root + "/proc/net/route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "br0\t00000000\t033AFEA9\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "br0\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
}

inline size_t received(const FakeProc &p, int id)
{
    size_t n = 0;
    for (const auto &m : p.Received())
        n += m.id == id;
    return n;
}

inline bool waitReceived(const FakeProc &p, int id, size_t count = 1, int timeoutMs = 30000)
{
    return WaitUntil(timeoutMs, [&] { return received(p, id) >= count; });
}

// The logs a test shows when it failed: daemons' and stand-ins' files.
class Logs {
public:
    void Add(const std::string &label, const std::string &path) { files_.emplace_back(label, path); }
    void Add(const std::string &label, const zeltest::Daemon &d) { Add(label, d.LogPath()); }
    void Add(const FakeProc &p) { Add(p.name() + " (received)", p.dir() + "/received"); }
    // Prints them all (called from TearDown on failure, before the files go).
    void Print() const
    {
        for (const auto &f : files_)
            std::cout << "=== " << f.first << " (" << f.second << ")\n" << zeltest::ReadFile(f.second) << "\n";
    }

private:
    std::vector<std::pair<std::string, std::string>> files_;
};

// The camera: its daemons run in its namespaces, the outside processes are
// fakeproc stand-ins; its root is the test's ZEL_ROOT.
class Camera {
public:
    explicit Camera(Logs &logs) : logs_(logs) {}
    ~Camera() { Stop(); }
    // Ends the daemons (killed if still running) and the stand-ins.
    void Stop()
    {
        daemons.clear();
        peers.clear();
    }
    zeltest::Device dev;

    // The stand-ins, lifecycled first.
    void StartPeers(const std::vector<std::string> &names)
    {
        dev.Spawn([&] {
            for (const auto &n : names)
                peers[n] = std::make_unique<FakeProc>(n);
        });
        for (const auto &n : names)
            logs_.Add(*peers[n]);
    }
    FakeProc &peer(const std::string &name) { return *peers.at(name); }
    void Cfg(const std::string &args) { ASSERT_TRUE(peer("lifecycled").Command("cfg " + args)); }
    void Send(const std::string &to, int id, const std::string &hex = "-")
    {
        ASSERT_TRUE(peer("lifecycled").Command("send " + to + " " + std::to_string(id) + " " + hex));
    }
    zeltest::Daemon &Start(const std::string &name, const std::string &path, zeltest::LaunchOptions o = {})
    {
        o.name = name;
        dev.Spawn([&] { daemons[name] = std::make_unique<zeltest::Daemon>(path, o); });
        logs_.Add(name, *daemons[name]);
        return *daemons[name];
    }
    zeltest::Daemon &daemon(const std::string &name) { return *daemons.at(name); }

    std::map<std::string, std::unique_ptr<FakeProc>> peers;
    std::map<std::string, std::unique_ptr<zeltest::Daemon>> daemons;

private:
    Logs &logs_;
};

} // namespace systest

#endif
