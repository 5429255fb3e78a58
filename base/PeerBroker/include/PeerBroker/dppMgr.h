// dppMgr: PeerBroker's one Dpp engine (the power handshake with the vehicle
// switch) and its listener thread, which hands every received message to
// the registered callback (PowerProtocol's receive function).
#ifndef PEERBROKER_DPPMGR_H
#define PEERBROKER_DPPMGR_H

#include "PeerBroker/ChannelWatchDog.h"
#include "dcp/DppEngine.h"

#include <functional>
#include <memory>

namespace peerbroker {

using DppCallback_t = std::function<void(dcp::ReceiveInfo<dcp::DppMessageId>, std::unique_ptr<dcp::DataElement>)>;

struct DppMgrWatchDogTraits {
    static constexpr const char *kStarted = "dppMgrWatchDog thread started";
    static constexpr const char *kRestarting = "dppMgr thread stopped, restarting!";
    static constexpr const char *kEnded = "dppMgrWatchDog thread stopped!";
    static constexpr const char *kStopped = "dppMgrWatchDog stopped";
    static void Restart();
};
using dppMgrWatchDog = ChannelWatchDog<DppMgrWatchDogTraits>;

class dppMgr {
public:
    // Makes the engine (v1, 127.0.0.1:60010) when there is none and starts
    // the listener when none runs and a callback is set.
    static bool start();
    // Stops dppMgrWatchDog, then the listener; true also when none ran.
    static bool stop();
    // Replaces the receive function and restarts the listener with it.
    static bool callback(DppCallback_t receive);
    // Sends on the engine with flags 0; without an engine nothing is sent.
    static void send(dcp::DppMessageId id, std::unique_ptr<dcp::DataElement> element);
    static void send(dcp::DppMessageId id);
    static void run(DppCallback_t receive);

    static std::shared_ptr<dcp::DppEngine> engine();

private:
    friend struct DppMgrWatchDogTraits;
    static void stopListener();
};

} // namespace peerbroker

#endif
