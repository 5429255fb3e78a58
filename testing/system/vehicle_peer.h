// A vehicle device as the system tests play it, in its own namespaces: the
// switch's DCP manager (the queue "PeerBroker" of the switch's daemons and
// an executive of the switch's type) or, with the recorder's type, the
// in-car recorder. Each has a DRP engine (vehicle status to the cameras), a
// DPP engine (the power handshake with the bases) and an RKBDep engine (the
// bases' transfer reports).
#ifndef SYSTEM_VEHICLE_PEER_H
#define SYSTEM_VEHICLE_PEER_H

#include "devices.h"

#include "dcp/DppEngine.h"
#include "dcp/DrpEngine.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ProtocolExecutive.h"
#include "dcp/RKBDepEngine.h"
#include "zelSelectTrigger.h"

namespace systest {

// The switch's DCP manager as the test plays it: the queue "PeerBroker" of
// the switch's daemons and an executive of the switch's type with a DRP
// engine, in the switch's namespaces.
class VehiclePeer {
public:
    struct Message {
        uint16_t type;
        std::vector<uint8_t> payload;
    };

    VehiclePeer(const zeltest::Device &sw, uint64_t uid, dcp::DeviceType type = dcp::DeviceType::PoeHubUnit)
        : uid_(uid), type_(type)
    {
        sw.RunIn([this] {
            mq_attr attr{};
            attr.mq_maxmsg = 30;
            attr.mq_msgsize = 134;
            mq_unlink("/PeerBroker_queue");
            queue_ = mq_open("/PeerBroker_queue", O_CREAT | O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0644, &attr);
            executive = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
            drp = std::make_unique<dcp::DrpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
            dpp = std::make_unique<dcp::DppEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
            rkbdep = std::make_unique<dcp::RKBDepEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        });
        drp->SetEventTrigger(events_);
        dpp->SetEventTrigger(powerEvents_);
        reader_ = std::thread([this] { read(); });
        power_ = std::thread([this] { power(); });
        reports_ = std::thread([this] { reports(); });
    }
    ~VehiclePeer()
    {
        stop_ = true;
        reader_.join();
        power_.join();
        reports_.join();
        rkbdep.reset();
        dpp.reset();
        drp.reset();
        executive.reset();
        if (queue_ != static_cast<mqd_t>(-1))
            mq_close(queue_);
    }
    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    bool Start()
    {
        return executive->SetSourceInfo(type_, uid_, type_ == dcp::DeviceType::PoeHubUnit, {}, {}, dcp::ProtocolVersion::v1) ==
               dcp::Status::Success;
    }
    // Waits until the DRP or the DPP engine detected the device uid.
    bool Detected(uint64_t uid, int timeoutMs = 30000)
    {
        return WaitUntil(timeoutMs, [&] {
            dcp::EngineEventInfo info;
            while (drp->GetEngineEvent(info) == dcp::Status::Success)
                if (info.event == dcp::EngineEvent::PeerDetected)
                    detected_.push_back(info.srcUID);
            while (dpp->GetEngineEvent(info) == dcp::Status::Success)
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

    // A DPP message the switch received.
    struct Power {
        dcp::DppMessageId id;
        uint64_t from;
        int state;        // ShutDown: its state
        std::string text; // ShutDownAck: its MAC text
    };
    std::vector<Power> PowerReceived()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return power_received_;
    }
    // How many of id came (from uid; 0: from anyone).
    size_t PowerCount(dcp::DppMessageId id, uint64_t from = 0)
    {
        size_t n = 0;
        for (const auto &p : PowerReceived())
            n += p.id == id && (from == 0 || p.from == from);
        return n;
    }
    // Whether a base's ShutDown is acknowledged with its MAC.
    void AcknowledgeShutDown(bool yes) { ack_ = yes; }
    bool SendShutDown(dcp::DppShutDownState state)
    {
        return dpp->Send(dcp::DppMessageId::ShutDown, std::make_unique<dcp::DppShutDownStateElement>(state), 0) ==
               dcp::Status::Success;
    }
    static std::string MacText(uint64_t uid)
    {
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(uid >> 40 & 0xFF),
                 static_cast<unsigned>(uid >> 32 & 0xFF), static_cast<unsigned>(uid >> 24 & 0xFF),
                 static_cast<unsigned>(uid >> 16 & 0xFF), static_cast<unsigned>(uid >> 8 & 0xFF),
                 static_cast<unsigned>(uid & 0xFF));
        return text;
    }

    std::unique_ptr<dcp::ProtocolExecutive> executive;
    std::unique_ptr<dcp::DrpEngine> drp;
    std::unique_ptr<dcp::DppEngine> dpp;
    std::unique_ptr<dcp::RKBDepEngine> rkbdep;

    // The devices the executive is associated with: type and address.
    dcp::ProtocolExecutive::AssociateList_t Associates() { return executive->GetAssociates(); }

    // The transfer reports received from the bases.
    std::vector<dcp::RKBDepTransferElement> TransferReports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return transfers_;
    }

private:
    void reports()
    {
        while (!stop_) {
            dcp::ReceiveInfo<dcp::RKBDepMessageId> info;
            std::unique_ptr<dcp::DataElement> e;
            if (rkbdep->Receive(info, e, 100) != dcp::Status::Success)
                continue;
            if (auto *t = dynamic_cast<dcp::RKBDepTransferElement *>(e.get())) {
                std::lock_guard<std::mutex> lock(mutex_);
                transfers_.push_back(*t);
            }
        }
    }

    // The power handshake: records what the bases send and answers a
    // ShutDown with the sender's MAC, as the switch does.
    void power()
    {
        while (!stop_) {
            dcp::ReceiveInfo<dcp::DppMessageId> info;
            std::unique_ptr<dcp::DataElement> e;
            if (dpp->Receive(info, e, 100) != dcp::Status::Success)
                continue;
            Power p{info.messageId, info.srcUID, -1, ""};
            if (auto *s = dynamic_cast<dcp::DppShutDownStateElement *>(e.get()))
                p.state = static_cast<int>(s->shutDownState);
            if (auto *t = dynamic_cast<dcp::StringElement *>(e.get()))
                p.text = t->text;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                power_received_.push_back(p);
            }
            if (info.messageId == dcp::DppMessageId::ShutDown && ack_)
                dpp->Send(dcp::DppMessageId::ShutDownAck, std::make_unique<dcp::StringElement>(MacText(info.srcUID)),
                          0);
        }
    }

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
    dcp::DeviceType type_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    std::shared_ptr<zel::SelectTrigger> events_ = std::make_shared<zel::SelectTrigger>();
    std::shared_ptr<zel::SelectTrigger> powerEvents_ = std::make_shared<zel::SelectTrigger>();
    std::vector<uint64_t> detected_;
    std::mutex mutex_;
    std::vector<Message> received_;
    std::vector<dcp::VehicleStatusElement> relayed_;
    std::vector<Power> power_received_;
    std::atomic<bool> stop_{false}, ack_{true};
    std::vector<dcp::RKBDepTransferElement> transfers_;
    std::thread reader_, power_, reports_;
};

} // namespace systest

#endif
