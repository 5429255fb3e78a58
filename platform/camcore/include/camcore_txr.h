/*
 * What the transfer daemon needs of the common library: the upload-status
 * counters, the staged event list and its file nodes, the dock and USB
 * facts, and the network calls on the station's interface.
 *
 * Upload-status segment: the layout of camcore_upload.h, plus
 *   40 u32 critical events transferred
 * The storage manager fills the totals; the transfer daemon counts.
 *
 * Staged list: "/var/zel/staged.lst" under ZEL_ROOT, written by the storage
 * manager when it stages the events, read by RestoreStagedFileList. One
 * record a line, fields separated by blanks:
 *   event <reid> <description file name> <critical 0|1>
 *   file <reid> <file name> <size> <start offset> <stop offset> <hash code>
 * Unknown or short lines are skipped (and logged).
 *
 * Board facts (files under "/run/camcore/board/"): "dock_type" (one letter,
 * 'T', 'U' or 'M'; missing: none), "usb_phy_power" (decimal, default 0),
 * "staging_state" (decimal, default 0). usbChangeMode records a journal
 * line and keeps "usb_phy_power" as the PHY would (mode 4 off: 0; any mode
 * switched on: 1).
 *
 * Network calls act on the real interface of the network namespace; the
 * TX error counter is read from "/sys/class/net/<dev>/statistics/tx_errors"
 * under the root (missing: 0), as the station's driver keeps it.
 */
#ifndef CAMCORE_TXR_H
#define CAMCORE_TXR_H

#include "camcore_usb.h"
#include <pthread.h>
#include <stdint.h>

#include "camcore_upload.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- upload-status counters ---- */

typedef struct {
    uint16_t eventsTransferred;
    uint16_t eventsTotal;
    uint64_t bytesTransferred; /* of the event being uploaded */
    uint64_t bytesTotal;       /* still to upload */
} uploadStatus_t;

/* Fills *out: 0, or -1 when the segment cannot be mapped (zeros). */
int getUploadStatus(uploadStatus_t *out);
/* Sets the event totals and clears the transferred counts (the storage
 * manager after staging). */
int setTotalUploadEvents(uint32_t total, uint32_t critical);
uint32_t getTotalUploadEvents(void);
uint32_t getTotalCriticalEvents(void);
void resetTotalCriticalEvents(void);
uint32_t getUploadEventXfered(void);
uint32_t getUploadCriticalXfered(void);
/* One more event transferred (and one more critical one when critical). */
void incUploadEventsXfered(int critical);
void incUploadEventBytesXfered(uint64_t bytes);
void resetUploadEventBytesXfered(void);
/* Takes size off the bytes to upload (and off the critical bytes when
 * critical), never below 0. */
void decUploadStatusTotalBytes(uint64_t size, int critical);

/* ---- staging and file nodes ---- */

enum { TXR_REID_LEN = 32, TXR_NAME_LEN = 128, TXR_HASH_LEN = 64 };

typedef struct {
    int32_t startOffset;
    int32_t stopOffset;
    int32_t size;
    char reid[TXR_REID_LEN];
    char file[TXR_NAME_LEN];
    char hashCode[TXR_HASH_LEN];
} txrFileNode_t;

/* Record-after-the-fact staging: the main thread sets state 1 when a
 * request is accepted; the staging thread sets 2 (request from the server)
 * or 3 (from the command line) when the event is staged, with an error
 * text in message or an empty one. */
typedef struct {
    volatile int state;
    char message[128];
} ratfParams_t;
extern ratfParams_t ratfParams;

/* 0 when staging may begin ("staging_state" board fact). */
int getUploadStagingState(void);
/* Reads the staged list: the number of file nodes, or -1 when it cannot
 * be read (the previous list is dropped either way). */
int RestoreStagedFileList(void);
/* Starts the staging thread in threads[0]: it reads the staged list again
 * and reports through ratfParams. 0, or -1. */
int stageEventRatfFiles(pthread_t *threads, int fromCommandLine);
/* The node of file in event reid, or NULL. Valid until the list is read
 * again. */
const txrFileNode_t *Txr_FindFileNode(const char *file, const char *reid);
/* Sum of the sizes of the event's files (0 when unknown). */
uint64_t getEventSize(const char *reid);
/* 1 when the event described by that description file is critical. */
int IsEvtCritical(const char *descriptionFile);
/* Recomputes the node's hash code: the MD5 (lower-case hex) of directory +
 * the node's file name, read through buffer (TXR_MD5_BUFFER bytes). 0, or
 * -1 when the file cannot be read. */
enum { TXR_MD5_BUFFER = 4096 };
int Txr_CalculateMd5CSum(txrFileNode_t *node, const char *directory, uint8_t *buffer);

/* ---- dock, USB, sysfs ---- */

/* 'T', 'U', 'M', or 0 when the camera sits in no dock. */
int getDockType(void);
/* Display battery percentage ("disp_battery_percent", default: the
 * battery percentage). */
int getDispBatteryPercent(void);
/* usbChangeMode and checkUsbPhyPower: camcore_usb.h. */
/* 1 when directory (under the root) holds an entry named name, else 0. */
int findNameInDirectory(const char *directory, const char *name);
/* Reads a sysfs text (without its line end) into buf: 0, or -1. */
int getStringValue(const char *path, char *buf, int len);

/* ---- network ---- */

/* A connected TCP socket to address:port within timeoutSec, or -1. */
int connectWithTimeout(const char *address, int port, int timeoutSec);
/* 1 when the interface is up and running (carrier), else 0. */
int isLinkUp(const char *device);
/* Takes the interface down and up again: 0, or -1. */
int restartIface(const char *device);
int setIpAddr(const char *address, const char *device);
int setNetMask(const char *netmask, const char *device);
int setDefaultGateway(const char *gateway);
/* Sets the interface MTU to 1500: 0, or -1. */
int setMaxMTU(const char *device);
/* The interface's TX error count (see above). */
unsigned long getTxErrorCnt(const char *device);

#ifdef __cplusplus
}
#endif

#endif
