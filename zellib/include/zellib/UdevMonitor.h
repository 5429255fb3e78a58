// Devices of chosen kinds that are present or come and go, through libudev.
//
// A caller names device subsystems, each with fragments of the device names
// it wants (addFilter), then polls getEvents: the first call reports the
// matching devices already present (action present), every call the
// matching events from the udev daemon. An event is kept when its subsystem
// was added and one of that subsystem's fragments occurs in the device's
// system name (an empty fragment keeps every name). Nothing blocks.
//
// Calling order: connect, addFilter for every subsystem, startMonitoring,
// then getEvents; before a successful connect getEvents reports nothing.
// One object is used by one thread.
#ifndef ZELLIB_UDEVMONITOR_H
#define ZELLIB_UDEVMONITOR_H

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

enum class UdevActionType : int { present = 0, add = 1, remove = 2, unknown = 3 };

struct UdevEvent {
    UdevActionType action = UdevActionType::unknown;
    std::string subsystem;
    std::string sysname;       // last part of the device path
    std::string configuration; // the "configuration" attribute
    std::string serial;        // the "serial" attribute
};

// "present", "add", "remove", "unknown"; "invalid" for other values.
std::ostream &operator<<(std::ostream &os, UdevActionType action);
// action|subsystem|sysname|configuration|serial
std::ostream &operator<<(std::ostream &os, const UdevEvent &event);

// One device as the udev socket delivers it; absent values are empty.
struct UdevRawDevice {
    std::string action;
    std::string subsystem;
    std::string sysname;
    std::string configuration;
    std::string serial;
};

class ZelUdevImpl;

class UdevMonitor {
public:
    UdevMonitor();

    // A new udev context and a monitor of the "udev" event source, replacing
    // earlier ones; true when both were created.
    bool connect();
    bool isConnected() const { return connected_; }
    // Adds fragment to subsystem's list (once); the first fragment of a
    // subsystem also adds a subsystem match to the monitor. Always true.
    bool addFilter(const std::string &subsystem, const std::string &fragment);
    // Starts receiving on the monitor (its subsystem matches apply from
    // now on); false when libudev refuses or before connect.
    bool startMonitoring();
    // Appends the events found now; true when at least one was appended.
    bool getEvents(std::vector<UdevEvent> &events);

    // The subsystems and their fragments.
    const std::map<std::string, std::vector<std::string>> &filters() const;

    // Test seam over the monitor's receive: while set, getEvents calls it in
    // place of polling the udev socket, until it returns false.
    using ReceiveHook = std::function<bool(UdevRawDevice &)>;
    void setReceiveHook(ReceiveHook hook);

private:
    std::shared_ptr<ZelUdevImpl> impl_;
    bool connected_ = false;
};

#endif
