/*
 * Camera common library: the calls the camera's command-line tools make
 * beyond camcore.h (USB mode, directory look-up, MAC address check, the
 * sensor FPGA and the device-status segment). Each device call appends a
 * journal line (see camcore.h).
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

/* USB mode (camcore_usb.h), directory look-up (camcore_txr.h), FPGA
 * versions and programming and the device-status segment
 * (camcore_services.h) come with these: */
#include "camcore_services.h"
#include "camcore_txr.h"
#include "camcore_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identity ---- */

/* 1 when mac is "xx:xx:xx:xx:xx:xx" (17 characters, hexadecimal digits of
 * either case, ':' between pairs), else 0. */
int isMacAddressFormatValid(const char *mac);

/* ---- sensor FPGA ---- */

#define CAM_FPGA_REGISTER_PATH "/sys/bus/i2c/drivers/sensor-fpga/1-0041/fpga_register%d"
/* Register reg (0-4) as text into value (16 bytes): 1, or 0 when there is
 * no FPGA, the register is out of range or cannot be read. */
int readFpgaRegister(int reg, char *value);

#ifdef __cplusplus
}
#endif

#endif
