// The GPS side of fixtrack: the thread reading gpsd, the published record
// with its quality score, the one-time clock set, the in-car recorder's
// position and the simulated positions.
#include "fixtrack.h"

#include "camcore.h"
#include "camcore_services.h"
#include "camcore_usb.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <gps.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Zeroed at start, so fix is 0 and determine_next_gps_info keeps choosing our own record until a
// valid text has been stored. Readers copy it under g_inCarLock and work on the copy, which keeps
// the lock short.
gpsLocationData_t g_inCar = {};
std::mutex g_inCarLock;
std::atomic<bool> g_gpsDisabled{false};

namespace {

camTimer_t g_inCarTimer = nullptr;

} // namespace

namespace {


std::thread g_gpsThread;
std::atomic<bool> g_gpsStop{false};
std::atomic<bool> g_gpsAlive{false};

// Clock rule and GPS time log (GPS thread only).
bool g_clockSet = false;
// extract_gps_time makes the step from 0 to 1 on the first packet that carries time;
// log_gps_time_data makes the later steps.
int g_timeLogState = 0; // 0 not started, 1 first 30 s, 30 until 600 s, 3 done
zel::Clock::Steady::time_point g_mark30, g_mark600, g_nextLine;
zel::Clock::Steady::time_point g_lastRefusal;
bool g_refusedOnce = false;
zel::Clock::Steady::time_point g_lastSetFailure;
bool g_setFailedOnce = false;

zel::Clock::Steady::time_point now()
{
    return zel::GetClock().Now();
}

// The bytes are copied as they stand in memory, so the field ends up in host byte order, which the
// wire format shares.
void setLe32(uint32_t *field, uint32_t v)
{
    memcpy(field, &v, sizeof v); // the devices and this machine are little-endian
}

// Sleeps in slices so that a stop request ends the wait soon.
bool sleepUnlessStopped(std::chrono::milliseconds d)
{
    const auto slice = std::chrono::milliseconds(100);
    while (d.count() > 0 && !g_gpsStop) {
        auto step = std::min(d, slice);
        zel::GetClock().SleepFor(step);
        d -= step;
    }
    return !g_gpsStop;
}

void publish(const gpsLocationData_t &rec)
{
    send_msg_to_subsc(MSG_GPS_DATA, &rec, sizeof rec);
}

// Degrees, minutes and ten-thousandths of a minute of a magnitude.
void toDms(double mag, double limit, uint8_t *deg, uint8_t *min, uint16_t *frac)
{
    if (mag > limit) {
        *deg = static_cast<uint8_t>(limit);
        *min = 0;
        *frac = 0;
        return;
    }
    double whole = std::floor(mag);
    double minutes = (mag - whole) * 60.0;
    double wm = std::floor(minutes);
    *deg = static_cast<uint8_t>(whole);
    *min = static_cast<uint8_t>(wm);
    *frac = static_cast<uint16_t>((minutes - wm) * 10000.0);
}

// A hemisphere byte of zero means that no position was ever filled in; it is printed as '?'
// because a NUL character would otherwise land in the log line.
void logLock(const char *prefix, const gpsLocationData_t &r)
{
    zlog_notice(cat, "%s%s Lock: %s - %c%02u %02u.%04u %c%03u %02u.%04u", prefix, r.source ? "Kavro" : "ZR8",
                r.fix ? "true" : "false", r.latHemisphere ? r.latHemisphere : '?', r.latDegrees, r.latMinutes,
                r.latFraction, r.lonHemisphere ? r.lonHemisphere : '?', r.lonDegrees, r.lonMinutes, r.lonFraction);
}

// Logs a record when its fix or source changes, not when the position moves. last is updated just
// on such a change, so it holds the record that was last logged, and a moving camera does not fill
// the log.
void update_gps_status(const gpsLocationData_t &rec, gpsLocationData_t *last)
{
    if (memcmp(&rec, last, sizeof rec) == 0)
        return;
    if (rec.fix != last->fix || rec.source != last->source) {
        logLock("", rec);
        *last = rec;
    }
}

void scoreRecord(gpsLocationData_t *rec)
{
    setLe32(&rec->timeAccuracyScore, gpsScore(*rec));
}

// Runs on the GPS thread before gpsd is contacted. When ntpd has to be started this takes 35
// seconds of waits or more, and each wait ends early on a stop request, which also skips the
// remaining steps.
void checkModulesAndDaemons()
{
    static const struct {
        const char *module;
        const char *loading;
        const char *failed;
    } kModules[] = {
        {"pps_core", "loading pps_core module...", "failed to modprobe pps_core"},
        {"pps-zel-kavro", "loading pps-zel-kavro module...", "failed to modprobe pps-zel-kavro"},
    };
    for (const auto &m : kModules) {
        if (isModuleLoaded(m.module) == 1)
            continue;
        zlog_notice(cat, "%s", m.loading);
        if (zel::RunProgram({"modprobe", m.module}) != 0)
            zlog_error(cat, "%s", m.failed);
    }
    if (isProcRunning("gpsd"))
        zlog_notice(cat, "gpsd already running");
    else
        startGpsd();
    // With ntpd already up, the start, restart and PPS sequence below is left out, so restarting
    // the GPS thread does not disturb a running ntpd.
    if (isProcRunning("ntpd")) {
        zlog_notice(cat, "ntpd already running");
        return;
    }
    zlog_notice(cat, "starting ntpd...");
    if (!sleepUnlessStopped(std::chrono::seconds(15)))
        return;
    if (zel::RunProgram({"/etc/start_ntpd", "start"}) != 0)
        zlog_error(cat, "failed to start ntpd");
    if (!sleepUnlessStopped(std::chrono::seconds(10)))
        return;
    if (zel::RunProgram({"/etc/start_ntpd", "restart"}) != 0)
        zlog_error(cat, "failed to restart ntpd");
    if (!sleepUnlessStopped(std::chrono::seconds(10)))
        return;
    if (zel::RunProgram({"/etc/start_pps", "restart"}) != 0)
        zlog_error(cat, "failed to restart pps");
    waitForProcToStart("ntpd", 500, 6);
}

// Each pass waits for a packet, updates own from it, picks the record to publish, then works out
// its time state and score. own lives across passes and is private to this thread; data from the
// in-car recorder enters through determine_next_gps_info and the locked copy below.
void gpsThread()
{
    gpsLocationData_t own = {};
    own.source = 1;
    // These two values belong together: an offset of kOffsetNone with quality and state 0 packs to
    // exactly kScoreNone, so the first published record is consistent.
    setLe32(&own.ntpOffset, kOffsetNone);
    setLe32(&own.timeAccuracyScore, kScoreNone);
    gpsLocationData_t lastPublished = own, lastOwn = own, lastInCar = own;
    checkModulesAndDaemons();
    if (g_gpsStop)
        return;
    // Subscribers get a "no fix" record at once instead of waiting for the first packet from gpsd.
    publish(own);

    struct gps_data_t data;
    memset(&data, 0, sizeof data);
    if (gps_open("localhost", "2947", &data) != 0) {
        zlog_error(cat, "Could not connect to GPSd");
        return;
    }
    gps_stream(&data, WATCH_ENABLE | WATCH_JSON, nullptr);
    auto lastPublish = now();
    bool readError = false;
    while (!g_gpsStop) {
        // The timeout is in microseconds, so a silent gpsd costs 2 seconds per pass. This also
        // bounds how long the loop takes to notice g_gpsStop while it waits. On a timeout the fix
        // is dropped but the last coordinates stay in own.
        if (!gps_waiting(&data, 2000000)) {
            own.fix = 0;
            own.source = 1;
            own.timeFix = 0;
        } else {
            int n = gps_read(&data, nullptr, 0);
            if (n == -1) {
                zlog_error(cat, "GPS read Error (%d) %s", errno, gps_errstr(errno));
                readError = true;
                break;
            }
            if (n == 0)
                continue;
            zlog_debug(cat, "gps data packet mask [%s]", gps_maskdump(data.set));
            // Ignored packets leave own as it was. Without this test a satellite report, which has
            // no position, would count as a lost fix. Offset and quality are refreshed just when a
            // new position was written.
            if (!is_ignored_packet(&data) && extract_gps_location(&data, &own)) {
                setLe32(&own.ntpOffset, getNtpOffset());
                determineGpsTimeQoS(&own);
            }
            extract_gps_time(&data);
            log_gps_time_data(&data);
        }
        // rec is a copy, so the state and score set below do not reach g_inCar when the in-car
        // position was chosen.
        gpsLocationData_t rec = determine_next_gps_info(own);
        // State 2 means time is being received now, 1 that it was received earlier and then lost;
        // a record that never had it stays at 0. A fix followed by a timeout therefore goes from 2
        // to 1 and stays there until the next fix.
        if (rec.timeFix == 1 || rec.timeFix == 2)
            setLe32(&rec.timeSourceState, 2);
        else if (rec.timeFix == 0 && rec.timeSourceState == 2)
            setLe32(&rec.timeSourceState, 1);
        // The state must be carried back to own, or the next pass would forget that time had been
        // received. An in-car record has source 0 and is left out, so its state does not leak into
        // ours.
        if (rec.source == 1)
            own.timeSourceState = rec.timeSourceState;
        // Must follow the state update above, since the state is part of the score.
        scoreRecord(&rec);
        zlog_debug(cat, "%s: GPS-based time accuracy QoS score = 0x%08x", "gpsThread", rec.timeAccuracyScore);
        // At most one publication in 3 seconds, and none when the record is byte for byte the one
        // sent last. The interval restarts even when nothing was sent.
        if (now() - lastPublish >= std::chrono::seconds(3)) {
            lastPublish = now();
            if (memcmp(&rec, &lastPublished, sizeof rec) != 0) {
                publish(rec);
                lastPublished = rec;
            }
            update_gps_status(own, &lastOwn);
            gpsLocationData_t inCar;
            {
                std::lock_guard<std::mutex> g(g_inCarLock);
                inCar = g_inCar;
            }
            update_gps_status(inCar, &lastInCar);
        }
    }
    zlog_notice(cat, "%s", "gpsThreadCleanup");
    gps_stream(&data, WATCH_DISABLE, nullptr);
    gps_close(&data);
    if (readError)
        g_gpsAlive = false;
}

} // namespace

