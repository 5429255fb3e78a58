// panelpoke: makes the user-interface daemon act as if a button, mode,
// battery or alert event had happened, by queue messages or a fake key
// event in "/tmp/zel/debug/event0".
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Simulates user-interface events from the command line. main offers each option first to
// plainOption, which looks it up in two tables and sends the matching message; options that need a
// range check, a payload or several words are handled in the switch. Most of these paths end in a
// queue message to the panel daemon. The fake key option instead writes a binary input event into
// a debug file. Options run in the order getopt returns them, and undockCharge moves getopt's own
// index forward to consume its values.
const char kPanel[] = "panelctl";
const int kDefaultCheckTime = 14400; // s
const int kDefaultMinVoltage = 3850; // mV

// Options that print a line and send messages without payload.
struct PlainOption {
    char option;
    const char *text;  // nullptr: nothing printed
    uint8_t id;
    const char *also;  // a second receiver of secondId, or nullptr
    uint8_t secondId;
};

// Each option letter here must also stand in main's getopt string, without a colon. The 'b' row is
// the one with a second receiver: the press goes to panelctl, then the release to radiolink.
const PlainOption kPlain[] = {
    {'r', "pressing record button...", MSG_UI_CLI_REC_BUTTON_PRESS, nullptr, 0},
    {'b', "pressing and releasing backlight button...", MSG_UI_CLI_BL_BUTTON_PRESS, "radiolink", MSG_BACKLIGHT_RELEASED},
    {'B', "selecting category (long backlight button press) ...", MSG_UI_CLI_BL_BUTTON_LONG_PRESS, nullptr, 0},
    {'p', "pressing power button...", MSG_UI_CLI_PWR_BUTTON_PRESS, nullptr, 0},
    {'P', "pressing power button...", MSG_UI_CLI_PWR_BUTTON_LONG_PRESS, nullptr, 0},
    {'d', "docking unit ...", MSG_UI_CLI_DOCK, nullptr, 0},
    {'u', "undocking unit ...", MSG_UI_CLI_UNDOCK, nullptr, 0},
    {'R', "Requesting UI Action list reload", MSG_UI_CLI_ACTION_RELOAD, nullptr, 0},
    {'c', nullptr, MSG_ERROR_CLEARED, nullptr, 0},
    {'S', nullptr, MSG_MASS_STORAGE_IGNORED, nullptr, 0},
};

// Options that print a line with their number and send it as an integer.
struct IntOption {
    char option;
    // Passed to printf with a single int, so it must hold exactly one %d and no other conversion.
    const char *format;
    uint8_t id;
};

// These letters need a colon in the getopt string, because plainOption reads optarg for them
// without checking it.
const IntOption kInt[] = {
    {'a', "Playing action %d\n", MSG_UI_CLI_PLAYACTION},
    {'m', "Switching to UI mode %d\n", MSG_UI_CLI_MODE},
    {'E', "Starting error mode %d\n", MSG_ERROR},
};

// -e and -z: a number picks one of these messages (other numbers: none).
const uint8_t kBatteryModes[] = {MSG_BATT_LOW, MSG_BATT_OK, MSG_BATT_FULL};
// The position is the number the user types: 0 is off, 1 beep, 2 vibe, 3 both. Elements of both
// tables must stay one byte wide, because main uses sizeof as the element count.
const uint8_t kAlertModes[] = {MSG_ALERTMODE_OFF, MSG_ALERTMODE_BEEP, MSG_ALERTMODE_VIBE, MSG_ALERTMODE_BOTH};

// Fake key characters and their codes (BTN_0..BTN_9, BTN_A..BTN_C).
struct Key {
    char name;
    uint16_t code;
};

// Names are matched exactly, so a lower-case 'a' finds no key.
const Key kKeys[] = {
    {'0', 0x100}, {'1', 0x101}, {'2', 0x102}, {'3', 0x103}, {'4', 0x104}, {'5', 0x105}, {'6', 0x106},
    {'7', 0x107}, {'8', 0x108}, {'9', 0x109}, {'A', 0x130}, {'B', 0x131}, {'C', 0x132},
};

const char kEventDir[] = "/tmp/zel/debug/";
const char kEventFile[] = "/tmp/zel/debug/event0";
const mode_t kEventMode = 0644;

