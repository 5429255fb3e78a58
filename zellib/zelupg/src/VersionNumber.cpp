// UpgradePackage::VersionNumber: parsing, integer code and text form.
#include "zelupg/UpgradePackage.h"

#include "LibLog.h"

#include <stdlib.h>

#include <string>

namespace {

// The decimal number at the start of text, as strtol reads it, in 16 bits.
uint16_t readPart(const std::string &text)
{
    // Reading stops at the first character that is not a digit, so "4-0-42" gives 4. Base 10 is
    // fixed, so "042" gives 42, and text without a number gives 0.
    return static_cast<uint16_t>(strtol(text.c_str(), nullptr, 10));
}

} // namespace

bool UpgradePackage::VersionNumber::ParseVersion(std::string text)
{
    // The loop eats text from the front, with "1-4-0-42" becoming "4-0-42", "0-42" and "42", and
    // reads one part after each cut.
    uint16_t *const parts[] = {&part1, &part2, &part3, &part4};
    *parts[0] = readPart(text);
    for (size_t i = 1; i < 4; ++i) {
        size_t dash = text.find('-');
        if (dash == std::string::npos) {
            // text is only the remainder by now: for "1-4-0" the line shows "0".
            ZLIB_LOG(LVL_ERR) << "Error in version parse: " << text;
            return false;
        }
        text.erase(0, dash + 1);
        *parts[i] = readPart(text);
    }
    if (part1 > 9999 || part2 > 9999 || part3 > 9999 || part4 > 9999)
        ZLIB_LOG(LVL_WRN) << "Version number out of range for correct parsing";
    return true;
}

uint64_t UpgradePackage::VersionNumber::ToIntCode() const
{
    // Widening part1 first makes the whole sum 64 bits wide, which holds even four parts of 65535.
    // For 1-4-0-37 the steps are 10004, 100040000 and 1000400000037.
    return ((uint64_t{part1} * 10000 + part2) * 10000 + part3) * 10000 + part4;
}

bool UpgradePackage::VersionNumber::operator==(const VersionNumber &other) const
{
    return part1 == other.part1 && part2 == other.part2 && part3 == other.part3 && part4 == other.part4;
}

bool UpgradePackage::VersionNumber::operator<(const VersionNumber &other) const
{
    return ToIntCode() < other.ToIntCode();
}

std::string UpgradePackage::VersionNumber::getVersionString() const
{
    return std::to_string(part1) + "-" + std::to_string(part2) + "-" + std::to_string(part3) + "-" +
           std::to_string(part4);
}

std::ostream &operator<<(std::ostream &out, const UpgradePackage::VersionNumber &version)
{
    return out << version.getVersionString();
}