// The offset needs 27 bits, which is the width of kOffsetNone, so the shift by 5 loses nothing.
// Level 4, state 2 and offset 62500 give 4 + 16 + 2000000 = 2000020.
uint32_t gpsScore(const gpsLocationData_t &rec)
{
    uint32_t offset, state;
    memcpy(&offset, &rec.ntpOffset, 4);
    memcpy(&state, &rec.timeSourceState, 4);
    return (rec.timeQuality & 7u) | ((state & 3u) << 3) | (offset << 5);
}

// Needs ntpOffset to be set first. A smaller offset gives a higher level, and each bound belongs
// to the lower level: 32999 gives 5, 33000 gives 4. kOffsetNone falls through to 1, so a missing
// offset counts as the poorest level, not as 0.
void determineGpsTimeQoS(gpsLocationData_t *rec)
{
    uint32_t offset;
    memcpy(&offset, &rec->ntpOffset, 4);
    uint8_t level = offset < 33000 ? 5 : offset < 66000 ? 4 : offset < 120000 ? 3 : offset < 240000 ? 2 : 1;
    rec->timeQuality = level;
    memset(rec->reserved25, 0, sizeof rec->reserved25);
}

// The third blank-separated field is the offset in seconds. "-0.0625" gives 62500, as the sign is
// dropped and any part of a microsecond is cut. A zero offset is reported as kOffsetNone, as are a
// short line, text after the number and a value too large for 27 bits.
uint32_t ntpOffsetFromText(const std::string &text)
{
    // the last line: the text after the second-last newline
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    // end now points just past the last character that is not a newline, so this search finds the
    // newline before the last line. With a single line there is none and the line starts at 0.
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, std::min<size_t>(end - start, 255));
    std::istringstream in(line);
    std::string f1, f2, f3;
    if (!(in >> f1 >> f2 >> f3))
        return kOffsetNone;
    char *stop = nullptr;
    errno = 0;
    double secs = strtod(f3.c_str(), &stop);
    if (stop == f3.c_str() || *stop != '\0' || errno != 0 || !std::isfinite(secs)) {
        zlog_error(cat, "ntp offset not a number: %s", f3.c_str());
        return kOffsetNone;
    }
    double us = std::fabs(secs) * 1e6;
    if (secs == 0 || us > static_cast<double>(kOffsetNone))
        return kOffsetNone;
    return static_cast<uint32_t>(us);
}

