/*
 * Turns manifest text into a version number: it parses the text, looks up the Packages child of
 * the root and hands the version attribute to ParseVersion. Each failing step logs its own line
 * and leaves the result false.
 */
#include "Manifest.h"

#include "LibLog.h"

#include "xmldoc.h"

#include <vector>

namespace zelupg {

bool ReadManifestVersion(const std::string &manifest, UpgradePackage::VersionNumber &version, const char *op)
{
    // the parser writes into its text: give it a private copy
    std::vector<char> text(manifest.begin(), manifest.end());
    xmldoc *doc = xml_parse_string(text.data(), text.size());
    if (!doc) {
        ZLIB_LOG_OP(LVL_ERR, op) << "Could not parse manifest file [" << manifest << "]";
        return false;
    }
    bool ok = false;
    xmldoc *packages = xml_get_child(doc, "Packages");
    if (!packages) {
        ZLIB_LOG_OP(LVL_ERR, op) << "Could not find Packages xml node";
    } else if (const char *attr = xml_get_attr(packages, "version")) {
        ok = version.ParseVersion(attr);
        if (!ok)
            ZLIB_LOG_OP(LVL_ERR, op) << "Error parsing the version number";
    } else {
        ZLIB_LOG_OP(LVL_ERR, op) << "Couldn't retrieve version attribute";
    }
    // packages may be null here. ParseVersion took attr as its own string, so nothing from the
    // document is used after these calls.
    xml_free(packages);
    xml_free(doc);
    return ok;
}

} // namespace zelupg
