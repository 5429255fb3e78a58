// Vehicle-input analysis: turns the switch's VehicleStatus inputs into
// changes to report (MSG_EXTERNAL_INPUT_ACTION) and recording starts, at
// once or after an input stayed active for its configured delay. Owned and
// used by the DRP receive thread alone; time comes from zel::GetClock().
#ifndef PEERLINK_INPUT_ANALYZER_H
#define PEERLINK_INPUT_ANALYZER_H

#include "cam_common.h"
#include "dcp/DrpElements.h"
#include "zelsys/clock.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class ExternalInputAnalyzer {
public:
    enum class EventTypes : uint32_t { Lights = 1, Siren = 2, Aux = 3, Brakes = 4, Ignition = 5 };
    enum class EventActivation : uint32_t { NoChange = 0, Activated = 1, Deactivated = 2 };

    struct InputData {
        bool trigger = false;  // a change to active may start a recording
        bool previous = false; // state at the previous analysis
        bool current = false;  // state in the element being analysed
        bool pending = false;  // a delayed start is counting down
        int64_t delay = 0;     // ms the input must stay active; 0 = at once
        zel::Clock::Steady::time_point activatedAt;
    };

    struct EnumClassHash {
        template <typename T> size_t operator()(T t) const { return static_cast<size_t>(t); }
    };
    using ActivationMap = std::unordered_map<EventTypes, EventActivation, EnumClassHash>;

    // All five inputs inactive, without trigger or delay.
    ExternalInputAnalyzer();

    // Trigger and delay of lights, siren and aux from the configuration
    // (brakes and ignition only ever report). A null cfg leaves them off.
    void setExternalInputConfiguration(const configParams_t *cfg);

    // Takes the element's inputs: fills activations with every input's
    // change (NoChange included), sets countdownPending when a delayed
    // start counts down, and returns true when a recording is to start now.
    bool analyzeExternalInputStates(const dcp::VehicleStatusElement &v, ActivationMap &activations,
                                    bool &countdownPending);

    // True once, when a pending delayed start is due: every countdown is
    // then cleared, so two pending inputs start one recording.
    bool countdownExternalInputActivation();

    const InputData &input(EventTypes type) const { return inputs_.at(type); }

private:
    std::unordered_map<EventTypes, InputData, EnumClassHash> inputs_;
};

#endif
