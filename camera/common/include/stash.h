/*
 * libstash: small fixed-size records that survive power-off, each kept at
 * an ordered list of locations (board EEPROMs in sysfs, files under
 * "/var/zel/"). A record of N bytes is N - 4 bytes of content and the
 * zlib CRC-32 of them, little-endian, in its last four bytes.
 *
 * A read takes the first location holding a valid copy; a write goes to
 * every location. EEPROM locations are written in place; file locations
 * are written to "<path>.tmp", synced and renamed over the record, so a
 * power loss leaves the old record or the new one, never a torn one.
 *
 * The library takes the zlog category `cat` and `send_int_msg` from the
 * program that loads it (libcamcore provides both): link the program with
 * camcore and zlog and start its logging before the first call. An EEPROM
 * that cannot be opened raises MSG_ERROR 1 at "lifecycled".
 *
 * Device paths go through ZEL_ROOT. No state is kept between calls.
 */
#ifndef STASH_H
#define STASH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Record lengths, CRC included. */
enum {
    STASH_SYSTICK_LEN = 8,
    STASH_PREFS_LEN = 12,
    STASH_MFGDATA_LEN = 144,
    STASH_DEVSTATUS_LEN = 16,
    STASH_METRICS_SYSTICK_LEN = 8,
    STASH_DEVCFG_LEN = 12,
};

/* MfgData field offsets (texts NUL-padded, unterminated when full). */
enum {
    MFG_SERIAL_CHECK = 0,       /* u32 */
    MFG_SERIAL_NUMBER = 4,      /* char[16] */
    MFG_PCBA_PART = 20,         /* char[16] */
    MFG_PCBA_SERIAL = 36,       /* char[16] */
    MFG_PCBA_REV = 52,          /* char */
    MFG_IF_PART = 53,           /* char[16] */
    MFG_IF_SERIAL = 69,         /* char[16] */
    MFG_IF_REV = 85,            /* char */
    MFG_TOP_PART = 86,          /* char[16] */
    MFG_WLAN0_MAC = 102,        /* char[18] "xx:xx:xx:xx:xx:xx" */
    MFG_WLAN1_MAC = 120,        /* char[18] */
    MFG_RESERVED = 138,         /* 2 bytes */
    MFG_CRC = 140,
};

/* DevStatus: u32 SD-card age at 0, u32 battery age at 4, u32 kept at 8.
 * DevCfg: u32 bDisableUsbMassStorage at 0, u32 bEncryptedHandshakeEnabled
 * at 4. SysTick and MetricsSysTick: u32 tick at 0. */

/* Location lists: device paths in order, ended by NULL. */
extern const char *const tickFileLocations[];
extern const char *const tickFileSDLocation[];
extern const char *const prefsFileLocations[];
extern const char *const mfgDataFileLocations[];
extern const char *const devStatusFileLocations[];
extern const char *const metricsSysTickFileLocations[];
extern const char *const devCfgFileLocations[];

/* 1 with the first valid copy in buffer, 0 when no location holds one. */
int persistReadData(void *buffer, const char *const locations[], int length);
/* Stores the CRC into the record's last four bytes and writes it to every
 * location: 0, or -1 when a location could not be opened or written (the
 * others are still written). */
int persistWriteData(void *record, const char *const locations[], int length);

int PersistGetPrefs(void *buffer);
int PersistSavePrefs(void *record);
int PersistGetMfgData(void *buffer);
int PersistSaveMfgData(void *record);
int PersistGetDevStatus(void *buffer);
int PersistSaveDevStatus(void *record);
int PersistGetMetricsSysTick(void *buffer);
int PersistSaveMetricsSysTick(void *record);
int PersistGetDevCfg(void *buffer);
int PersistSaveDevCfg(void *record);

/* Restores the SysTick into the power microcontroller (saved value + 200):
 * 0 from a saved record, -1 from the 2014-08-15 local-midnight epoch, -2
 * when the microcontroller's systick file cannot be written. */
int PersistGetSysTick(void);
/* Saves the running SysTick: to the file only when fileOnly is non-zero,
 * else to the file and EEPROM 1-0050. persistWriteData's result, or -2
 * when the systick file cannot be read. */
int PersistSaveSysTick(int fileOnly);

#ifdef __cplusplus
}
#endif

#endif
