// Feeds arbitrary message types and payloads to PoeHubSvc's handlers, with
// stand-in peers whose answers come from the input too, a recording runner
// (no program runs) and a manual clock. Each input is a sequence of
//   type (2 bytes) | payload length (1 byte) | payload | idle seconds (1 byte)
// and, for every request the loop makes, the next 4 input bytes as the
// answered value (an exhausted input leaves requests unanswered).
#include "poehubsvc/PoeHub.h"
#include "poehubsvc/rkbaseWatchdog.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool take(void *out, size_t n)
    {
        if (size - pos < n)
            return false;
        memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
};

Input *current = nullptr;

class FuzzPeer : public PeerQueue {
public:
    bool SendMsg(const ZelMsgBase &msg, unsigned) override { return msg.length % 2 == 0; }
    int Request(ZelMsgBase &msg, timespec *) override
    {
        int32_t value;
        if (!current || !current->take(&value, sizeof value))
            return 0;
        ZelMsgSetPayloadInt(msg, 0, value);
        msg.type = static_cast<uint16_t>(msg.type | 0x8000);
        return msg.length;
    }
};

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_poehub.XXXXXX";
    if (mkdtemp(&dir[0]))
        setenv("ZEL_ROOT", dir.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    SetLogSyslogWriter([](int, const std::string &, void *) {}, nullptr);
    LogClient::Instance()->Level(0xFFFF);
    static zel::ManualClock clock;
    zel::SetClock(&clock);
    rkbaseWatchdog::SetThreadEnabled(false);
    SetPeerOpener([](const std::string &) { return std::make_unique<FuzzPeer>(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    static IPC_MessageQueue own; // a peer object: never receives
    rkbaseWatchdog::ResetForTest();
    PoeHub hub(own, [](const std::vector<std::string> &) { return 0; });
    Input in{data, size};
    current = &in;
    for (;;) {
        uint16_t type;
        uint8_t len;
        if (!in.take(&type, 2) || !in.take(&len, 1))
            break;
        ZelMsgBase msg(type);
        size_t n = len % (kZelMsgPayloadSize + 1);
        if (!in.take(msg.payload, n))
            break;
        msg.length = static_cast<int32_t>(kZelMsgHeaderSize + n);
        // no reply queue exists for message 44 here: its answer just fails
        hub.Dispatch(msg);
        hub.ApplyPendingStates();
        uint8_t idle = 0;
        in.take(&idle, 1);
        for (int i = 0; i < idle % 40; ++i)
            hub.IdleSecond();
    }
    current = nullptr;
    return 0;
}
