// Every group-recording element decoded from arbitrary bytes.
#include "ElementFuzzing.h"

#include "dcp/DrpElements.h"

using namespace dcp;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    // Nested elements are also decoded alone, so input reaches them without first passing the
    // fields ahead of them in DeviceStatusElement.
    fuzzing::DecodeIntoEach<DeviceStatusElement, GroupStatusElement, EventTagReportElement, GpsLocationElement,
                            VehicleStatusElement, RecordingEventElement, EventSourceElement, DeviceUsageElement,
                            DvrStatusElement, KavroStatusElement>(data, size);
    // libFuzzer expects 0 for ordinary inputs.
    return 0;
}
