// The shutdown and upgrade daemon's state machine and main loop, apart from
// main() so that tests run it in process on an injected clock.
#ifndef STATIONSVC_STATIONSVC_H
#define STATIONSVC_STATIONSVC_H

#include "stationsvc/StationSvcContext.h"

#include "basecommon/StateMachine.h"

#include <atomic>
#include <memory>
#include <string>

using StationSvcMachine = StateMachine<StationSvcState, StationSvcContext>;

// Registers the handlers, entry callbacks and global handlers of every
// state on machine.
void RegisterStationSvcHandlers(StationSvcMachine &machine);

class StationSvc {
public:
    // ownQueue: the daemon's own receive queue; ownName: the process name
    // whose queue it is (where TERMINATE and KRB_TIMEOUT are sent).
    StationSvc(std::shared_ptr<IPC_MessageQueue> ownQueue, const std::string &ownName);
    ~StationSvc();
    StationSvc(const StationSvc &) = delete;
    StationSvc &operator=(const StationSvc &) = delete;

    // Runs passes until ShuttingDown: one per message, else one a second
    // (clock seam). A set sigint flag is cleared and becomes TERMINATE to
    // the own queue.
    void Run(std::atomic<bool> &sigint);
    // After Run: starts "haltguard.service", then destroys the machine and
    // the context (which stops the timer thread).
    void Finish();

    // The state after the latest pass (any thread).
    StationSvcState State() const { return state_.load(); }

private:
    std::shared_ptr<IPC_MessageQueue> queue_;
    std::shared_ptr<StationSvcContext> context_;
    std::unique_ptr<StationSvcMachine> machine_;
    std::atomic<StationSvcState> state_{StationSvcState::Start};
};

#endif
