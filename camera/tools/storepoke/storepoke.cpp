// storepoke: makes the storage and state managers act as if a storage,
// sensor, Wi-Fi or app event, a staging request or a record-after-the-fact
// request had happened.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Turns command-line options into messages for two receivers, sent while the options are being
// parsed and so in the order given. main handles the two-way events through kToggles and the rest
// in its switch, with sensor states looked up in kSensorStates. The --ratf message alone goes to
// kLife, after both its times have been parsed; the others go to kStore. A refused value prints
// the usage and parsing goes on, so the exit status is 0 either way.
const char kStore[] = "cardkeeper";
const char kLife[] = "lifecycled";
const char kRatfFormat[] = "%m%d%y-%H%M%S";

// Long names return the short letters, so one switch serves both forms.
const struct option kLongOptions[] = {
    {"ratf", required_argument, nullptr, 'r'},
    {"stage", no_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// -c: the sensor states 0 to 2.
struct SensorState {
    uint8_t id;
    const char *text;
};

// The -c number is the index, so the order must stay disconnected, connecting, connected.
const SensorState kSensorStates[] = {
    {MSG_SENSOR_DISCONNECTED, "notify sensor disconnected"},
    {MSG_SENSOR_CONNECTING, "notify sensor connecting"},
    {MSG_SENSOR_CONNECTED, "notify sensor connected"},
};

// -w and -a: "0" picks the first message, anything else the second.
struct Toggle {
    char option;
    uint8_t offId;
    const char *offText;
    uint8_t onId;
    const char *onText;
};

// A new row also needs its letter, followed by a colon, in main's getopt string, since optarg is
// compared without a null check.
const Toggle kToggles[] = {
    {'w', MSG_WIFI_NOT_CONNECTED, "notify wifi disconnected", MSG_WIFI_CONNECTED, "notify wifi connected"},
    {'a', MSG_REMOTE_APP_DISCONNECTED, "notify remote app disconnected", MSG_REMOTE_APP_CONNECTED,
     "notify remote app connected"},
};

const char *const kUsage[] = {
    "\t[--ratf start,stop] Set up a record after the fact (times as MMDDYY-hhmmss)",
    "\t[--stage] trigger staging",
    "\t[-f] <0/else>  :  simulate storage full 0: off, 1: on",
    "\t[-d]           : report state flags",
    "\t[-c <0/1/2>    : sensor disocnnected(0), connecting(1), connected(2)",
    "\t[-w <0/1>      : wifi disconnected(0)/connected(1)",
    "\t[-a <0/1>      : remote app disconnected(0)/connected(1)",
    "\t[--help] or [-h]    : print this usage message.",
    nullptr,
};

void usage(const char *program) { camtool::PrintUsage(program, kUsage); }

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void putLe(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A local "MMDDYY-hhmmss" time as seconds since 1970. Daylight saving is
// left to the time zone rules, so summer times are not an hour off.
bool localSeconds(const std::string &text, uint32_t &out)
{
    struct tm tm;
    // strptime sets only the fields the format names, so the others must start from zero.
    memset(&tm, 0, sizeof tm);
    if (!strptime(text.c_str(), kRatfFormat, &tm))
        return false;
    tm.tm_isdst = -1;
    time_t t = timelocal(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    out = static_cast<uint32_t>(t);
    return true;
}

// Splits at the first comma and returns false, with nothing sent, when there is none or either
// half fails to parse.
bool ratf(const char *arg)
{
    std::string text(arg);
    size_t comma = text.find(',');
    uint32_t start = 0, stop = 0;
    if (comma == std::string::npos || !localSeconds(text.substr(0, comma), start) ||
        !localSeconds(text.substr(comma + 1), stop))
        return false;
    // Layout of the payload: start in bytes 0 to 3, stop in bytes 4 to 7, both little-endian.
    uint8_t times[sizeof(ratfTimes_t)];
    putLe(times, start);
    putLe(times + 4, stop);
    send_msg(kLife, MSG_RATF, times, sizeof times);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        usage(argv[0]);
        return 0;
    }
    int c;
    while ((c = getopt_long(argc, argv, "r:shf:dc:w:a:", kLongOptions, nullptr)) != -1) {
        const Toggle *toggle = nullptr;
        for (const Toggle &t : kToggles)
            if (t.option == c)
                toggle = &t;
        if (toggle) {
            bool off = strcmp(optarg, "0") == 0;
            send_msg(kStore, off ? toggle->offId : toggle->onId, nullptr, 0);
            puts(off ? toggle->offText : toggle->onText);
            // The option is dealt with; without this it would reach the switch's default and print
            // the unknown-code line.
            continue;
        }
        switch (c) {
        case 'r':
            if (!ratf(optarg)) {
                puts("Improper format for ratf");
                usage(argv[0]);
            }
            break;
        case 's':
            send_msg(kStore, MSG_READY_TO_STAGE, nullptr, 0);
            break;
        case 'f':
            // Just the exact text 0 turns the simulation off; 1, on or 00 all send 1.
            send_int_msg(kStore, MSG_STORAGE_CLI_SIM_FULL, strcmp(optarg, "0") == 0 ? 0 : 1);
            break;
        case 'd':
            send_msg(kStore, MSG_TEST_SUPPORT, nullptr, 0);
            break;
        case 'c': {
            long state = atol(optarg);
            // Checked before use because state indexes the three-entry table below.
            if (state < 0 || state > 2) {
                printf("invalid option: %d\n", static_cast<int>(state));
                usage(argv[0]);
                break;
            }
            send_msg(kStore, kSensorStates[state].id, nullptr, 0);
            puts(kSensorStates[state].text);
            break;
        }
        case 'h':
        case '?':
            usage(argv[0]);
            break;
        default:
            printf("?? getopt returned character code 0%o ??\n", c);
            usage(argv[0]);
            break;
        }
    }
    camtool::PrintNonOptions(argc, argv, optind);
    return 0;
}
