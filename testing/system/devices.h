// The devices of the system tests, each in namespaces of its own
// (zeltest::Device): the camera's daemons among fakeproc stand-ins, and the
// switch's DCP manager played by the test (its queue "PeerBroker" and a DCP
// executive with a DRP engine). Logs of every process a test started are
// printed when it failed.
#ifndef SYSTEM_DEVICES_H
#define SYSTEM_DEVICES_H

#include "cam_common.h"
#include "dcp/DrpEngine.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ProtocolExecutive.h"
#include "fakeproc/fakeproc.h"
#include "zelSelectTrigger.h"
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

// Queue bytes without the per-user limit (the test runs as the namespace's
// root): three devices' queues at once.
class QueueAllowance : public ::testing::Environment {
public:
    void SetUp() override
    {
        struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MSGQUEUE, &r);
    }
};
inline const auto *const kQueueAllowance = ::testing::AddGlobalTestEnvironment(new QueueAllowance);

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

inline size_t received(const FakeProc &p, int id)
{
    size_t n = 0;
    for (const auto &m : p.Received())
        n += m.id == id;
    return n;
}

inline bool waitReceived(const FakeProc &p, int id, size_t count = 1, int timeoutMs = 20000)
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

// The switch's DCP manager as the test plays it: the queue "PeerBroker" of
// the switch's daemons and an executive of the switch's type with a DRP
// engine, in the switch's namespaces.
class SwitchManager {
public:
    struct Message {
        uint16_t type;
        std::vector<uint8_t> payload;
    };

    SwitchManager(const zeltest::Device &sw, uint64_t uid) : uid_(uid)
    {
        sw.RunIn([this] {
            mq_attr attr{};
            attr.mq_maxmsg = 30;
            attr.mq_msgsize = 134;
            mq_unlink("/PeerBroker_queue");
            queue_ = mq_open("/PeerBroker_queue", O_CREAT | O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0644, &attr);
            executive = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
            drp = std::make_unique<dcp::DrpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        });
        drp->SetEventTrigger(events_);
        reader_ = std::thread([this] { read(); });
    }
    ~SwitchManager()
    {
        stop_ = true;
        reader_.join();
        drp.reset();
        executive.reset();
        if (queue_ != static_cast<mqd_t>(-1))
            mq_close(queue_);
    }
    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    bool Start()
    {
        return executive->SetSourceInfo(dcp::DeviceType::PoeHubUnit, uid_, true, {}, {}, dcp::ProtocolVersion::v1) ==
               dcp::Status::Success;
    }
    // Waits until the DRP engine detected the device uid.
    bool Detected(uint64_t uid, int timeoutMs = 20000)
    {
        return WaitUntil(timeoutMs, [&] {
            dcp::EngineEventInfo info;
            while (drp->GetEngineEvent(info) == dcp::Status::Success)
                if (info.event == dcp::EngineEvent::PeerDetected)
                    detected_.push_back(info.srcUID);
            for (uint64_t d : detected_)
                if (d == uid)
                    return true;
            return false;
        });
    }
    std::vector<Message> Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<dcp::VehicleStatusElement> Relayed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return relayed_;
    }

    std::unique_ptr<dcp::ProtocolExecutive> executive;
    std::unique_ptr<dcp::DrpEngine> drp;

private:
    // Takes the switch daemons' messages; vehicle status (30) goes to the
    // cameras as DRP VehicleStatus, as the manager carries it.
    void read()
    {
        while (!stop_) {
            char buf[134];
            ssize_t n = queue_ == static_cast<mqd_t>(-1) ? -1 : mq_receive(queue_, buf, sizeof buf, nullptr);
            if (n < 6) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            Message m;
            memcpy(&m.type, buf + 4, 2);
            m.payload.assign(buf + 6, buf + n);
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(m);
            if (m.type == 30 && m.payload.size() >= 13) {
                auto v = std::make_unique<dcp::VehicleStatusElement>();
                v->ignition = static_cast<dcp::IgnitionState>(m.payload[4]);
                v->lights = m.payload[5];
                v->siren = m.payload[6];
                v->aux = m.payload[7];
                v->brakes = m.payload[8];
                for (size_t i = 0; i < v->furtherInputs.size(); ++i)
                    v->furtherInputs[i] = m.payload[9 + i];
                relayed_.push_back(*v);
                drp->Send(dcp::DrpMessageId::VehicleStatus, std::move(v), 0);
            }
        }
    }

    uint64_t uid_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    std::shared_ptr<zel::SelectTrigger> events_ = std::make_shared<zel::SelectTrigger>();
    std::vector<uint64_t> detected_;
    std::mutex mutex_;
    std::vector<Message> received_;
    std::vector<dcp::VehicleStatusElement> relayed_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace systest

#endif
