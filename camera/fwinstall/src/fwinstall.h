// fwinstall: brings the SPI boot flash in line with the boot situation at
// start-up (MSG_CFG_START), and runs firmware upgrades on request.
#ifndef FWINSTALL_H
#define FWINSTALL_H

// Boot-flash check results.
enum {
    BOOT_FLASH_SETTLED = 1,
    BOOT_FLASH_SHUTDOWN_ARMED = 2,
    BOOT_FLASH_ERROR = 4,
};

// Options, logging, daemonising and the queue; -1 for a bad option.
int fwStartUp(int argc, char **argv);
// One loop pass: false once MSG_PWR_DOWN was taken.
bool fwLoopPass();
// Releases the queue and logging: the exit status. A running upgrade is
// not waited for.
int fwShutDown();

// The boot-flash check; sets the result and the error state.
void handleSpiFlashProgramming();
// Starts a detached upgrade of the package at path: 0, or an error number.
int startUpgrade(const char *path);

#endif
