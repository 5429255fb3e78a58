// Payloads of the device-management messages between a base and the
// vehicle switch.
//
// Every element lists its fields in wire order (FieldElement.h): texts are a
// u32 byte count and the bytes, a map of texts a u32 entry count and each
// key followed by its value, in key order. Decode returns E_Invalid_Data
// when the buffer ends before the element does; decoding a map merges into
// the entries the element already holds.
#ifndef DCP_DMPELEMENTS_H
#define DCP_DMPELEMENTS_H

#include "dcp/FieldElement.h"
#include "dcp/MessageSetTypes.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace dcp {

// A switch upgrade package staged on the base: its version ("1-2-3-4"),
// the base's address on its bridge and the package's path there.
class SoftwareUpgradeElement : public FieldElement<SoftwareUpgradeElement> {
public:
    std::string version;
    std::string ipAddress;
    std::string packagePath;

    SoftwareUpgradeElement() = default;
    SoftwareUpgradeElement(std::string versionText, std::string address, std::string path)
        : version(std::move(versionText)), ipAddress(std::move(address)), packagePath(std::move(path))
    {
    }
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.version, e.ipAddress, e.packagePath); }
};

// A device's facts, key to value ("SOFTWARE_VERSION", "DOCK_STATUS", ...);
// any keys are carried.
class DeviceConfigurationElement : public FieldElement<DeviceConfigurationElement> {
public:
    using Configuration = std::map<std::string, std::string>;
    Configuration configuration;

    DeviceConfigurationElement() = default;
    explicit DeviceConfigurationElement(Configuration facts) : configuration(std::move(facts)) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.configuration); }
};

} // namespace dcp

#endif
