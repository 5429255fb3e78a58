// Every device-management element decoded from arbitrary bytes.
#include "ElementFuzzing.h"

#include "dcp/DmpElements.h"

using namespace dcp;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    fuzzing::DecodeIntoEach<SoftwareUpgradeElement, DeviceConfigurationElement>(data, size);
    return 0;
}
