/*
 * Telemetry packet: one private 188-byte packet on PID 0x0104 that ties the
 * recording to the camera's clocks and state (SysTick, wall-clock time,
 * frame counters, recording settings, vehicle inputs, microphone, GPS
 * position, officer and device identifiers, low battery).
 *
 * Layout (u32 big-endian): 0..17 TS and PES header with the video frame's
 * PTS; 18 = 0xF8; 19 = 0; 20 SysTick; 24 seconds since 1970; 28, 32, 36 the
 * video, audio and subtitle counters; 40 quality code; 44 frame-rate code;
 * 48 = 35 + the text lengths of the items (mod 256); 52 flags word; from 70
 * the items, each a length byte and its characters: date, GPS (empty without
 * a fix), officer, device, then the low-battery item (8 "Low Batt" or 0 and
 * eight zero bytes). Bytes after the items keep what an earlier packet left.
 *
 * Identifiers that would pass the packet's end are cut: a short one stays
 * whole and the longer one loses its tail (both share the room when both
 * are long); the low-battery item always fits and the lengths say what was
 * written. Not thread-safe: one
 * task (the multiplexer) builds the packets.
 */
#ifndef MEDIATS_TELEMETRY_H
#define MEDIATS_TELEMETRY_H

#include <stdint.h>
#include <time.h>

#include "cam_common.h"

enum {
    TELEMETRY_ITEMS_OFFSET = 70,
    TELEMETRY_LOWBAT_ITEM_SIZE = 9,
    TELEMETRY_DATE_MAX = 80,
};

/* Flags word bits. */
enum {
    TELEMETRY_FLAGS_BASE = 0x01C1,
    TELEMETRY_FLAG_GPS = 0x0002,
    TELEMETRY_FLAG_BRAKES = 0x0200,
    TELEMETRY_FLAG_SIREN = 0x0400,
    TELEMETRY_FLAG_LIGHTS = 0x0800,
    TELEMETRY_FLAG_MIC = 0x1000,
    TELEMETRY_FLAG_AUX = 0x4000,
};

/* The multiplexer's counters, in packet order. */
struct tsMuxCounters_t {
    uint32_t videoFramesMuxed;
    uint32_t audioFramesMuxed;
    uint32_t subtitleSetsMuxed;
};

/* The UK flag: non-zero formats the date "%d/%m/%y %X", else "%x %X" in the
 * process locale. 0 at start. */
void localeIsUK(uint8_t uk);

/* Builds the next packet of the process's template into dst (188 bytes):
 * continuity counter +1 (the first packet carries 1), SysTick and time now.
 * mic and lowBat are the subtitle state's fields (1 = live / low); gps may
 * be NULL (no fix); inputBits: bit 0 brakes, 1 lights, 2 siren, 3 aux; cfg
 * gives the codes and the identifiers (NULL: zero codes, empty texts).
 * Returns 0. */
int buildSysTickTsPkt(uint8_t *dst, uint64_t pts, const tsMuxCounters_t *counters, int16_t mic, int16_t lowBat,
                      const gpsLocationData_t *gps, uint32_t inputBits, const configParams_t *cfg);

/* The same on an explicit template, time, SysTick and UK flag. */
struct telemetryTemplate_t {
    uint8_t pkt[188];
};
void telemetryTemplateInit(telemetryTemplate_t *t);
int telemetryBuild(telemetryTemplate_t *t, uint8_t *dst, time_t now, uint32_t sysTick, int uk, uint64_t pts,
                   const tsMuxCounters_t *counters, int16_t mic, int16_t lowBat, const gpsLocationData_t *gps,
                   uint32_t inputBits, const configParams_t *cfg);

#endif
