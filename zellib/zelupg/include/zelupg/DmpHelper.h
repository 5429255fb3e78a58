// Device facts for the device-management message DeviceConfiguration: the
// running version with any staged or pending upgrade, the upgrade state and
// the network facts of one interface.
#ifndef ZELUPG_DMPHELPER_H
#define ZELUPG_DMPHELPER_H

#include "zelupg/UpgradePackage.h"

#include <map>
#include <string>

// Keys of the facts map.
constexpr const char kDmpSoftwareVersion[] = "SOFTWARE_VERSION";
constexpr const char kDmpUpgradeStatus[] = "UPGRADE_STATUS";
constexpr const char kDmpIpAddress[] = "IP_ADDRESS";
constexpr const char kDmpMacAddress[] = "MAC_ADDRESS";
constexpr const char kDmpGateway[] = "GATEWAY";
// Filled by the caller, never by retrieveDeviceConfiguration.
constexpr const char kDmpDockStatus[] = "DOCK_STATUS";

// Upgrade state words (followed by a blank and the marker's text) and dock
// states.
constexpr const char kDmpStatusPending[] = "Pending";
constexpr const char kDmpStatusStaging[] = "Staging";
constexpr const char kDmpStatusNone[] = "N/A";
constexpr const char kDmpDocked[] = "Docked";
constexpr const char kDmpOffline[] = "Offline";

class DmpHelper {
public:
    // Sets SOFTWARE_VERSION (the normalised running version, with
    // " (P: <pending>)" or else " (S: <staged>)" when a marker exists) and
    // UPGRADE_STATUS ("Pending <pending>", "Staging <staged>" or "N/A"),
    // and IP_ADDRESS, MAC_ADDRESS and GATEWAY of iface when they can be
    // found. Marker texts are copied verbatim. Other entries are left as
    // they are. Always true.
    static bool retrieveDeviceConfiguration(std::map<std::string, std::string> &facts, const std::string &iface,
                                            const std::string &running);
};

#endif
