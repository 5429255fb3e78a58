// mediapoke: makes the capture daemon act as if a streaming, sensor,
// battery, encoding or vehicle-input event had happened.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kMedia[] = "mediacore";
const uint16_t kStreamPort = 32000;
const char kCableGpio[] = "/sys/class/gpio/gpio69/value";

// Options that send a message without payload, after an optional line.
struct PlainOption {
    char option;
    // Null when nothing is printed before the message.
    const char *text;
    uint8_t id;
};

const PlainOption kPlain[] = {
    {'s', "stop streaming...", MSG_STOP_LIVE_STREAMING},
    {'F', "Sending MSG_BATT_FULL to MEDIACORE...", MSG_BATT_FULL},
    {'a', nullptr, MSG_ALLOW_ENCODE},
    {'d', nullptr, MSG_DENY_ENCODE},
};

// Keys of -t and the vehicle inputs they name (1 to 5).
char kLights[] = "l", kSiren[] = "s", kAux[] = "a", kBrakes[] = "b", kIgnition[] = "i";
// getsubopt wants writable key strings and a null at the end. The order must match kInputNames,
// and inputActions sends index + 1, so moving a key changes the input it stands for.
char *const kInputKeys[] = {kLights, kSiren, kAux, kBrakes, kIgnition, nullptr};
const char *const kInputNames[] = {"Lights", "Siren", "Aux", "Brakes", "Ignition"};
enum { kNoChange = 0, kActivated = 1, kDeactivated = 2 };

void usage(const char *program)
{
    static const char *const head[] = {
        "\t-s : stop streaming",
        "\t-i : [ip address to stream to]",
        "\t-p : [perf report interval in secs]",
        "\t-g : [gps debug 1:enable 0:disable]",
        "\t-a : ALLOW_ENCODE",
        "\t-d : DENY_ENCODE",
        "\t-t   XX=YY: set XX to YY (0:unchanged 1:activated 2:deactivated) where XX is",
        nullptr,
    };
    static const char *const tail[] = {
        "\t-l : 1 = MSG_BATT_LOW, 0 = MSG_BATT_OK",
        "\t-F : send MSG_BATT_FULL",
        "\t-R : [reset sensor]",
        "\t-r : [omnivision peek  regAddrInHex numRegsToReadInDec regSizeInBytes addrSizeInBytes]",
        "\t-w : [omnivision poke  regAddrInHex regValueInHex      regSizeInBytes addrSizeInBytes]",
        "\t-C : [Cable (0: Detach, 1: Attach)",
        "\t-P : [Sensor power (0: off, otherwise: on)",
        "\t-x : [eXtra debug]",
        "\t\t bit 0: video error",
        "\t\t bit 1: audio error",
        "\t\t bit 2: startup error",
        "\t\t bit 3: hold error",
        nullptr,
    };
    camtool::PrintUsage(program, head);
    // The key list is printed from the tables, between the two fixed parts, so it follows changes
    // to the keys.
    for (int i = 0; kInputKeys[i]; ++i)
        printf("\t\t %s : %s\n", kInputKeys[i], kInputNames[i]);
    camtool::PrintLines(tail);
}

