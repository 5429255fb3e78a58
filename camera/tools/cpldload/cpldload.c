/* cpldload: the command-line flow and the programming loop. */
#include "cpldload.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <zelsys/root.h>

#include "jedec.h"

/* VERIFY_PIECE is eight pages and has to stay a multiple of PAGE, because fuseBlock walks a block
   in these pieces and readBack counts whole pages in them. MAX_DATA bounds a single transfer, and
   the largest verify read (192 bytes) stays well below it. */
enum {
    STX = 0x02,
    PAGE = 16,
    MAX_DATA = 4096,
    VERIFY_PIECE = 128,
    READ_LEAD = 32, /* bytes before the first page of a multi-page read */
    PAGE_GAP = 4,   /* bytes after each page of a multi-page read */
    /* Masks for the 32-bit status as be32 assembles it, so both bits sit in the third byte
       received: 0x10 there is busy and 0x20 is failure. */
    STATUS_BUSY = 0x1000,
    STATUS_FAIL = 0x2000,

    OP_READ_ID = 0xE0,
    OP_READ_BUSY = 0xF0,
    OP_READ_STATUS = 0x3C,
    OP_ENABLE_OFFLINE = 0xC6,
    OP_ENABLE_TRANSPARENT = 0x74,
    OP_ERASE = 0x0E,
    OP_SET_ADDRESS = 0xB4,
    OP_PROGRAM_PAGE = 0x70,
    OP_READ_PAGES = 0x73,
    OP_PROGRAM_FEATURE_ROW = 0xE4,
    OP_READ_FEATURE_ROW = 0xE7,
    OP_PROGRAM_FEATURE_BITS = 0xF8,
    OP_READ_FEATURE_BITS = 0xFB,
    OP_PROGRAM_USERCODE = 0xC2,
    OP_READ_USERCODE = 0xC0,
    OP_PROGRAM_DONE = 0x5E,
    OP_REFRESH = 0x79,
};

/* Operands hold three bytes, sent most significant first. The enable commands leave out the last
   one, so this goes out as 08 00. */
#define ENABLE_OPERAND 0x080000u
#define ERASE_OPERAND 0x0E0000u

/* Counted separately by the two loops of waitNotBusy. With a device open, 60000 flag polls of at
   least 1 ms each make a minute or more before giving up; 0 acts like 1, since the count is raised
   before it is compared. */
unsigned cpldBusyPollLimit = 60000;

static int realI2cRdwr(int fd, struct i2c_rdwr_ioctl_data *data)
{
    return ioctl(fd, I2C_RDWR, data);
}

/* Shared by the whole process: a replacement stays in force for later runs until cpldSetI2cRdwr is
   called again. */
static CpldI2cFn i2cRdwr = realI2cRdwr;

CpldI2cFn cpldSetI2cRdwr(CpldI2cFn fn)
{
    CpldI2cFn prev = i2cRdwr;
    i2cRdwr = fn ? fn : realI2cRdwr;
    return prev;
}

/* State of one run, built on cpldRun's stack. It borrows opt, fd and out and closes none of them.
   userFlash starts at 0 and, once set by a note, stays set for the rest of the run. */
typedef struct {
    const CpldOptions *opt;
    int fd; /* -1: no device, every command succeeds */
    FILE *out;
    int userFlash; /* fuse data goes to the user flash ("TAG DATA" seen) */
} Cpld;

static void trace(const Cpld *c, const char *step)
{
    if (c->opt->verbose)
        fputs(step, c->out);
}

/* One command: opcode with its operand, then data written (wr) or read
 * (rd) in the same combined transfer. Returns 1 on success. */
