// Validation tables of the group-recording message set.
#include "dcp/Drp.h"

namespace dcp {

namespace {

using Id = DrpMessageId;
constexpr ProtocolVersion kV1 = ProtocolVersion::v1;

} // namespace

const MessageValidationVector_t &Drp::GetMessageValidationVector() const
{
    // Both entries are complete in their id alone. Adding an id here makes it valid without an
    // element, so it must not also appear in the map below.
    static const MessageValidationVector_t vector{
        MakeMessageKey(kV1, Id::EnteringClandestine),
        MakeMessageKey(kV1, Id::ExitingClandestine),
    };
    return vector;
}

const MessageDataValidationMap_t &Drp::GetMessageDataValidationMap() const
{
    // Only elements that are a message's whole payload are listed. RecordingEventElement,
    // EventSourceElement and the usage and status parts travel inside DeviceStatusElement and have
    // no id.
    static const MessageDataValidationMap_t map{
        {MakeMessageKey(kV1, Id::DeviceStatus), ElementEntry<DeviceStatusElement>()},
        {MakeMessageKey(kV1, Id::GroupStatus), ElementEntry<GroupStatusElement>()},
        {MakeMessageKey(kV1, Id::EventTagReport), ElementEntry<EventTagReportElement>()},
        {MakeMessageKey(kV1, Id::GpsLocation), ElementEntry<GpsLocationElement>()},
        {MakeMessageKey(kV1, Id::VehicleStatus), ElementEntry<VehicleStatusElement>()},
    };
    return map;
}

} // namespace dcp
