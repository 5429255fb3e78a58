// Played input devices for VehicleIoSvc's tests: an in-memory device the
// test drives directly, and a source that reads commands from a FIFO at the
// rooted "/dev/input/event0" (for the daemon run as a process).
#ifndef VEHICLEIO_TESTS_FAKE_INPUT_H
#define VEHICLEIO_TESTS_FAKE_INPUT_H

#include "vehicleio/InputSource.h"

#include <errno.h>
#include <linux/input.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

// The device's state: queued read results and the current key states.
struct FakeDevice {
    std::mutex lock;
    std::deque<std::pair<int, vehicleio::InputEventRecord>> queue;
    std::map<uint16_t, int> keys;
    bool present = true;
    int opens = 0;

    // A key event as the kernel gives it: the state changes with the event.
    void Key(uint16_t code, int value)
    {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back({vehicleio::InputSource::kEvent, {EV_KEY, code, value}});
        queue.push_back({vehicleio::InputSource::kEvent, {EV_SYN, SYN_REPORT, 0}});
        keys[code] = value;
    }
    // The key changes but its events are lost: the reader sees a drop.
    void Dropped(uint16_t code, int value)
    {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back({vehicleio::InputSource::kDropped, {}});
        keys[code] = value;
    }
    void Result(int rc, vehicleio::InputEventRecord ev = {})
    {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back({rc, ev});
    }
    void Set(uint16_t code, int value)
    {
        std::lock_guard<std::mutex> g(lock);
        keys[code] = value;
    }

};

class FakeInputSource : public vehicleio::InputSource {
public:
    explicit FakeInputSource(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}
    int NextEvent(vehicleio::InputEventRecord &ev) override
    {
        std::lock_guard<std::mutex> g(dev_->lock);
        if (dev_->queue.empty())
            return -EAGAIN;
        auto r = dev_->queue.front();
        dev_->queue.pop_front();
        ev = r.second;
        return r.first;
    }
    int KeyValue(uint16_t code) override
    {
        std::lock_guard<std::mutex> g(dev_->lock);
        auto it = dev_->keys.find(code);
        return it == dev_->keys.end() ? 0 : it->second;
    }
    std::string Name() override { return "Fake vehicle inputs"; }
    int BusType() override { return 0x19; }
    int Vendor() override { return 0x1d6b; }
    int Product() override { return 0xabc; }

private:
    std::shared_ptr<FakeDevice> dev_;
};

// The factory shares dev; it opens nothing while dev->present is false.
inline vehicleio::InputSourceFactory FakeDeviceFactory(std::shared_ptr<FakeDevice> dev)
{
    return [dev]() -> std::unique_ptr<vehicleio::InputSource> {
        std::lock_guard<std::mutex> g(dev->lock);
        if (!dev->present)
            return nullptr;
        ++dev->opens;
        return std::make_unique<FakeInputSource>(dev);
    };
}

// Commands, one a line, from the FIFO at the rooted "/dev/input/event0":
// "K <code> <value>" a key event, "D <code> <value>" a key change whose
// events were dropped.
std::unique_ptr<vehicleio::InputSource> OpenFifoSource();

#endif