uint32_t getNtpOffset()
{
    const std::string path = zel::RootPath(kLoopStats);
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        // A missing file is normal until ntpd has written its statistics, so it is not logged.
        if (errno != ENOENT)
            zlog_error(cat, "cannot open %s", kLoopStats);
        return kOffsetNone;
    }
    // only the tail matters: the last line is at most 255 characters
    if (fseek(f, 0, SEEK_END) != 0) {
        zlog_error(cat, "fseek() failed");
        fclose(f);
        return kOffsetNone;
    }
    long size = ftell(f);
    // 512 bytes cover the longest line and its newlines. The read may begin in the middle of an
    // earlier line, which does no harm because just the last line is parsed.
    long from = size > 512 ? size - 512 : 0;
    fseek(f, from, SEEK_SET);
    std::string tail(static_cast<size_t>(size - from), '\0');
    size_t got = fread(&tail[0], 1, tail.size(), f);
    fclose(f);
    tail.resize(got);
    return ntpOffsetFromText(tail);
}

// rec is both input and output: fields that the text does not carry keep their values, and on
// failure nothing in rec changes, because the work is done on a copy.
bool parseInCarText(const std::string &text, gpsLocationData_t *rec)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        f.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (f.size() != 4 || f[0].empty() || f[2].empty())
        return false;
    double v[2];
    for (int i = 0; i < 2; ++i) {
        const std::string &s = f[1 + 2 * i];
        char *end = nullptr;
        v[i] = strtod(s.c_str(), &end);
        // The empty test is needed because strtod on an empty string stops at the terminator,
        // which would otherwise pass as a fully read number.
        if (s.empty() || *end != '\0' || !std::isfinite(v[i]) || v[i] < 0 || v[i] >= 100000)
            return false;
    }
    gpsLocationData_t r = *rec;
    r.fix = 1;
    r.source = 0;
    r.latHemisphere = f[0][0];
    r.lonHemisphere = f[2][0];
    uint8_t *deg[2] = {&r.latDegrees, &r.lonDegrees};
    uint8_t *min[2] = {&r.latMinutes, &r.lonMinutes};
    uint16_t frac[2];
    for (int i = 0; i < 2; ++i) {
        // Degrees and minutes share the whole part, two digits being minutes: 4530.5 gives 45
        // degrees, 30 minutes and a fraction of 5000 ten-thousandths.
        double whole = std::floor(v[i]);
        long w = static_cast<long>(whole);
        *deg[i] = static_cast<uint8_t>(w / 100);
        *min[i] = static_cast<uint8_t>(w % 100);
        frac[i] = static_cast<uint16_t>((v[i] - whole) * 10000.0);
    }
    r.latFraction = frac[0];
    r.lonFraction = frac[1];
    *rec = r;
    return true;
}

