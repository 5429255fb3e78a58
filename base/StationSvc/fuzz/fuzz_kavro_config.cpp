// The docked camera's configuration parser on arbitrary bytes, with every
// log line built (and discarded).
#include "stationsvc/KavroConfigParser.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace {

void discard(int, const std::string &, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetLogSyslogWriter(&discard, nullptr);
    LogClient::Instance()->Level(0xFFFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KavroConfigParser parser;
    KavroConfig config;
    parser.ParseKavroConfigText(std::string(reinterpret_cast<const char *>(data), size), config);
    return 0;
}
