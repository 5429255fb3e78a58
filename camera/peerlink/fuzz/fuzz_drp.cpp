// Decoded DRP elements straight into the DRP manager's handlers and the
// record building. The first byte picks the sender's device type and the
// configuration flags; the rest is decoded into each element the set
// carries (the layout of fuzz_drp_elements' inputs), and each that decodes
// is handled as its message, also as a status update from the sender.
#include "camcore.h"
#include "drp_mgr.h"
#include "peerlink.h"

#include "dcp/DrpElements.h"

#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using dcp::DrpMessageId;

template <typename E> std::unique_ptr<E> decode(const dcp::ByteVector &b)
{
    auto e = std::make_unique<E>();
    if (e->Decode(b, 0) != dcp::Status::Success)
        return nullptr;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static configParams_t *cfg = [] {
        // no tick files and no subscribers: nothing leaves the process
        const char *tmp = getenv("TMPDIR");
        std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_peerlink_drp.XXXXXX";
        if (mkdtemp(&root[0]))
            setenv("ZEL_ROOT", root.c_str(), 1);
        zel_start_logging("peerlink");
        zel_register_log_filters();
        _hierarchicalLevel = 2;
        return new configParams_t{};
    }();
    if (size == 0)
        return 0;
    static const uint16_t kSenders[] = {0x2001, 0x0004, 0x4002, 0x0000};
    DrpReceiver::Info info;
    info.srcDeviceType = kSenders[data[0] & 3];
    cfg->covertMode = (data[0] >> 2) & 1;
    cfg->remoteRecordStart = (data[0] >> 3) & 1;
    cfg->remoteRecordStop = (data[0] >> 4) & 1;
    cfg->lightsTrigger = (data[0] >> 5) & 1;
    const dcp::ByteVector buffer(data + 1, data + size);

    DrpReceiver r(cfg);
    auto run = [&](DrpMessageId id, std::unique_ptr<dcp::DataElement> e) {
        info.messageId = id;
        r.dispatch(info, std::move(e));
        r.countdown();
    };
    if (auto s = decode<dcp::DeviceStatusElement>(buffer)) {
        (void)grpEventInfoRecord(*s);
        (void)remoteStartRecord(*s);
        run(DrpMessageId::DeviceStatus, std::move(s));
    }
    if (auto g = decode<dcp::GroupStatusElement>(buffer)) {
        for (const auto &m : g->members)
            run(DrpMessageId::DeviceStatus, std::make_unique<dcp::DeviceStatusElement>(m));
        run(DrpMessageId::GroupStatus, std::move(g));
    }
    if (auto t = decode<dcp::EventTagReportElement>(buffer))
        run(DrpMessageId::EventTagReport, std::move(t));
    if (auto l = decode<dcp::GpsLocationElement>(buffer))
        run(DrpMessageId::GpsLocation, std::move(l));
    if (auto v = decode<dcp::VehicleStatusElement>(buffer))
        run(DrpMessageId::VehicleStatus, std::move(v));
    run(DrpMessageId::EnteringClandestine, nullptr);
    run(DrpMessageId::ExitingClandestine, nullptr);
    run(static_cast<DrpMessageId>(size & 0xFF), nullptr);
    return 0;
}
