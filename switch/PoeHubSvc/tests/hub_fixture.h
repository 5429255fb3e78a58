// In-process stand-ins for PoeHubSvc's peers and programs: every peer
// endpoint records what is sent to it and answers requests from a script;
// programs are recorded and answered with a chosen status. Time is a
// ManualClock, the watchdog runs without its thread, the root is temporary.
#ifndef POEHUBSVC_TESTS_HUB_FIXTURE_H
#define POEHUBSVC_TESTS_HUB_FIXTURE_H

#include "log_capture.h"
#include "poehubsvc/PoeHub.h"
#include "poehubsvc/rkbaseWatchdog.h"
#include "zelsys/clock.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SentMsg {
    std::string to;
    uint16_t type;
    int32_t length;
    std::vector<uint8_t> payload; // length - 6 bytes
    int32_t Int(size_t i) const;
};

class FakePeers {
public:
    // Answers a request to process: fills msg with the answer and returns
    // true, or returns false for no answer.
    using Answer = std::function<bool(ZelMsgBase &msg)>;

    FakePeers();
    ~FakePeers();

    // The answer to requests of type to process.
    void Script(const std::string &process, uint16_t type, Answer answer);
    // Process's sends fail (as for a missing or full queue).
    void Fail(const std::string &process, bool fail = true);

    std::vector<SentMsg> Sent() const;
    std::vector<SentMsg> Sent(const std::string &to, uint16_t type) const;
    // Requests as they were sent (before the answer).
    std::vector<SentMsg> Requests(uint16_t type) const;
    void Clear();

    bool send(const std::string &to, const ZelMsgBase &msg);
    int request(const std::string &to, ZelMsgBase &msg);

private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, uint16_t>, Answer> answers_;
    std::map<std::string, bool> failing_;
    std::vector<SentMsg> sent_;
    std::vector<SentMsg> requests_;
};

// Device types and addresses of the scenarios.
constexpr uint16_t kZr8 = 0x2001;
constexpr uint16_t kBase = 0x4001;
constexpr uint16_t kCamera = 0x0004;
uint32_t Ip(int a, int b, int c, int d);

class HubTest : public ::testing::Test {
protected:
    HubTest();
    ~HubTest() override;

    // PortMapSvc answers request 43 for ip with port (no answer while unset).
    void MapIp(uint32_t ip, int port);
    // PortMapSvc answers request 42 for mac with port.
    void MapMac(const std::string &mac, int port);
    void SetExternalPort(int port) { externalPort_ = port; }

    // Messages as their senders build them, handed to the loop.
    void Discovery(uint16_t deviceType, uint32_t ip, const std::string &mac = "");
    void NewDevice(int port, const uint8_t (&mac)[6]);
    void PortLeft(int port);
    void Ignition(int32_t value);
    void ShutdownState(uint8_t state, const std::string &mac);
    void UploadState(uint16_t deviceType, uint8_t state, uint32_t ip, const std::string &mac);
    void RemoveDevice(int port, uint32_t ip);
    void DockState(int docked, int port);
    void Int(uint16_t type, int32_t value);
    void Bare(uint16_t type);
    // Dispatch and the end-of-pass checks, as one pass does.
    void Deliver(ZelMsgBase &msg);
    // n idle seconds of the loop.
    void Idle(int n);

    // The recorder on port 0 and a base on port 2 (with a joined camera),
    // ignition on; the peers' records are cleared afterwards.
    void SetUpVehicle();

    // Power messages to RailSvc as "port:on" texts, in order.
    std::vector<std::string> PowerMessages() const;
    // Log texts after the location part (" : "), in order.
    std::vector<std::string> Lines() const;
    size_t Count(const std::string &needle) const { return syslog_.count(needle); }

    zeltest::TempRoot root_;
    SyslogCapture syslog_;
    zel::ManualClock clock_;
    FakePeers peers_;
    std::vector<std::vector<std::string>> programs_;
    std::map<std::string, int> programStatus_;
    std::unique_ptr<IPC_MessageQueue> own_;
    std::unique_ptr<PoeHub> hub_;
    std::map<uint32_t, int> ipPorts_;
    std::map<std::string, int> macPorts_;
    int externalPort_ = -1;
};

#endif
