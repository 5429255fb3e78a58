/*
 * The "upload_status" segment: what a transfer has to upload and how far it
 * got. The transfer daemon writes it, the user interface reads it.
 *
 * Layout (64 bytes, every field read and written atomically):
 *   0 u32 magic "UPST"      4 u32 events to upload
 *   8 u32 critical events  12 u32 events transferred
 *  16 u64 bytes to upload  24 u64 critical bytes
 *  32 u64 bytes transferred of the running event
 * The getters map the segment on first use; an unmappable segment reads 0.
 */
#ifndef CAMCORE_UPLOAD_H
#define CAMCORE_UPLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Maps the segment: 0, or -1. */
int open_upload_status_shared_mem(void);
void close_upload_status_shared_mem(void);

uint64_t getTotalUploadEventBytes(void);
uint64_t getTotalCriticalEventBytes(void);
/* Stores both byte totals: 0, or -1 when the segment cannot be mapped. */
int setTotalUploadBytesInfo(uint64_t totalBytes, uint64_t criticalBytes);

#ifdef __cplusplus
}
#endif

#endif
