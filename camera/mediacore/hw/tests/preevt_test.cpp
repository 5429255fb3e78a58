// Pre-event ring length and header, and the telemetry date format. Runs
// isolated: the ring is the fixed shared-memory segment "/preevt".
#include "hw_fixture.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using hwtest::HwTest;
using Lines = std::vector<std::string>;

// Reads a little-endian value byte by byte, so the offset needs no alignment: bytes 08 6e 65 00
// give 6647304. The last byte is widened first because shifting it as an int could overflow into
// the sign bit.
uint32_t u32At(const void *base, size_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(base) + off;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(PreEvtLength, FollowsTheStreamRateRoundedToPacketsAndCapped)
{
    // The length is rate x seconds / 8, rounded up to whole packets. In the first row 5317751 x 10
    // / 8 is 6647188.75 bytes, or 35357.4 packets, so 35358 packets of 188 bytes give 6647304.
    // Each further subtitle packet adds 1504 to the rate: 175 more make 5580951. At 808 s the
    // product is 4296742808, just past 32 bits; wrapped, it would leave only about 222 kB.
    static const struct {
        uint32_t bitrate, fps, subtitlePackets, seconds;
        uint64_t rate;
        uint32_t length;
    } cases[] = {
        {5000000, 30, 1, 10, 5317751, 6647304},      // 5108695 + 138368 + 1504 x 47
        {5000000, 30, 176, 10, 5580951, 6976304},    // an HD display set (157 fixed packets + identifiers)
        {5000000, 30, 192, 10, 5605015, 7006384},
        {2500000, 15, 1, 10, 2728811, 3411072},      // 15 fps: half rate, 1 + 15 + 7 + 1 packets
        {1000000, 30, 1, 1, 1230795, 153972},
        {5000000, 30, 1, 0, 5317751, 0},
        {5000000, 30, 1, 123, 5317751, 81760448},    // just under the cap
        {5000000, 30, 1, 124, 5317751, PREEVT_MAX_BYTES},
        {5000000, 30, 1, 808, 5317751, PREEVT_MAX_BYTES}, // 32-bit rate x seconds would wrap to a small ring
        {5000000, 30, 1, 3600, 5317751, PREEVT_MAX_BYTES},
        {0xffffffff, 30, 0xffff, 0xffffffff, 0, PREEVT_MAX_BYTES},
    };
    for (const auto &c : cases) {
        const uint64_t rate = preEvtStreamRate(c.bitrate, c.fps, c.subtitlePackets);
        // A rate of 0 in the table means that the rate is not checked, only the capped length that
        // follows from it.
        if (c.rate) {
            EXPECT_EQ(c.rate, rate) << c.bitrate << " bps " << c.fps << " fps S " << c.subtitlePackets;
        }
        const uint32_t len = preEvtRingLength(rate, c.seconds);
        EXPECT_EQ(c.length, len) << c.bitrate << " bps " << c.fps << " fps S " << c.subtitlePackets << " "
                                 << c.seconds << " s";
        EXPECT_EQ(0u, len % TS_PACKET_BYTES);
    }
    // The capped rows return this value unrounded, so the cap itself has to be a whole number of
    // packets.
    EXPECT_EQ(0u, PREEVT_MAX_BYTES % TS_PACKET_BYTES);
}

class PreEvtTest : public HwTest {};

TEST_F(PreEvtTest, RingIsMappedAndStampedOnlyWithAPreEventSetting)
{
    // The start tick in the ring's header is read from this attribute, which is why 4242 is
    // expected there below.
    root_->write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "4242");
    // leftovers of an earlier ring in the fields the set-up clears
    uint8_t *ring = static_cast<uint8_t *>(open_preevt_shared_mem(0));
    ASSERT_NE(nullptr, ring);
    memset(ring, 0xaa, 32);
    close_preevt_shared_mem();

    // With a setting of 0 nothing is mapped and buffering stays off.
    cfg_->preEventSetting = 0;
    initPreEvtParams(s_, 1);
    EXPECT_EQ(nullptr, s_.preEvtSharedMemory);
    EXPECT_EQ(0, s_.preEvtBuffering.load());

    // Quality 7 with rate code 0 gives the 5000000 bps, 30 fps figures of the length test, and
    // rate code 1 the 2500000 bps, 15 fps ones. In the second row 0x10007 is reduced to 7 and
    // 0x20000 to 0, so it must match the first.
    static const struct {
        uint32_t quality, rateCode, seconds, subtitlePackets;
        uint32_t length;
        const char *rateLine;
    } cases[] = {
        {7, 0, 10, 1, 6647304, "total TS rate : 5317751 bps"},
        {0x10007, 0x20000, 10, 1, 6647304, "total TS rate : 5317751 bps"}, // low 16 bits of the codes
        {7, 1, 10, 1, 3411072, "total TS rate : 2728811 bps"},
        {7, 0, 3600, 1, PREEVT_MAX_BYTES, "total TS rate : 5317751 bps"},
    };
    for (const auto &c : cases) {
        cfg_->videoQuality = c.quality;
        cfg_->videoFrameRate = c.rateCode;
        cfg_->preEventSetting = c.seconds;
        // Cleared so that the 1 expected below was set by this call and not by the row before.
        s_.preEvtBuffering = 0;
        // Several rows expect the same rate line, so an older one must not satisfy the check.
        log_->clear();
        initPreEvtParams(s_, c.subtitlePackets);
        ASSERT_NE(nullptr, s_.preEvtSharedMemory);
        const void *h = s_.preEvtSharedMemory;
        EXPECT_EQ(c.length, u32At(h, PREEVT_HDR_LENGTH)) << c.seconds << " s";
        EXPECT_EQ(4242u, u32At(h, PREEVT_HDR_START_TICK));
        EXPECT_EQ(0, static_cast<const uint8_t *>(h)[PREEVT_HDR_WRAPPED]);
        EXPECT_EQ(0u, u32At(h, PREEVT_HDR_REFUSED));
        EXPECT_EQ(1, s_.preEvtBuffering.load());
        EXPECT_TRUE(log_->contains(c.rateLine)) << c.rateLine;
        EXPECT_TRUE(log_->contains("preEvt sharedMemLength = " + std::to_string(c.length) + " bytes"));
    }

    // The ring takes what its header says.
    std::vector<uint8_t> data(188, 0x47);
    EXPECT_EQ(0, writePreEvtSharedMem(s_.preEvtSharedMemory, data.data(), 188));
    close_preevt_shared_mem();
}

