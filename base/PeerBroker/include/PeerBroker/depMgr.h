// depMgr: PeerBroker's one RKBDep engine (base database set, towards the
// in-car recorder) and its listener thread. The listener hands every
// received message to the registered callback and has the device database
// sent whenever the engine reports a newly detected peer.
#ifndef PEERBROKER_DEPMGR_H
#define PEERBROKER_DEPMGR_H

#include "PeerBroker/ChannelMgr.h"
#include "PeerBroker/ChannelWatchDog.h"
#include "dcp/RKBDepEngine.h"

#include <functional>

namespace peerbroker {

struct DepMgrWatchDogTraits {
    static constexpr const char *kStarted = "depMgrWatchDog thread started";
    static constexpr const char *kRestarting = "depMgr thread stopped, restarting!";
    static constexpr const char *kEnded = "depMgrWatchDog thread stopped!";
    static constexpr const char *kStopped = "depMgrWatchDog stopped";
    static void Restart();
};
using depMgrWatchDog = ChannelWatchDog<DepMgrWatchDogTraits>;

struct DepMgrTraits {
    using Engine = dcp::RKBDepEngine;
    using WatchDog = depMgrWatchDog;
    static constexpr const char *kName = "depMgr";
    // Gives the engine the one event trigger of its life: every listener
    // waits on it, so none misses a PeerDetected.
    static void EngineMade(Engine &engine);
    // Takes at most one engine event; PeerDetected sends the database.
    static void Events(Engine &engine);
};

using RKBDepCallback_t = ChannelMgr<DepMgrTraits>::Callback_t;

class depMgr : public ChannelMgr<DepMgrTraits> {
public:
    // Where the database is sent on a detected peer (KavroDB::sendDB once
    // the database registers; tests may replace it).
    static void setPeerDetectedHandler(std::function<void()> handler);
};

} // namespace peerbroker

#endif
