#include "PeerBroker/depMgr.h"

#include "zelSelectTrigger.h"

// The system-log client of the base programs, not the DCP library's logger.
#undef ZEL_LOG
#include "zellib/LogClient.h"

#include <poll.h>

#include <mutex>

namespace peerbroker {

namespace {

std::mutex control; // start, stop and callback
std::mutex engineLock;
std::shared_ptr<dcp::RKBDepEngine> depEngine;
// One trigger for the engine's life: the engine keeps the first trigger it
// is given, so every listener waits on this one and none misses an event.
std::shared_ptr<zel::SelectTrigger> eventTrigger;
std::shared_ptr<std::thread> processor;
std::atomic<bool> running{false};
RKBDepCallback_t receiveCallback;
std::mutex handlerLock;
std::function<void()> peerDetected;

std::shared_ptr<dcp::RKBDepEngine> currentEngine()
{
    std::lock_guard<std::mutex> lock(engineLock);
    return depEngine;
}

} // namespace

void DepMgrWatchDogTraits::Restart()
{
    {
        std::lock_guard<std::mutex> lock(control);
        depMgr::stopListener();
    }
    depMgr::start();
}

std::shared_ptr<dcp::RKBDepEngine> depMgr::engine() { return currentEngine(); }

void depMgr::setPeerDetectedHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(handlerLock);
    peerDetected = std::move(handler);
}

bool depMgr::start()
{
    std::lock_guard<std::mutex> lock(control);
    {
        std::lock_guard<std::mutex> elock(engineLock);
        if (!depEngine) {
            depEngine = std::make_shared<dcp::RKBDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
            eventTrigger = std::make_shared<zel::SelectTrigger>();
            depEngine->SetEventTrigger(eventTrigger);
        }
    }
    if (!processor && receiveCallback) {
        running = true;
        processor = std::make_shared<std::thread>(&depMgr::run, receiveCallback);
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "start: depMgr started";
    return true;
}

void depMgr::stopListener()
{
    if (!processor)
        return;
    running = false;
    if (processor->joinable())
        processor->join();
    processor.reset();
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "stop: depMgr listener thread stopped";
}

bool depMgr::stop()
{
    {
        std::lock_guard<std::mutex> lock(control);
        if (!processor)
            return true;
    }
    // Outside the lock: a watchdog in the middle of a restart takes it.
    depMgrWatchDog::stop();
    std::lock_guard<std::mutex> lock(control);
    stopListener();
    return true;
}

bool depMgr::callback(RKBDepCallback_t receive)
{
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "callback: adding callback";
    {
        std::lock_guard<std::mutex> lock(control);
        receiveCallback = std::move(receive);
        stopListener();
    }
    return start();
}

void depMgr::send(dcp::RKBDepMessageId id, std::unique_ptr<dcp::DataElement> element)
{
    auto e = currentEngine();
    if (e)
        e->Send(id, std::move(element), 0);
}

void depMgr::send(dcp::RKBDepMessageId id)
{
    auto e = currentEngine();
    if (e)
        e->Send(id, 0);
}

void depMgr::run(RKBDepCallback_t receive)
{
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "run: depMgr listener thread started";
    depMgrWatchDog::start();
    auto engine = currentEngine();
    std::shared_ptr<zel::SelectTrigger> trigger;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        trigger = eventTrigger;
    }
    while (running) {
        pollfd pfd{trigger ? trigger->GetFd() : -1, POLLIN, 0};
        if (pfd.fd >= 0 && ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            dcp::EngineEventInfo info;
            if (engine->GetEngineEvent(info) == dcp::Status::Success) {
                if (info.event == dcp::EngineEvent::PeerDetected) {
                    ZEL_LOC_LOG(SysLogMsg, LVL_INF) << "run: Peer detected, sending Kavro DB";
                    std::function<void()> handler;
                    {
                        std::lock_guard<std::mutex> lock(handlerLock);
                        handler = peerDetected;
                    }
                    if (handler)
                        handler();
                }
            } else {
                trigger->Clear();
            }
        }
        if (engine && engine->MessageWaiting()) {
            dcp::ReceiveInfo<dcp::RKBDepMessageId> info{};
            std::unique_ptr<dcp::DataElement> element;
            if (engine->Receive(info, element, 1000) == dcp::Status::Success && receive)
                receive(info, std::move(element));
        }
        zel::GetClock().SleepFor(std::chrono::seconds(1));
        depMgrWatchDog::ping();
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "run: depMgr listener thread stopped!";
}

} // namespace peerbroker
