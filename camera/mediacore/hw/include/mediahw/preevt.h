/*
 * Pre-event ring set-up and the date format of the telemetry packet.
 */
#ifndef MEDIAHW_PREEVT_H
#define MEDIAHW_PREEVT_H

#include "mediahw/state.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    TS_PACKET_BYTES = 188,
    PREEVT_MAX_BYTES = 82298880, // 437760 packets
};

/* Ring header fields (little-endian u32 unless noted). */
enum {
    PREEVT_HDR_LENGTH = 0,
    PREEVT_HDR_START_TICK = 4,
    PREEVT_HDR_WRAPPED = 12, // u8
    PREEVT_HDR_REFUSED = 16,
};

/* Stream rate in bit/s of a pre-event recording: video with its packet
 * overhead plus audio, telemetry, PCR/PAT/PMT and subtitle packets. */
uint64_t preEvtStreamRate(uint32_t videoBitrate, uint32_t fps, uint32_t subtitlePackets);
/* Ring length in bytes for seconds of that rate: computed in 64 bits, a
 * multiple of 188, at most PREEVT_MAX_BYTES. */
uint32_t preEvtRingLength(uint64_t totalRate, uint32_t seconds);

/* Maps and stamps the pre-event ring and sets preEvtBuffering. Nothing when
 * the pre-event setting gives 0 seconds. subtitlePackets is the packet
 * count of the subtitle display set. */
void initPreEvtParams(MediaHwState &s, uint32_t subtitlePackets);

/* Whether a time-zone text names one of the UK zones (exact match). */
bool isUkTimezone(const char *tz, size_t maxLen);
/* strftime format of the telemetry date: "%d/%m/%y %X" for UK, else
 * "%x %X". */
const char *metadataDateFormat(int uk);
/* Decides the telemetry date format from the configured time zone and
 * hands it to localeIsUK. Nothing without a mapped configuration. */
void update_metadata_locale_for_UK(MediaHwState &s);

#endif
