// PowerProtocol: the base's side of the power handshake with the vehicle
// switch over Dpp (through dppMgr). It answers every ShutDown with a
// ShutDownAck carrying the sender's MAC text, hands received states to the
// process's callbacks, sends the base's own states, keeps a heartbeat going
// (the power-manager thread) and runs the POWERPROTOCOL_COMMAND texts.
#ifndef POWERPROTOCOL_H
#define POWERPROTOCOL_H

#include "PeerBroker/ChannelWatchDog.h"
#include "PeerBroker/WorkerThread.h"
#include "dcp/DataElement.h"
#include "dcp/DcpTypes.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/ProtocolEngine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace peerbroker {

void PowerProtocolRestart();

struct PowerProtocolWatchDogTraits {
    static constexpr const char *kStarted = "PowerProtocolWatchDog thread started";
    static constexpr const char *kRestarting = "PowerProtocol thread stopped, restarting!";
    static constexpr const char *kEnded = "PowerProtocolWatchDog thread stopped!";
    static constexpr const char *kStopped = "PowerProtocolWatchDog stopped";
    static void Restart() { PowerProtocolRestart(); }
};

} // namespace peerbroker

using PowerProtocolWatchDog = peerbroker::ChannelWatchDog<peerbroker::PowerProtocolWatchDogTraits>;

class PowerProtocol {
public:
    using DeviceType = dcp::DeviceType;
    using TimePoint = std::chrono::system_clock::time_point;
    using ShutdownCallback_t = std::function<void(DeviceType, std::string, dcp::DppShutDownState)>;
    using ShutdownAckCallback_t = std::function<void(std::string)>;
    using IgnitionCallback_t = std::function<void(dcp::DppIgnitionState)>;
    using UploadCallback_t = std::function<void(DeviceType, std::string, dcp::DppUploadState, std::string)>;

    static bool start(bool heartbeatEnabled);
    static bool stop();
    static void restart();
    static void run();

    static void heartbeat();
    static void heartbeat(DeviceType type, std::string name);
    static void heartbeatsList();

    static void ignitionState(dcp::DppIgnitionState state);
    static void uploadState(dcp::DppUploadState state, std::string serverAddress);
    static void shutDown(dcp::DppShutDownState state);
    static void sendState();

    static void ProcessCommand(std::string command);
    static void ProcessCommand(dcp::ReceiveInfo<dcp::DppMessageId> info, std::unique_ptr<dcp::DataElement> element);

    // The callback slots; the listener calls a copy taken under the slots'
    // lock, so a slot may be set while the listener runs.
    static void setShutdownCallback(ShutdownCallback_t callback);
    static void setShutdownAckCallback(ShutdownAckCallback_t callback);
    static void setIgnitionCallback(IgnitionCallback_t callback);
    static void setUploadCallback(UploadCallback_t callback);

    // Fills the command table and the display names (start does it first).
    static void InitCommands();
    // The recorded heartbeats, by device name (a copy).
    static std::unordered_map<std::string, std::pair<DeviceType, TimePoint>> Heartbeats();
    static TimePoint LastHeartbeat();
    // Test seam: empties the tables, the heartbeats, the callbacks and the
    // last states; threads must be stopped.
    static void ResetForTest();

    // Guards lastHeartbeat, lastTimeSync and heartbeats.
    static std::mutex timeLock;

    // The last states sent; 0 until then. Written by the main thread.
    static std::atomic<dcp::DppIgnitionState> lastIgnitionState;
    static std::atomic<dcp::DppUploadState> lastUploadState;
    static std::atomic<dcp::DppShutDownState> lastShutDownState;

private:
    static TimePoint lastHeartbeat;
    static TimePoint lastTimeSync;
    static std::unordered_map<std::string, std::pair<DeviceType, TimePoint>> heartbeats;
    static std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> commands;
    static std::vector<std::string> commandDisplayNames;
    static std::mutex managerLock;
    static peerbroker::WorkerThread manager;

    static std::mutex callbackLock;
    static ShutdownCallback_t shutdownCallback;
    static ShutdownAckCallback_t shutdownAckCallback;
    static IgnitionCallback_t ignitionCallback;
    static UploadCallback_t uploadCallback;
};

#endif
