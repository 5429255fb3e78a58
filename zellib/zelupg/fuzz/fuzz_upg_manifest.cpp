// The manifest step of UpgradePackage::isValid on arbitrary bytes: parse,
// find "Packages", read "version", ParseVersion.
#include "Manifest.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace {

void discard(int, const std::string &, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // every line is still built; none reaches the system log or the terminal
    SetLogSyslogWriter(&discard, nullptr);
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    LogClient::Instance()->Level(0xFFFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string manifest(reinterpret_cast<const char *>(data), size);
    UpgradePackage::VersionNumber version;
    if (zelupg::ReadManifestVersion(manifest, version, "isValid")) {
        std::string text = version.getVersionString();
        UpgradePackage::VersionNumber again;
        if (!again.ParseVersion(text) || !(again == version))
            __builtin_trap();
    }
    return 0;
}