void putLe(uint8_t *p, uint32_t v, int bytes)
{
    // Shifting makes the byte order independent of the host: 32000 (0x7D00) in two bytes becomes
    // 00 7D.
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void startStreaming(const char *address)
{
    printf("start streaming to %s:%d ...\n", address, kStreamPort);
    printf("open stream: udp://@%d\n", kStreamPort);
    // The message is laid out by hand: address in bytes 0 to 19, port in 20 and 21, and a 1 in
    // byte 22. The rest stays zero. These offsets must agree with liveStreamTarget_t.
    uint8_t target[sizeof(liveStreamTarget_t)] = {};
    // The limit of 20 keeps a long address out of the port bytes. A dotted IPv4 address has at
    // most 15 characters, so zeros follow it.
    strncpy(reinterpret_cast<char *>(target), address, 20);
    putLe(target + 20, kStreamPort, 2);
    target[22] = 1;
    send_msg(kMedia, MSG_START_LIVE_STREAMING, target, sizeof target);
}

// -t list; false once the list was ended by an error.
bool inputActions(const char *arg)
{
    // getsubopt overwrites the separators in its input, so it works on a copy and arg stays whole
    // for the error message.
    std::string list(arg);
    char *p = &list[0];
    const char *base = p;
    while (*p) {
        // Taken before getsubopt moves p, so that the message can show the original text from the
        // unknown key onward.
        size_t at = static_cast<size_t>(p - base);
        char *value = nullptr;
        int key = getsubopt(&p, kInputKeys, &value);
        if (key < 0) {
            printf("No match found for :%s\n", arg + at);
            return false;
        }
        // A key without "=" leaves value null, which atoi must not receive.
        if (!value) {
            puts("No value given");
            return false;
        }
        // The cast turns negative numbers into huge ones, so the single comparison below rejects
        // them as well. Text that is not a number becomes 0, no change.
        unsigned change = static_cast<unsigned>(atoi(value));
        if (change > kDeactivated) {
            printf("Invalid value, supported values (%u: no change, %u: activated, %u: deactivated)\n",
                   static_cast<unsigned>(kNoChange), static_cast<unsigned>(kActivated),
                   static_cast<unsigned>(kDeactivated));
            // A bad number skips only this key; an unknown key or a missing value ends the list.
            // Messages already sent for earlier keys stand.
            continue;
        }
        uint8_t action[sizeof(externalInputAction_t)];
        // Two 4-byte numbers, input then change: "s=1" sends 02 00 00 00 01 00 00 00.
        putLe(action, static_cast<uint32_t>(key + 1), 4);
        putLe(action + 4, change, 4);
        send_msg(kMedia, MSG_EXTERNAL_INPUT_ACTION, action, sizeof action);
    }
    return true;
}

// -r and -w: the four values are the words after the option, so the command
// line has exactly six words. Returns whether the message went out.
bool sensorAccess(int c, int argc, char *argv[])
{
    printf(c == 'r' ? "Peek %d\n" : "Poke %d\n", argc);
    if (argc != 6) {
        usage(argv[0]);
        return false;
    }
    uint32_t address = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
    uint8_t record[6] = {};
    // Only the low 16 bits of the address are sent.
    putLe(record, address, 2);
    if (c == 'r') {
        // A peek is five bytes: "-r 3000 4 1 2" sends 00 30 04 01 02.
        record[2] = static_cast<uint8_t>(atoi(argv[3]));
        record[3] = static_cast<uint8_t>(atoi(argv[4]));
        record[4] = static_cast<uint8_t>(atoi(argv[5]));
        send_msg(kMedia, MSG_SENSOR_PEEK, record, 5);
    } else {
        // A poke has a 2-byte value in place of the count, which makes it one byte longer: "-w
        // 3012 0150 2 2" sends 12 30 50 01 02 02.
        putLe(record + 2, static_cast<uint32_t>(strtoul(argv[3], nullptr, 16)), 2);
        record[4] = static_cast<uint8_t>(atoi(argv[4]));
        record[5] = static_cast<uint8_t>(atoi(argv[5]));
        send_msg(kMedia, MSG_SENSOR_POKE, record, 6);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        usage(argv[0]);
        return 0;
    }
    // After a -t list ends in an error, later -t options are ignored while other options still
    // run.
    bool listsOpen = true;
    int c;
    // Options act as they are parsed, so those before a faulty one have already sent their
    // messages. r and w are declared without an argument because sensorAccess takes its values
    // straight from argv.
    while ((c = getopt(argc, argv, "si:C:p:g:x:t:l:P:FadRrw")) != -1) {
        const PlainOption *plain = nullptr;
        // Options from the table are handled before the switch, so they need no case there.
        for (const PlainOption &o : kPlain)
            if (o.option == c)
                plain = &o;
        if (plain) {
            if (plain->text)
                puts(plain->text);
            send_msg(kMedia, plain->id, nullptr, 0);
            continue;
        }
        switch (c) {
        case 'i':
            startStreaming(optarg);
            break;
        case 'p': {
            int secs = atoi(optarg);
            printf("print performance %s ... every %d secs\n", secs ? "ENABLED" : "DISABLED", secs);
            send_int_msg(kMedia, MSG_MEDIACORE_PERF, secs);
            break;
        }
        case 'g': {
            int on = atoi(optarg);
            printf("GPS debug %s \n", on ? "ENABLED" : "DISABLED");
            send_int_msg(kMedia, MSG_MEDIACORE_GPS_DBG, on);
            break;
        }
        case 'x':
            printf("Executing debug command %d...\n", atoi(optarg));
            send_int_msg(kMedia, MSG_MEDIACORE_EXTRA_DEBUG, atoi(optarg));
            break;
        case 't':
            if (listsOpen)
                listsOpen = inputActions(optarg);
            break;
        case 'l':
            // Any nonzero number means low; text that is not a number counts as 0 and reports the
            // battery as OK.
            if (atoi(optarg)) {
                puts("Sending MSG_BATT_LOW to MEDIACORE...");
                send_msg(kMedia, MSG_BATT_LOW, nullptr, 0);
            } else {
                puts("Sending MSG_BATT_OK to MEDIACORE...");
                send_msg(kMedia, MSG_BATT_OK, nullptr, 0);
            }
            break;
        case 'P':
            send_int_msg(kMedia, MSG_SENSOR_POWER, atoi(optarg));
            printf("power %s sensor...\n", atoi(optarg) ? "up" : "down");
            break;
        case 'R':
            puts("Resetting sensor...");
            send_int_msg(kMedia, MSG_SENSOR_RESET, 0);
            break;
        case 'r':
        case 'w':
            // Returning keeps the values from being passed on as non-option words. With a wrong
            // word count nothing is sent, and parsing goes on after the usage text.
            if (sensorAccess(c, argc, argv))
                return 0; // the values were the rest of the command line
            break;
        case 'C':
            // This option sets the GPIO value file instead of sending a message.
            setStrValue(kCableGpio, optarg);
            break;
        // getopt returns '?' for an unknown option and for a missing argument; the loop then goes
        // on with the next option.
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
