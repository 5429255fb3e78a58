/*
 * Lets the watchdog restart the dppMgr listener through its traits.
 */
#include "PeerBroker/dppMgr.h"

namespace peerbroker {

void DppMgrWatchDogTraits::Restart() { dppMgr::restartListener(); }

} // namespace peerbroker
