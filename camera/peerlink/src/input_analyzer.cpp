// Vehicle-input analysis (input_analyzer.h).
#include "input_analyzer.h"

#include <chrono>

namespace {

using Types = ExternalInputAnalyzer::EventTypes;
using Activation = ExternalInputAnalyzer::EventActivation;

// Delay in ms of a configured number of seconds, in 64 bits: a 32-bit
// product overflows past 2147483 s.
int64_t delayMs(uint32_t seconds) { return static_cast<int64_t>(seconds) * 1000; }

} // namespace

ExternalInputAnalyzer::ExternalInputAnalyzer()
{
    const auto now = zel::GetClock().Now();
    // Every input gets its entry here, because the later at() calls throw for a key that is not in
    // the map.
    for (Types t : {Types::Lights, Types::Siren, Types::Aux, Types::Brakes, Types::Ignition}) {
        InputData d;
        d.activatedAt = now;
        inputs_.emplace(t, d);
    }
}

void ExternalInputAnalyzer::setExternalInputConfiguration(const configParams_t *cfg)
{
    if (!cfg)
        return;
    struct Row {
        Types type;
        uint8_t trigger;
        uint32_t seconds;
    };
    const Row rows[] = {
        {Types::Lights, cfg->lightsTrigger, cfg->lightsTriggerDelay},
        {Types::Siren, cfg->sirenTrigger, cfg->sirenTriggerDelay},
        {Types::Aux, cfg->auxTrigger, cfg->auxTriggerDelay},
    };
    for (const Row &r : rows) {
        // Only trigger and delay are replaced, so the input states and a running countdown survive
        // a new configuration.
        InputData &d = inputs_.at(r.type);
        d.trigger = r.trigger != 0;
        d.delay = delayMs(r.seconds);
    }
}

bool ExternalInputAnalyzer::analyzeExternalInputStates(const dcp::VehicleStatusElement &v, ActivationMap &activations,
                                                       bool &countdownPending)
{
    inputs_.at(Types::Lights).current = v.lights;
    inputs_.at(Types::Siren).current = v.siren;
    inputs_.at(Types::Aux).current = v.aux;
    inputs_.at(Types::Brakes).current = v.brakes;
    // Any ignition state other than on counts as inactive.
    inputs_.at(Types::Ignition).current = v.ignition == dcp::IgnitionState::on;

    countdownPending = false;
    bool start = false;
    for (auto &entry : inputs_) {
        InputData &d = entry.second;
        // An input that is merely held reports NoChange, but its countdown has to be reported
        // again because countdownPending was reset above.
        if (d.current == d.previous) {
            activations[entry.first] = Activation::NoChange;
            if (d.pending)
                countdownPending = true;
            continue;
        }
        if (d.current) {
            activations[entry.first] = Activation::Activated;
            // Only an input that may start a recording counts down.
            if (d.trigger && d.delay > 0) {
                // Each new activation restarts the delay from now; time from an earlier, released
                // activation does not count.
                d.pending = true;
                d.activatedAt = zel::GetClock().Now();
                countdownPending = true;
            }
        } else {
            activations[entry.first] = Activation::Deactivated;
            // Releasing the input before its delay has passed cancels the start.
            d.pending = false;
        }
        d.previous = d.current;
        // Reached only after a change, so an input held active with delay 0 asks for one start,
        // not one per message.
        if (d.trigger && d.current && d.delay == 0)
            start = true;
    }
    return start;
}

bool ExternalInputAnalyzer::countdownExternalInputActivation()
{
    // One reading of the clock serves all inputs, so they are judged against the same moment.
    const auto now = zel::GetClock().Now();
    for (auto &entry : inputs_) {
        const InputData &d = entry.second;
        // The comparison is strict: with a delay of 5000 ms, an input activated at 100.000 s is
        // not yet due at 105.000 s, only after it.
        if (d.pending && d.activatedAt + std::chrono::milliseconds(d.delay) < now) {
            for (auto &e : inputs_)
                e.second.pending = false;
            return true;
        }
    }
    return false;
}
