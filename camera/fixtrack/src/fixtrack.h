/*
 * fixtrack: the camera's GPS and time daemon. It powers the receiver
 * (GPIO 14), sends it NMEA configuration sentences, starts the programs
 * that read it (PPS modules, gpsd, ntpd), publishes the position as
 * gpsLocationData_t (MSG_GPS_DATA), relays the in-car recorder's position,
 * edits the NTP configuration, saves NTP time to the RTC and logs one cycle
 * of raw NMEA sentences a minute.
 *
 * Threads: the main loop owns the daemon state; the GPS thread owns its own
 * record; the in-car record is shared by the main loop, the expiry timer
 * (libcamcore's timer thread) and the GPS thread under g_inCarLock; the
 * NMEA thread owns its pipe and is stopped by ending gpspipe. Stop requests
 * are atomics. Device paths are rooted with zel::RootPath at each access.
 */
#ifndef FIXTRACK_H
#define FIXTRACK_H

#include "cam_common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct gps_data_t;

constexpr const char *kGpsDevice = "/dev/gps0";
constexpr const char *kGpioValue = "/sys/class/gpio/gpio14/value";
constexpr const char *kNtpDefault = "/usr/share/ntp.conf";
constexpr const char *kNtpConf = "/var/zel/ntp.conf";
constexpr const char *kLoopStats = "/tmp/ntp.loopstats";
constexpr const char *kGpspipePid = "/var/run/gpspipe.pid";

constexpr const char *kSleepSentence = "$PMTK225,2,1000,20000,1000,20000*29";
constexpr const char *kWakeSentence = "$PMTK225,0*2B";

constexpr uint32_t kOffsetNone = 0x7FFFFFF;
constexpr uint32_t kScoreNone = 0xFFFFFFE0;

/* ---- position and time (gps.cpp) ---- */

// The in-car record and its lock.
extern gpsLocationData_t g_inCar;
extern std::mutex g_inCarLock;
extern std::atomic<bool> g_gpsDisabled;

// Quality level from bytes 20-23 into byte 24 (25-27 zeroed).
void determineGpsTimeQoS(gpsLocationData_t *rec);
// (level & 7) | ((state & 3) << 3) | (offset << 5).
uint32_t gpsScore(const gpsLocationData_t &rec);
// The NTP offset magnitude in microseconds from the loopstats file's last
// line; kOffsetNone when not available.
uint32_t getNtpOffset();
// Reads the offset from a loopstats text (the same rule).
uint32_t ntpOffsetFromText(const std::string &text);
// The in-car recorder's position text ("N,ddmm.mmmm,W,dddmm.mmmm") into
// rec: true when the four fields were read.
bool parseInCarText(const std::string &text, gpsLocationData_t *rec);
// MSG_GPS_DATA from peerlink: updates the in-car record (restarting its
// expiry), publishes it while the GPS is disabled.
void handleInCarText(const std::string &text);
// Expiry: the in-car record falls back to "no fix".
void reset_zr8_info(void *);
void handleSimulatedGpsData(const uint8_t *payload, size_t len);
// The in-car expiry timer (60 s, one shot).
void createInCarTimer();
void deleteInCarTimer();
// Fills the position from libgps data: 1 when written.
int extract_gps_location(const gps_data_t *data, gpsLocationData_t *rec);
bool has_gps_location_fix(const gps_data_t *data);
bool is_ignored_packet(const gps_data_t *data);
// The clock rule: sets the clock once from GPS time within four hours.
void extract_gps_time(const gps_data_t *data);
void log_gps_time_data(const gps_data_t *data);
// Whether the clock has been set from GPS (for tests).
bool gpsClockWasSet();
void resetGpsClockState();
// The record to publish: the in-car one when it has a fix and ours not.
gpsLocationData_t determine_next_gps_info(const gpsLocationData_t &own);
int syncSystemTimeToRtc();

// The GPS thread: started, stopped (joined), alive flag.
bool gpsThreadExists();
bool gpsThreadAlive();
void startGpsThread();
void stopGpsThread();

/* ---- daemon (fixtrack.cpp) ---- */

struct FixtrackOptions {
    bool background = false;
};
int parseOptions(int argc, char **argv, FixtrackOptions *opts);
void startUp(const FixtrackOptions &opts);
bool loopPass();
int shutDown();

// Appends sentence + CR LF to the receiver device: true when written.
bool sendGpsSentence(const char *sentence);
void gpsColdStart();

// The NTP configuration for mode 0 (standalone) or 1 (paired with address).
int reconfigure_ntp(int mode, const char *address);
// Rewrites the configuration text as the mode asks: false when refused.
bool editNtpConfig(std::string &text, bool gpsDisabled, int mode, const char *address);
void startNtpd();
void stopNtpd();
void startGpsd();
void stopGpsd();

/* ---- NMEA logging (nmea.cpp) ---- */

extern std::atomic<bool> nmeaThreadRunning;
void handleNmeaLogging();
// The module-version text gathered so far.
std::string moduleVersion();
// A version reply line's text between its first ',' and its '*', appended
// to version unless already there. True when the line was a version reply.
bool extractModuleVersion(const std::string &line, std::string &version);
void stopNmeaThread();

#endif