const char *const kUsage[] = {
    "\t-r : record button press",
    "\t-b : backlight button press",
    "\t-B : backlight button long press",
    "\t-p : power button press",
    "\t-P : power button long press",
    "\t-d : dock",
    "\t-u : undock",
    "\t-U [X T]: update either undock charge check time or (charge time and voltage threshold)",
    "\t\t X: update undock charge check time in seconds, optional, default = 14400 (4 hours) if not specified, example: -U 30",
    "\t\t T: update undock charge check minimum voltage threshold in mV, optional, default = 3850 mV if <X> not specified, example: -U 30 4000",
    "\t-l : LCD test",
    "\t-g X: GPS LOCK test ( UI only ), X=0/1 => no lock/lock",
    "\t-L : LEDs test",
    "\t-R : Reload UI action tones and vibs",
    "\t-a X : Play sequence X from requirements doc",
    "\t-m X : Enter UI Mode X",
    "\t-E X : Enter Error Mode X",
    "\t-c : Clear error mode",
    "\t-e X : Enter Battery Mode X",
    "\t\t 0 : Battery Low",
    "\t\t 1 : Battery OK",
    "\t\t 2 : Battery Full",
    "\t-z X : Enter Alert Mode X",
    "\t-S : simulate ignored mass storage message",
    "\t-F Xv : Fake button presses to /dev/input/event0, no space in between!!",
    "\t\t B : BTN_B, v (0: rel, 1: pressed) : poweroff system (low batt power off)",
    "\t\t 0 : BTN_0, v (0: rel, 1: pressed) : power button press",
    "\t\t 1 : BTN_1, v (0: rel, 1: pressed) : backlight button press",
    "\t\t 2 : BTN_2, v (0: rel, 1: pressed) : docked: do fat repair / undocked: record",
    "\t\t 3 : BTN_3, v (0: rel, 1: pressed) : state capture while docking",
    "\t\t 4 : BTN_4, v (0: rel, 1: pressed) : Power Change Warning sleep buttons",
    "\t\t 7 : BTN_7, v (0: rel, 1: pressed) : Power Change Warning sleep motion",
    "\t\t 9 : BTN_9, v (0: rel, 1: pressed) : Power Change Warning power off buttons",
    "\t\t A : BTN_A, v (0: rel, 1: pressed) : Power Change Warning power off motion",
    "\t\t 5 : BTN_5, v (0: rel, 1: pressed) : Battery Low Batt",
    "\t\t 6 : BTN_6, v (0: rel, 1: pressed) : Motion detected",
    "\t\t 8 : BTN_8, v (0: rel, 1: pressed) : Battery Full",
    "\t\t C : BTN_C, v (0: rel, 1: pressed) : Force Sleep/Power Change Warning Expire",
    "\t-D X: Deny Sleep X=0 no i.e. ALLOW_SLEEP, X=1 yes i.e. DENY_SLEEP",
    nullptr,
};

