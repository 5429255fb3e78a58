// sensorfabcli: the sensor FPGA's version, upgrade, programming and
// register access.
#include "camcore.h"
#include "camcore_tools.h"
#include "toolkit.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kDefaultJed[] = "/boot/fpga.jed";
const int kSensorFpgaVariant = 16;
// Highest register writeRegister() accepts. The limit is also written out in the usage and error
// texts, which must change with it.
const int kLastRegister = 4;

const char *const kUsage[] = {
    "",
    "Usage: sensorfabcli {-u | {-p <fpgaJedFile>} | {-v [fpgaJedFile]} | {-r <fpgaReg>} | {-w <fpgaReg> <value>}}",
    "",
    "  where:",
    "    -u          - Upgrade FPGA with default JED file if necessary",
    "    -p          - Program FPGA with specified JED file",
    "    -v          - Display FPGA version (programmed or from JED file)",
    "    -r          - Read an FPGA register",
    "    -w          - Write an FPGA register with a value",
    "    fpgaJedFile - JED file to program or display version",
    "    fpgaReg     - Valid regValues, 0-4",
    "    value       - Value to write to register",
    "",
    nullptr,
};

// Each version buffer has one extra byte for the terminator. The functions below share them and
// print a buffer only after the call that fills it has reported success.
char g_programmed[CAM_FPGA_VERSION_LEN + 1];
char g_file[CAM_FPGA_VERSION_LEN + 1];

// Programs the default file only when both versions can be read; if either read fails it returns
// without printing anything itself.
void upgrade()
{
    if (!getProgrammedFpgaVersion(g_programmed) || !getFileFpgaVersion(kDefaultJed, g_file))
        return;
    // Tests for a difference, not for a newer version, so a default file with an older version is
    // programmed too. The std::string makes this compare the characters and not the two array
    // addresses.
    if (std::string(g_programmed) != g_file) {
        printf("Programmed FPGA version: '%s', different from file: %s, version: '%s'\n", g_programmed, kDefaultJed,
               g_file);
        printf("Programming FPGA with file: %s, version: '%s'\n", kDefaultJed, g_file);
        fflush(stdout);
        programFpga(kDefaultJed);
    } else {
        printf("Programmed FPGA version: '%s', up to date with file: %s, version: '%s'\n", g_programmed, kDefaultJed,
               g_file);
    }
}

void showVersion(const char *file)
{
    if (!file) {
        if (getProgrammedFpgaVersion(g_programmed))
            printf("Programmed FPGA Version: '%s'\n", g_programmed);
        else
            puts("Could not read programmed FPGA version");
    } else if (getFileFpgaVersion(file, g_file)) {
        printf("File %s FPGA Version: '%s'\n", file, g_file);
    } else {
        printf("Could not read FPGA version from file: %s\n", file);
    }
}

// Reading the version first serves as a check of the file, so an unreadable one stops here before
// the device is touched. Unlike upgrade(), this programs the file even if the same version is
// already present.
void program(const char *file)
{
    if (!getFileFpgaVersion(file, g_file)) {
        printf("Could not open FPGA file: %s\n", file);
        return;
    }
    printf("Programming FPGA with file: %s, version: '%s'\n", file, g_file);
    fflush(stdout);
    programFpga(file);
}

void readRegister(const char *reg)
{
    char value[16];
    // The range is not checked here; a failed read covers both a missing FPGA and a bad register,
    // hence the combined message.
    if (readFpgaRegister(atoi(reg) & 0xff, value))
        puts(value);
    else
        puts("Could not read FPGA, no FPGA present or bad register (0-4)");
}

void writeRegister(const char *reg, const char *value)
{
    if (!isKavroType(kSensorFpgaVariant)) {
        puts("Could not write FPGA, no FPGA present");
        return;
    }
    int r = atoi(reg);
    // The range is checked before the number goes into the register path, so only 0 to 4 can
    // select a file to write.
    if (r < 0 || r > kLastRegister) {
        puts("Sensor FPGA register must be 0-4");
        return;
    }
    char path[96];
    snprintf(path, sizeof path, CAM_FPGA_REGISTER_PATH, r);
    // The value is read as hexadecimal, with or without "0x", and cut to 16 bits: "10" writes 16
    // and "1ffff" writes 65535.
    setValue(path, static_cast<long>(strtoul(value, nullptr, 16) & 0xffff));
}

} // namespace

int main(int argc, char *argv[])
{
    // Called only once, so a run performs one action, and the argument counts below reject extra
    // words. The double colon makes the argument of -v optional, and getopt then accepts it only
    // when attached. "-vfile" therefore has argc 2 with optarg set, while "-v file" has argc 3
    // with optarg null and the name in argv[2].
    int c = getopt(argc, argv, "hup:v::r:w:");
    if (c == 'u' && argc == 2)
        upgrade();
    else if (c == 'v' && argc == 2)
        showVersion(optarg);
    else if (c == 'v' && argc == 3 && !optarg)
        showVersion(argv[2]);
    else if (c == 'p' && argc == 3)
        program(optarg);
    else if (c == 'r' && argc == 3)
        readRegister(optarg);
    else if (c == 'w' && argc == 4)
        writeRegister(optarg, argv[optind]);
    else
        camtool::PrintLines(kUsage);
    return 0;
}
