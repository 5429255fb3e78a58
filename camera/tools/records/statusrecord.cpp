// statusrecord: shows and changes the device-status record (SD card age,
// battery age) and copies the ages into the device-status segment.
#include "camcore.h"
#include "records.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>

namespace {

void usage(const char *program, const records::PairLists &lists)
{
    static const char *const head[] = {"\t-s XX=YY: set XX to YY where XX is", nullptr};
    camtool::PrintUsage(program, head);
    lists.PrintKeys();
    puts("\t-g XX: display XX");
    lists.PrintKeys();
}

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
            usage(argv[0], lists);
            break;
        }
    }
    return 0;
}
