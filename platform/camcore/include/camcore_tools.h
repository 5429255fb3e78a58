/*
 * Camera common library: the calls the camera's command-line tools make
 * beyond camcore.h (USB mode, directory look-up, MAC address check, the
 * sensor FPGA and the device-status segment). Each device call appends a
 * journal line (see camcore.h).
 *
 * USB. usbChangeMode journals "usbChangeMode <mode> <on>" and keeps the
 * board fact "usb_phy_power" as the PHY would (mode 4 off: 0; any mode
 * switched on: 1). Mode 4 = PHY off, 0 host, 1 device.
 *
 * FPGA. The programmed version is the board fact "fpga_version" (text); a
 * missing or empty fact is an unprogrammed FPGA, the fact "fpga_absent"
 * (non-zero) an FPGA that does not answer. A JEDEC file's version is its
 * user code ("UH<hex>*" at a line start) as "0x%08X". programFpga stores
 * the file's version as the programmed one, unless the fact
 * "fpga_program_fails" is non-zero. Registers 0-4 are the sysfs attributes
 * "/sys/bus/i2c/drivers/sensor-fpga/1-0041/fpga_register<n>".
 *
 * Device-status segment "/dev_status": word 0 the SD-card age, word 1 the
 * battery age (u32 each).
 */
#ifndef CAMCORE_TOOLS_H
#define CAMCORE_TOOLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- USB and directories ---- */

/* 0, or -1 when the journal cannot be written. */
int usbChangeMode(int mode, int on);
/* 1 when directory (under the root) holds an entry named name, else 0. */
int findNameInDirectory(const char *directory, const char *name);

/* ---- identity ---- */

/* 1 when mac is "xx:xx:xx:xx:xx:xx" (17 characters, hexadecimal digits of
 * either case, ':' between pairs), else 0. */
int isMacAddressFormatValid(const char *mac);

/* ---- sensor FPGA ---- */

enum { CAM_FPGA_VERSION_LEN = 20 };
#define CAM_FPGA_REGISTER_PATH "/sys/bus/i2c/drivers/sensor-fpga/1-0041/fpga_register%d"
/* Fill version (CAM_FPGA_VERSION_LEN + 1 bytes): 1, or 0 on failure. */
int getProgrammedFpgaVersion(char *version);
int getFileFpgaVersion(const char *path, char *version);
/* 0 when the image was programmed, -1 otherwise. */
int programFpga(const char *path);
/* Register reg (0-4) as text into value (16 bytes): 1, or 0 when there is
 * no FPGA, the register is out of range or cannot be read. */
int readFpgaRegister(int reg, char *value);

/* ---- device-status segment ---- */

/* Maps the segment (creating it zeroed): its base, or NULL. */
void *open_dev_status_shared_mem(void);
void close_dev_status_shared_mem(void);
/* 0, or -1 when the segment is not mapped. */
int setSdAgeShm(uint32_t age);
int setBatteryAgeShm(uint32_t age);
/* The current words; 0 when the segment is not mapped. */
uint32_t getSdAgeShm(void);
uint32_t getBatteryAgeShm(void);

#ifdef __cplusplus
}
#endif

#endif
