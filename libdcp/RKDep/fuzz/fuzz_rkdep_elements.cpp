// Every companion-application element decoded from arbitrary bytes.
#include "ElementFuzzing.h"

#include "dcp/RKDepElements.h"

using namespace dcp;

// libFuzzer entry point that runs one input through the decode, encode and decode again check for
// each listed element; a mismatch aborts, an undecodable input just returns.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    fuzzing::DecodeIntoEach<XmlElement, StringElement, ResultStatusElement, RKDepReportStatusElement,
                            RKDepEventContentElement, IpAddrPortElement, FileContentElement, EventTagAnswerElement,
                            RKDepEventTagReportElement, RKDepGetEventContentElement>(data, size);
    return 0;
}
