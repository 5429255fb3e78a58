/* SD-card health and lock library (see sdcard.h). */
#include "sdcard/sdcard.h"
#include "sdcard/sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <zelsys/root.h>

#ifndef SD_DEVICE_KEY_INIT
#error "SD_DEVICE_KEY_INIT (the 16-byte device key) comes from the build"
#endif

/* Sends raw MMC commands to an SD card through the kernel's ioctl to read wear figures, lock or
   unlock the card, and set or clear its password. Calls that take a device path open what they
   need and close it before returning. Card commands pass through mmcCommand and the replaceable
   mmcIoctl pointer, the one piece of mutable shared state. The automatic password is computed from
   this key and the card's CID, then takes the same path as a supplied one. */
static const uint8_t deviceKey[16] = {SD_DEVICE_KEY_INIT};

enum {
    /* These bits must match the kernel's, since they go into cmd.flags unchanged: 0x01 + 0x04 +
       0x10 + 0x20 gives 0x35. */
    MMC_RSP_PRESENT = 1 << 0,
    MMC_RSP_CRC = 1 << 2,
    MMC_RSP_OPCODE = 1 << 4,
    MMC_CMD_ADTC = 1 << 5,
    SD_CMD_FLAGS = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE | MMC_CMD_ADTC, /* 0x35 */
    SD_GEN_CMD = 56,
    SD_LOCK_UNLOCK = 42,
    SMART_PRE_ARG = 0x10,
    SMART_BASIC_ARG = 0x11,
    SMART_DETAILED_ARG = 0x21,
    CMD42_SET_PWD = 0x01,
    CMD42_CLR_PWD = 0x02,
    CMD42_LOCK = 0x04,
};

static int realMmcIoctl(int fd, struct mmc_ioc_cmd *cmd)
{
    return ioctl(fd, MMC_IOC_CMD, cmd);
}

static SdMmcIoctlFn mmcIoctl = realMmcIoctl;

/* NULL puts the real ioctl back; the returned pointer lets a caller restore the previous hook. */
SdMmcIoctlFn sdSetMmcIoctl(SdMmcIoctlFn fn)
{
    SdMmcIoctlFn prev = mmcIoctl;
    mmcIoctl = fn ? fn : realMmcIoctl;
    return prev;
}

/* Opens the rooted device read-write; prints the error and returns -1. */
static int openDevice(const char *device)
{
    char path[PATH_MAX];
    int fd = -1;
    if (zel_root_path(device, path, sizeof path) != NULL)
        fd = open(path, O_RDWR | O_CLOEXEC);
    else
        errno = ENAMETOOLONG;
    if (fd < 0)
        perror("Could not open MMC device");
    return fd;
}

/* Transfers one block, from the buffer when write is non-zero and into it otherwise, so it must
   hold SD_BLOCK_SIZE bytes. Leaves errno for the caller to report. */
int mmcCommand(int fd, int write, uint32_t opcode, uint32_t arg, uint8_t *block, uint32_t response[4])
{
    struct mmc_ioc_cmd cmd;
    /* Also clears cmd.response, so a failed ioctl that fills nothing in yields four zero words. */
    memset(&cmd, 0, sizeof cmd);
    cmd.write_flag = write;
    cmd.is_acmd = 0;
    cmd.opcode = opcode;
    cmd.arg = arg;
    cmd.flags = SD_CMD_FLAGS;
    cmd.blksz = SD_BLOCK_SIZE;
    cmd.blocks = 1;
    mmc_ioc_cmd_set_data(cmd, block);
    int ret = mmcIoctl(fd, &cmd);
    if (response)
        memcpy(response, cmd.response, sizeof cmd.response);
    return ret;
}

int preGetSmart(int fd, uint8_t *block)
{
    if (mmcCommand(fd, 1, SD_GEN_CMD, SMART_PRE_ARG, block, NULL) != 0) {
        perror("Could not preGetSmart");
        return 0;
    }
    return 1;
}