void putLe(uint8_t *p, uint64_t v, int bytes)
{
    // Stores the lowest byte first whatever the host's byte order: 0x130 in two bytes becomes 30
    // 01. Bits above the given width are dropped.
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool makeDirs(const std::string &path)
{
    // Starts at 1 so that the leading slash does not yield an empty part. For /tmp/zel/debug/ it
    // creates /tmp, /tmp/zel and /tmp/zel/debug in turn; the last round repeats the full path with
    // its trailing slash and ends in EEXIST, which counts as success.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// -F Xv: one Linux input_event (32-bit layout) at the start of the file.
void fakeKey(const char *arg)
{
    // Ensures that both the key character and the value digit exist before they are read.
    // Characters after the second are ignored.
    if (strlen(arg) < 2) {
        puts("Not enough parameters specified!!");
        return;
    }
    if (arg[1] < '0' || arg[1] > '9') {
        puts("Invalid BTN_x input value specified!!");
        return;
    }
    int value = arg[1] - '0';
    // Key values here are 0 for released and 1 for pressed, so other digits are taken as pressed:
    // "27" becomes key 2 with value 1.
    if (value > 1) {
        printf(" *Clamping=1* ");
        value = 1;
    }
    const Key *key = nullptr;
    for (const Key &k : kKeys)
        if (k.name == arg[0])
            key = &k;
    // The key is resolved before anything is created, so a bad name leaves the file system
    // untouched.
    if (!key) {
        puts("Invalid BTN specified!!");
        return;
    }
    puts("Writing button event to debug input device...");
    if (!makeDirs(zel::RootPath(kEventDir))) {
        printf("\nUnable to create debug event path, error=%d", errno);
        return;
    }
    int fd = camtool::OpenForDaemon(kEventFile, 0, kEventMode);
    if (fd < 0) {
        puts("\nUnable to open button input device!!");
        return;
    }
    // Wall-clock time in microseconds, split below into whole seconds and the remainder: 1500000
    // would give 1 and 500000.
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(zel::GetClock().WallNow().time_since_epoch()).count();
    // Built byte by byte instead of from the system's struct, whose time fields are wider on
    // 64-bit hosts. The layout is seconds at 0, microseconds at 4, type at 8, code at 10 and value
    // at 12, 16 bytes in all.
    uint8_t event[16];
    putLe(event, static_cast<uint64_t>(now / 1000000), 4);
    putLe(event + 4, static_cast<uint64_t>(now % 1000000), 4);
    putLe(event + 8, 1, 2); // EV_KEY
    putLe(event + 10, key->code, 2);
    putLe(event + 12, static_cast<uint32_t>(value), 4);
    // Writing at offset 0 makes each event replace the one before it, so the file does not grow
    // with every call.
    ssize_t n = pwrite(fd, event, sizeof event, 0);
    if (n == static_cast<ssize_t>(sizeof event))
        puts("  OK");
    else
        printf("\nUnable to write button event to input device!! ret=%d\n", static_cast<int>(n));
    close(fd);
}

// -U [X [T]]: the values are the words after the option.
void undockCharge(int argc, char *argv[])
{
    // getopt does not know about these values, since U has no colon in its string, so they are
    // read straight from argv. A word starting with '-' is taken as the next option, which also
    // means that negative numbers cannot be given.
    auto word = [&](int i) { return i < argc && argv[i][0] != '-' ? argv[i] : nullptr; };
    const char *x = word(optind);
    if (!x) {
        printf("Reset undock charge check time and voltage to default (%d s, %d mV) ...\n", kDefaultCheckTime,
               kDefaultMinVoltage);
        send_int_msg(kPanel, MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_TIME, kDefaultCheckTime);
        send_int_msg(kPanel, MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_MIN_VOLTAGE, kDefaultMinVoltage);
        return;
    }
    // Marks the word as consumed, so that getopt resumes behind it. With -U 30 4000 -r, the two
    // increments leave the index on -r.
    ++optind;
    printf("update undock charge check time to %d seconds...\n", atoi(x));
    send_int_msg(kPanel, MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_TIME, atoi(x));
    const char *t = word(optind);
    // With a time alone, no voltage message is sent; the default voltage goes out only when both
    // values are missing.
    if (!t)
        return;
    ++optind;
    printf("update undock charge min Voltage to %d mV ...\n", atoi(t));
    send_int_msg(kPanel, MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_MIN_VOLTAGE, atoi(t));
}

bool plainOption(int c)
{
    // Returning false hands the option back to main's switch, so a letter found in either table
    // never gets that far.
    for (const PlainOption &o : kPlain) {
        if (o.option != c)
            continue;
        if (o.text)
            puts(o.text);
        // The message ID alone carries the meaning, so the payload is null with length zero.
        send_msg(kPanel, o.id, nullptr, 0);
        if (o.also)
            send_msg(o.also, o.secondId, nullptr, 0);
        return true;
    }
    for (const IntOption &o : kInt) {
        if (o.option != c)
            continue;
        printf(o.format, atoi(optarg));
        // atoi yields 0 for text that is not a number, so such an argument is sent as 0.
        send_int_msg(kPanel, o.id, atoi(optarg));
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        camtool::PrintUsage(argv[0], kUsage);
        return 0;
    }
    int c;
    // A colon marks options whose argument getopt must supply in optarg; the cases below rely on
    // that and do not test it for null.
    while ((c = getopt(argc, argv, "rbBpPduUlLg:a:m:E:ce:z:RSF:D:")) != -1) {
        if (plainOption(c))
            continue;
        switch (c) {
        case 'U':
            undockCharge(argc, argv);
            break;
        case 'l':
            puts("This is not implemented yet...");
            break;
        case 'L':
            break;
        case 'g': {
            // Sent at the full size of the GPS structure but zeroed except for its first byte,
            // which carries the lock flag. Any positive number becomes 1; zero, negative numbers
            // and plain text become 0.
            uint8_t record[sizeof(gpsLocationData_t)] = {};
            record[0] = atoi(optarg) > 0 ? 1 : 0;
            send_msg(kPanel, MSG_GPS_DATA, record, sizeof record);
            break;
        }
        case 'e': {
            int mode = atoi(optarg);
            printf("Switching to battery mode : %d\n", mode);
            // Keeps the index inside the table: -e 2 sends MSG_BATT_FULL, while -e 3 prints its
            // line but sends nothing.
            if (mode >= 0 && mode < static_cast<int>(sizeof kBatteryModes))
                send_msg(kPanel, kBatteryModes[mode], nullptr, 0);
            break;
        }
        case 'z': {
            int mode = atoi(optarg);
            printf("Setting alert mode %d\n", mode);
            if (mode >= 0 && mode < static_cast<int>(sizeof kAlertModes))
                send_msg(kPanel, kAlertModes[mode], nullptr, 0);
            break;
        }
        case 'D':
            // Any non-zero number denies sleep; 0 allows it, and so does text that atoi cannot
            // parse.
            send_msg(kPanel, atoi(optarg) == 0 ? MSG_ALLOW_SLEEP : MSG_DENY_SLEEP, nullptr, 0);
            break;
        case 'F':
            fakeKey(optarg);
            break;
        case '?':
            camtool::PrintUsage(argv[0], kUsage);
            break;
        default:
            printf("?? getopt returned character code 0%o ??\n", c);
            camtool::PrintUsage(argv[0], kUsage);
            break;
        }
    }
    return 0;
}
