// Upgrade packages: a zip archive whose member "manifest.xml" names the
// package version in the attribute "version" of its element "Packages".
//
// Callers construct a package with its path, then call isValid (which alone
// fills the package version), shouldUpgrade with the running version, then
// stageUpgrade and performUpgrade. Results are plain booleans; every failure
// is logged through SysLogMsg and nothing is thrown.
//
// The two marker files each hold one version in text form without a line
// end; the library writes them (under a temporary name, then renamed over
// the marker) but never deletes them. While the pending marker exists no
// package is accepted. Marker paths are device paths (zel::RootPath).
//
// libzelupg takes its logging, Process and NetworkUtils from libzellib and
// xml_parse_string, xml_get_child, xml_get_attr and xml_free from the program
// that loads it: link zellib, and zel_export_xml(<program>).
#ifndef ZELUPG_UPGRADEPACKAGE_H
#define ZELUPG_UPGRADEPACKAGE_H

#include <stdint.h>

#include <ostream>
#include <string>

constexpr const char kUpgradeScript[] = "/var/zel/scripts/upgrade.sh";
constexpr const char kUpgradePendingFile[] = "/tmp/upgrade_pending";
constexpr const char kUpgradeStagedFile[] = "/tmp/upgrade_staged";

class UpgradePackage {
public:
    // Four 16-bit parts, part1 the most significant; text form "a-b-c-d".
    class VersionNumber {
    public:
        VersionNumber() = default;

        // Reads "a-b-c-d": each part as strtol reads base 10, truncated to
        // 16 bits; anything after the fourth number is ignored. A missing
        // "-" logs ERR and gives false, keeping the parts read so far. A part
        // above 9999 logs WRN (the integer code then overlaps) but succeeds.
        bool ParseVersion(std::string text);
        // ((a * 10000 + b) * 10000 + c) * 10000 + d; orders versions while
        // every part is at most 9999.
        uint64_t ToIntCode() const;
        bool operator==(const VersionNumber &other) const;
        bool operator<(const VersionNumber &other) const;
        std::string getVersionString() const;

        uint16_t part1 = 0;
        uint16_t part2 = 0;
        uint16_t part3 = 0;
        uint16_t part4 = 0;
    };

    explicit UpgradePackage(const std::string &path);
    virtual ~UpgradePackage();

    // Reads "manifest.xml" with "unzip -p" and fills the package version.
    // A path starting with "-" is refused.
    bool isValid();
    // True when no upgrade is pending and running < package version.
    bool shouldUpgrade(const std::string &running);
    // Writes the package version to the staged marker (failures logged).
    void stageUpgrade();
    // Runs the upgrade script on the archive; on success writes the package
    // version to the pending marker. A path starting with "-" is refused.
    bool performUpgrade();
    std::string getVersionString() const;

private:
    std::string path_;
    VersionNumber version_;
};

std::ostream &operator<<(std::ostream &out, const UpgradePackage::VersionNumber &version);

#endif
