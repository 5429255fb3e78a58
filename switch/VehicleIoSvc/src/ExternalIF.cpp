// Vehicle inputs: reading, debouncing and the raw-state answer.
#include "vehicleio/ExternalIF.h"

#include "zellib/LogClient.h"

#include <errno.h>
#include <linux/input.h>

#include <chrono>
#include <iomanip>
#include <sstream>

using vehicleio::InputEventRecord;
using vehicleio::InputSource;

// Turns raw key events into debounced changes. A record has a change under way exactly while its
// pending and stable states differ: going back to the stable state cancels it, and outlasting the
// debounce period makes it stable and calls the callback. The constructor fills the records from a
// table and the device's key states, the owner then registers its callbacks, and repeated
// ProcessEvents calls do the rest. The raw-state answer reads the same records but takes their
// pending side.
const std::unordered_map<ExternalIF::ExternalInputs, std::string, EnumClassHash> ExternalIF::ExternalInputToStr = {
    {BRAKES, "Brakes"}, {LIGHTS, "Lights"},   {AUXILIARY, "Auxiliary"},
    {SIREN, "Siren"},   {IGNITION, "Ignition"}, {ZR8_TRIGGER, "ZR8 Trigger"},
};

const std::string ExternalIF::InputEventFile = "/dev/input/event0";

namespace {

const struct {
    ExternalIF::ExternalInputs input;
    int64_t debounceMs;
} kInputs[] = {
    {ExternalIF::BRAKES, 100}, {ExternalIF::LIGHTS, 200},   {ExternalIF::AUXILIARY, 200},
    {ExternalIF::SIREN, 200},  {ExternalIF::IGNITION, 7000}, {ExternalIF::ZR8_TRIGGER, 200},
};

} // namespace

void ExternalInterfaceStates::Serialize(uint8_t *out) const
{
    out[0] = lights;
    out[1] = siren;
    out[2] = aux;
    out[3] = brakes;
    out[4] = ignition;
    out[5] = zr8Trigger;
    out[6] = ignitionSettled;
}

// The 10 is a minimum bucket count, not a number of records: the map starts empty and the loop
// over kInputs fills it.
ExternalIF::ExternalIF(vehicleio::InputSourceFactory factory)
    : source_(factory ? factory() : vehicleio::OpenEvdevSource(InputEventFile)), records_(10)
{
    auto now = zel::GetClock().Now();
    for (const auto &in : kInputs) {
        InputEvent rec;
        rec.pendingSince = now;
        rec.debounceMs = in.debounceMs;
        rec.callback = [](bool) { ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Default state change callback function."; };
        records_[in.input] = std::move(rec);
    }
    if (!source_)
        return;
    // Inputs other than the ignition start with a stable state of false. One that is released at
    // start therefore has nothing to report, while lights already on are pending since
    // construction and are called back once 200 ms have passed.
    for (auto &r : records_) {
        int value = source_->KeyValue(r.first);
        if (r.first == IGNITION) {
            // always differs: the ignition at start is reported once settled
            r.second.stableState = value == 0;
            r.second.pendingState = value != 0;
        } else if ((value != 0) != r.second.stableState) {
            r.second.pendingState = value != 0;
        }
    }
}

ExternalIF::~ExternalIF() = default;

// Replaces only the callback, so a change already pending keeps its state and start time. An input
// without a record gets one with a debounce of 0 ms.
void ExternalIF::registerStateChangeCallback(ExternalInputs input, std::function<void(bool)> callback)
{
    auto it = records_.find(input);
    if (it == records_.end()) {
        InputEvent rec;
        rec.callback = std::move(callback);
        records_.emplace(input, std::move(rec));
        return;
    }
    it->second.callback = std::move(callback);
}

bool ExternalIF::pending(ExternalInputs input) const
{
    auto it = records_.find(input);
    return it != records_.end() && it->second.pendingState;
}

// The pointer refers into records_ and is valid only as long as this reader exists.
const ExternalIF::InputEvent *ExternalIF::Record(ExternalInputs input) const
{
    auto it = records_.find(input);
    return it == records_.end() ? nullptr : &it->second;
}

// Callbacks run while records_ is being iterated, so they must not register an input that has no
// record yet: the insertion could rehash the map under the loop.
void ExternalIF::ProcessEvents()
{
    if (!source_)
        return;
    zel::Clock &clock = zel::GetClock();
    for (;;) {
        InputEventRecord ev;
        int rc = source_->NextEvent(ev);
        if (rc == InputSource::kEvent) {
            if (ev.type == EV_KEY) {
                auto it = records_.find(static_cast<ExternalInputs>(ev.code));
                if (it == records_.end())
                    continue;
                InputEvent &r = it->second;
                bool value = ev.value == 1;
                if (r.stableState == r.pendingState) {
                    if (value != r.stableState) {
                        r.pendingState = value;
                        // The period runs from when the event is read here, not from the time
                        // stamp the kernel gave it.
                        r.pendingSince = clock.Now();
                    }
                } else if (value != r.pendingState) {
                    // back to the stable value: the pending change is cancelled
                    r.pendingState = value;
                }
            } else if (ev.type != EV_SYN) {
                ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Unexpected event type: " << ev.type;
            }
        } else if (rc == InputSource::kDropped) {
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Input device dropped some input events, re-synchronizing events.";
            for (auto &r : records_) {
                bool value = source_->KeyValue(r.first) == 1;
                if (r.second.stableState != r.second.pendingState && value != r.second.pendingState)
                    r.second.pendingState = value;
            }
        } else if (rc == -EAGAIN) {
            // Periods are checked only once the device is drained, so a release still waiting in
            // it can cancel a press before that is reported. The comparison is strict: brakes
            // pending since 1000 ms are not yet due at 1100 ms, but are at 1101 ms.
            auto now = clock.Now();
            for (auto &r : records_) {
                InputEvent &e = r.second;
                if (e.pendingState != e.stableState &&
                    e.pendingSince + std::chrono::milliseconds(e.debounceMs) < now) {
                    // Made stable before the call, so the next check finds no difference and the
                    // change is reported once.
                    e.stableState = e.pendingState;
                    if (e.callback)
                        e.callback(e.pendingState);
                }
            }
            return;
        } else {
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Error reading events: " << rc;
            return;
        }
    }
}

void ExternalIF::GetCurrentStates(ExternalInterfaceStates &states) const
{
    states.lights = pending(LIGHTS);
    states.siren = pending(SIREN);
    states.aux = pending(AUXILIARY);
    states.brakes = pending(BRAKES);
    states.ignition = pending(IGNITION);
    states.zr8Trigger = pending(ZR8_TRIGGER);
    const InputEvent *ign = Record(IGNITION);
    // With a device this stays 0 from construction until the 7000 ms have passed, because the
    // constructor makes the two ignition states differ.
    states.ignitionSettled = ign && ign->stableState == ign->pendingState;
}

std::string ExternalIF::PrintDeviceName()
{
    return source_ ? source_->Name() : "no input device";
}

std::string ExternalIF::PrintDeviceID()
{
    if (!source_)
        return "no input device";
    std::ostringstream s;
    // std::hex stays in force for all three numbers and adds no prefix: bus 0x19 is printed as 19.
    s << std::hex << "Bus = " << source_->BusType() << ", Vendor = " << source_->Vendor()
      << ", product = " << source_->Product();
    return s.str();
}
