// dppMgr: PeerBroker's one Dpp engine (the power handshake with the vehicle
// switch) and its listener thread, which hands every received message to
// the registered callback (PowerProtocol's receive function).
#ifndef PEERBROKER_DPPMGR_H
#define PEERBROKER_DPPMGR_H

#include "PeerBroker/ChannelMgr.h"
#include "PeerBroker/ChannelWatchDog.h"
#include "dcp/DppEngine.h"

namespace peerbroker {

struct DppMgrWatchDogTraits {
    static constexpr const char *kStarted = "dppMgrWatchDog thread started";
    static constexpr const char *kRestarting = "dppMgr thread stopped, restarting!";
    static constexpr const char *kEnded = "dppMgrWatchDog thread stopped!";
    static constexpr const char *kStopped = "dppMgrWatchDog stopped";
    static void Restart();
};
using dppMgrWatchDog = ChannelWatchDog<DppMgrWatchDogTraits>;

struct DppMgrTraits {
    using Engine = dcp::DppEngine;
    using WatchDog = dppMgrWatchDog;
    static constexpr const char *kName = "dppMgr";
    static void EngineMade(Engine &) {}
    static void Events(Engine &) {}
};

using DppCallback_t = ChannelMgr<DppMgrTraits>::Callback_t;

class dppMgr : public ChannelMgr<DppMgrTraits> {};

} // namespace peerbroker

#endif
