// Receiver text of any content, in chunks of any size, through fixprobe's
// serial handling (kept partial lines included). Nothing is written: sysfs
// and log writes are dropped and the clock is manual.
#include <cstdint>
#include <cstdio>

#include <zelsys/clock.h>

#include "fixprobe.h"

namespace {

class NoPps : public fixprobe::PpsLine {
public:
    int Open() override { return -1; }
    bool Acknowledge() override { return false; }
};

class QuietProbe : public fixprobe::Probe {
public:
    using Probe::Probe;

protected:
    bool WriteSysfs(const std::string &, const std::string &) override { return true; }
    void AppendLog(const std::string &) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static zel::ManualClock clock;
    static bool init = [] {
        zel::SetClock(&clock);
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)init;
    if (size == 0)
        return 0;
    NoPps pps;
    QuietProbe probe(pps);
    // the first byte chooses the chunk size
    size_t chunk = data[0] * 17u + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        size_t n = left < chunk ? left : chunk;
        probe.Feed(text, n);
        probe.UpdateDisplay();
        text += n;
        left -= n;
    }
    return 0;
}
