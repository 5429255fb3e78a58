/*
 * Telemetry packet builder.
 */
#include "telemetry.h"

#include "camcore.h"
#include "ts_layout.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

namespace {

// Builds the 188-byte transport packet that carries counters, input flags and text items alongside
// the video. buildSysTickTsPkt sets up the process template on first use, reads the clocks and
// calls telemetryBuild, which edits the template in place and copies it to the caller. The
// template outlives each call so that the continuity counter carries on from packet to packet.
// Apart from the atomic locale flag this state has no lock, so packets must be built by one thread
// at a time.
std::atomic<uint8_t> ukLocale{0};
telemetryTemplate_t processTemplate;
bool processTemplateReady = false;
bool warnedCut = false;

/* Writes items into pkt from TELEMETRY_ITEMS_OFFSET on, keeping room for
 * the length bytes of the items still to come and the low-battery item. */
class ItemWriter {
public:
    explicit ItemWriter(uint8_t *pkt) : pkt_(pkt) {}

    /* Returns the text length written (len, or less when cut). */
    size_t put(const char *text, size_t len, unsigned itemsAfter)
    {
        // One byte goes to this item's length and one to each later item's. Callers must count
        // itemsAfter down to 0 (3, 2, 1, 0 here), or a later subtraction could wrap.
        size_t room = kEnd - pos_ - 1 - itemsAfter;
        if (room > 255)
            room = 255;
        if (len > room) {
            len = room;
            cut_ = true;
        }
        pkt_[pos_++] = static_cast<uint8_t>(len);
        if (len)
            memcpy(pkt_ + pos_, text, len);
        pos_ += len;
        return len;
    }

    // The item takes the same space either way: the length byte says 8 or 0, and zeros overwrite
    // the text area when the battery is not low.
    void putLowBattery(bool low)
    {
        static const char kText[] = "Low Batt";
        pkt_[pos_] = low ? 8 : 0;
        if (low)
            memcpy(pkt_ + pos_ + 1, kText, 8);
        else
            memset(pkt_ + pos_ + 1, 0, 8);
        pos_ += TELEMETRY_LOWBAT_ITEM_SIZE;
    }

