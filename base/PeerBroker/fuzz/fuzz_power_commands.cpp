// Arbitrary lines through the power protocol's text-command interpreter,
// with every callback set. No engine exists, so nothing is sent.
#include "PeerBroker/PowerProtocol.h"
#include "zellib/LogClient.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    LogClient::Instance()->Level(0); // quiet
    // Standard output carries the interpreter's echo: keep it off the fuzzer's.
    if (!freopen("/dev/null", "w", stdout))
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    std::string text(reinterpret_cast<const char *>(data), size);
    PowerProtocol::ResetForTest();
    PowerProtocol::InitCommands();
    PowerProtocol::setIgnitionCallback([](dcp::DppIgnitionState) {});
    PowerProtocol::setUploadCallback([](dcp::DeviceType, std::string, dcp::DppUploadState, std::string) {});
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        PowerProtocol::ProcessCommand(text.substr(start, end - start));
        start = end + 1;
    }
    PowerProtocol::heartbeatsList();
    return 0;
}
