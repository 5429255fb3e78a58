// The FIFO-driven input source of the test daemon.
#include "fake_input.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

// Turns text commands from a descriptor into queued key events and key states. NextEvent first
// drains the descriptor and applies the complete lines to dev_, then hands out one queued result
// through inner_. KeyValue reads the same device, so it can already reflect a later command than
// the event just returned.
class FifoSource : public vehicleio::InputSource {
public:
    explicit FifoSource(int fd) : fd_(fd), dev_(std::make_shared<FakeDevice>()), inner_(dev_) {}
    ~FifoSource() override { close(fd_); }
    int NextEvent(vehicleio::InputEventRecord &ev) override
    {
        char buf[256];
        ssize_t n;
        // The descriptor is non-blocking: read gives -1 when the FIFO is empty and 0 when it has
        // no writer, and either ends the loop.
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            pending_.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A command cut off mid-line stays in pending_ until a later call brings its newline.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::istringstream line(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
            char kind = 0;
            int code = 0, value = 0;
            if (!(line >> kind >> code >> value))
                continue;
            if (kind == 'K')
                dev_->Key(static_cast<uint16_t>(code), value);
            else if (kind == 'D')
                dev_->Dropped(static_cast<uint16_t>(code), value);
        }
        return inner_.NextEvent(ev);
    }
    int KeyValue(uint16_t code) override { return inner_.KeyValue(code); }
    std::string Name() override { return "FIFO vehicle inputs"; }
    int BusType() override { return 6; }
    int Vendor() override { return 0; }
    int Product() override { return 0; }

private:
    int fd_;
    // Must stay declared before inner_, which is initialised from it.
    std::shared_ptr<FakeDevice> dev_;
    FakeInputSource inner_;
    std::string pending_;
};

} // namespace

std::unique_ptr<vehicleio::InputSource> OpenFifoSource()
{
    int fd = open(zel::RootPath("/dev/input/event0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<FifoSource>(fd);
}
