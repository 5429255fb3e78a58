// mfgrecord: shows and changes the manufacturing record, and makes the
// configuration manager load a configuration file.
#include "cam_common.h"
#include "camcore.h"
#include "records.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>

namespace {

// Passes -s and -g lists to the shared pair-list editor bound to the manufacturing table, and
// hands -u to the settings daemon as messages.
const char kSettings[] = "settingsd";

const char *const kUsageHead[] = {"\t-u : upgrade config [file]", nullptr};

} // namespace

int main(int argc, char *argv[])
{
    // Created once before the loop, because an error in one list must also stop the later lists of
    // this run.
    records::PairLists lists(records::kMfgFields, records::kMfgFieldCount, records::getMfgData, records::setMfgData);
    int c;
    while ((c = getopt(argc, argv, "u:s:g:")) != -1) {
        switch (c) {
        case 'u':
            printf("Upgrading config to [%s]\n", optarg);
            // The file name has to arrive before the start message, which does not carry it.
            camtool::SendText(kSettings, MSG_CFG_UPDATE, optarg);
            send_int_msg(kSettings, MSG_CFG_START, 0);
            break;
        case 's':
            lists.Set(optarg);
            break;
        case 'g':
            lists.Show(optarg);
            break;
        default:
            lists.PrintUsage(argv[0], kUsageHead);
            break;
        }
    }
    return 0;
}
