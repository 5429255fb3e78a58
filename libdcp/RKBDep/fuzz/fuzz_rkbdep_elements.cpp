// Every database and transfer-report element decoded from arbitrary bytes.
#include "ElementFuzzing.h"

#include "dcp/RKBDepElements.h"

using namespace dcp;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    fuzzing::DecodeIntoEach<RKBDepTransferElement, RKBDepKavroBaseElement, RKBDepKavroBaseUpdateElement,
                            RKBDepKavroElement, RKBDepKavroElementEx, StringElement>(data, size);
    return 0;
}
