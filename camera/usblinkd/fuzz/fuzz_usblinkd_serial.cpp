// Arbitrary bytes, split at arbitrary points, through the camera's receive
// machine and every command handler. The first input byte picks the
// handshake requirement and the configuration switch; each later byte
// pair gives a chunk length and whether the frame timer expires after it.
// Programs are not run, the clock is a manual one, files go to a
// temporary root.
#include "usblinkd.h"

#include "camcore.h"
#include "zelsys/clock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int noProgram(const std::vector<std::string> &)
{
    return 0;
}

struct Setup {
    zel::ManualClock clock;
    alignas(8) uint8_t cfgBytes[sizeof(configParams_t)] = {};
    int sv[2] = {-1, -1};
    Setup()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_usblinkd_serial.XXXXXX";
        if (mkdtemp(&tmpl[0])) {
            setenv("ZEL_ROOT", tmpl.c_str(), 1);
            atexit([] { std::filesystem::remove_all(getenv("ZEL_ROOT")); });
        }
        zel::SetClock(&clock);
        setProgramRunner(noProgram);
        zel_start_logging("usblinkd");
        zlog_set_sink_quiet(1); // a line per bad frame would slow the runs
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        fcntl(sv[0], F_SETFL, O_NONBLOCK); // a full buffer drops replies
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        serialFD = sv[0];
        usbCfg = reinterpret_cast<configParams_t *>(cfgBytes);
        strcpy(usbCfg->serialNumber, "AB12-12345");
        strcpy(usbCfg->macAddressText, "00:11:22:aa:bb:cc");
        initSerialModeHandshakeParms();
    }
    void drain()
    {
        char buf[4096];
        while (read(sv[1], buf, sizeof buf) > 0) {
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup s;
    if (size < 1)
        return 0;
    usbCfg->usbMassStorageDisabled = data[0] & 1;
    usbModeRequest = 0;
    serialSetState(SERIAL_STATE_IDLE);
    ++data;
    --size;
    size_t i = 0;
    while (i < size) {
        size_t chunk = 1 + data[i] % 64;
        bool expire = data[i] & 0x80;
        ++i;
        chunk = std::min(chunk, size - i);
        serialRxFeed(data + i, chunk);
        i += chunk;
        s.drain();
        if (expire) {
            s.clock.Advance(std::chrono::milliseconds(2100));
            serialRxTimeout();
        }
        if (serialGetState() == SERIAL_STATE_DONE)
            serialSetState(SERIAL_STATE_IDLE); // keep the machine going
    }
    serialRxCleanup();
    s.drain();
    return 0;
}
