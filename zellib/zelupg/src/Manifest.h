// The manifest step of UpgradePackage::isValid, apart from running unzip.
#ifndef ZELUPG_MANIFEST_H
#define ZELUPG_MANIFEST_H

#include "zelupg/UpgradePackage.h"

#include <string>

namespace zelupg {

// Parses manifest (the text of "manifest.xml") and reads the attribute
// "version" of the element "Packages" below its root element into version.
// Failures are logged at ERR under the operation op.
bool ReadManifestVersion(const std::string &manifest, UpgradePackage::VersionNumber &version, const char *op);

} // namespace zelupg

#endif
