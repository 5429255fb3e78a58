// Validation tables of the device-management message set.
#include "dcp/Dmp.h"

namespace dcp {

namespace {

using Id = DmpMessageId;
constexpr ProtocolVersion kV1 = ProtocolVersion::v1;

} // namespace

const MessageValidationVector_t &Dmp::GetMessageValidationVector() const
{
    // Empty because both messages carry an element; one without would be listed here.
    static const MessageValidationVector_t vector{};
    return vector;
}

const MessageDataValidationMap_t &Dmp::GetMessageDataValidationMap() const
{
    // The key joins version and id, so an id reused in a later version needs an entry of its own.
    static const MessageDataValidationMap_t map{
        {MakeMessageKey(kV1, Id::SoftwareUpgrade), ElementEntry<SoftwareUpgradeElement>()},
        {MakeMessageKey(kV1, Id::DeviceConfiguration), ElementEntry<DeviceConfigurationElement>()},
    };
    return map;
}

} // namespace dcp
