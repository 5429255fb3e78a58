// fwinstall's boot-flash check, upgrade thread, message loop and exit.
#include "fwinstall.h"

#include "cam_common.h"
#include "cam_daemon.h"
#include "camcore.h"
#include "camcore_services.h"
#include "sdcard/sdcard.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Decides at start-up whether the SPI boot flash has to be written, and runs upgrade scripts on
// request. fwLoopPass takes one queue message per call and dispatches it: the configuration
// message runs the flash check, which leaves its outcome in two globals that the later undock and
// power-up messages act on. Those globals have no lock because only the loop's thread uses them.
// Upgrades run in detached threads that do not touch them and report by message. Marker files
// carry the programming attempt and the error over to later checks.
constexpr const char *kProgrammedMarker = "/var/.spi_programmed";
constexpr const char *kErroredMarker = "/var/.spi_errored";
constexpr const char *kUpgradeMarker = "/var/upgradeInProgress";
constexpr const char *kUpgradeScript = "upgrade_dm365.sh";

const uint8_t kSubscriptions[] = {MSG_KAVRO_UPGRADE_DONE, MSG_KAVRO_UPGRADE_FAILED};

int g_queue = -1;
// Touched by the main loop only.
int g_bootFlashResult = 0;
// Goes from 0 to 1 in handleSpiFlashProgramming and from 1 to 2 in powerUp, and never back, so one
// run reports the error at most once.
int g_bootFlashErrorState = 0; // 0 none, 1 to report, 2 reported

bool exists(const char *devicePath)
{
    struct stat st;
    return stat(zel::RootPath(devicePath).c_str(), &st) == 0;
}

// Creates an empty marker file, read-only for its owner.
void createMarker(const char *devicePath)
{
    int fd = open(zel::RootPath(devicePath).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0400);
    if (fd < 0) {
        zlog_error(cat, "cannot create %s: %s", devicePath, strerror(errno));
        return;
    }
    close(fd);
}

bool runs(const std::vector<std::string> &argv)
{
    return zel::RunProgram(argv) == 0;
}

// Writes the boot loader image into the SPI flash: the check's result.
int programSpiFlash()
{
    int result;
    // flashcp runs only after modprobe succeeded; either failure leaves the boot configuration
    // untouched and the shutdown unarmed.
    if (runs({"/sbin/modprobe", "m25p80"}) && runs({"/usr/sbin/flashcp", "/boot/spi_ubl.bin", "/dev/mtd0"})) {
        zlog_notice(cat, "SPI Flash successfully programmed");
        setStrValue(CAM_BOOT_CONFIG_PATH, "spi_try");
        result = BOOT_FLASH_SHUTDOWN_ARMED;
    } else {
        zlog_error(cat, "Error programming SPI Flash");
        result = BOOT_FLASH_SETTLED;
    }
    createMarker(kProgrammedMarker); // the attempt is not repeated
    return result;
}

// The check when the camera came up from the SD card.
int sdBoot(bool programmed, bool errored, const std::string &config)
{
    if (!programmed)
        return programSpiFlash();
    // The flash was written earlier but the camera came up from the card again, so the shutdown on
    // undock is armed once more.
    if (config == "spi_try") {
        zlog_notice(cat, "Rebooted on dock, still need to try SPI flash");
        return BOOT_FLASH_SHUTDOWN_ARMED;
    }
    if (config == "spi_enabled") {
        zlog_notice(cat, "Recovered from an interrupted upgrade. Securing.");
        if (addSdCardAutoPassword("/dev/mmcblk0") != 1)
            zlog_error(cat, "Could not set the SD card password");
        return BOOT_FLASH_SETTLED;
    }
    // Any other configuration is an error, returned whether or not the marker already exists.
    if (!errored)
        createMarker(kErroredMarker);
    return BOOT_FLASH_ERROR;
}

void *upgradeKavro(void *arg)
{
    // The thread owns the strdup copy made by startUpgrade and frees it before the long work
    // begins.
    std::string path = static_cast<char *>(arg);
    free(arg);
    zlog_notice(cat, "upgrading Kavro...with %s", path.c_str());
    createMarker(kUpgradeMarker);
    int ws = zel::RunProgram({kUpgradeScript, path});
    // ws is a wait status, so a script that exits with 3 logs 3, while one killed by a signal logs
    // -1.
    int status = ws == 0 ? 0 : (WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    if (ws != 0) {
        std::string command = std::string(kUpgradeScript) + " " + path;
        zlog_error(cat, "upgrade failed.  (%s) returned (%d)", command.c_str(), status);
        // A failed package is deleted before the failure is announced; a successful one stays.
        unlink(zel::RootPath(path).c_str());
        send_msg_to_subsc(MSG_KAVRO_UPGRADE_FAILED, nullptr, 0);
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_UPGRADE_FAILED);
    } else {
        zlog_notice(cat, "upgrading Kavro...done (%s)", path.c_str());
        send_msg_to_subsc(MSG_KAVRO_UPGRADE_DONE, nullptr, 0);
    }
    return nullptr;
}

