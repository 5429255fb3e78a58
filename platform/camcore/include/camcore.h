/*
 * Camera common library (C interface), the stand-in every camera program
 * links. Results are int, negative on failure unless a function says
 * otherwise.
 *
 * Queues. Each process owns one POSIX message queue named "/<process
 * name>", the process name being the last path component of argv[0] as
 * /proc/<pid>/cmdline gives it. A queue holds 30 messages of 520 bytes; a
 * message is the CamIpcMsg layout of cam_common.h (id at byte 0, bytes 1-2
 * the payload length, payload from byte 6). Sends never block: a missing
 * receiver queue or a full one is a negative result (and a log line).
 *
 * Segments. POSIX shared memory "/cfg" (configParams_t), "/ts", "/lvs",
 * "/preevt" and "/jpg". The first opener creates a segment at its size;
 * every later one maps the same bytes. The stream segments ("/ts", "/lvs")
 * are byte rings with one writer and one reader:
 *   0  u32 magic "CSEG"      4  u32 data capacity in bytes
 *   8  u64 bytes written    16  u64 bytes read      24  u32 writes refused
 *   64 ... data; byte k of the stream is at 64 + k % capacity.
 * A write that does not fit the free space is refused whole (negative).
 * The "/preevt" ring keeps its caller-filled header (0 u32 ring length, 4
 * u32 start tick, 12 u8, 16 u32) and adds: 8 u32 write position, 12 u8 set
 * once the ring has wrapped, 16 u32 writes refused; data from byte 64. The
 * "/jpg" segment: 0 u32 length, 4 u32 sequence (odd while being written),
 * data from byte 64.
 *
 * Device calls. Microcontroller commands, LCD output, I2C writes, FPGA
 * writes and sysfs writes are appended, one line each, to the journal
 * "/run/camcore/journal" under ZEL_ROOT: "<process> <call> <args...>".
 * Sysfs writes also go to the file under ZEL_ROOT, and reads come from
 * there. Board facts come from files under "/run/camcore/board/" (decimal
 * text; a missing file reads as the default named below).
 *
 * Timers run on one library thread, started by the first createTimer.
 */
#ifndef CAMCORE_H
#define CAMCORE_H

#include <stddef.h>
#include <stdint.h>

#include "zlog.h"

