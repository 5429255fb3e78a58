// The libevdev input source.
#include "vehicleio/InputSource.h"

#include "zellib/LogClient.h"
#include "zelsys/root.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <string.h>
#include <unistd.h>

namespace vehicleio {

namespace {

// Holds one opened libevdev handle and its file descriptor behind the InputSource interface.
// OpenEvdevSource opens the descriptor and attaches libevdev to it; when both succeed it builds
// the source, which from then on owns both. ExternalIF reads key states and drains events through
// it, with libevdev's read statuses turned into the interface's own codes and negative errno
// values passed on unchanged.
class EvdevSource : public InputSource {
public:
    EvdevSource(int fd, libevdev *dev) : fd_(fd), dev_(dev) {}
    ~EvdevSource() override
    {
        // libevdev_free leaves the descriptor open, so it is closed separately, after the handle
        // that reads from it is gone.
        libevdev_free(dev_);
        if (close(fd_) != 0)
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Failed to close open /dev/event file";
    }

    // After a SYN_DROPPED libevdev has read the device's whole state again;
    // reading on with the normal flag skips the catch-up events, whose
    // outcome the key states already show.
    int NextEvent(InputEventRecord &ev) override
    {
        input_event e{};
        int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &e);
        if (rc == LIBEVDEV_READ_STATUS_SYNC)
            return kDropped;
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            ev.type = e.type;
            ev.code = e.code;
            ev.value = e.value;
            return kEvent;
        }
        return rc;
    }
    int KeyValue(uint16_t code) override { return libevdev_get_event_value(dev_, EV_KEY, code); }
    std::string Name() override
    {
        const char *n = libevdev_get_name(dev_);
        return n ? n : "";
    }
    int BusType() override { return libevdev_get_id_bustype(dev_); }
    int Vendor() override { return libevdev_get_id_vendor(dev_); }
    int Product() override { return libevdev_get_id_product(dev_); }

private:
    int fd_;
    libevdev *dev_;
};

} // namespace

std::unique_ptr<InputSource> OpenEvdevSource(const std::string &devicePath)
{
    std::string path = zel::RootPath(devicePath);
    // O_NONBLOCK makes an empty device answer -EAGAIN; without it NextEvent would wait for the
    // next key and hold up the caller's loop.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the log line may change errno.
        int e = errno;
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "Failed to open " << devicePath << ": " << strerror(e);
        return nullptr;
    }
    libevdev *dev = nullptr;
    if (libevdev_new_from_fd(fd, &dev) < 0) {
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "Failed to create libevdev";
        // No EvdevSource owns the descriptor yet, so it has to be closed here.
        close(fd);
        return nullptr;
    }
    return std::make_unique<EvdevSource>(fd, dev);
}

} // namespace vehicleio
