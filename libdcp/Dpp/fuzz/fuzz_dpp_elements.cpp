// Every power-handshake element decoded from arbitrary bytes.
#include "ElementFuzzing.h"

#include "dcp/DppElements.h"

using namespace dcp;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    fuzzing::DecodeIntoEach<DppIgnitionStateElement, DppShutDownStateElement, DppUploadStateElement, StringElement>(
        data, size);
    return 0;
}
