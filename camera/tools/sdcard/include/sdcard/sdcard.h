/* SD-card health and lock library: the card's wear report (CMD56), its
 * password and lock (CMD42), its identification register and the automatic
 * card password derived from it and the device key.
 *
 * Every command goes to the MMC block driver's pass-through (MMC_IOC_CMD)
 * through one seam, sdSetMmcIoctl, that tests replace. Device paths and the
 * sysfs CID file are device paths: they go through zel_root_path.
 *
 * Results: 1 success, 0 failure; SD_FATAL where the program cannot go on
 * (the device or the CID file cannot be opened, the CID cannot be parsed).
 * The library prints its results and errors and never ends the process. */
#ifndef SDCARD_SDCARD_H
#define SDCARD_SDCARD_H

#include <stdint.h>

#include <linux/mmc/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SD_FATAL (-1)
#define SD_BLOCK_SIZE 512
#define SD_PASSWORD_MAX 16
#define SD_CID_LEN 16
#define SD_DEFAULT_DEVICE "/dev/mmcblk0"

/* R1 card status bits that report an error (out of range to CSD overwrite,
 * erase skip and authentication sequence). */
#define SD_R1_ERROR_MASK 0xFDF98008u

/* A password record: up to 16 bytes, not NUL-terminated when 16 long. */
typedef struct {
    uint8_t pwd[SD_PASSWORD_MAX];
    int32_t len;
} SdPassword;

typedef struct {
    uint16_t reserved;
    uint16_t badBlockReplaceMax;
    uint16_t badBlockCount[8][2];
    uint16_t badBlockCount2[8][2];
    uint16_t goodBlockRate;
    uint32_t totalEraseCount;
    uint16_t endurance;
    uint32_t avgEraseCount;
    uint32_t minEraseCount;
    uint32_t maxEraseCount;
} SdDetailedUsage;

/* The pass-through seam: issues one command on fd, returns the ioctl result
 * (errno set on failure). */
typedef int (*SdMmcIoctlFn)(int fd, struct mmc_ioc_cmd *cmd);
/* Installs fn (NULL: the real ioctl); returns the previous one. */
SdMmcIoctlFn sdSetMmcIoctl(SdMmcIoctlFn fn);

/* Builds and issues one command (flags 0x35, one 512-byte block); copies the
 * four response words into response when it is not NULL. */
int mmcCommand(int fd, int write, uint32_t opcode, uint32_t arg, uint8_t *block, uint32_t response[4]);
/* CMD56 write with argument 0x10 and block: 1, or 0 when it failed. */
int preGetSmart(int fd, uint8_t *block);

/* Fills usage (zeroed by the caller) from the detailed report: 1 or 0. */
int getDetailedSdUsage(const char *device, SdDetailedUsage *usage);
/* The basic report into block (512 bytes): 1, 0, or SD_FATAL. */
int getBasicSdUsage(const char *device, uint8_t *block);
/* The detailed report on standard output: 1, or 0 after the error line. */
int printDetailedSdUsage(const char *device);

/* One CMD42: sets newPwd (non-empty) or clears oldPwd. Prints the result
 * line; 1 when the command went through and the card reported no error,
 * 0 when either failed, SD_FATAL when the device cannot be opened. */
int setSdCardPassword(const char *device, const SdPassword *oldPwd, const SdPassword *newPwd);
/* One CMD42 locking (lock non-zero) or unlocking the card; as above. */
int lockUnlockSdCard(const char *device, int lock, const SdPassword *pwd);

/* The CID of the card in device: 1, or SD_FATAL. */
int getCardId(const char *device, uint8_t cid[SD_CID_LEN]);
/* The card's automatic password: 16, or SD_FATAL when the CID is unreadable. */
int generatePassword(const char *device, uint8_t pwd[SD_PASSWORD_MAX]);
/* Sets / clears the automatic password; the result of setSdCardPassword,
 * or SD_FATAL before any command when the CID is unreadable. */
int addSdCardAutoPassword(const char *device);
int removeSdCardAutoPassword(const char *device);

void showUsage(const char *progName);

#ifdef __cplusplus
}
#endif

#endif
