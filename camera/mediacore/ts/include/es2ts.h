/*
 * Video packetiser: one encoded H.264 frame (an encoded-video buffer:
 * FrameHeader, elementary stream from byte 128) becomes one PES packet cut
 * into 188-byte packets of PID 0x0101 inside a prebuilt packetised-video
 * buffer (see ZEL_tsVideoBufPrepare).
 *
 * With the recording's continuity counter c the frame's first packet goes
 * to byte 128 + 188 x c, where the prebuilt headers already carry the
 * counters c, c + 1, ...; only the payloads, the first packet's
 * payload_unit_start bit and the last packet's adaptation field are
 * written. The consumer gives the buffer back clean with esToTsRelease.
 *
 * A frame is packetised whole or not at all: when its packets would pass
 * the prebuilt part of the output buffer, or its byte count passes its
 * input buffer, or it is empty, it is dropped (logged), nothing is written
 * and the counter keeps its value.
 */
#ifndef MEDIATS_ES2TS_H
#define MEDIATS_ES2TS_H

#include <stddef.h>
#include <stdint.h>

#include "cam_common.h"

/* Strided copy: rows of rowLength bytes from src (srcPitch apart) to dst
 * (dstPitch apart); 0 on success. The platform's copy engine has this form. */
typedef int (*tsStridedCopy_t)(void *dst, const void *src, uint32_t rowLength, uint32_t srcPitch, uint32_t rows,
                               uint32_t dstPitch);

/* Packets for an elementary-stream frame of esBytes (0 for 0 bytes). */
uint32_t esToTsPacketCount(uint32_t esBytes);

/* Packetises the frame of in (inSize bytes) into out (outSize bytes) at the
 * counter *cc, with the GPS time-accuracy score of gps (NULL: 0) in the
 * private block. On success the output header holds the input's header with
 * word 9 = offset of the first packet, word 11 = bytes of packets, and *cc
 * is advanced by the packet count (mod 16); returns 0. Returns -1 for a
 * dropped frame. copy moves the full middle packets (NULL: memcpy per row;
 * a failing copy falls back to it). */
int esToTsconvert(const uint8_t *in, uint32_t inSize, uint8_t *out, uint32_t outSize, uint8_t *cc,
                  const gpsLocationData_t *gps, tsStridedCopy_t copy = nullptr);

/* Clears the two bits esToTsconvert set in the frame described by out's
 * header (payload_unit_start of the first packet, adaptation field of the
 * last) so the buffer can take the next frame. */
void esToTsRelease(uint8_t *out, uint32_t outSize);

#endif