void handleInCarText(const std::string &text)
{
    gpsLocationData_t rec;
    {
        std::lock_guard<std::mutex> g(g_inCarLock);
        rec = g_inCar;
    }
    if (!parseInCarText(text, &rec)) {
        zlog_error(cat, "bad in-car position text: %s", text.c_str());
        return;
    }
    // Reached just for a text that parsed, so malformed messages do not keep an old position
    // alive. The timer is null until createInCarTimer has run.
    if (g_inCarTimer)
        startTimer(g_inCarTimer, 60);
    setLe32(&rec.timeFix, 1);
    setLe32(&rec.timeSourceState, 2);
    // Offset, quality and score build on each other and must be computed in this order.
    // getNtpOffset reads a file, so this happens on the local copy outside the lock.
    setLe32(&rec.ntpOffset, getNtpOffset());
    determineGpsTimeQoS(&rec);
    scoreRecord(&rec);
    {
        std::lock_guard<std::mutex> g(g_inCarLock);
        g_inCar = rec;
    }
    if (g_gpsDisabled) {
        // The fix is cleared in the outgoing copy; g_inCar has already been stored with its fix.
        rec.fix = 0;
        publish(rec);
    }
}

// Coordinates and hemispheres are kept, so the last position can still be read, marked as not
// fixed. The time fields return to their "nothing known" values, with the score matching them.
void reset_zr8_info(void *)
{
    zlog_notice(cat, "ZR8 gps timer expired!");
    std::lock_guard<std::mutex> g(g_inCarLock);
    g_inCar.fix = 0;
    setLe32(&g_inCar.timeFix, 0);
    setLe32(&g_inCar.timeSourceState, 0);
    setLe32(&g_inCar.ntpOffset, kOffsetNone);
    g_inCar.timeQuality = 0;
    setLe32(&g_inCar.timeAccuracyScore, kScoreNone);
}

