// The switch's DCP manager as the system tests play it: the queue
// "PeerBroker" of the switch's daemons and a DCP executive of the switch's
// type with a DRP engine, in the switch's namespaces.
#ifndef SYSTEM_SWITCH_MANAGER_H
#define SYSTEM_SWITCH_MANAGER_H

#include "devices.h"

#include "dcp/DrpEngine.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ProtocolExecutive.h"
#include "zelSelectTrigger.h"

namespace systest {

// The switch's DCP manager as the test plays it: the queue "PeerBroker" of
// the switch's daemons and an executive of the switch's type with a DRP
// engine, in the switch's namespaces.
class SwitchManager {
public:
    struct Message {
        uint16_t type;
        std::vector<uint8_t> payload;
    };

    SwitchManager(const zeltest::Device &sw, uint64_t uid) : uid_(uid)
    {
        sw.RunIn([this] {
            mq_attr attr{};
            attr.mq_maxmsg = 30;
            attr.mq_msgsize = 134;
            mq_unlink("/PeerBroker_queue");
            queue_ = mq_open("/PeerBroker_queue", O_CREAT | O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0644, &attr);
            executive = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
            drp = std::make_unique<dcp::DrpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        });
        drp->SetEventTrigger(events_);
        reader_ = std::thread([this] { read(); });
    }
    ~SwitchManager()
    {
        stop_ = true;
        reader_.join();
        drp.reset();
        executive.reset();
        if (queue_ != static_cast<mqd_t>(-1))
            mq_close(queue_);
    }
    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    bool Start()
    {
        return executive->SetSourceInfo(dcp::DeviceType::PoeHubUnit, uid_, true, {}, {}, dcp::ProtocolVersion::v1) ==
               dcp::Status::Success;
    }
    // Waits until the DRP engine detected the device uid.
    bool Detected(uint64_t uid, int timeoutMs = 20000)
    {
        return WaitUntil(timeoutMs, [&] {
            dcp::EngineEventInfo info;
            while (drp->GetEngineEvent(info) == dcp::Status::Success)
                if (info.event == dcp::EngineEvent::PeerDetected)
                    detected_.push_back(info.srcUID);
            for (uint64_t d : detected_)
                if (d == uid)
                    return true;
            return false;
        });
    }
    std::vector<Message> Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<dcp::VehicleStatusElement> Relayed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return relayed_;
    }

    std::unique_ptr<dcp::ProtocolExecutive> executive;
    std::unique_ptr<dcp::DrpEngine> drp;

private:
    // Takes the switch daemons' messages; vehicle status (30) goes to the
    // cameras as DRP VehicleStatus, as the manager carries it.
    void read()
    {
        while (!stop_) {
            char buf[134];
            ssize_t n = queue_ == static_cast<mqd_t>(-1) ? -1 : mq_receive(queue_, buf, sizeof buf, nullptr);
            if (n < 6) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            Message m;
            memcpy(&m.type, buf + 4, 2);
            m.payload.assign(buf + 6, buf + n);
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(m);
            if (m.type == 30 && m.payload.size() >= 13) {
                auto v = std::make_unique<dcp::VehicleStatusElement>();
                v->ignition = static_cast<dcp::IgnitionState>(m.payload[4]);
                v->lights = m.payload[5];
                v->siren = m.payload[6];
                v->aux = m.payload[7];
                v->brakes = m.payload[8];
                for (size_t i = 0; i < v->furtherInputs.size(); ++i)
                    v->furtherInputs[i] = m.payload[9 + i];
                relayed_.push_back(*v);
                drp->Send(dcp::DrpMessageId::VehicleStatus, std::move(v), 0);
            }
        }
    }

    uint64_t uid_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    std::shared_ptr<zel::SelectTrigger> events_ = std::make_shared<zel::SelectTrigger>();
    std::vector<uint64_t> detected_;
    std::mutex mutex_;
    std::vector<Message> received_;
    std::vector<dcp::VehicleStatusElement> relayed_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace systest

#endif
