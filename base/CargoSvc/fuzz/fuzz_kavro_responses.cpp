// The camera's response file (read from its storage at every session
// begin) through parseKavroResponsesXml.
#include "cargosvc/CargoSvcContext.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace {

// Writes each fuzz input to one temporary file, whose path is chosen once per process, and runs
// the camera response parser on it, looking for crashes and not for right answers.
const std::string &Path()
{
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_responses.XXXXXX";
        const char *dir = mkdtemp(&tmpl[0]);
        LogClient::Instance()->Level(0);
        return std::string(dir ? dir : "/tmp") + "/responses.xml";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        // The enclosing scope closes the stream, so the parser sees the complete input and nothing
        // left from the previous one.
        std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    KavroResponses r;
    if (CargoSvcContext::parseKavroResponsesXml(Path(), r))
        (void)r.source.size();
    return 0;
}
