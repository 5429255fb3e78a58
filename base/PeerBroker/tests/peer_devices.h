// The base's far devices for PeerBroker's tests: the base's namespace with
// its bridge "br0", and devices (the vehicle switch, the in-car recorder)
// each in a namespace of its own joined to the bridge by a veth pair, with
// an executive and the engines of its message sets made inside, so that
// they are DCP devices of their own. Isolated tests only (root).
#ifndef PEERBROKER_TESTS_PEER_DEVICES_H
#define PEERBROKER_TESTS_PEER_DEVICES_H

#include "dcp/DataElement.h"
#include "dcp/DmpEngine.h"
#include "dcp/DppEngine.h"
#include "dcp/ProtocolExecutive.h"
#include "dcp/RKBDepEngine.h"
#include "zeltest/netns.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace pbtest {

// The base's namespace: "br0" with the given address ("169.254.1.1/24")
// and a default route over it; devices join it one by one.
class BaseNetwork {
public:
    explicit BaseNetwork(const std::string &bridgeAddress);
    bool Ok() const { return ok_; }
    const zeltest::Netns &Ns() const { return ns_; }
    // Joins ns to br0: "eth0" there with address (and a default route).
    bool Join(const zeltest::Netns &ns, const std::string &address);

private:
    zeltest::Netns ns_;
    bool ok_ = false;
    int links_ = 0;
};

struct PeerSets {
    bool dmp = false;
    bool dpp = false;
    bool rkbdep = false;
};

// One far device. Start() declares it; the engines come online once the
// executives have negotiated their sets.
class PeerDevice {
public:
    PeerDevice(BaseNetwork &net, const std::string &address, dcp::DeviceType type, dcp::DeviceUID_t uid,
               bool firewall, PeerSets sets);
    ~PeerDevice();
    PeerDevice(const PeerDevice &) = delete;
    PeerDevice &operator=(const PeerDevice &) = delete;

    bool Ok() const { return ok_; }
    dcp::Status Start();
    // The device restarts at another address (same identity): the old
    // executive and engines go, new ones are made and started.
    bool Restart(const std::string &address);
    // Waits until every engine it runs is online.
    bool WaitOnline(int timeoutMs = 30000) const;
    dcp::ProtocolExecutive &Executive() { return *executive_; }
    dcp::DeviceUID_t Uid() const { return uid_; }
    // The identity as a MAC text ("02:00:00:00:40:02").
    std::string Mac() const;

    std::unique_ptr<dcp::DmpEngine> dmp;
    std::unique_ptr<dcp::DppEngine> dpp;
    std::unique_ptr<dcp::RKBDepEngine> rkbdep;

private:
    void Make();
    void Drop();

    zeltest::Netns ns_;
    std::string address_;
    dcp::DeviceType type_;
    dcp::DeviceUID_t uid_;
    bool firewall_;
    PeerSets sets_;
    bool ok_ = false;
    std::unique_ptr<dcp::ProtocolExecutive> executive_;
};

// A received message of an engine.
template <typename Id>
struct Received {
    dcp::ReceiveInfo<Id> info{};
    std::unique_ptr<dcp::DataElement> element;
};

// Receives from engine until a message of id for which match holds
// arrives (others are dropped) or timeoutMs passed; false on the time-out.
template <typename Engine, typename Id, typename Match>
bool ReceiveMatching(Engine &engine, Id id, Match match, Received<Id> &out, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        Received<Id> r;
        const dcp::Status s = engine.Receive(r.info, r.element, static_cast<dcp::u32>(left.count()));
        if (s != dcp::Status::Success) {
            if (s != dcp::Status::E_Timeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (r.info.messageId == id && match(r)) {
            out = std::move(r);
            return true;
        }
    }
}

template <typename Engine, typename Id>
bool ReceiveId(Engine &engine, Id id, Received<Id> &out, int timeoutMs = 30000)
{
    return ReceiveMatching(engine, id, [](const Received<Id> &) { return true; }, out, timeoutMs);
}

// The element of r as E, or nullptr.
template <typename E, typename Id>
E *ElementAs(const Received<Id> &r)
{
    return dynamic_cast<E *>(r.element.get());
}

// Sends until the engine takes it (it refuses while offline) or timeoutMs
// passed; make builds a fresh element for each try (nullptr: none).
template <typename Engine, typename Id, typename Make>
dcp::Status SendWhenOnline(Engine &engine, Id id, Make make, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::unique_ptr<dcp::DataElement> element = make();
        dcp::Status s = element ? engine.Send(id, std::move(element), 0) : engine.Send(id, 0);
        if (s != dcp::Status::E_Offline || std::chrono::steady_clock::now() > deadline)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace pbtest

#endif
