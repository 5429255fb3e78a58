// The vehicle input device as ExternalIF reads it: the calls it makes of
// libevdev, behind one interface, so that tests can play the device.
#ifndef VEHICLEIO_INPUTSOURCE_H
#define VEHICLEIO_INPUTSOURCE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace vehicleio {

struct InputEventRecord {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};

class InputSource {
public:
    static constexpr int kEvent = 0;   // an event was read
    static constexpr int kDropped = 1; // events were dropped: resynchronise

    virtual ~InputSource() = default;
    // kEvent, kDropped, -EAGAIN when nothing is waiting, or another
    // negative errno; never blocks.
    virtual int NextEvent(InputEventRecord &ev) = 0;
    // The current state of a key (0 released, 1 pressed).
    virtual int KeyValue(uint16_t code) = 0;
    virtual std::string Name() = 0;
    virtual int BusType() = 0;
    virtual int Vendor() = 0;
    virtual int Product() = 0;
};

// Opens the input device; null when there is none (the reason is logged).
using InputSourceFactory = std::function<std::unique_ptr<InputSource>()>;

// The device's own source: libevdev on the rooted path, opened read-only
// and without blocking. Logs ERR "Failed to create libevdev" when libevdev
// cannot be attached.
std::unique_ptr<InputSource> OpenEvdevSource(const std::string &devicePath);

} // namespace vehicleio

#endif
