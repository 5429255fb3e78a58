/*
 * Camera common library, device services used by the device daemons:
 * boot configuration, process waits, the sensor FPGA's versions and
 * programming, and the device-status segment.
 *
 * FPGA. The programmed version is the board fact "fpga_version" (text under
 * "/run/camcore/board/"); a missing or empty fact is an unprogrammed FPGA,
 * and the fact "fpga_absent" (non-zero) an FPGA that does not answer. A
 * JEDEC file's version is its user code ("UH<hex>*") as "0x%08X".
 * programFpga journals "programFpga <path>" and stores the file's version
 * as the programmed one, unless the fact "fpga_program_fails" is non-zero.
 * Version texts hold at most CAM_FPGA_VERSION_LEN characters.
 *
 * Device-status segment "/dev_status": word 0 the SD-card age, word 1 the
 * battery age (u32 each, read and written atomically).
 */
#ifndef CAMCORE_SERVICES_H
#define CAMCORE_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- boot ---- */

/* The boot configuration the power microcontroller reports, the text of
 * CAM_BOOT_CONFIG_PATH ("spi_try", "spi_enabled", ...); "" when unreadable.
 * Valid until the calling thread's next call. */
#define CAM_BOOT_CONFIG_PATH "/sys/bus/i2c/drivers/stm32/1-0042/boot_config"
const char *getBootConfig(void);

/* ---- processes ---- */

/* Whether a process named name (its command's last path component) runs. */
int isProcRunning(const char *name);
/* Checks up to tries times, intervalMs apart (clock seam): 1 when the
 * process has stopped (or started), 0 when it still runs (or has not). */
int waitForProcToStop(const char *name, uint32_t intervalMs, int tries);
int waitForProcToStart(const char *name, uint32_t intervalMs, int tries);

/* ---- sensor FPGA ---- */

enum { CAM_FPGA_VERSION_LEN = 20 };
/* Fill version (CAM_FPGA_VERSION_LEN + 1 bytes): 1, or 0 on failure. */
int getProgrammedFpgaVersion(char *version);
int getFileFpgaVersion(const char *path, char *version);
/* 0 when the image was programmed, -1 otherwise. */
int programFpga(const char *path);

/* ---- device-status segment ---- */

/* Maps the segment (creating it zeroed): its base, or NULL. */
void *open_dev_status_shared_mem(void);
void close_dev_status_shared_mem(void);
/* 0, or -1 when the segment is not mapped. */
int setSdAgeShm(uint32_t age);
int setBatteryAgeShm(uint32_t age);
int incrBatteryAgeShm(void);
/* The current words; 0 when the segment is not mapped. */
uint32_t getSdAgeShm(void);
uint32_t getBatteryAgeShm(void);

#ifdef __cplusplus
}
#endif

#endif