static int sendReceive(Cpld *c, uint8_t op, uint32_t operand, const uint8_t *wr, uint8_t *rd, size_t len,
                       int ignoreNak)
{
    /* The operand is split most significant byte first: OP_ERASE with 0x0E0000 becomes 0E 0E 00
       00. */
    uint8_t cmd[4] = {op, (uint8_t)(operand >> 16), (uint8_t)(operand >> 8), (uint8_t)operand};
    /* The two enable commands are three bytes long; the low operand byte is still in cmd but is
       not sent. */
    uint16_t cmdLen = (op == OP_ENABLE_TRANSPARENT || op == OP_ENABLE_OFFLINE) ? 3 : 4;

    /* Checked before the reply buffer is cleared or anything is sent. It also keeps len inside the
       16-bit length field of i2c_msg. */
    if (len > MAX_DATA) {
        fprintf(c->out, "Incorrect data length %d\n", (int)len);
        return 0;
    }
    /* A dry run or a failed transfer then leaves zeros instead of stack garbage. waitNotBusy
       depends on this: with no device it sees flag 0 and status 0 and succeeds at once. */
    if (rd)
        memset(rd, 0, len);
    if (c->opt->verbose) {
        fprintf(c->out, "send_receive: %02x %02x %02x", cmd[0], cmd[1], cmd[2]);
        if (cmdLen == 4)
            fprintf(c->out, " %02x", cmd[3]);
        if (wr) {
            fprintf(c->out, " ->");
            for (size_t i = 0; i < len; i++)
                fprintf(c->out, " %02x", wr[i]);
        }
        /* A read leaves the line open so that its reply can be printed after " <-" once the
           transfer is done. */
        if (!rd)
            fputc('\n', c->out);
    }
    int ok = 1;
    if (c->fd >= 0) {
        uint16_t nak = ignoreNak ? I2C_M_IGNORE_NAK : 0;
        struct i2c_msg msgs[2];
        memset(msgs, 0, sizeof msgs);
        msgs[0].addr = (uint16_t)c->opt->addr;
        msgs[0].flags = nak;
        msgs[0].len = cmdLen;
        msgs[0].buf = cmd;
        /* Starts as the command message alone. When there is data, the second message joins the
           same transaction by a repeated start, so the device sees no stop between opcode and
           data. */
        struct i2c_rdwr_ioctl_data data = {msgs, 1};
        if (wr || rd) {
            msgs[1].addr = (uint16_t)c->opt->addr;
            msgs[1].flags = (uint16_t)(nak | (rd ? I2C_M_RD : 0));
            msgs[1].len = (uint16_t)len;
            /* i2c_msg has one non-const buffer pointer for both directions. The cast drops const
               from wr, but without I2C_M_RD the buffer is only read. */
            msgs[1].buf = rd ? rd : (uint8_t *)wr;
            data.nmsgs = 2;
        }
        if (i2cRdwr(c->fd, &data) < 0) {
            fprintf(c->out, "message: %s\n", strerror(errno));
            ok = 0;
        }
    }
    if (c->opt->verbose && rd) {
        fprintf(c->out, " <-");
        for (size_t i = 0; i < len; i++)
            fprintf(c->out, " %02x", rd[i]);
        fputc('\n', c->out);
    }
    return ok;
}

