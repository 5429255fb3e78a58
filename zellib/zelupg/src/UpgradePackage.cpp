// UpgradePackage: validation, comparison, staging and installation.
#include "zelupg/UpgradePackage.h"

#include "LibLog.h"
#include "Manifest.h"
#include "Markers.h"

#include "zellib/Process.h"

#include <string>
#include <vector>

namespace {

// unzip and the upgrade script would read a leading "-" as an option.
bool pathAccepted(const std::string &path, const char *op)
{
    // Only the first character counts: "-p" is refused while "./-p" passes. An empty path passes
    // too, and testing for it first keeps path[0] from being looked at.
    if (path.empty() || path[0] != '-')
        return true;
    ZLIB_LOG_OP(LVL_ERR, op) << "Refusing package path starting with '-' [" << path << "]";
    return false;
}

} // namespace

UpgradePackage::UpgradePackage(const std::string &path) : path_(path) {}

UpgradePackage::~UpgradePackage() = default;

bool UpgradePackage::isValid()
{
    if (!pathAccepted(path_, __func__))
        return false;
    std::string output;
    // The path is one element of the argument list, so blanks and quotes in it need no escaping.
    // output holds the manifest on success and the text for the log on failure.
    int rc = Process::SpawnProcess({"unzip", "-p", path_, "manifest.xml"}, output);
    if (rc != 0) {
        ZLIB_LOG(LVL_ERR) << "Execute: [unzip -p " << path_ << " manifest.xml] Error: [" << output << "]";
        return false;
    }
    return zelupg::ReadManifestVersion(output, version_, __func__);
}

bool UpgradePackage::shouldUpgrade(const std::string &running)
{
    // Tested before the running version is parsed, so a pending upgrade refuses the package even
    // when running is malformed.
    if (zelupg::MarkerReadable(kUpgradePendingFile)) {
        ZLIB_LOG(LVL_WRN) << "Another upgrade is pending.  Rejecting upgrade";
        return false;
    }
    VersionNumber current;
    if (!current.ParseVersion(running)) {
        ZLIB_LOG(LVL_ERR) << "Unable to parse our current version [" << running << "]";
        return false;
    }
    // Without a successful isValid, version_ normally still is 0-0-0-0, which no running version
    // is below, so the answer is false.
    if (current < version_) {
        ZLIB_LOG(LVL_UPG) << current << " < " << version_ << " - will upgrade";
        return true;
    }
    if (current == version_)
        ZLIB_LOG(LVL_UPG) << current << " == " << version_ << " - will not reinstall";
    else
        ZLIB_LOG(LVL_UPG) << current << " > " << version_ << " - will not downgrade";
    return false;
}

void UpgradePackage::stageUpgrade()
{
    // The result can be dropped because WriteMarker logs a failure itself, under the name passed
    // here.
    zelupg::WriteMarker(kUpgradeStagedFile, version_.getVersionString(), __func__);
}

bool UpgradePackage::performUpgrade()
{
    if (!pathAccepted(path_, __func__))
        return false;
    std::string output;
    int rc = Process::SpawnProcess({kUpgradeScript, path_}, output);
    if (rc != 0) {
        ZLIB_LOG(LVL_ERR) << "Error in upgrade [" << output << "]";
        return false;
    }
    ZLIB_LOG(LVL_UPG) << "Upgrade success [" << output << "]";
    // the script has installed the package: a marker that cannot be written
    // is logged but does not turn the upgrade into a failure
    zelupg::WriteMarker(kUpgradePendingFile, version_.getVersionString(), __func__);
    return true;
}

std::string UpgradePackage::getVersionString() const
{
    return version_.getVersionString();
}
