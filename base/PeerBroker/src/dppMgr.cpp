#include "PeerBroker/dppMgr.h"

// The system-log client of the base programs, not the DCP library's logger.
#undef ZEL_LOG
#include "zellib/LogClient.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace peerbroker {

namespace {

std::mutex control; // start, stop and callback
std::mutex engineLock;
std::shared_ptr<dcp::DppEngine> dppEngine;
std::shared_ptr<std::thread> processor;
std::atomic<bool> running{false};
DppCallback_t receiveCallback;

std::shared_ptr<dcp::DppEngine> currentEngine()
{
    std::lock_guard<std::mutex> lock(engineLock);
    return dppEngine;
}

} // namespace

void DppMgrWatchDogTraits::Restart()
{
    {
        std::lock_guard<std::mutex> lock(control);
        dppMgr::stopListener();
    }
    dppMgr::start();
}

std::shared_ptr<dcp::DppEngine> dppMgr::engine() { return currentEngine(); }

bool dppMgr::start()
{
    std::lock_guard<std::mutex> lock(control);
    {
        std::lock_guard<std::mutex> elock(engineLock);
        if (!dppEngine)
            dppEngine = std::make_shared<dcp::DppEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    }
    if (!processor && receiveCallback) {
        running = true;
        processor = std::make_shared<std::thread>(&dppMgr::run, receiveCallback);
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "start: dppMgr started";
    return true;
}

void dppMgr::stopListener()
{
    if (!processor)
        return;
    running = false;
    if (processor->joinable())
        processor->join();
    processor.reset();
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "stop: dppMgr listener thread stopped";
}

bool dppMgr::stop()
{
    {
        std::lock_guard<std::mutex> lock(control);
        if (!processor)
            return true;
    }
    // Outside the lock: a watchdog in the middle of a restart takes it.
    dppMgrWatchDog::stop();
    std::lock_guard<std::mutex> lock(control);
    stopListener();
    return true;
}

bool dppMgr::callback(DppCallback_t receive)
{
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "callback: adding callback";
    {
        std::lock_guard<std::mutex> lock(control);
        receiveCallback = std::move(receive);
        stopListener();
    }
    return start();
}

void dppMgr::send(dcp::DppMessageId id, std::unique_ptr<dcp::DataElement> element)
{
    auto e = currentEngine();
    if (e)
        e->Send(id, std::move(element), 0);
}

void dppMgr::send(dcp::DppMessageId id)
{
    auto e = currentEngine();
    if (e)
        e->Send(id, 0);
}

void dppMgr::run(DppCallback_t receive)
{
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "run: dppMgr listener thread started";
    dppMgrWatchDog::start();
    auto engine = currentEngine();
    while (running) {
        if (engine && engine->MessageWaiting()) {
            dcp::ReceiveInfo<dcp::DppMessageId> info{};
            std::unique_ptr<dcp::DataElement> element;
            if (engine->Receive(info, element, 1000) == dcp::Status::Success && receive)
                receive(info, std::move(element));
        }
        zel::GetClock().SleepFor(std::chrono::seconds(1));
        dppMgrWatchDog::ping();
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "run: dppMgr listener thread stopped!";
}

} // namespace peerbroker