    /* Text bytes left for the next items (their length bytes and the
     * low-battery item kept). */
    size_t textRoom(unsigned items) const { return kEnd - pos_ - items; }
    void markCut() { cut_ = true; }
    bool cut() const { return cut_; }

private:
    static constexpr size_t kEnd = TS_PACKET_SIZE - TELEMETRY_LOWBAT_ITEM_SIZE;
    uint8_t *pkt_;
    size_t pos_ = TELEMETRY_ITEMS_OFFSET;
    bool cut_ = false;
};

// Returns the text length, 0 when the time can't be converted or the text doesn't fit. The packet
// then carries an empty date item.
size_t formatDate(char *buf, time_t now, int uk)
{
    struct tm local;
    if (!localtime_r(&now, &local))
        return 0;
    return strftime(buf, TELEMETRY_DATE_MAX, uk ? "%d/%m/%y %X" : "%x %X", &local);
}

// Fractions are padded to four digits, so 51 degrees, 30 minutes and fraction 12 give "N51
// 30.0012".
size_t formatGps(char *buf, size_t size, const gpsLocationData_t *g)
{
    int n = snprintf(buf, size, "%c%02u %02u.%04u %c%03u %02u.%04u", g->latHemisphere,
                     static_cast<unsigned>(g->latDegrees), static_cast<unsigned>(g->latMinutes),
                     static_cast<unsigned>(g->latFraction), g->lonHemisphere, static_cast<unsigned>(g->lonDegrees),
                     static_cast<unsigned>(g->lonMinutes), static_cast<unsigned>(g->lonFraction));
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted, so a cut text is reported as the size - 1 characters
    // really stored.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

} // namespace

void localeIsUK(uint8_t uk)
{
    ukLocale.store(uk, std::memory_order_relaxed);
}

void telemetryTemplateInit(telemetryTemplate_t *t)
{
    // These 18 bytes put the data at p[18]. The length 178 is 188 less the 4-byte packet header
    // and the 6 bytes up to and including the length field, so the PES packet ends with the
    // transport packet.
    static const uint8_t kHeader[] = {
        0x47, 0x41, 0x04, 0x10,       /* payload_unit_start, PID 0x0104, counter 0 */
        0x00, 0x00, 0x01, TS_STREAM_ID_PRIVATE_1,
        0x00, 0xB2,                   /* PES_packet_length 178 */
        0x84, 0x80, 0x05,
        0x21, 0x00, 0x01, 0x00, 0x01, /* PTS */
    };
    memset(t->pkt, 0, sizeof t->pkt);
    memcpy(t->pkt, kHeader, sizeof kHeader);
}

// A null cfg gives empty identifiers and zero codes, null counters give zeros, and a null gps or
// one without a fix gives an empty position item. dst needs room for 188 bytes.
int telemetryBuild(telemetryTemplate_t *t, uint8_t *dst, time_t now, uint32_t sysTick, int uk, uint64_t pts,
                   const tsMuxCounters_t *counters, int16_t mic, int16_t lowBat, const gpsLocationData_t *gps,
                   uint32_t inputBits, const configParams_t *cfg)
{
    uint8_t *p = t->pkt;
    char date[TELEMETRY_DATE_MAX];
    size_t dateLen = formatDate(date, now, uk);
    const char *officer = cfg ? cfg->officerId : "";
    const char *device = cfg ? cfg->deviceId : "";
    // strnlen stops at the array's end, so an identifier may fill its array without a terminator.
    size_t officerLen = cfg ? strnlen(cfg->officerId, sizeof cfg->officerId) : 0;
    size_t deviceLen = cfg ? strnlen(cfg->deviceId, sizeof cfg->deviceId) : 0;

    increment_cc(p);
    set_pts_value(p, pts);
    p[18] = 0xF8;
    p[19] = 0x00;

    // Inputs combine freely: inputBits 0x5 sets the brakes and siren flags. The word is stored
    // only after the items, because a GPS fix adds its flag there.
    uint32_t flags = TELEMETRY_FLAGS_BASE;
    if (mic == 1)
        flags |= TELEMETRY_FLAG_MIC;
    if (inputBits & 0x1)
        flags |= TELEMETRY_FLAG_BRAKES;
    if (inputBits & 0x2)
        flags |= TELEMETRY_FLAG_LIGHTS;
    if (inputBits & 0x4)
        flags |= TELEMETRY_FLAG_SIREN;
    if (inputBits & 0x8)
        flags |= TELEMETRY_FLAG_AUX;

    ts_put_be32(p + 20, sysTick);
    ts_put_be32(p + 24, static_cast<uint32_t>(now));
    ts_put_be32(p + 28, counters ? counters->videoFramesMuxed : 0);
    ts_put_be32(p + 32, counters ? counters->audioFramesMuxed : 0);
    ts_put_be32(p + 36, counters ? counters->subtitleSetsMuxed : 0);
    ts_put_be32(p + 40, cfg ? cfg->videoQuality : 0);
    ts_put_be32(p + 44, cfg ? cfg->videoFrameRate : 0);
    // Byte 48 and bytes 52 to 55 are left out here, as their values are known only once the items
    // are written.
    memset(p + 49, 0, 3);
    memset(p + 56, 0, TELEMETRY_ITEMS_OFFSET - 56);

    ItemWriter items(p);
    size_t textBytes = items.put(date, dateLen, 3);
    if (gps && gps->fix) {
        char text[48];
        size_t len = formatGps(text, sizeof text, gps);
        flags |= TELEMETRY_FLAG_GPS;
        textBytes += items.put(text, len, 2);
    } else {
        // The empty item holds the position's place, so the officer stays the third item and the
        // device the fourth.
        textBytes += items.put("", 0, 2);
    }
    /* Identifiers too long for the rest of the packet share it: a short one
     * stays whole, the longer one is cut. */
    size_t officerPut = officerLen;
    size_t devicePut = deviceLen;
    size_t room = items.textRoom(2);
    // With room for 60 bytes, an officer of 70 and a device of 10 become 50 and 10, while 40 and
    // 40 become 30 and 30. An odd byte goes to the device.
    if (officerLen + deviceLen > room) {
        size_t half = room / 2;
        if (deviceLen <= half)
            officerPut = room - deviceLen;
        else if (officerLen <= half)
            devicePut = room - officerLen;
        else {
            officerPut = half;
            devicePut = room - half;
        }
        // put() gets lengths that already fit and would not notice this cut itself.
        items.markCut();
    }
    textBytes += items.put(officer, officerPut, 1);
    textBytes += items.put(device, devicePut, 0);
    items.putLowBattery(lowBat == 1);
    // Counts the text bytes of the four items without their length bytes.
    p[48] = static_cast<uint8_t>(35 + textBytes);
    ts_put_be32(p + 52, flags);

    // Logged once per process, since a long identifier would otherwise repeat the warning with
    // every packet. The lengths shown are those before the cut.
    if (items.cut() && !warnedCut) {
        warnedCut = true;
        zlog_warn(cat, "telemetry texts cut to fit the packet (officer %zu, device %zu bytes)", officerLen,
                  deviceLen);
    }
    memcpy(dst, p, TS_PACKET_SIZE);
    return 0;
}

int buildSysTickTsPkt(uint8_t *dst, uint64_t pts, const tsMuxCounters_t *counters, int16_t mic, int16_t lowBat,
                      const gpsLocationData_t *gps, uint32_t inputBits, const configParams_t *cfg)
{
    // Setting the template up again later would restart the continuity counter, which a receiver
    // takes for lost packets.
    if (!processTemplateReady) {
        telemetryTemplateInit(&processTemplate);
        processTemplateReady = true;
    }
    uint32_t sysTick = getSysTick();
    return telemetryBuild(&processTemplate, dst, time(nullptr), sysTick, ukLocale.load(std::memory_order_relaxed), pts,
                          counters, mic, lowBat, gps, inputBits, cfg);
}
