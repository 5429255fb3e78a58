// The vehicle's discrete inputs, read as key events from the input device
// "/dev/input/event0" and debounced per input.
//
// Each input has a record: the debounced (stable) state, the latest value
// read (pending) and since when a change is pending. ProcessEvents drains
// the device without blocking, then calls the callback of every change that
// has lasted its debounce period. Times come from the clock seam. One
// thread; callbacks run inside ProcessEvents.
#ifndef VEHICLEIO_EXTERNALIF_H
#define VEHICLEIO_EXTERNALIF_H

#include "poehub/IpcMsgType.h"
#include "vehicleio/InputSource.h"
#include "zelsys/clock.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

// The answer to request 45: the inputs' latest raw values and whether the
// ignition has settled; 7 bytes in this order.
struct ExternalInterfaceStates {
    uint8_t lights = 0;
    uint8_t siren = 0;
    uint8_t aux = 0;
    uint8_t brakes = 0;
    uint8_t ignition = 0;
    uint8_t zr8Trigger = 0;
    uint8_t ignitionSettled = 0;

    static constexpr size_t kSize = 7;
    void Serialize(uint8_t *out) const;
};

class ExternalIF {
public:
    // The key codes the device reports for each input.
    enum ExternalInputs : uint16_t {
        BRAKES = 111,
        LIGHTS = 112,
        AUXILIARY = 113,
        SIREN = 114,
        IGNITION = 115,
        ZR8_TRIGGER = 116,
    };

    struct InputEvent {
        bool stableState = false;
        bool pendingState = false;
        zel::Clock::Steady::time_point pendingSince{};
        int64_t debounceMs = 0;
        std::function<void(bool)> callback;
    };

    static const std::unordered_map<ExternalInputs, std::string, EnumClassHash> ExternalInputToStr;
    static const std::string InputEventFile;

    // Opens the device through factory (the libevdev source when empty),
    // builds the six records and reads the initial states.
    explicit ExternalIF(vehicleio::InputSourceFactory factory = {});
    ~ExternalIF();
    ExternalIF(const ExternalIF &) = delete;
    ExternalIF &operator=(const ExternalIF &) = delete;

    void registerStateChangeCallback(ExternalInputs input, std::function<void(bool)> callback);
    void ProcessEvents();
    void GetCurrentStates(ExternalInterfaceStates &states) const;
    std::string PrintDeviceName();
    std::string PrintDeviceID();

    bool HasDevice() const { return source_ != nullptr; }
    const InputEvent *Record(ExternalInputs input) const;

private:
    bool pending(ExternalInputs input) const;

    std::unique_ptr<vehicleio::InputSource> source_;
    std::unordered_map<ExternalInputs, InputEvent, EnumClassHash> records_;
};

#endif
