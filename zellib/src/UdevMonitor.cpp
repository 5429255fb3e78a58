/*
 * Turns libudev devices into UdevEvent records and keeps those that match a registered subsystem
 * and name fragment. connect makes the context and the netlink monitor, startMonitoring switches
 * reception on, and getEvents drains what is waiting without blocking. The first getEvents on a
 * connected object also lists the devices already present, so a caller sees the starting state
 * before the changes. Handles, filters and the enumerated flag live in one ZelUdevImpl, which both
 * the listing and the draining consult.
 */
#include "zellib/UdevMonitor.h"

#include "LibLog.h"

#include <libudev.h>
#include <sys/select.h>

#include <algorithm>

class ZelUdevImpl {
public:
    ZelUdevImpl() = default;
    ~ZelUdevImpl() { release(); }
    ZelUdevImpl(const ZelUdevImpl &) = delete;
    ZelUdevImpl &operator=(const ZelUdevImpl &) = delete;

    void release()
    {
        if (monitor)
            udev_monitor_unref(monitor);
        if (udev)
            udev_unref(udev);
        // Cleared because release runs from connect as well as from the destructor; a stale
        // pointer would be unreferenced twice.
        monitor = nullptr;
        udev = nullptr;
    }

    bool isEventMonitored(const UdevEvent &event) const;
    bool enumerateDevices(std::vector<UdevEvent> &events);
    // One device from the socket (or the hook); false when none is waiting.
    bool receive(UdevRawDevice &raw);

    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    std::map<std::string, std::vector<std::string>> filters;
    bool enumerated = false;
    UdevMonitor::ReceiveHook hook;
};

namespace {

// libudev returns null for an attribute the device lacks, and a std::string must not be built from
// null.
std::string Text(const char *s)
{
    return s ? s : "";
}

// Copies every string, since libudev's pointers die with the device; callers can therefore
// unreference dev right after this returns.
UdevRawDevice Describe(struct udev_device *dev)
{
    UdevRawDevice raw;
    raw.action = Text(udev_device_get_action(dev));
    raw.subsystem = Text(udev_device_get_subsystem(dev));
    raw.sysname = Text(udev_device_get_sysname(dev));
    raw.configuration = Text(udev_device_get_sysattr_value(dev, "configuration"));
    raw.serial = Text(udev_device_get_sysattr_value(dev, "serial"));
    return raw;
}

UdevEvent MakeEvent(const UdevRawDevice &raw, UdevActionType action)
{
    UdevEvent e;
    e.action = action;
    e.subsystem = raw.subsystem;
    e.sysname = raw.sysname;
    e.configuration = raw.configuration;
    e.serial = raw.serial;
    return e;
}

// Other words, such as "change" or "bind", become unknown; getEvents still reports those events
// when a filter matches.
UdevActionType ActionOf(const std::string &word)
{
    if (word == "add")
        return UdevActionType::add;
    if (word == "remove")
        return UdevActionType::remove;
    return UdevActionType::unknown;
}

} // namespace

// The subsystem must match exactly, but a fragment may sit anywhere in the sysname: "USB" matches
// "ttyUSB0". An empty fragment matches every sysname of its subsystem.
bool ZelUdevImpl::isEventMonitored(const UdevEvent &event) const
{
    auto it = filters.find(event.subsystem);
    if (it == filters.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [&event](const std::string &fragment) {
        return event.sysname.find(fragment) != std::string::npos;
    });
}

bool ZelUdevImpl::enumerateDevices(std::vector<UdevEvent> &events)
{
    struct udev_enumerate *en = udev_enumerate_new(udev);
    if (!en)
        return false;
    // libudev joins several subsystem matches with "or", so one scan covers all filters; the
    // fragments are checked per device below.
    for (const auto &f : filters) {
        if (udev_enumerate_add_match_subsystem(en, f.first.c_str()) < 0) {
            udev_enumerate_unref(en);
            return false;
        }
    }
    bool found = false;
    if (udev_enumerate_scan_devices(en) >= 0) {
        struct udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en))
        {
            struct udev_device *dev = udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry));
            // A device can disappear between the scan and this lookup; it is skipped and the
            // listing goes on.
            if (!dev)
                continue;
            UdevEvent e = MakeEvent(Describe(dev), UdevActionType::present);
            udev_device_unref(dev);
            if (isEventMonitored(e)) {
                events.push_back(e);
                found = true;
            }
        }
    }
    udev_enumerate_unref(en);
    return found;
}