static int command(Cpld *c, uint8_t op, uint32_t operand)
{
    return sendReceive(c, op, operand, NULL, NULL, 0, 0);
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Reads a four-byte reply, most significant byte first. On failure *value is left as it was, so a
   caller that prints it afterwards must have set it beforehand. */
static int read32(Cpld *c, uint8_t op, uint32_t *value)
{
    uint8_t b[4];
    if (!sendReceive(c, op, 0, NULL, b, sizeof b, 0))
        return 0;
    *value = be32(b);
    return 1;
}

/* Waits while the busy flag and then the status busy bit are set, each at
 * most cpldBusyPollLimit polls; fails when the status shows a failure. */
static int waitNotBusy(Cpld *c)
{
    uint32_t status = 0;
    unsigned polls = 0;
    trace(c, "Wait not busy\n");
    for (;;) {
        uint8_t flag;
        /* Sleeping before the first poll gives the command just sent time to start and limits the
           bus traffic. A dry run has nothing to wait for. */
        if (c->fd >= 0)
            usleep(1000);
        trace(c, "Read busy status\n");
        /* Leaving the loop here does not by itself pass the wait: the status read below must still
           succeed. */
        if (!sendReceive(c, OP_READ_BUSY, 0, NULL, &flag, 1, 0))
            break; /* an unreadable flag counts as not busy */
        if (c->opt->verbose)
            fprintf(c->out, "Status: %02x\n", flag);
        if (flag == 0)
            break;
        /* The count rises only on a busy answer, so a limit of 1 gives up at the first one. */
        if (++polls >= cpldBusyPollLimit) {
            fprintf(c->out, "Device still busy after %u polls\n", polls);
            return 0;
        }
    }
    /* The second wait gets a fresh count and does not sleep between polls. Here an unreadable
       status fails the wait, unlike an unreadable flag above. */
    for (polls = 0;;) {
        if (!read32(c, OP_READ_STATUS, &status))
            return 0;
        if (c->opt->verbose)
            fprintf(c->out, "Status: %04x %02x\n", status, (status >> 8) & 0xFF);
        if (!(status & STATUS_BUSY))
            break;
        if (++polls >= cpldBusyPollLimit) {
            fprintf(c->out, "Device still busy after %u polls\n", polls);
            return 0;
        }
    }
    /* The failure bit is looked at only after busy has cleared, and it turns a finished but
       unsuccessful operation into a failed wait. */
    return !(status & STATUS_FAIL);
}

static int erase(Cpld *c)
{
    trace(c, "Erase flash\n");
    return command(c, OP_ERASE, ERASE_OPERAND);
}

static void refresh(Cpld *c)
{
    trace(c, "Refresh device\n");
    (void)command(c, OP_REFRESH, 0); /* the device restarts: no answer */
}

/* Ends a run whose programming or input failed, so that partly written contents are not left to
   load. It sends the erase whatever noErase says, and returns 1, which the field handlers pass up
   as the exit status. */
static int abortErasing(Cpld *c, const char *msg)
{
    /* The wait lets the erase finish before the refresh restarts the device; its result changes
       nothing, as the run is ending anyway. */
    if (erase(c))
        waitNotBusy(c);
    refresh(c);
    fprintf(c->out, "%s\n", msg);
    fprintf(c->out, "Aborting. Flash is erased.\n");
    return 1;
}

/* Ends a run whose verify step failed. Unlike abortErasing it sends no erase, so the contents stay
   as they are, and the device is restarted with them. */
static int abortKeeping(Cpld *c, const char *msg)
{
    refresh(c);
    fprintf(c->out, "%s\n", msg ? msg : "");
    fprintf(c->out, "Aborting. Flash may be incorrect.\n");
    return 1;
}

/* Turns a byte address into a 16-bit page number. Byte 4656 is page 291 (0x0123), sent as 00 00 01
   23, or as 40 00 01 23 when the data belongs to the user flash. The callers check that the
   address is a multiple of PAGE, since the remainder is dropped here. */
static int setAddress(Cpld *c, uint32_t byteAddr)
{
    uint32_t page = byteAddr / PAGE;
    uint8_t d[4] = {(uint8_t)(c->userFlash ? 0x40 : 0x00), 0, (uint8_t)(page >> 8), (uint8_t)page};
    trace(c, "Set configuration flash address\n");
    return sendReceive(c, OP_SET_ADDRESS, 0, d, NULL, sizeof d, 0);
}

/* Reads n bytes from the address set before and compares them with want. */
static int readBack(Cpld *c, const uint8_t *want, size_t n)
{
    /* Up to one page comes back as bare data, so the reply is compared from its first byte. Longer
       reads have a lead and gaps and are unpacked below. */
    if (n <= PAGE) {
        uint8_t page[PAGE];
        if (!sendReceive(c, OP_READ_PAGES, 1, NULL, page, n, 0))
            return 0;
        /* A dry run has only the zeroed buffer to look at, so the comparison is left out and the
           read counts as matching. */
        for (size_t i = 0; c->fd >= 0 && i < n; i++) {
            if (page[i] != want[i]) {
                fprintf(c->out, "Verify failed at offset %d (%d) : found = %02x expected = %02x\n", (int)i,
                        (int)i, page[i], want[i]);
                return 0;
            }
        }
        return 1;
    }
    /* For a full piece of 128 bytes this is 128 data + 4 * 8 gap + 32 lead = 192 bytes. */
    size_t total = n + PAGE_GAP * (n / PAGE) + READ_LEAD;
    uint8_t *buf = malloc(total);
    if (buf == NULL) {
        fprintf(c->out, "Malloc failed\n");
        return 0;
    }
    /* The page count is one more than the data pages, 9 for 128 bytes. */
    int ok = sendReceive(c, OP_READ_PAGES, (uint32_t)(n / PAGE + 1), NULL, buf, total, 0);
    /* Data byte i sits at 32 + i + 4 * (i / 16): byte 15 is at 47 and byte 16 at 52. The message
       on a mismatch shows both i and this position. */
    size_t at = READ_LEAD;
    for (size_t i = 0; ok && c->fd >= 0 && i < n; i++) {
        if (i > 0 && i % PAGE == 0)
            at += PAGE_GAP;
        if (buf[at] != want[i]) {
            fprintf(c->out, "Verify failed at offset %d (%d) : found = %02x expected = %02x\n", (int)i, (int)at,
                    buf[at], want[i]);
            ok = 0;
        }
        at++;
    }
    free(buf);
    return ok;
}

/* True for an empty range as well, so a block without data is not programmed. */
static int allZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

/* Programs then verifies one fuse block; returns -1 to go on, else the exit
 * status after an abort. */
static int fuseBlock(Cpld *c, const JedecField *f)
{
    char msg[160];
    if (!c->opt->noFlash) {
        /* Whole pages are required because setAddress drops any remainder and the loop below
           always sends PAGE bytes from the buffer. */
        if (f->number % PAGE)
            return abortErasing(c, "Flash address not multiple of page size");
        if (f->len % PAGE)
            return abortErasing(c, "Data block size not multiple of page size");
        /* A block of zeros is not written, yet the verify step still compares it. This relies on
           the flash already reading as zero there. */
        if (!allZero(f->buf, f->len)) {
            if (!setAddress(c, f->number))
                return abortErasing(c, "Failed to set flash address");
            trace(c, "Program flash\n");
            /* The address is set once and the loop relies on the device moving on by a page after
               each write. Every page is waited for before the next is sent. */
            for (size_t off = 0; off < f->len; off += PAGE) {
                if (!sendReceive(c, OP_PROGRAM_PAGE, 1, f->buf + off, NULL, PAGE, 0) || !waitNotBusy(c))
                    return abortErasing(c, "Failed to program device.");
            }
        }
    }
    if (!c->opt->noVerify) {
        /* Repeated because noFlash skips the checks above. A misfit found here takes abortKeeping,
           as this step has written nothing. */
        if (f->number % PAGE)
            return abortKeeping(c, "Flash address not multiple of page size");
        if (f->len % PAGE)
            return abortKeeping(c, "Data block size not multiple of page size");
        /* Programming has moved the address on, so it goes back to the start of the block before
           reading. */
        if (!setAddress(c, f->number))
            return abortKeeping(c, "Failed to set flash address");
        trace(c, "Verify flash\n");
        for (size_t off = 0; off < f->len; off += VERIFY_PIECE) {
            /* The last piece may be shorter: 320 bytes are read as 128, 128 and 64. The address is
               not set again between pieces. */
            size_t n = f->len - off < VERIFY_PIECE ? f->len - off : VERIFY_PIECE;
            if (!readBack(c, f->buf + off, n)) {
                snprintf(msg, sizeof msg,
                         "Flash verify failed at offset %d length %d (total length = %d).Programming not completed.",
                         (int)off, (int)n, (int)f->len);
                return abortKeeping(c, msg);
            }
        }
    }
    return -1;
}

static int readAndCompare(Cpld *c, uint8_t op, const uint8_t *want, size_t n)
{
    /* Room for the feature row, the longer of the two things compared here; n must not exceed 8. */
    uint8_t got[8];
    if (!sendReceive(c, op, 0, NULL, got, n, 0))
        return 0;
    return c->fd < 0 || memcmp(got, want, n) == 0;
}

/* Bytes 0 to 7 of the field are the feature row and bytes 8 and 9 the feature bits. The row is
   programmed and verified before the bits are touched, so a bad row stops the run early. Returns
   like fuseBlock: -1 to go on, else the exit status. */
static int featureRow(Cpld *c, const JedecField *f)
{
    int flash = !c->opt->noFlash, verify = !c->opt->noVerify;
    if (c->opt->skipFeature) {
        fprintf(c->out, "Skipping feature row programming.\n");
        return -1;
    }
    if (flash) {
        /* Keeps the fixed reads of 8 and 2 bytes inside the field. The check stands in both
           branches because either step can be switched off. */
        if (f->len != 10)
            return abortErasing(c, "Incorrect size feature row and bits");
        trace(c, "Program feature row\n");
        if (!sendReceive(c, OP_PROGRAM_FEATURE_ROW, 0, f->buf, NULL, 8, 0))
            return abortErasing(c, "Failed to program feature row");
        /* The feature writes are followed by a fixed pause of 200 microseconds instead of
           waitNotBusy. */
        usleep(200);
    }
    if (verify) {
        if (f->len != 10)
            return abortKeeping(c, "Incorrect size feature row and bits");
        trace(c, "Verify feature row\n");
        if (!readAndCompare(c, OP_READ_FEATURE_ROW, f->buf, 8))
            return abortKeeping(c, "Failed to verify feature row.  Programming not completed.");
    }
    if (flash) {
        trace(c, "Program feature bits\n");
        if (!sendReceive(c, OP_PROGRAM_FEATURE_BITS, 0, f->buf + 8, NULL, 2, 0))
            return abortErasing(c, "Failed to program feature bits");
        usleep(200);
    }
    if (verify) {
        trace(c, "Verify feature bits\n");
        if (!readAndCompare(c, OP_READ_FEATURE_BITS, f->buf + 8, 2))
            return abortKeeping(c, "Failed to verify feature bits.  Programming not completed.");
    }
    return -1;
}

/* Sends the code most significant byte first, the order in which read32 puts it back together, so
   the two can be compared directly: 0x12345678 goes out as 12 34 56 78. Returns -1 to go on, else
   the exit status. */
static int userCode(Cpld *c, uint32_t code)
{
    if (!c->opt->noFlash) {
        uint8_t b[4] = {(uint8_t)(code >> 24), (uint8_t)(code >> 16), (uint8_t)(code >> 8), (uint8_t)code};
        trace(c, "Program user code\n");
        if (!sendReceive(c, OP_PROGRAM_USERCODE, 0, b, NULL, 4, 0) || !waitNotBusy(c))
            return abortErasing(c, "Failed to program user code");
    }
    if (!c->opt->noVerify) {
        uint32_t found;
        trace(c, "Verify user code\n");
        if (!read32(c, OP_READ_USERCODE, &found))
            return abortKeeping(c, "Failed to verify user code.  Programming not completed.");
        if (c->fd >= 0 && found != code) {
            fprintf(c->out, "Found %08x Expected %08x\n", found, code);
            return abortKeeping(c, "Failed to verify user code.  Programming not completed.");
        }
    }
    return -1;
}

/* Puts the device into the mode that the later erase and program commands need. Either way the
   mode counts as entered only after waitNotBusy succeeds. */
static int enableConfiguration(Cpld *c)
{
    if (c->opt->transparent) {
        trace(c, "Enable transparent configuration\n");
        if (!command(c, OP_ENABLE_TRANSPARENT, ENABLE_OPERAND) || !waitNotBusy(c)) {
            fprintf(c->out, "Failed to enable transparent configuration.\n");
            return 0;
        }
        return 1;
    }
    trace(c, "Enable offline configuration\n");
    /* If the first try fails, the command is sent once with missing acknowledges ignored and its
       result dropped. The plain try after that decides. */
    if (!command(c, OP_ENABLE_OFFLINE, ENABLE_OPERAND)) {
        fprintf(c->out, "Error enabling offline configuration.  Workaround\n");
        (void)sendReceive(c, OP_ENABLE_OFFLINE, ENABLE_OPERAND, NULL, NULL, 0, 1);
        if (!command(c, OP_ENABLE_OFFLINE, ENABLE_OPERAND)) {
            fprintf(c->out, "Workaround failed to enable offline configuration\n");
            return 0;
        }
    }
    if (!waitNotBusy(c)) {
        fprintf(c->out, "Failed to wait after offline configuration.\n");
        return 0;
    }
    return 1;
}

/* Whether t is "0", white space around it aside. */
static int isZeroText(const char *t)
{
    static const char ws[] = " \t\r\n";
    /* " 0\r\n" is accepted; "", "00" and "0 1" are not, because exactly one zero must be left
       between the white space. */
    t += strspn(t, ws);
    if (*t++ != '0')
        return 0;
    t += strspn(t, ws);
    return *t == 0;
}

/* Acts on the fields after the first; returns the exit status. */
static int fieldLoop(Cpld *c, FILE *jedec, JedecField *f)
{
    for (;;) {
        /* -1 means carry on with the next field; a handler that has aborted sets the exit status
           here instead. */
        int rc = -1;
        /* A file that ends before its ETX also lands here, so a truncated file leaves an erased
           device rather than a half-written one. */
        if (!jedecReadField(jedec, f, c->out))
            return abortErasing(c, "Input file error.");
        switch (f->type) {
        case JED_NOTE:
            /* The note applies to the fuse fields that follow it, so its place in the file
               matters. strstr can run on buf because readText ends the text with a NUL. */
            if (strstr((const char *)f->buf, "TAG DATA"))
                c->userFlash = 1;
            break;
        case JED_SECURITY:
            if (!isZeroText((const char *)f->buf))
                fprintf(c->out, "Security fuse not implemented\n");
            break;
        case JED_FUSE: rc = fuseBlock(c, f); break;
        case JED_FEATURE: rc = featureRow(c, f); break;
        case JED_USERCODE: rc = userCode(c, f->number); break;
        case JED_EMPTY: return abortErasing(c, "Unknown JEDEC section");
        /* Reached only when every field before it went through. DONE is programmed last and waited
           for, and then the refresh restarts the device with the new contents. */
        case JED_END: {
            trace(c, "Program DONE\n");
            if (!command(c, OP_PROGRAM_DONE, 0) || !waitNotBusy(c)) {
                fprintf(c->out, "Failed to program DONE.\n");
                return 1;
            }
            refresh(c);
            return 0;
        }
        default: break; /* counts, default fuse state, checksum */
        }
        if (rc >= 0)
            return rc;
    }
}

int cpldRun(const CpldOptions *opt, FILE *jedec, int fd, FILE *out)
{
    /* userFlash starts at 0, so fuse data goes to the configuration flash until a note says
       otherwise. */
    Cpld c = {opt, fd, out, 0};
    JedecField f;
    /* A null buf with cap 0 makes the first read allocate, and lets the cleanup at done run even
       if nothing was ever read. */
    memset(&f, 0, sizeof f);
    int rc = 0;

    /* The first field is read only to get past it; its type is not looked at. If that fails, the
       run ends with status 0 before any command has been sent. */
    if (!jedecReadField(jedec, &f, out))
        goto done; /* nothing to program */
    if (!enableConfiguration(&c)) {
        rc = 1;
        goto done;
    }
    if (!opt->ignoreId) {
        uint32_t id = 0;
        trace(&c, "Check device ID (quick and dirty)\n");
        /* Only the two answers a dead bus would give, all zeros and all ones, are refused; the ID
           is not matched to a particular part. A dry run is exempt because its ID is always 0. */
        if (!read32(&c, OP_READ_ID, &id) || (fd >= 0 && (id == 0 || id == 0xFFFFFFFFu))) {
            fprintf(out, "Device ID = %04x\n", id);
            fprintf(out, "Device ID doesn't make sense.  Exiting.\n");
            rc = 1;
            goto done;
        }
    }
    if (!opt->noErase && (!erase(&c) || !waitNotBusy(&c))) {
        fprintf(out, "Failed to erase flash.\n");
        rc = 1;
        goto done;
    }
    rc = fieldLoop(&c, jedec, &f);
/* The early exits and the normal end meet here, since f's buffer is shared by all reads and freed
   once. */
done:
    jedecFieldFree(&f);
    return rc;
}

static int usage(void)
{
    fprintf(stderr, "Usage: %s [-d <device>] [-a <i2c_addr>] <jedec file>\n", "cpldload");
    fprintf(stderr, "  -d   device to use (default /dev/i2c-1)\n  -a   i2c address\n  -e   Do not erase\n"
                    "  -f   Do not flash\n  -v   Do not verify\n  -i   Ignore device id\n"
                    "  -t   Transparent mode\n  -s   Skip feature rows\n  -D   Enable verbose debugging\n");
    return 1;
}

int cpldloadMain(int argc, char **argv)
{
    /* Positional: the address first, then the seven switches in the order of CpldOptions, all off. */
    CpldOptions opt = {0x40, 0, 0, 0, 0, 0, 0, 0};
    const char *device = "/dev/i2c-1";
    int i = 1;

    if (argc < 2)
        return usage();
    /* One option per argument, as only the letter after the dash is looked at. The first argument
       without a dash ends the options and is the file name. */
    for (; i < argc && argv[i][0] == '-'; i++) {
        switch (argv[i][1]) {
        case 'd':
        case 'a':
            /* Asks for the value and for one more argument after it, because the file name must
               still follow: "-a 64" alone gives the usage text. */
            if (i + 2 >= argc)
                return usage();
            if (argv[i][1] == 'd') {
                device = argv[++i];
            } else {
                char *end;
                /* Decimal only: "64" selects address 0x40, while "0x40" stops at the x and is
                   refused. The upper bound is the largest 7-bit address. */
                long a = strtol(argv[++i], &end, 10);
                if (*end != 0 || a < 0 || a > 0x7F)
                    return usage();
                opt.addr = (int)a;
                fprintf(stderr, "Using I2C Addr %X\n", opt.addr);
            }
            break;
        case 'e': opt.noErase = 1; break;
        case 'f': opt.noFlash = 1; break;
        case 'v': opt.noVerify = 1; break;
        case 'i': opt.ignoreId = 1; break;
        case 't': opt.transparent = 1; break;
        case 's': opt.skipFeature = 1; break;
        case 'D': opt.verbose = 1; break;
        default: return usage();
        }
    }
    if (i >= argc)
        return usage();

    FILE *jedec = fopen(argv[i], "rbe");
    if (jedec == NULL) {
        fprintf(stderr, "open_jedec: %s\n", strerror(errno));
        return 1;
    }
    int ch;
    /* Skips whatever precedes the STX and leaves the stream on the byte after it, where cpldRun
       expects it. This comes before the device is opened, so a file without the marker never
       reaches the device. */
    while ((ch = getc(jedec)) != EOF && ch != STX) {
    }
    if (ch == EOF) {
        fprintf(stderr, "Could not find start of file marker\n");
        fclose(jedec);
        return 1;
    }

    char path[PATH_MAX];
    int fd = -1;
    if (opt.verbose)
        fprintf(stderr, "Open device\n");
    /* When no path could be built, open is not called, so errno is set by hand to give the message
       below a reason to print. */
    if (zel_root_path(device, path, sizeof path) != NULL)
        fd = open(path, O_RDWR | O_CLOEXEC);
    else
        errno = ENAMETOOLONG;
    /* Reported but not fatal: cpldRun gets -1 and runs dry, so the file is still parsed and the
       exit status is that of the dry run. */
    if (fd < 0)
        fprintf(stderr, "open_device: %s\n", strerror(errno));

    int rc = cpldRun(&opt, jedec, fd, stderr);
    if (fd >= 0)
        close(fd);
    fclose(jedec);
    return rc;
}