void createInCarTimer()
{
    if (!g_inCarTimer)
        g_inCarTimer = createTimer(reset_zr8_info);
}

void deleteInCarTimer()
{
    if (g_inCarTimer) {
        deleteTimer(g_inCarTimer);
        g_inCarTimer = nullptr;
    }
}

void handleSimulatedGpsData(const uint8_t *payload, size_t len)
{
    gpsLocationData_t rec = {};
    // A short payload leaves the rest of the record zero and is still published after the error is
    // logged; extra bytes are dropped. The time fix, offset, quality and score are then set here,
    // whatever the payload held for them.
    memcpy(&rec, payload, std::min(len, sizeof rec));
    if (len < sizeof rec)
        zlog_error(cat, "MSG_GPS_SIM_DATA: payload of %u bytes, %u expected", static_cast<unsigned>(len),
                   static_cast<unsigned>(sizeof rec));
    setLe32(&rec.timeFix, 1);
    setLe32(&rec.ntpOffset, getNtpOffset());
    determineGpsTimeQoS(&rec);
    scoreRecord(&rec);
    logLock("Simulated ", rec);
    publish(rec);
}

bool has_gps_location_fix(const gps_data_t *data)
{
    // gpsd uses mode 2 for a 2D and 3 for a 3D fix; 0 and 1 mean unknown and no fix. The two set
    // bits show that the packet itself carried these fields, since the structure keeps values from
    // earlier packets.
    return (data->set & LATLON_SET) && (data->set & MODE_SET) && data->fix.mode > 1;
}

bool is_ignored_packet(const gps_data_t *data)
{
    return data->set & (SATELLITE_SET | DEVICELIST_SET | POLICY_SET);
}

int extract_gps_location(const gps_data_t *data, gpsLocationData_t *rec)
{
    if (!has_gps_location_fix(data)) {
        zlog_debug(cat, "Has no gps fix");
        rec->fix = 0;
        rec->source = 1;
        setLe32(&rec->timeFix, 0);
        return 0;
    }
    double lat = data->fix.latitude, lon = data->fix.longitude;
    if (std::isnan(lat) || std::isnan(lon)) {
        zlog_error(cat, "invalid gps coordinates");
        return 0;
    }
    zlog_debug(cat, "We have gps fix!");
    rec->fix = 1;
    rec->source = 1;
    setLe32(&rec->timeFix, 1);
    // Zero counts as 'S' and 'W'.
    rec->latHemisphere = lat > 0 ? 'N' : 'S';
    rec->lonHemisphere = lon > 0 ? 'E' : 'W';
    uint16_t frac;
    toDms(std::fabs(lat), 90, &rec->latDegrees, &rec->latMinutes, &frac);
    rec->latFraction = frac;
    toDms(std::fabs(lon), 180, &rec->lonDegrees, &rec->lonMinutes, &frac);
    rec->lonFraction = frac;
    return 1;
}

// Copies the system clock to the RTC in UTC, so the system clock must be right before this is
// called. A failure is logged and returned.
int syncSystemTimeToRtc()
{
    int rc = zel::RunProgram({"hwclock", "-w", "-u", "--adjfile=/var/log/gpsd.adjtime"});
    if (rc != 0)
        zlog_error(cat, "Failure setting RTC [%d]", rc);
    return rc;
}

