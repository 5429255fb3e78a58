/*
 * Carries the RKBDep engine's events to a replaceable handler. EngineMade gives the engine a
 * select trigger, Events polls it without waiting and runs the handler when a peer was detected,
 * and setPeerDetectedHandler swaps the handler under a lock.
 */
#include "PeerBroker/depMgr.h"

#include "zelSelectTrigger.h"

// The system-log client of the base programs, not the DCP library's logger.
#undef ZEL_LOG
#include "zellib/LogClient.h"

#include <poll.h>

#include <mutex>

namespace peerbroker {

namespace {

// Made with the engine, before any listener runs.
std::shared_ptr<zel::SelectTrigger> eventTrigger;
std::mutex handlerLock;
std::function<void()> peerDetected;

} // namespace

void DepMgrWatchDogTraits::Restart() { depMgr::restartListener(); }

void DepMgrTraits::EngineMade(Engine &engine)
{
    eventTrigger = std::make_shared<zel::SelectTrigger>();
    engine.SetEventTrigger(eventTrigger);
}

void DepMgrTraits::Events(Engine &engine)
{
    pollfd pfd{eventTrigger->GetFd(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
        return;
    dcp::EngineEventInfo info;
    if (engine.GetEngineEvent(info) != dcp::Status::Success) {
        // Cleared only when no event could be read; otherwise one event is taken per call.
        eventTrigger->Clear();
        return;
    }
    if (info.event != dcp::EngineEvent::PeerDetected)
        return;
    ZEL_LOC_LOG(SysLogMsg, LVL_INF) << "run: Peer detected, sending Kavro DB";
    // Copied under the lock but run outside it, so the handler may itself call
    // setPeerDetectedHandler without a deadlock.
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        handler = peerDetected;
    }
    if (handler)
        handler();
}

void depMgr::setPeerDetectedHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(handlerLock);
    peerDetected = std::move(handler);
}

} // namespace peerbroker
