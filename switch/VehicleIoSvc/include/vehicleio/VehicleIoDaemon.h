// VehicleIoSvc's loop: answers its queue (log level 44, input states 45,
// reader rebuild 32), reads the inputs and reports them to the switch DCP
// manager (queue "PeerBroker"): vehicle status (30) not before 15 s and
// ignition (16) not before 600 s after start. One thread.
#ifndef VEHICLEIO_VEHICLEIODAEMON_H
#define VEHICLEIO_VEHICLEIODAEMON_H

#include "dcp/DrpElements.h"
#include "vehicleio/ExternalIF.h"
#include "zellib/IPC_MessageQueue.h"

#include <chrono>
#include <memory>

// Message 30: payload bytes 0-3 zero, 4 ignition, 5 lights, 6 siren,
// 7 auxiliary, 8 brakes, 9-12 the further flags, 13-15 zero; length 22.
ZelMsgBase BuildVehicleStatusMessage(const dcp::VehicleStatusElement &status);

class VehicleIoDaemon {
public:
    static constexpr std::chrono::seconds kStatusHoldBack{15};
    static constexpr std::chrono::seconds kIgnitionHoldBack{600};
    static constexpr std::chrono::milliseconds kPassSleep{50};

    // Takes the start time, builds the reader (through factory, the
    // libevdev source when empty), registers the callbacks and logs the
    // device's name and identity.
    VehicleIoDaemon(IPC_MessageQueue &ownQueue, vehicleio::InputSourceFactory factory = {});

    // One loop pass, without the sleep that follows it.
    void Pass();
    // Passes with a 50 ms sleep (clock seam) after each, for ever.
    [[noreturn]] void Run();

    const dcp::VehicleStatusElement &Status() const { return vehicleStatus_; }
    const ExternalIF &Reader() const { return *reader_; }

private:
    void registerCallbacks();
    void handle(ZelMsgBase &msg, int bytes);
    void report(const ZelMsgBase &msg);

    IPC_MessageQueue &own_;
    vehicleio::InputSourceFactory factory_;
    zel::Clock::Steady::time_point startTime_;
    std::unique_ptr<ExternalIF> reader_;
    dcp::VehicleStatusElement vehicleStatus_;
    bool statusChanged_ = false;
    bool ignitionChanged_ = false;
};

#endif