#ifdef __cplusplus
struct configParams_t;
extern "C" {
#else
typedef struct configParams_t configParams_t;
#endif

/* ---- logging ---- */

/* The process's log category, set by zel_start_logging. */
extern zlog_category_t *cat;

/* Reads the logger configuration ("/etc/zlog.conf" under ZEL_ROOT, if
 * present) and opens the category named process. 0, or -1. */
int zel_start_logging(const char *process);
/* Stops this library's logging (cat becomes NULL). */
void zel_stop_logging(void);

/* The name this process's queue carries; "" when it cannot be read. */
const char *getProcessName(void);

/* ---- queues ---- */

enum { CAM_QUEUE_DEPTH = 30 };

/* Creates (or reopens) this process's queue; the handle, or -1. */
int create_msg_q(void);
/* Takes one message into buf (520 bytes) without waiting: the byte count
 * (> 0), 0 when none waits, -1 on error. The bytes after the message are
 * zeroed. */
int receive_msg(int q, void *buf);
/* 0 when queued, -1 (missing queue, full queue, bad name or length). data
 * may be NULL when length is 0; length is at most 514. */
int send_msg(const char *process, uint8_t id, const void *data, uint16_t length);
/* A 4-byte little-endian payload. */
int send_int_msg(const char *process, uint8_t id, int32_t value);
/* Registers process for id; registering the same pair twice keeps one. */
int add_subscriber(uint8_t id, const char *process);
/* Sends to every subscriber of id: 0 when each send succeeded (or there are
 * none), -1 when at least one failed (the others were still sent). */
int send_msg_to_subsc(uint8_t id, const void *data, uint16_t length);
int send_int_msg_to_subsc(uint8_t id, int32_t value);
/* MSG_PROC_RDY, MSG_PROC_DONE, MSG_PING_RESP to "lifecycled"; the payload
 * is this process's name with its NUL. */
int send_proc_ready_msg(void);
int send_proc_done_msg(void);
int send_ping_resp_msg(void);
/* Closes and removes this process's queue. */
int delete_msg_q(int q);
void cleanSubscriptionList(void);

/* ---- segments ---- */

/* The mapped configuration record, or NULL. */
configParams_t *open_cfg_shared_mem(void);
void close_cfg_shared_mem(void);

/* Stream rings: a handle (>= 0) or -1. */
int open_ts_shared_mem(void);
int cleanTsSharedMem(int h);
int writeTsSharedMem(int h, const void *data, uint32_t length);
void close_ts_shared_mem(void);
int open_lvs_shared_mem(void);
int cleanLvsSharedMem(int h);
int writeLvsSharedMem(int h, const void *data, uint32_t length);
void close_lvs_shared_mem(void);

enum { CAM_PREEVT_MAX_BYTES = 82298880, CAM_SEG_HEADER = 64 };

/* Maps the pre-event ring (room for CAM_PREEVT_MAX_BYTES whatever n) and
 * returns its header, or NULL. */
void *open_preevt_shared_mem(uint32_t n);
/* Appends to the ring the header describes; -1 when the data was lost (no
 * ring length set, or more data than the ring holds). */
int writePreEvtSharedMem(void *h, const void *data, uint32_t length);
void close_preevt_shared_mem(void);

/* Readers (the processes that drain the segments). camStreamRead takes up
 * to max unread bytes of a ring opened with open_ts_shared_mem or
 * open_lvs_shared_mem: the count, 0 when none. camPreEvtRead copies the
 * pre-event ring's contents oldest first: the count. camJpgRead copies the
 * last thumbnail: its length, 0 when none, -1 when it does not fit. */
int camStreamRead(int h, void *buf, uint32_t max);
int camPreEvtRead(const void *h, void *buf, uint32_t max);
int camJpgRead(void *buf, uint32_t max);

/* Stores a thumbnail (h is not used: the "/jpg" segment is opened on first
 * use). -1 when it does not fit. */
enum { CAM_JPG_MAX_BYTES = 256 * 1024 };
int writeJpgSharedMem(int h, const void *data, uint32_t length);

/* ---- time ---- */

/* The SysTick (half-seconds): it runs at two a second on the clock seam
 * from the last value written to the power microcontroller's sysfs file
 * "/sys/bus/i2c/drivers/stm32/1-0042/systick" (from 0 at the first read
 * when there is no file). */
uint32_t getSysTick(void);
uint32_t toSysTicks(uint32_t seconds);
uint32_t toSeconds(uint32_t ticks);
/* later - earlier, modulo 2^32. */
uint32_t diffSysTick(uint32_t later, uint32_t earlier);
uint32_t diffSysTickInSec(uint32_t later, uint32_t earlier);
/* Pre-event seconds of a pre-event setting: the setting is seconds, 1 to
 * 3600; anything else is 0 (none). */
uint32_t getPreEvtDuration(uint32_t setting);

/* ---- timers and threads ---- */

typedef void *camTimer_t;
typedef void (*camTimerCallback)(void *arg);

/* A new stopped timer; NULL on failure. Callbacks run on the library's
 * timer thread with the timer's argument (NULL for createTimer). */
camTimer_t createTimer(camTimerCallback cb);
camTimer_t createTimerWithParms(camTimerCallback cb, void *arg);
/* Arms the timer once; arming an armed timer restarts it. 0, or -1 for an
 * unknown timer. */
int startTimer(camTimer_t t, uint32_t seconds);
int startTimerMs(camTimer_t t, uint32_t milliseconds);
/* Arms the timer to fire every period until stopped. */
int startPersistentTimer(camTimer_t t, uint32_t seconds);
int startPersistentTimerMs(camTimer_t t, uint32_t milliseconds);
int stopTimer(camTimer_t t);
/* Removes the timer. Safe from its own callback; from another thread it
 * waits for a running callback of this timer to return. */
int deleteTimer(camTimer_t t);
/* Runs fn(arg) on a new detached thread: 0, or the error number. */
int startDetachedThread(void *(*fn)(void *), void *arg);

/* ---- board and devices ---- */

/* Board facts: "type" (default 0), "variant" bit mask for isKavroType
 * (default 0), "sensor_type" (default 3), "rec_button" (default 0). */
int getBoardType(void);
int isKavroType(int mask);
int twoPieceSensorType(void);
int isSensorRecButtonPressed(void);
int setSensorRecordLed(int level);
int setSensorPowerLed(int level);
/* FPGA registers live in "/run/camcore/fpga/<reg in hex>"; an unwritten
 * register reads 0. writeFpgaRegister returns 1, or 0 on failure. */
int readFpgaRegisterVal(int reg);
int writeFpgaRegister(int reg, int value);

/* An I2C device handle (>= 0), or -1 for an address outside 0x03-0x77. */
int i2cOpen(int address);
int i2cWrite8(int h, int reg, int value);
int i2cWrite16(int h, int reg, int value);
int i2cClose(int h);

/* Sysfs attributes under ZEL_ROOT: 0, or -1 when the file cannot be
 * written. getHexValue returns the value read as hexadecimal, -1 when the
 * file cannot be read. */
int setStrValue(const char *path, const char *text);
int setValue(const char *path, long value);
long getHexValue(const char *path);

/* Power microcontroller: a command with a value and an optional text;
 * 0, non-zero on failure. */
int zelSendSystemCommand(int command, int value, const char *text);
/* Binary state index (0 docked, 1 charging) from "/run/camcore/board/
 * binary<index>" (a missing file reads 0): 0 and *out set, or -1 when the
 * file holds no number. */
int zelGetSystemBinary(int index, int *out);
/* Display: a layout with formatted text, and whole-screen modes. */
int sendLcdChars(int layout, const char *format, ...) __attribute__((format(printf, 2, 3)));
int formatLcdChars(int layout, const char *format, ...) __attribute__((format(printf, 2, 3)));
int sendLcdMode(int mode);

/* Appends one journal line ("<process> <text>"); 0, or -1. */
int camcoreJournal(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- identity and packages ---- */

/* Serial numbers have the form CCCC-XXXXX or CCCC-XXXXXX: four upper-case
 * letters or digits, '-', five or six digits. 1 when valid, with *code set
 * to the form (1 for five digits, 2 for six); 0 otherwise (*code untouched).
 * code may be NULL. */
int isSerialNumberFormatValid(const char *serial, uint32_t *code);

/* Checks a camera software package (a tar archive holding "rootfs.tar" and
 * "manifest.xml"). The manifest's `Packages` element (the root or a child
 * of it) carries `version` ("a.b.c.d", parts 0-65535, '.' or '-' between)
 * and optionally `crc`, the CRC-32 of "rootfs.tar" in hexadecimal. The
 * version parts are stored through a-d (any may be NULL) once read.
 *   0 suitable
 *   4 no "manifest.xml" in the package (or no such package)
 *   5 the manifest cannot be parsed or has no Packages element
 *   6 the version is missing or malformed
 *   7 the version is older than 3.0.0
 *   8 "rootfs.tar" is missing or its CRC-32 differs from `crc`
 * Codes 1 to 3 come only when the board fact "upgrade_check" under
 * "/run/camcore/board/" holds one of them (after the checks above pass).
 * tar runs through the program runner. */
int IsUpgradePackageSuitable(const char *package, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d);

/* ---- battery, temperature, boot ---- */

/* Board facts under "/run/camcore/board/": "battery_percent" (default
 * 100), "battery_mv" (4100), "temperature" in degrees Celsius (25),
 * "battery_abnormal" (0), "boot_status" text ("sd" when missing: the
 * others are "spi_locked", "spi_unlocked", "stm_reset"). */
int getBatteryPercent(void);
unsigned getBatteryVolts(void);
int getTemperature(void);
int getBatteryAbnormal(void);
/* Valid until the calling thread's next call. */
const char *getBootStatus(void);

/* Texts of the shutdown reasons 0 to 6 (MSG_SYS_SHUTDOWN). */
enum { CAM_SHUTDOWN_REASONS = 7 };
extern const char *const shutDownCodes_strings[CAM_SHUTDOWN_REASONS];
/* Text and severity of an MSG_ERROR code ("Unknown error", "unknown" for
 * codes without one). Static texts. */
const char *getErrorCodeString(int code);
const char *getErrorSeverity(int code);

#ifdef __cplusplus
}
#endif

/* upload status segment, low-battery and dock facts, trace filter */
#include "camcore_upload.h"
#include "camcore_dock.h"
#include "camcore_trace.h"
#include "camcore_battery.h"

#endif