static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p)
{
    /* Each byte is widened before its shift, because 0x80 shifted by 24 would overflow a signed
       int. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
/* Joins a counter whose halves lie apart in the report: low 0x5678 and high 0x0001 give 0x15678. */
static uint32_t halves(const uint8_t *low, const uint8_t *high)
{
    return (uint32_t)be16(high) << 16 | be16(low);
}

/* Returns 0 with usage untouched on failure, because decoding starts only after both commands have
   succeeded. */
int getDetailedSdUsage(const char *device, SdDetailedUsage *usage)
{
    uint8_t block[SD_BLOCK_SIZE];
    int fd = openDevice(device);
    if (fd < 0)
        return 0;
    memset(block, 0, sizeof block);
    int ok = preGetSmart(fd, block);
    if (ok) {
        memset(block, 0, sizeof block);
        if (mmcCommand(fd, 0, SD_GEN_CMD, SMART_DETAILED_ARG, block, NULL) != 0) {
            perror("Could not getDetailed");
            ok = 0;
        }
    }
    close(fd);
    if (!ok)
        return 0;
    usage->badBlockReplaceMax = be16(block + 16);
    /* Each entry is two big-endian counts in four bytes. At i = 7 the first table is read at 60
       and 62, ending just before goodBlockRate at 64. */
    for (int i = 0; i < 8; i++) {
        usage->badBlockCount[i][0] = be16(block + 32 + 4 * i);
        usage->badBlockCount[i][1] = be16(block + 34 + 4 * i);
        usage->badBlockCount2[i][0] = be16(block + 184 + 4 * i);
        usage->badBlockCount2[i][1] = be16(block + 186 + 4 * i);
    }
    usage->goodBlockRate = be16(block + 64);
    usage->totalEraseCount = be32(block + 80);
    usage->endurance = be16(block + 96);
    usage->avgEraseCount = halves(block + 98, block + 104);
    usage->minEraseCount = halves(block + 100, block + 106);
    usage->maxEraseCount = halves(block + 102, block + 108);
    return 1;
}

/* Returns SD_FATAL when the device does not open, 0 when a command fails and 1 when block holds
   the undecoded report. */
int getBasicSdUsage(const char *device, uint8_t *block)
{
    int fd = openDevice(device);
    if (fd < 0)
        return SD_FATAL;
    int ok = preGetSmart(fd, block);
    if (ok && mmcCommand(fd, 0, SD_GEN_CMD, SMART_BASIC_ARG, block, NULL) != 0) {
        perror("Could not getMinMaxAverage");
        ok = 0;
    }
    close(fd);
    return ok;
}

int printDetailedSdUsage(const char *device)
{
    SdDetailedUsage u;
    memset(&u, 0, sizeof u);
    if (!getDetailedSdUsage(device, &u)) {
        printf("Error retrieving Detailed SD Information\n");
        return 0;
    }
    printf("Detailed SD Usage:\n\tBad Block Replace Maximum: %u\n", u.badBlockReplaceMax);
    for (int i = 0; i < 4; i++)
        printf("\tBad Block Count Die %02d:    %u %u\n", i, u.badBlockCount[i][0], u.badBlockCount[i][1]);
    printf("\tGood Block Rate:           %u\n\tTotal Erase Count:         %u\n"
           "\tEndurance (Remain Life%%):  %u\n\tAvg Erase Count:           %u\n"
           "\tMin Erase Count:           %u\n\tMax Erase Count:           %u\n",
           u.goodBlockRate, u.totalEraseCount, u.endurance, u.avgEraseCount, u.minEraseCount,
           u.maxEraseCount);
    return 1;
}

/* len is signed, so a negative value is refused before memcpy's size_t cast could make it huge. */
static int validLength(const SdPassword *p)
{
    return p->len >= 0 && p->len <= SD_PASSWORD_MAX;
}

/* Sends one CMD42 with block and prints the result line of caller. */
static int sendCmd42(const char *device, const char *caller, uint8_t *block)
{
    uint32_t resp[4] = {0, 0, 0, 0};
    int fd = openDevice(device);
    if (fd < 0)
        return SD_FATAL;
    /* Cleared so that success does not print a stale error, and saved right after the call because
       printf may change errno. */
    errno = 0;
    int ret = mmcCommand(fd, 1, SD_LOCK_UNLOCK, 0, block, resp);
    int err = errno;
    printf("(%s) Command execution resulted in %X (%d) - %X %X %X %X\n", caller, (unsigned)ret, err,
           resp[0], resp[1], resp[2], resp[3]);
    close(fd);
    /* The ioctl can succeed while the card refuses the command, which shows only in the status
       word: 0x900 passes, 0x01000900 does not. */
    return ret == 0 && (resp[0] & SD_R1_ERROR_MASK) == 0;
}

/* An empty newPwd selects clearing. Otherwise the new password directly follows the old one and
   byte 1 holds their joint length: old and newer give 01 08 and then oldnewer. The lengths are
   checked first because they bound the copies. */
int setSdCardPassword(const char *device, const SdPassword *oldPwd, const SdPassword *newPwd)
{
    uint8_t block[SD_BLOCK_SIZE];
    if (!validLength(oldPwd) || !validLength(newPwd)) {
        fprintf(stderr, "Password longer than %d bytes\n", SD_PASSWORD_MAX);
        return 0;
    }
    memset(block, 0, sizeof block);
    if (newPwd->len != 0) {
        block[0] = CMD42_SET_PWD;
        block[1] = (uint8_t)(oldPwd->len + newPwd->len);
        memcpy(block + 2, oldPwd->pwd, (size_t)oldPwd->len);
        memcpy(block + 2 + oldPwd->len, newPwd->pwd, (size_t)newPwd->len);
    } else {
        block[0] = CMD42_CLR_PWD;
        block[1] = (uint8_t)oldPwd->len;
        memcpy(block + 2, oldPwd->pwd, (size_t)oldPwd->len);
    }
    return sendCmd42(device, "setSdCardPassword", block);
}

int lockUnlockSdCard(const char *device, int lock, const SdPassword *pwd)
{
    uint8_t block[SD_BLOCK_SIZE];
    if (!validLength(pwd)) {
        fprintf(stderr, "Password longer than %d bytes\n", SD_PASSWORD_MAX);
        return 0;
    }
    memset(block, 0, sizeof block);
    block[0] = lock ? CMD42_LOCK : 0;
    block[1] = (uint8_t)pwd->len;
    memcpy(block + 2, pwd->pwd, (size_t)pwd->len);
    return sendCmd42(device, "lockUnlockSdCard", block);
}

/* Looks the card up by the last path component, so /dev/mmcblk1 leads to
   /sys/block/mmcblk1/device/cid. */
int getCardId(const char *device, uint8_t cid[SD_CID_LEN])
{
    char devPath[PATH_MAX], path[PATH_MAX];
    const char *slash = strrchr(device, '/');
    const char *name = slash ? slash + 1 : device;
    int n = snprintf(devPath, sizeof devPath, "/sys/block/%s/device/cid", name);
    FILE *f = NULL;
    if (n > 0 && (size_t)n < sizeof devPath && zel_root_path(devPath, path, sizeof path) != NULL)
        f = fopen(path, "re");
    else
        errno = ENAMETOOLONG;
    if (f == NULL) {
        perror("Could not open MMC device");
        return SD_FATAL;
    }
    for (int i = 0; i < SD_CID_LEN; i++) {
        unsigned v;
        errno = 0;
        /* The width of 2 splits the unbroken hex string into bytes: 0353 gives 0x03, then 0x53. A
           mismatch may leave errno at 0, hence EINVAL for perror. */
        if (fscanf(f, "%02X", &v) != 1) {
            if (errno == 0)
                errno = EINVAL;
            perror("Error parsing CID");
            fclose(f);
            return SD_FATAL;
        }
        cid[i] = (uint8_t)v;
    }
    fclose(f);
    return 1;
}

/* Depends on nothing but the key and the CID, so the password can be derived again instead of
   stored. Changing the masks, order or hash would leave cards that carry the present password out
   of reach of removeSdCardAutoPassword. */
int generatePassword(const char *device, uint8_t pwd[SD_PASSWORD_MAX])
{
    uint8_t cid[SD_CID_LEN], inner[32], outer[48], digest[SHA256_DIGEST_LEN];
    if (getCardId(device, cid) != 1)
        return SD_FATAL;
    /* key and identifier blocks are both 16 bytes and both masked */
    for (int i = 0; i < 16; i++) {
        inner[i] = deviceKey[i] ^ 0x36;
        inner[16 + i] = cid[i] ^ 0x36;
        outer[i] = deviceKey[i] ^ 0x5c;
    }
    sha256(inner, sizeof inner, outer + 16);
    sha256(outer, sizeof outer, digest);
    memcpy(pwd, digest, SD_PASSWORD_MAX);
    return SD_PASSWORD_MAX;
}

/* Sets (set non-zero) or clears the automatic password. */
static int autoPassword(const char *device, int set)
{
    SdPassword none, derived;
    memset(&none, 0, sizeof none);
    if (generatePassword(device, derived.pwd) != SD_PASSWORD_MAX)
        return SD_FATAL;
    derived.len = SD_PASSWORD_MAX;
    /* An empty old password makes this a set of the derived bytes; an empty new one makes it a
       clear that presents them. */
    return set ? setSdCardPassword(device, &none, &derived) : setSdCardPassword(device, &derived, &none);
}

int addSdCardAutoPassword(const char *device)
{
    return autoPassword(device, 1);
}

int removeSdCardAutoPassword(const char *device)
{
    return autoPassword(device, 0);
}

void showUsage(const char *progName)
{
    printf("Usage %s: \n", progName);
    printf("\t-d : get detailed SD card wear information\n"
           "\t-l : lock the SD card\n"
           "\t-u : unlock the SD card\n"
           "\t-c : change the SD password\n"
           "\t-p : provide the existing SD card password\n"
           "\t-n : provide a new SD card password\n"
           "\t-a : auto-remove SD card password\n"
           "\t-m : override mmc device path (/dev/mmcblk0 default)\n");
}