TEST_F(PreEvtTest, UkTimeZonesSelectDayMonthYear)
{
    // The zone must equal a listed name exactly: case and a trailing blank count, Etc/GMT+10 is
    // not taken for Etc/GMT+1, and plain GMT is not on the list.
    static const struct {
        const char *tz;
        bool uk;
    } cases[] = {
        {"Europe/London", true}, {"Etc/GMT", true},        {"Etc/GMT+0", true},   {"Etc/GMT+1", true},
        {"Etc/GMT-0", true},     {"Etc/UTC", true},        {"UTC", true},         {"GMT", false},
        {"Etc/GMT+10", false},   {"europe/london", false}, {"UTC ", false},       {"Etc/GMT-1", false},
        {"America/New_York", false}, {"", false},
    };
    // tm_year counts from 1900 and tm_mon from 0, so this is 17 December 2026. A day above 12
    // makes a swapped day and month visible.
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = 3;
    t.tm_min = 24;
    t.tm_sec = 27;
    for (const auto &c : cases) {
        // The copy below brings no terminator, so the zeroed field supplies it. Without this, UTC
        // written over Etc/UTC would read as UTC/UTC.
        memset(cfg_->timezone, 0, sizeof cfg_->timezone);
        memcpy(cfg_->timezone, c.tz, strlen(c.tz));
        log_->clear();
        Mark();
        update_metadata_locale_for_UK(s_);
        EXPECT_EQ(Lines{c.uk ? "localeIsUK 1" : "localeIsUK 0"}, Journal()) << c.tz;
        EXPECT_TRUE(log_->contains(std::string("timezone = <") + c.tz +
                                   ">, metadata date string format changed to: " + (c.uk ? "UK" : "US")))
            << c.tz;
        char date[80];
        strftime(date, sizeof date, metadataDateFormat(c.uk), &t);
        // The US format leaves the order to %x, which is month/day/year in the C locale.
        EXPECT_STREQ(c.uk ? "17/12/26 03:24:27" : "12/17/26 03:24:27", date) << c.tz;
    }
    EXPECT_STREQ("%d/%m/%y %X", metadataDateFormat(1));
    EXPECT_STREQ("%x %X", metadataDateFormat(0));

    // A zone text filling its whole field without a terminator is read
    // within the field.
    memset(cfg_->timezone, 'U', sizeof cfg_->timezone);
    Mark();
    update_metadata_locale_for_UK(s_);
    EXPECT_EQ(Lines{"localeIsUK 0"}, Journal());

    // Nothing before the configuration is mapped.
    s_.cfg = nullptr;
    Mark();
    update_metadata_locale_for_UK(s_);
    EXPECT_TRUE(Journal().empty());
}

} // namespace
