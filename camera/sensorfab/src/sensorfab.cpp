// sensorfab's power-up check, message loop and exit.
#include "sensorfab.h"

#include "cam_common.h"
#include "cam_daemon.h"
#include "cam_fatal.h"
#include "camcore.h"
#include "camcore_services.h"

#include <cstring>

namespace {

// Takes at most one queue message per pass; power-up runs the FPGA check and power-down ends the
// loop. The check compares the programmed version with the file's, programs on a difference, and
// reads the version back before telling mediacore. fabStartUp has to come first, since it sets the
// g_queue that the passes read and fabShutDown releases.
constexpr const char *kFpgaFile = "/boot/fpga.jed";
constexpr int kSensorFpgaVariant = 16;

int g_queue = -1;
char g_programmed[CAM_FPGA_VERSION_LEN + 1];
char g_file[CAM_FPGA_VERSION_LEN + 1];

bool isDebugBuild(const char *version)
{
    return strncmp(version, "0xDB", 4) == 0;
}

} // namespace

void powerUpInit()
{
    g_programmed[0] = '\0';
    g_file[0] = '\0';
    if (!isKavroType(kSensorFpgaVariant))
        return;
    if (!getProgrammedFpgaVersion(g_programmed)) {
        zlog_error(cat, "Unable to retrieve FPGA version. Likely unprogrammed");
        // An empty version differs from the file's, so an unprogrammed FPGA takes the programming
        // branch below.
        g_programmed[0] = '\0';
    }
    if (getFileFpgaVersion(kFpgaFile, g_file)) {
        // Tested before the comparison, because a debug version such as 0xDB000007 would differ
        // from the file and be overwritten.
        if (isDebugBuild(g_programmed)) {
            zlog_notice(cat, "FPGA is running debug version %s, ignoring upgrade", g_programmed);
        } else if (strcmp(g_programmed, g_file) != 0) {
            zlog_notice(cat, "Programmed FPGA version: '%s', different from file: %s, version: '%s'", g_programmed,
                        kFpgaFile, g_file);
            zlog_notice(cat, "Programming FPGA with file: %s, version: '%s'", kFpgaFile, g_file);
            programFpga(kFpgaFile);
        } else {
            zlog_notice(cat, "Programmed FPGA version: '%s', up to date with file: %s, version: '%s'", g_programmed,
                        kFpgaFile, g_file);
        }
    }
    // Runs whether or not anything was programmed, so this read-back alone decides if the FPGA is
    // announced.
    if (getProgrammedFpgaVersion(g_programmed)) {
        zlog_notice(cat, "Running sensor FPGA Version: %s", g_programmed);
        send_int_msg("mediacore", MSG_FPGA_AVAILABLE, 1);
    } else {
        zlog_error(cat, "Still unable to retrieve FPGA version.");
    }
}

void fabStartUp()
{
    zel_start_logging("sensorfab");
    int ok = 0;
    g_queue = camStartIpc(nullptr, 0, "send_proc_ready_msg", &ok);
    if (!ok)
        exitProgram(0);
}

bool fabLoopPass()
{
    CamIpcMsg msg;
    int n = receive_msg(g_queue, &msg);
    if (n < 0)
        zlog_error(cat, "IPC RX ");
    // Neither an empty queue nor a receive error ends the loop; the next pass tries again.
    if (n <= 0)
        return true;
    switch (msg.id) {
    case MSG_PWR_UP:
        powerUpInit();
        break;
    case MSG_PWR_DOWN:
        return false;
    default:
        if (!camHandleCommonMessage(msg.id))
            zlog_error(cat, "IPC message '%s' not supported ", camMsgName(msg.id));
        break;
    }
    return true;
}

void fabShutDown()
{
    int status = camStopIpc(g_queue, "delete_msg_q ", "send_proc_done_msg ");
    // logging stays on for the exit line: the process ends with it
    exitProgram(status);
}
