/*
 * Builds the device facts from the running version text, the two upgrade markers and three queries
 * on one network interface. The version and status entries are written on every call, while a
 * network entry is written only when its own query succeeds.
 */
#include "zelupg/DmpHelper.h"

#include "Markers.h"

#include "zellib/NetworkUtils.h"

bool DmpHelper::retrieveDeviceConfiguration(std::map<std::string, std::string> &facts, const std::string &iface,
                                            const std::string &running)
{
    UpgradePackage::VersionNumber version;
    version.ParseVersion(running); // a failure is logged there; the parts read so far stand
    const std::string v = version.getVersionString();

    // A pending marker hides a staged one. Existence decides, not content: an empty staged marker
    // still gives "Staging " with nothing after the blank.
    std::string marker;
    if (zelupg::ReadMarker(kUpgradePendingFile, marker)) {
        facts[kDmpSoftwareVersion] = v + " (P: " + marker + ")";
        facts[kDmpUpgradeStatus] = std::string(kDmpStatusPending) + " " + marker;
    } else if (zelupg::ReadMarker(kUpgradeStagedFile, marker)) {
        facts[kDmpSoftwareVersion] = v + " (S: " + marker + ")";
        facts[kDmpUpgradeStatus] = std::string(kDmpStatusStaging) + " " + marker;
    } else {
        facts[kDmpSoftwareVersion] = v;
        facts[kDmpUpgradeStatus] = kDmpStatusNone;
    }

    // The queries share this buffer, which is copied into facts only after a success, so a failed
    // query leaves an earlier entry alone.
    std::string value;
    if (NetworkUtils::GetIpAddressString(iface, value))
        facts[kDmpIpAddress] = value;
    if (NetworkUtils::GetMacAddressString(iface, value))
        facts[kDmpMacAddress] = value;
    if (NetworkUtils::GetDefaultGatewayString(iface, value))
        facts[kDmpGateway] = value;
    return true;
}
