// fixpower: GPS receiver power and start commands, simulated positions for
// the GPS and time daemon, its NTP server, and the stand-alone receiver
// test switch.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef FIXPOWER_SIM_POSITION
// These eight values initialise SimPosition in member order, hemisphere, degrees, minutes and
// fraction for latitude and then longitude, so a build that defines its own must keep that order.
#define FIXPOWER_SIM_POSITION 'N', 47, 36, 3720, 'W', 122, 19, 9260
#endif

namespace {

const char kGpsDevice[] = "/dev/gps0";
const char kGpsPower[] = "/sys/class/gpio/gpio14/value";
const char kProbeMarker[] = "/var/fixprobe";
const char kFixtrack[] = "fixtrack";
// Sent as the second sentence of both the cold and the warm start. The two hex digits after the
// asterisk are the NMEA checksum, the XOR of the characters between $ and *, so a changed sentence
// needs a new one: "PMTK161,0" gives 28.
const char kPowerMode[] = "$PMTK353,1,0,0,0,0*2A\r\n";

// Receiver commands: what is printed first, the sentences written in turn
// (each opening the device anew), the power line level set before them
// (nullptr: untouched) and the failure text.
struct ReceiverCommand {
    char option;
    const char *text;
    const char *gpio;
    const char *sentences[2];
    const char *failure;
};

// main looks options up here before its own switch. A new entry also needs its letter in the
// getopt string there. Backup mode is the one entry that changes the power line, pulling it low;
// -r raises it again.
const ReceiverCommand kCommands[] = {
    {'c', "Sending cold start command to GPS...", nullptr, {"$PSRF101,0,0,0,0,0,0,12,4*10\r\n", kPowerMode},
     "GPS cold start command failed"},
    {'w', "Sending warm start command to GPS...", nullptr, {"$PSRF101,0,0,0,0,0,0,12,2*16\r\n", kPowerMode},
     "GPS warm start command failed"},
    {'S', "Sending start standby mode command to GPS...", nullptr, {"$PMTK161,0*28\r\n", nullptr},
     "GPS start standby mode command failed"},
    {'B', "Sending start backup mode command to GPS...", "0", {"$PMTK225,4*2F\r\n", nullptr},
     "GPS start backup mode command failed"},
    {'P', "Sending periodic standby mode command to GPS...", nullptr,
     {"$PMTK225,2,1000,20000,1000,20000*29\r\n", nullptr}, "GPS periodic standby mode command failed"},
    {'R', "Sending periodic backup mode command to GPS...", nullptr,
     {"$PMTK225,1,1000,120000,2000,120000*29\r\n", nullptr}, "GPS periodic backup mode command failed"},
    {'F', "Sending full power continuous mode command to GPS...", nullptr, {"$PMTK225,0*2B\r\n", nullptr},
     "GPS full power continuous mode command failed"},
};

// Only a holder for the values: simulate copies the members one by one to fixed offsets, so the
// padding of this struct does not reach the message.
struct SimPosition {
    char latHemisphere;
    uint8_t latDegrees, latMinutes;
    uint16_t latFraction;
    char lonHemisphere;
    uint8_t lonDegrees, lonMinutes;
    uint16_t lonFraction;
};

const SimPosition kSimPosition = {FIXPOWER_SIM_POSITION};

const char *const kUsage[] = {
    "\t-c            : gps cold start",
    "\t-w            : gps warm start",
    "\t-t {on | off} : turn stand-alone fixprobe on/off (forces a reboot)",
    "\t-d <ipaddr>   : DVR IP address for NTP",
    "\t-s <sim string> : simulate GPS location, comma separated format below",
    "\t      <Y/N>,    - GPS Lock - Yes or No\n\t      <L/R>,    - Local or Remote (ZR8)\n\t    <A/P/N>,    - GPS Lock Level (Active, Prior, None)",
    "\t-S             : Enter standby mode",
    "\t-B             : Enter backup mode (Note: you must be sure that KAVRO has the resistor R241 mounted)",
    "\t-r             : Restore from Standby and Backup GPS mode",
    "\t-P             : Send Periodic Standby Mode command",
    "\t-R             : Send Periodic Backup Mode command",
    "\t-F             : Send Full Power Continuous Mode command",
    nullptr,
};

void usage(const char *program) { camtool::PrintUsage(program, kUsage); }

// Appends one sentence to the receiver's command device.
bool writeReceiver(const char *sentence)
{
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal of this process.
    int fd = open(zel::RootPath(kGpsDevice).c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t n = strlen(sentence);
    // A short write counts as a failure too, since the receiver would have only part of the
    // sentence.
    bool ok = write(fd, sentence, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

void receiverCommand(const ReceiverCommand &cmd)
{
    puts(cmd.text);
    // The level is set before the first sentence is written.
    if (cmd.gpio)
        setStrValue(kGpsPower, cmd.gpio);
    bool ok = true;
    // Empty slots are skipped, and after a failed write the next sentence is not tried.
    for (const char *s : cmd.sentences)
        if (s && ok)
            ok = writeReceiver(s);
    if (!ok)
        puts(cmd.failure);
    puts("Done");
}

// Stores the low byte first whatever the byte order of the host: 3720 (0x0E88) in two bytes
// becomes 88 0E.
void putLe(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// -s Y,L,A: lock, local or remote, lock level; fewer than three fields is
// an error and sends nothing.
void simulate(const char *arg)
{
    std::vector<std::string> fields;
    std::string rest(arg);
    size_t start = 0;
    // Stops after three fields, so anything behind a third comma is ignored. The bound lets start
    // equal the length after a trailing comma, which yields an empty field and ends the loop.
    while (fields.size() < 3 && start <= rest.size()) {
        size_t comma = rest.find(',', start);
        std::string f = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An empty field ends the parsing, so "Y,,A" yields one field and is refused. It also
        // guarantees that the first characters read below exist.
        if (f.empty())
            break;
        fields.push_back(f);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (fields.size() < 3) {
        puts("Error, invalid simulation string");
        return;
    }
    // Zero-filled, so bytes that are not set below, such as 12 to 15, go out as 0. The offsets
    // have to match the layout of gpsLocationData_t, and the last one written is 19.
    uint8_t record[sizeof(gpsLocationData_t)] = {};
    // The lock needs the whole field to be Y or y, while the two other fields go by their first
    // letter.
    record[0] = fields[0] == "Y" || fields[0] == "y" ? 1 : 0;
    record[1] = fields[1][0] == 'L' || fields[1][0] == 'l' ? 1 : 0;
    const SimPosition &p = kSimPosition;
    record[2] = static_cast<uint8_t>(p.latHemisphere);
    record[3] = p.latDegrees;
    record[4] = p.latMinutes;
    putLe(record + 5, p.latFraction, 2);
    record[7] = static_cast<uint8_t>(p.lonHemisphere);
    record[8] = p.lonDegrees;
    record[9] = p.lonMinutes;
    putLe(record + 10, p.lonFraction, 2);
    // Active is 2, prior 1 and anything else 0. Only capital letters are recognised here.
    uint32_t level = fields[2][0] == 'A' ? 2 : fields[2][0] == 'P' ? 1 : 0;
    putLe(record + 16, level, 4);
    send_msg(kFixtrack, MSG_GPS_SIM_DATA, record, sizeof record);
}

// -t on|off: the marker file, then a reboot.
void probeSwitch(const char *program, const char *arg)
{
    // The marker works by being there: "on" creates it empty and "off" removes it. Any other word
    // prints the usage and returns before the reboot.
    if (strcmp(arg, "on") == 0) {
        puts("enabling fixprobe and rebooting...");
        int fd = camtool::OpenForDaemon(kProbeMarker, O_TRUNC, 0644);
        if (fd >= 0)
            close(fd);
        else
            perror(kProbeMarker);
    } else if (strcmp(arg, "off") == 0) {
        puts("disabling fixprobe and rebooting...");
        unlink(zel::RootPath(kProbeMarker).c_str());
    } else {
        usage(program);
        return;
    }
    // Output to a pipe or file is buffered, and without the flush the text could be lost in the
    // reboot.
    fflush(stdout);
    zel::RunProgram({"reboot"});
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        usage(argv[0]);
        return 0;
    }
    int c;
    // Options are carried out as they are parsed, so several in one call run in the order given.
    while ((c = getopt(argc, argv, "cwd:t:s:BSrPRF")) != -1) {
        // Stays null for letters outside the table and for getopt's '?', which then go to the
        // switch.
        const ReceiverCommand *cmd = nullptr;
        for (const ReceiverCommand &r : kCommands)
            if (r.option == c)
                cmd = &r;
        if (cmd) {
            receiverCommand(*cmd);
            continue;
        }
        switch (c) {
        case 'r':
            puts("Setting GPS_ON to high level");
            puts("Wakeup from standby mode");
            // The power line goes high before the wake-up sentence is written, the counterpart of
            // -B, which pulled it low.
            setStrValue(kGpsPower, "1");
            writeReceiver("$PSRF125*21\r\n");
            break;
        case 'd':
            printf("Setting DVR/NTP IP address to %s...\n", optarg);
            camtool::SendText(kFixtrack, MSG_NTP_UPDATE, optarg);
            break;
        case 's':
            simulate(optarg);
            break;
        case 't':
            probeSwitch(argv[0], optarg);
            break;
        // An unknown option or a missing value arrives as '?', printed in octal as 077. Parsing
        // then goes on with the next option.
        default:
            printf("?? getopt returned character code 0%o ??\n", c);
            usage(argv[0]);
            break;
        }
    }
    if (camtool::PrintNonOptions(argc, argv, optind))
        usage(argv[0]);
    return 0;
}