bool ZelUdevImpl::receive(UdevRawDevice &raw)
{
    // A hook replaces the socket entirely, so it must return false at some point or getEvents
    // never ends.
    if (hook)
        return hook(raw);
    for (;;) {
        const int fd = udev_monitor_get_fd(monitor);
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
        if (fd < 0 || fd >= FD_SETSIZE)
            return false;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // A zero time-out makes select a poll. The set is rebuilt on each pass because select
        // overwrites it.
        timeval tv{0, 0};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
            return false;
        // a message libudev refuses (foreign sender, filtered) yields no device
        struct udev_device *dev = udev_monitor_receive_device(monitor);
        // Back to select instead of returning false, so that a message queued behind a refused one
        // is still read in this call.
        if (!dev)
            continue;
        raw = Describe(dev);
        udev_device_unref(dev);
        return true;
    }
}

std::ostream &operator<<(std::ostream &os, UdevActionType action)
{
    switch (action) {
    case UdevActionType::present:
        return os << "present";
    case UdevActionType::add:
        return os << "add";
    case UdevActionType::remove:
        return os << "remove";
    case UdevActionType::unknown:
        return os << "unknown";
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer.
    return os << "invalid";
}

std::ostream &operator<<(std::ostream &os, const UdevEvent &event)
{
    // An empty field leaves two bars side by side, as in "add|net|eth0||" without configuration
    // and serial.
    return os << event.action << "|" << event.subsystem << "|" << event.sysname << "|" << event.configuration << "|"
              << event.serial;
}

UdevMonitor::UdevMonitor() : impl_(std::make_shared<ZelUdevImpl>()) {}

bool UdevMonitor::connect()
{
    impl_->release();
    impl_->udev = udev_new();
    if (impl_->udev)
        impl_->monitor = udev_monitor_new_from_netlink(impl_->udev, "udev");
    connected_ = impl_->udev && impl_->monitor;
    if (!connected_)
        ZLIB_LOG(LVL_ERR) << "Cannot create the udev " << (impl_->udev ? "monitor" : "context");
    return connected_;
}

bool UdevMonitor::addFilter(const std::string &subsystem, const std::string &fragment)
{
    auto it = impl_->filters.find(subsystem);
    if (it == impl_->filters.end()) {
        if (impl_->monitor)
            udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor, subsystem.c_str(), nullptr);
        impl_->filters[subsystem] = {fragment};
        return true;
    }
    // libudev matches by subsystem only, so a further fragment needs no new monitor match. A
    // duplicate is dropped and still counts as success.
    auto &list = it->second;
    if (std::find(list.begin(), list.end(), fragment) == list.end())
        list.push_back(fragment);
    return true;
}

bool UdevMonitor::startMonitoring()
{
    if (!impl_->monitor)
        return false;
    return udev_monitor_enable_receiving(impl_->monitor) == 0;
}

bool UdevMonitor::getEvents(std::vector<UdevEvent> &events)
{
    if (!connected_)
        return false;
    bool result = false;
    if (!impl_->enumerated) {
        // Set before the scan, so a failed listing is not tried again, and a filter added later
        // yields no present events.
        impl_->enumerated = true;
        result = impl_->enumerateDevices(events);
    }
    UdevRawDevice raw;
    while (impl_->receive(raw)) {
        UdevEvent e = MakeEvent(raw, ActionOf(raw.action));
        if (impl_->isEventMonitored(e)) {
            events.push_back(e);
            result = true;
        }
        // Emptied so that a hook filling only some fields does not inherit the rest from the
        // previous device.
        raw = UdevRawDevice();
    }
    // True when at least one event was appended; events already in the vector are left there.
    return result;
}

const std::map<std::string, std::vector<std::string>> &UdevMonitor::filters() const
{
    return impl_->filters;
}

void UdevMonitor::setReceiveHook(ReceiveHook hook)
{
    impl_->hook = std::move(hook);
}
