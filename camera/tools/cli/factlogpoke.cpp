// factlogpoke: metrics period start, metrics generation, entries per file
// and a simulated battery fault for the metadata daemon.
#include "cam_common.h"
#include "camcore.h"
#include "stash.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char kFactlog[] = "factlog";

const char *const kUsage[] = {
    "\t-s [systick]: set metrics systick to [systick], or retrieve if no [systick] entered",
    "\t-g: generate metrics file from metadata",
    "\t-e [max_entries]: set maximum entries per metrics file",
    "\t-a [0/1]: clear/set simulated battery abnormal condition",
    nullptr,
};

} // namespace

int main(int argc, char *argv[])
{
    int c;
    // Each option acts as soon as it is read, so several in one call take effect in command-line
    // order, and a later bad option does not undo earlier ones.
    while ((c = getopt(argc, argv, "s:ge:a:")) != -1) {
        switch (c) {
        case 's': {
            // atoi gives 0 for text that is not a number, and a negative number wraps: -1 becomes
            // 4294967295.
            uint32_t tick = static_cast<uint32_t>(atoi(optarg));
            printf("New Metrics Systick %u\n", tick);
            unsigned char record[STASH_METRICS_SYSTICK_LEN] = {};
            // Stores the tick lowest byte first whatever the host's byte order: 1000 (0x3e8)
            // becomes e8 03 00 00. Any further bytes of the record stay zero.
            for (int i = 0; i < 4; ++i)
                record[i] = static_cast<unsigned char>(tick >> (8 * i));
            PersistSaveMetricsSysTick(record);
            break;
        }
        case 'g':
            send_msg(kFactlog, MSG_TXR_STATION_DOCK, nullptr, 0);
            send_msg(kFactlog, MSG_METRICS_START, nullptr, 0);
            break;
        case 'e':
            printf("New entries %d\n", atoi(optarg));
            send_int_msg(kFactlog, MSG_METRICS_MAX_ENTRIES_PER_FILE, atoi(optarg));
            break;
        case 'a':
            printf("sim battery abnormal %s\n", atoi(optarg) ? "enabled" : "cleared");
            // The number is sent as typed, so 2 goes out as 2, although the line above treats any
            // non-zero value as enabled.
            send_int_msg(kFactlog, MSG_METADATA_SIM_BATT_ABNORMAL, atoi(optarg));
            break;
        default:
            camtool::PrintUsage(argv[0], kUsage);
            break;
        }
    }
    return 0;
}
