// statusrecord: shows and changes the device-status record (SD card age,
// battery age) and copies the ages into the device-status segment.
#include "camcore.h"
#include "records.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>

namespace {

const char *const kUsageHead[] = {nullptr};

} // namespace

int main(int argc, char *argv[])
{
    records::PairLists lists(records::kDevStatusFields, records::kDevStatusFieldCount, records::getDevStatusData,
                             records::setDevStatusData);
    int c;
    while ((c = getopt(argc, argv, "s:g:")) != -1) {
        switch (c) {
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
