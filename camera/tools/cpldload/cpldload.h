/* cpldload: writes a JEDEC fuse file into the programmable-logic device over
 * I2C with its configuration commands. The whole tool behind main, so tests
 * run it in process against a fake device answering the I2C seam. */
#ifndef CPLDLOAD_H
#define CPLDLOAD_H

#include <stdio.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int addr;         /* 7-bit device address */
    int noErase;      /* -e */
    int noFlash;      /* -f */
    int noVerify;     /* -v */
    int ignoreId;     /* -i */
    int transparent;  /* -t */
    int skipFeature;  /* -s */
    int verbose;      /* -D */
} CpldOptions;

/* The I2C_RDWR seam: one combined transfer on fd; returns the ioctl result
 * (the message count, or -1 with errno). */
typedef int (*CpldI2cFn)(int fd, struct i2c_rdwr_ioctl_data *data);
/* Installs fn (NULL: the real ioctl); returns the previous one. */
CpldI2cFn cpldSetI2cRdwr(CpldI2cFn fn);

/* Polls of each busy wait before it gives up (each flag poll sleeps 1 ms). */
extern unsigned cpldBusyPollLimit;

/* Programs the fields of jedec (read from after STX) into the device on fd,
 * or runs dry when fd < 0; messages go to out. Returns the exit status. */
int cpldRun(const CpldOptions *opt, FILE *jedec, int fd, FILE *out);

/* Runs the tool; returns its exit status. */
int cpldloadMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
