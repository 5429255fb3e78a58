// peerlinkcli: sets a log level of the peer protocol manager.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Longest joined text that is sent: 255 characters pass, 256 lead to the usage text.
const size_t kMaxText = 255;

const char *const kUsage[] = {
    "",
    "Usage: peerlinkcli -l {zel | dcp} <logLevel>",
    "",
    "  where:",
    "    -l         - Set log level",
    "    zel        - Set the ZEL log level",
    "    dcp        - Set the DCP library log level",
    "    <logLevel> - Log level to set, valid values are (least to most):",
    "                   off      - zel/dcp",
    "                   fatal    - zel",
    "                   critical - dcp",
    "                   error    - zel/dcp",
    "                   warning  - zel/dcp",
    "                   notice   - zel/dcp",
    "                   info     - zel/dcp",
    "                   debug    - zel/dcp",
    "                   trace    - dcp",
    "                   all      - zel/dcp",
    "",
    "  NOTE: The logLevel name can be abbreviated to as little as one character",
    "",
    "  NOTE: The logLevel is a hierarchical rather than discrete level,",
    "        e.g. setting the logLevel to debug will also enable all",
    "        lower log levels",
    "",
    nullptr,
};

} // namespace

int main(int argc, char *argv[])
{
    // The form is fixed, with exactly three arguments and "-l" first, so a plain comparison does
    // and getopt is not needed.
    if (argc == 4 && strcmp(argv[1], "-l") == 0) {
        // Target and level travel as one text with a space between: "-l zel debug" sends "zel
        // debug". Neither word is checked against the usage list here, so abbreviations are passed
        // on as typed.
        std::string text = std::string(argv[2]) + " " + argv[3];
        // a longer text would be cut: refuse it instead
        if (text.size() <= kMaxText) {
            printf("Setting peerlink logLevel to: '%s'\n", text.c_str());
            camtool::SendText("peerlink", MSG_LOG_LEVEL, text.c_str());
            return 0;
        }
    }
    // Wrong arguments and an overlong text both end here with nothing sent. The status is 0 as
    // after a successful send, so only the output tells them apart.
    camtool::PrintLines(kUsage);
    return 0;
}