void undocked()
{
    zlog_notice(cat, "Undock message received");
    // The armed result is not cleared, so each undock or command-file message sends another
    // shutdown request.
    if (g_bootFlashResult == BOOT_FLASH_SHUTDOWN_ARMED) {
        zlog_notice(cat, "Deploying dormant undock!");
        send_int_msg("lifecycled", MSG_SYS_SHUTDOWN, 1);
    }
}

void powerUp()
{
    if (g_bootFlashErrorState == 1) {
        zlog_notice(cat, "Sending SPI error to lifecycled");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_BOOT_FLASH);
        g_bootFlashErrorState = 2;
    }
}

} // namespace

void handleSpiFlashProgramming()
{
    bool programmed = exists(kProgrammedMarker);
    bool errored = exists(kErroredMarker);
    std::string status = getBootStatus();
    std::string config = getBootConfig();
    zlog_notice(cat, "%s %s %s %s", "handleSpiFlashProgramming", status.c_str(), programmed ? "Prog" : "Unprog",
                errored ? "Error" : "None");

    int result;
    if (status == "sd") {
        result = sdBoot(programmed, errored, config);
    } else {
        if (status == "spi_locked")
            zlog_notice(cat, "SPI flash operational");
        else if (status == "spi_unlocked")
            zlog_notice(cat, "Warm reboot. card status 72");
        else if (status == "stm_reset")
            zlog_warn(cat, "Stm has been reset prior to fwinstall start");
        else
            zlog_warn(cat, "Unknown boot status");
        // Off the card, the status only chooses the log line; the marker alone decides whether to
        // write.
        result = programmed ? BOOT_FLASH_SETTLED : programSpiFlash();
    }
    g_bootFlashResult = result;
    if (result == BOOT_FLASH_ERROR && g_bootFlashErrorState == 0)
        g_bootFlashErrorState = 1;
}

int startUpgrade(const char *path)
{
    // The caller's buffer may be gone before the thread runs, as fwLoopPass passes a local array.
    char *copy = strdup(path);
    if (!copy)
        return ENOMEM;
    int rc = startDetachedThread(upgradeKavro, copy);
    if (rc != 0) {
        zlog_error(cat, "cannot start the upgrade: %s", strerror(rc));
        // No thread took over the copy, so it is still owned here.
        free(copy);
    }
    return rc;
}

int fwStartUp(int argc, char **argv)
{
    int background = 0;
    if (camParseBackgroundOption(argc, argv, "fwinstall", &background) != 0)
        return -1;
    zel_start_logging("fwinstall");
    camDaemonise(background);
    int ok = 0;
    g_queue = camStartIpc(kSubscriptions, sizeof kSubscriptions, "write_msg_queue ", &ok);
    return 0;
}

bool fwLoopPass()
{
    CamIpcMsg msg;
    // Without a queue the pass counts as empty and the loop keeps idling.
    int n = g_queue < 0 ? 0 : receive_msg(g_queue, &msg);
    if (n < 0)
        zlog_error(cat, "IPC RX ");
    if (n <= 0)
        return true;
    switch (msg.id) {
    case MSG_CFG_START:
        handleSpiFlashProgramming();
        break;
    case MSG_PWR_UP:
        powerUp();
        break;
    case MSG_PWR_DOWN:
        return false;
    case MSG_UNDOCKED:
    case MSG_PARSE_CMD_FILE_DONE:
        undocked();
        break;
    case MSG_KAVRO_UPGRADE: {
        char path[CAM_IPC_PAYLOAD_MAX + 1];
        // The payload may fill all its bytes without a terminator, so the array has one extra byte
        // for it.
        memcpy(path, msg.payload, CAM_IPC_PAYLOAD_MAX);
        path[CAM_IPC_PAYLOAD_MAX] = '\0';
        startUpgrade(path);
        break;
    }
    default:
        if (!camHandleCommonMessage(msg.id))
            zlog_error(cat, "IPC message %s not supported ", camMsgName(msg.id));
        break;
    }
    return true;
}

int fwShutDown()
{
    int status = camStopIpc(g_queue, nullptr, "write_msg_queue ");
    zel_stop_logging();
    return status;
}
