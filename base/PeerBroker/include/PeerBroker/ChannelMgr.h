// The channel managers of PeerBroker (depMgr, dppMgr): one engine of a
// message set, made by the first start and kept to the end of the process,
// and a listener thread that hands each received message to the registered
// receive function, one per pass of at least 1 s, pinging its watchdog.
// Traits give the manager's name, its watchdog, what to do with a new
// engine and the engine events of a pass:
//   struct Traits {
//       using Engine = dcp::ProtocolEngine<Set>;
//       using WatchDog = ChannelWatchDog<...>;
//       static constexpr const char *kName;
//       static void EngineMade(Engine &);   // before any listener runs
//       static void Events(Engine &);       // each pass, before the message
//   };
#ifndef PEERBROKER_CHANNELMGR_H
#define PEERBROKER_CHANNELMGR_H

#include "PeerBroker/ChannelWatchDog.h"
#include "PeerBroker/WorkerThread.h"
#include "dcp/DataElement.h"
#include "dcp/ProtocolEngine.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace peerbroker {

// One CRI line of a channel manager: location, operation, ": ", name, text.
void ChannelLog(const char *file, int line, const char *func, const char *op, const char *name, const char *text);
#define PB_CHANNEL_LOG(op, name, text) ::peerbroker::ChannelLog(__FILE__, __LINE__, __func__, op, name, text)

template <typename Traits>
class ChannelMgr {
public:
    using Engine = typename Traits::Engine;
    using MsgId = typename Engine::MsgId;
    using Callback_t = std::function<void(dcp::ReceiveInfo<MsgId>, std::unique_ptr<dcp::DataElement>)>;

    // Makes the engine (v1, 127.0.0.1:60010) when there is none and starts
    // the listener when none runs and a receive function is set; the
    // listener may start its watchdog.
    static bool start()
    {
        Traits::WatchDog::enable();
        std::lock_guard<std::mutex> lock(control);
        startLocked();
        return true;
    }

    // Stops the watchdog, then the listener; true also when none ran.
    static bool stop()
    {
        // Outside the lock: a watchdog in the middle of a restart takes it,
        // and the stop waits for that restart to end.
        Traits::WatchDog::stop();
        std::lock_guard<std::mutex> lock(control);
        stopListener();
        return true;
    }

    // Replaces the receive function; a running listener is replaced by one
    // that uses the new function.
    static bool callback(Callback_t receive)
    {
        PB_CHANNEL_LOG("callback", "", "adding callback");
        {
            std::lock_guard<std::mutex> lock(control);
            receiveCallback = std::move(receive);
            stopListener();
        }
        return start();
    }

    // Sends with flags 0; without an engine the element is dropped.
    static void send(MsgId id, std::unique_ptr<dcp::DataElement> element)
    {
        if (auto e = engine())
            e->Send(id, std::move(element), 0);
    }
    static void send(MsgId id)
    {
        if (auto e = engine())
            e->Send(id, 0);
    }

    // The listener: body of its thread.
    static void run(Callback_t receive)
    {
        PB_CHANNEL_LOG("run", Traits::kName, " listener thread started");
        Traits::WatchDog::start();
        auto e = engine();
        while (processor.running()) {
            if (e)
                Traits::Events(*e);
            if (e && e->MessageWaiting()) {
                dcp::ReceiveInfo<MsgId> info{};
                std::unique_ptr<dcp::DataElement> element;
                if (e->Receive(info, element, 1000) == dcp::Status::Success && receive)
                    receive(info, std::move(element));
            }
            zel::GetClock().SleepFor(std::chrono::seconds(1));
            Traits::WatchDog::ping();
        }
        PB_CHANNEL_LOG("run", Traits::kName, " listener thread stopped!");
    }

    static std::shared_ptr<Engine> engine()
    {
        std::lock_guard<std::mutex> lock(engineLock);
        return channelEngine;
    }

    // The watchdog's restart: a new listener in place of the old one, which
    // is joined first (its pass in progress ends). Leaves the watchdog
    // enabled or not as the owner left it.
    static void restartListener()
    {
        std::lock_guard<std::mutex> lock(control);
        stopListener();
        startLocked();
    }

private:
    static void startLocked()
    {
        {
            std::lock_guard<std::mutex> elock(engineLock);
            if (!channelEngine) {
                channelEngine = std::make_shared<Engine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
                Traits::EngineMade(*channelEngine);
            }
        }
        if (!processor.active() && receiveCallback) {
            Callback_t receive = receiveCallback;
            processor.start([receive] { run(receive); });
        }
        PB_CHANNEL_LOG("start", Traits::kName, " started");
    }

    static void stopListener()
    {
        if (processor.stop())
            PB_CHANNEL_LOG("stop", Traits::kName, " listener thread stopped");
    }

    static inline std::mutex control; // start, stop, callback and the restart
    static inline std::mutex engineLock;
    static inline std::shared_ptr<Engine> channelEngine;
    static inline WorkerThread processor;
    static inline Callback_t receiveCallback;
};

} // namespace peerbroker

#endif
