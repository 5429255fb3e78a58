// Pre-event ring set-up and the telemetry date format.
#include "mediahw/preevt.h"

#include "cam_common.h"
#include "internal.h"

#include <cstring>

namespace {

// Packets a second beside the video, in bits (one 188-byte packet = 1504).
constexpr uint64_t kPacketBits = TS_PACKET_BYTES * 8;
// Audio and table packets, bit/s.
constexpr uint64_t kAudioAndTablesRate = 138368;
// Bytes mapped beyond the video rate.
constexpr uint32_t kRingSlack = 138240;

// Matched by exact length and bytes, so case counts and a prefix of an entry is no match.
const char *const kUkZones[] = {
    "Europe/London", "Etc/GMT", "Etc/GMT+0", "Etc/GMT+1", "Etc/GMT-0", "Etc/UTC", "UTC",
};

// Stores the value least significant byte first, whatever the host's byte order, and needs no
// alignment of the offset: 0x01020304 becomes 04 03 02 01.
void putU32(void *base, size_t offset, uint32_t v)
{
    uint8_t *p = static_cast<uint8_t *>(base) + offset;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Works in bits per second. Video grows by 188/184, because each packet carries at most 184 bytes
// beside its 4-byte header. At 4000000 bit/s, 30 fps and 1 subtitle packet, video takes 4086956,
// audio and tables 138368, and 1 + 30 + 15 + 1 = 47 further packets 70688, giving 4296012.
uint64_t preEvtStreamRate(uint32_t videoBitrate, uint32_t fps, uint32_t subtitlePackets)
{
    const uint64_t video = uint64_t{TS_PACKET_BYTES} * videoBitrate / 184;
    return video + kAudioAndTablesRate + kPacketBits * (uint64_t{subtitlePackets} + fps + fps / 2 + 1);
}

uint32_t preEvtRingLength(uint64_t totalRate, uint32_t seconds)
{
    // A product that wrapped would look like a short ring, so it is caught by division first; the
    // zero test keeps that division valid.
    if (seconds != 0 && totalRate > UINT64_MAX / seconds)
        return PREEVT_MAX_BYTES;
    const uint64_t bytes = totalRate * seconds / 8;
    if (bytes > PREEVT_MAX_BYTES)
        return PREEVT_MAX_BYTES;
    // Rounds up to whole packets: 4296012 bit/s over 30 s is 16110045 bytes, stored as 85692
    // packets or 16110096 bytes. Zero seconds gives length 0.
    return static_cast<uint32_t>((bytes + TS_PACKET_BYTES - 1) / TS_PACKET_BYTES * TS_PACKET_BYTES);
}

// Each early return leaves the state untouched, so buffering stays as it was when there is no
// configuration, no pre-event time, no usable rate or no mapping.
void initPreEvtParams(MediaHwState &s, uint32_t subtitlePackets)
{
    if (!s.cfg)
        return;
    const uint32_t seconds = getPreEvtDuration(s.cfg->preEventSetting);
    if (seconds == 0)
        return;
    const int rateCode = static_cast<int>(s.cfg->videoFrameRate & 0xffff);
    const int quality = static_cast<int>(s.cfg->videoQuality & 0xffff);
    // An unwired hook yields -1 and so ends in the same error branch as a rate that the hook could
    // not supply.
    const int fps = s.ops.getVideoFrameRate ? s.ops.getVideoFrameRate(rateCode) : -1;
    const int bitrate = s.ops.getCodecBitrate ? s.ops.getCodecBitrate(quality, rateCode) : -1;
    if (fps <= 0 || bitrate <= 0) {
        zlog_error(cat, "no frame rate or bit rate for the pre-event ring (%d fps, %d bps)", fps, bitrate);
        return;
    }
    const uint32_t video = static_cast<uint32_t>(uint64_t{TS_PACKET_BYTES} * static_cast<uint32_t>(bitrate) / 184);
    void *ring = open_preevt_shared_mem(video + kRingSlack);
    if (!ring) {
        zlog_error(cat, "cannot map the pre-event ring");
        return;
    }
    s.preEvtSharedMemory = ring;
    const uint64_t total = preEvtStreamRate(static_cast<uint32_t>(bitrate), static_cast<uint32_t>(fps), subtitlePackets);
    const uint32_t length = preEvtRingLength(total, seconds);
    putU32(ring, PREEVT_HDR_START_TICK, getSysTick());
    static_cast<uint8_t *>(ring)[PREEVT_HDR_WRAPPED] = 0;
    putU32(ring, PREEVT_HDR_REFUSED, 0);
    zlog_info(cat, "total TS rate : %llu bps", static_cast<unsigned long long>(total));
    putU32(ring, PREEVT_HDR_LENGTH, length);
    s.preEvtBuffering.store(1, std::memory_order_relaxed);
    zlog_info(cat, "preEvt sharedMemLength = %u bytes", length);
}

bool isUkTimezone(const char *tz, size_t maxLen)
{
    if (!tz)
        return false;
    // The bounded length lets the name fill its whole field without a terminator.
    const size_t len = strnlen(tz, maxLen);
    for (const char *zone : kUkZones) {
        if (strlen(zone) == len && memcmp(zone, tz, len) == 0)
            return true;
    }
    return false;
}

const char *metadataDateFormat(int uk)
{
    return uk ? "%d/%m/%y %X" : "%x %X";
}

// The hook is told 1 or 0 on each call, so leaving a UK zone switches the format back as well.
void update_metadata_locale_for_UK(MediaHwState &s)
{
    if (!s.cfg)
        return;
    const char *tz = s.cfg->timezone;
    const size_t max = sizeof s.cfg->timezone;
    const bool uk = isUkTimezone(tz, max);
    zlog_info(cat, "timezone = <%.*s>, metadata date string format changed to: %s", static_cast<int>(strnlen(tz, max)),
              tz, uk ? "UK" : "US");
    if (s.ops.localeIsUK)
        s.ops.localeIsUK(uk ? 1 : 0);
}
