// depMgr: PeerBroker's one RKBDep engine (base database set, towards the
// in-car recorder) and its listener thread. The listener hands every
// received message to the registered callback and has the device database
// sent whenever the engine reports a newly detected peer.
#ifndef PEERBROKER_DEPMGR_H
#define PEERBROKER_DEPMGR_H

#include "PeerBroker/ChannelWatchDog.h"
#include "dcp/RKBDepEngine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace zel {
class SelectTrigger;
}

namespace peerbroker {

using RKBDepCallback_t =
    std::function<void(dcp::ReceiveInfo<dcp::RKBDepMessageId>, std::unique_ptr<dcp::DataElement>)>;

struct DepMgrWatchDogTraits {
    static constexpr const char *kStarted = "depMgrWatchDog thread started";
    static constexpr const char *kRestarting = "depMgr thread stopped, restarting!";
    static constexpr const char *kEnded = "depMgrWatchDog thread stopped!";
    static constexpr const char *kStopped = "depMgrWatchDog stopped";
    static void Restart();
};
using depMgrWatchDog = ChannelWatchDog<DepMgrWatchDogTraits>;

class depMgr {
public:
    static bool start();
    static bool stop();
    static bool callback(RKBDepCallback_t receive);
    static void send(dcp::RKBDepMessageId id, std::unique_ptr<dcp::DataElement> element);
    static void send(dcp::RKBDepMessageId id);
    static void run(RKBDepCallback_t receive);

    // Where the database is sent on a detected peer (KavroDB::sendDB once
    // the database registers; tests may replace it).
    static void setPeerDetectedHandler(std::function<void()> handler);
    static std::shared_ptr<dcp::RKBDepEngine> engine();

private:
    friend struct DepMgrWatchDogTraits;
    static void stopListener();
};

} // namespace peerbroker

#endif