void extract_gps_time(const gps_data_t *data)
{
    if (!(data->set & TIME_SET) || g_clockSet)
        return;
    // The log windows start with the first packet carrying time, even without a fix, so the log
    // also covers the period before the clock is set.
    if (g_timeLogState == 0) {
        g_mark30 = now() + std::chrono::seconds(30);
        g_mark600 = now() + std::chrono::seconds(600);
        g_nextLine = now();
        g_timeLogState = 1;
    }
    if (!has_gps_location_fix(data))
        return;
    // Seconds and nanoseconds apart: one double of a whole epoch time keeps
    // too few digits for the nanoseconds and could move a boundary case.
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(zel::GetClock().WallNow().time_since_epoch())
                          .count();
    const double seconds = static_cast<double>(data->fix.time.tv_sec) - static_cast<double>(wall / 1000000000);
    const double nanos = static_cast<double>(data->fix.time.tv_nsec) - static_cast<double>(wall % 1000000000);
    // The difference is cut to whole seconds before the test, so a clock 14400.9 seconds off is
    // still accepted and one 14401 seconds off is refused.
    const double delta = std::trunc(seconds + nanos / 1e9);
    if (std::fabs(delta) <= 14400) {
        time_t secs = data->fix.time.tv_sec;
        struct tm tm;
        gmtime_r(&secs, &tm);
        char when[64];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        int rc = zel::GetClock().SetWallTime(std::chrono::system_clock::from_time_t(timegm(&tm)));
        if (rc != 0) {
            // the clock stays unset: the next fix tries again (logged once per 300 s)
            if (!g_setFailedOnce || now() - g_lastSetFailure >= std::chrono::seconds(300)) {
                g_setFailedOnce = true;
                g_lastSetFailure = now();
                zlog_error(cat, "Failed to set local time from GPS: date \"%s\" -u: %s", when, strerror(-rc));
            }
            return;
        }
        zlog_notice(cat, "Setting local time from GPS: date \"%s\" -u", when);
        // A failed RTC write does not undo the clock setting: g_clockSet becomes true regardless,
        // and the system clock is not set again from GPS until resetGpsClockState is called.
        syncSystemTimeToRtc();
        g_clockSet = true;
        return;
    }
    if (!g_refusedOnce || now() - g_lastRefusal >= std::chrono::seconds(300)) {
        g_refusedOnce = true;
        g_lastRefusal = now();
        zlog_warn(cat, "Rejecting GPS Time Change delta %f/%u s", std::fabs(delta), 14400u);
    }
}

// Runs after extract_gps_time in the same pass, so the packet that starts the log is also its
// first line. It goes on after the clock has been set, until the 600 second mark.
void log_gps_time_data(const gps_data_t *data)
{
    if (g_timeLogState != 1 && g_timeLogState != 30)
        return;
    if (now() >= g_mark600) {
        zlog_notice(cat, "GPS time log finished");
        g_timeLogState = 3;
        return;
    }
    if (g_timeLogState == 1 && now() >= g_mark30)
        g_timeLogState = 30;
    if (now() >= g_nextLine) {
        double gps = static_cast<double>(data->fix.time.tv_sec) + data->fix.time.tv_nsec / 1e9;
        zlog_notice(cat, "GPS time log: %f", gps);
        // One line a second in the first 30 seconds, then one in 10. Lines are written when a
        // packet arrives, so the gaps can be longer.
        g_nextLine = now() + std::chrono::seconds(g_timeLogState == 1 ? 1 : 10);
    }
}

bool gpsClockWasSet()
{
    return g_clockSet;
}

void resetGpsClockState()
{
    g_clockSet = false;
    g_timeLogState = 0;
    g_refusedOnce = false;
    g_setFailedOnce = false;
}

// Our own fix has priority; the in-car record replaces it just while ours has none. Returning a
// copy lets the caller change the result without the lock.
gpsLocationData_t determine_next_gps_info(const gpsLocationData_t &own)
{
    gpsLocationData_t inCar;
    {
        std::lock_guard<std::mutex> g(g_inCarLock);
        inCar = g_inCar;
    }
    if (own.source == 1 && !own.fix && inCar.fix) {
        zlog_debug(cat, "ZR8 has gps fix, using gps data from ZR8");
        return inCar;
    }
    return own;
}

bool gpsThreadExists()
{
    // Stays true after the thread function has returned, until stopGpsThread joins it.
    return g_gpsThread.joinable();
}

bool gpsThreadAlive()
{
    return g_gpsAlive;
}

void startGpsThread()
{
    // A finished thread is still joinable, and assigning to a joinable std::thread ends the
    // process, so the old one is joined first.
    if (g_gpsThread.joinable())
        stopGpsThread();
    // Both flags are set before the thread is created; a stop flag left over from the last run
    // would otherwise end the new thread at once.
    g_gpsStop = false;
    g_gpsAlive = true;
    g_gpsThread = std::thread(gpsThread);
}

void stopGpsThread()
{
    if (!g_gpsThread.joinable())
        return;
    // The flag must be raised before the join. The caller then blocks until the thread sees it,
    // which can take about 2 seconds in the packet wait, or longer while a started program is
    // still running.
    g_gpsStop = true;
    g_gpsThread.join();
}
