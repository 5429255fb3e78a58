// Persistent records library; see stash.h.
#include "stash.h"

#include "cam_common.h"
#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/fdio.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char *kSysTickFile = "/sys/bus/i2c/drivers/stm32/1-0042/systick";
constexpr const char *kLifecycle = "lifecycled";
// Erased EEPROM bytes read as 0xFF, so a word with all bits set counts as not yet written.
constexpr uint32_t kErased = 0xFFFFFFFFu;
constexpr uint32_t kRestoreStep = 200; // ticks added at every restore

// The board EEPROMs: written in place; which failures raise MSG_ERROR 1.
struct Eeprom {
    const char *path;
    // Consulted only when a write cannot open the device. A read that cannot open one raises the
    // error for each EEPROM in the table, 1-0053 included.
    bool errorOnWrite;
};
const Eeprom kEeproms[] = {
    {"/sys/bus/i2c/devices/1-0050/eeprom", true},
    {"/sys/bus/i2c/devices/1-0051/eeprom", true},
    {"/sys/bus/i2c/devices/1-0052/eeprom", true},
    {"/sys/bus/i2c/devices/1-0053/eeprom", false},
};

// Matches the location as listed, before ZEL_ROOT is applied. A null result means a plain file,
// for which no MSG_ERROR is raised.
const Eeprom *eeprom(const char *path)
{
    for (const auto &e : kEeproms) {
        if (strcmp(e.path, path) == 0)
            return &e;
    }
    return nullptr;
}

// Sysfs entries cannot be replaced by renaming a new file over them, so they have to be written
// through their own path.
bool inPlace(const char *path)
{
    return strncmp(path, "/sys/", 5) == 0;
}

uint32_t getLe32(const uint8_t *p)
{
    // Built byte by byte so that the stored order does not depend on the CPU; the casts keep the
    // shift by 24 out of signed arithmetic.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t recordCrc(const uint8_t *record, int length)
{
    // The CRC field itself is left out: a 16-byte record is summed over its first 12 bytes. The
    // length must be at least 4, which callers ensure by refusing anything under 8.
    return static_cast<uint32_t>(crc32(0L, record, static_cast<uInt>(length - 4)));
}

void raiseLocationError()
{
    send_int_msg(kLifecycle, MSG_ERROR, CAM_ERR_RECORD_LOCATION);
}

// A file record: temporary name, sync, rename. false with errno kept.
bool replaceFile(const std::string &path, const void *record, size_t n, bool &opened)
{
    // a name of its own: two savers of one record must not share a file
    std::string tmp = path + ".tmp.XXXXXX";
    // mkostemp writes the chosen name back into tmp, so the rename and unlink below act on the
    // real file. It sits beside the target because rename works only within one filesystem.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    opened = fd >= 0;
    if (fd < 0)
        return false;
    // mkostemp creates the file with mode 0600, hence the fchmod. The data is synced before the
    // rename, so the record's name cannot come to point at content that is not yet on disk.
    bool ok = fchmod(fd, 0644) == 0 && zel::WriteAll(fd, record, n) && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
        // Keeps the trailing slash: "/var/zel/device_config" gives "/var/zel/". With no slash,
        // npos + 1 wraps to 0 and the empty result becomes "." below.
        std::string dir = path.substr(0, path.rfind('/') + 1);
        int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) { // make the rename itself durable
            fsync(dfd);
            close(dfd);
        }
        return true;
    }
    unlink(tmp.c_str());
    return false;
}

// An EEPROM record: written at its start, the rest of the device untouched.
bool writeInPlace(const std::string &path, const void *record, size_t n, bool &opened)
{
    // Without O_CREAT a missing device fails here instead of leaving an ordinary file in its
    // place.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    opened = fd >= 0;
    if (fd < 0)
        return false;
    bool ok = zel::WriteAll(fd, record, n) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool storeRecord(const char *location, const void *record, size_t n, bool &opened)
{
    // The method is chosen from the listed location, not the rooted path, since a ZEL_ROOT prefix
    // would hide the leading "/sys/".
    std::string path = zel::RootPath(location);
    return inPlace(location) ? writeInPlace(path, record, n, opened) : replaceFile(path, record, n, opened);
}

// Seconds from local midnight at the start of 2014-08-15 to now.
double secondsSinceEpoch()
{
    struct tm epoch;
    memset(&epoch, 0, sizeof epoch);
    epoch.tm_year = 2014 - 1900;
    // Months count from 0, so 7 is August. The -1 below lets mktime work out whether daylight
    // saving applies on that date.
    epoch.tm_mon = 7;
    epoch.tm_mday = 15;
    epoch.tm_isdst = -1;
    time_t start = mktime(&epoch);
    auto now = zel::GetClock().WallNow();
    time_t nowSec = static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    return difftime(nowSec, start);
}

} // namespace

extern "C" {

// Order matters for reads, where the first valid copy wins: the file is preferred and the EEPROM
// is the fallback. Writes go to both.
const char *const tickFileLocations[] = {"/var/zel/systick_file", "/sys/bus/i2c/devices/1-0050/eeprom", nullptr};
const char *const tickFileSDLocation[] = {"/var/zel/systick_file", nullptr};
const char *const prefsFileLocations[] = {"/sys/bus/i2c/devices/1-0051/eeprom", nullptr};
const char *const mfgDataFileLocations[] = {"/sys/bus/i2c/devices/1-0052/eeprom", "/var/zel/serial_number", nullptr};
const char *const devStatusFileLocations[] = {"/sys/bus/i2c/devices/1-0053/eeprom", nullptr};
const char *const metricsSysTickFileLocations[] = {"/var/zel/metadata/metrics_systick", nullptr};
const char *const devCfgFileLocations[] = {"/var/zel/device_config", nullptr};

int persistReadData(void *buffer, const char *const locations[], int length)
{
    zlog_notice(cat, "%s %p %p %d", __func__, buffer, static_cast<const void *>(locations), length);
    // Eight bytes is the smallest record: one content word, which the erased check below reads,
    // and the CRC.
    if (!buffer || !locations || length < 8)
        return 0;
    uint8_t *buf = static_cast<uint8_t *>(buffer);
    for (int i = 0; locations[i]; ++i) {
        const char *loc = locations[i];
        zlog_notice(cat, "Opening %s", loc);
        std::string path = zel::RootPath(loc);
        // Opened for writing too, because a missing CRC may be written back through this same
        // descriptor.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            zlog_warn(cat, "Unable to open %s", loc);
            if (eeprom(loc))
                raiseLocationError();
            continue;
        }
        size_t got = zel::ReadAll(fd, buf, static_cast<size_t>(length));
        memset(buf + got, 0, static_cast<size_t>(length) - got); // a short copy never passes for an older one
        uint32_t calc = recordCrc(buf, length);
        uint32_t stored = getLe32(buf + length - 4);
        bool valid;
        // Three cases: a stored CRC must match; an erased CRC after a written first word is
        // accepted and filled in; an erased CRC after an erased first word means an empty device.
        if (stored != kErased) {
            zlog_notice(cat, "%s Data size = %d crc = 0x%08x calc crc = 0x%08x", loc, length - 4, stored, calc);
            valid = stored == calc;
        } else if (getLe32(buf) != kErased) {
            zlog_notice(cat, "%s CRC field uninitialized replacing CRC with computed one", loc);
            putLe32(buf + length - 4, calc);
            bool opened = true;
            // ReadAll has moved the file position, so pwrite names offset 0 explicitly. A file
            // location is replaced by rename instead, and fd then still refers to the old file.
            bool written = inPlace(loc) ? pwrite(fd, buf, static_cast<size_t>(length), 0) == length && fsync(fd) == 0
                                        : replaceFile(path, buf, static_cast<size_t>(length), opened);
            if (!written)
                zlog_error(cat, "Unable to write %s", loc);
            // The content is accepted even if the CRC could not be stored; the next read finds the
            // field still erased and tries again.
            valid = true;
        } else {
            valid = false; // erased EEPROM
        }
        close(fd);
        if (valid)
            return 1;
    }
    // On failure the buffer holds the bytes of the last location that opened, or is untouched if
    // none did, so callers must not take it as a valid record.
    return 0;
}

int persistWriteData(void *record, const char *const locations[], int length)
{
    if (!record || !locations || length < 8)
        return -1;
    uint8_t *rec = static_cast<uint8_t *>(record);
    // This changes the caller's buffer, which is why record is not const. It happens once, so each
    // location receives identical bytes.
    putLe32(rec + length - 4, recordCrc(rec, length));
    int rc = 0;
    for (int i = 0; locations[i]; ++i) {
        const char *loc = locations[i];
        bool opened = false;
        if (storeRecord(loc, rec, static_cast<size_t>(length), opened))
            continue;
        // The failure is remembered but the loop goes on, so one bad location does not keep the
        // others from being updated.
        rc = -1;
        if (!opened) {
            zlog_error(cat, "Unable to open %s", loc);
            // Null for file locations, which are only logged.
            const Eeprom *e = eeprom(loc);
            if (e && e->errorOnWrite)
                raiseLocationError();
        } else {
            zlog_error(cat, "Unable to write %s: %s", loc, strerror(errno));
        }
    }
    return rc;
}

int PersistGetPrefs(void *buffer)
{
    // Each wrapper ties a location list to its record length; buffer must have room for the whole
    // record, 12 bytes here, CRC included.
    return persistReadData(buffer, prefsFileLocations, STASH_PREFS_LEN);
}

int PersistSavePrefs(void *record)
{
    return persistWriteData(record, prefsFileLocations, STASH_PREFS_LEN);
}

int PersistGetMfgData(void *buffer)
{
    return persistReadData(buffer, mfgDataFileLocations, STASH_MFGDATA_LEN);
}

int PersistSaveMfgData(void *record)
{
    return persistWriteData(record, mfgDataFileLocations, STASH_MFGDATA_LEN);
}

int PersistGetDevStatus(void *buffer)
{
    return persistReadData(buffer, devStatusFileLocations, STASH_DEVSTATUS_LEN);
}

int PersistSaveDevStatus(void *record)
{
    return persistWriteData(record, devStatusFileLocations, STASH_DEVSTATUS_LEN);
}

int PersistGetMetricsSysTick(void *buffer)
{
    return persistReadData(buffer, metricsSysTickFileLocations, STASH_METRICS_SYSTICK_LEN);
}

int PersistSaveMetricsSysTick(void *record)
{
    return persistWriteData(record, metricsSysTickFileLocations, STASH_METRICS_SYSTICK_LEN);
}

int PersistGetDevCfg(void *buffer)
{
    return persistReadData(buffer, devCfgFileLocations, STASH_DEVCFG_LEN);
}

int PersistSaveDevCfg(void *record)
{
    return persistWriteData(record, devCfgFileLocations, STASH_DEVCFG_LEN);
}

int PersistGetSysTick(void)
{
    uint8_t rec[STASH_SYSTICK_LEN] = {0};
    int rc = 0;
    uint32_t tick;
    if (persistReadData(rec, tickFileLocations, STASH_SYSTICK_LEN) == 1) {
        tick = getLe32(rec);
    } else {
        zlog_warn(cat, "No valid systick found. Systick set to Bluefinch epoch of 8/15/2014");
        // The tick runs at two per second: one day after the epoch is 86400 s, or 172800 ticks,
        // and 173000 once the restore step is added.
        double ticks = secondsSinceEpoch() * 2.0;
        // Converting a double outside the uint32_t range is undefined, so a clock set before the
        // epoch gives 0 and one too far ahead gives the maximum.
        tick = ticks <= 0.0 ? 0 : ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
        rc = -1;
    }
    tick += kRestoreStep;
    zlog_notice(cat, "%s: %u", __func__, tick);
    int fd = open(zel::RootPath(kSysTickFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "Unable to open sysfs systick file");
        return -2;
    }
    char text[16];
    // The largest value has ten digits, so the text and its terminator fit in 16 bytes.
    int n = snprintf(text, sizeof text, "%u", tick);
    bool ok = zel::WriteAll(fd, text, static_cast<size_t>(n));
    ok = close(fd) == 0 && ok;
    if (!ok) {
        zlog_error(cat, "Unable to write sysfs systick file");
        return -2;
    }
    // Still -1 when the epoch was used, although the tick was written; a failure on the systick
    // file returns -2 earlier and hides that.
    return rc;
}

int PersistSaveSysTick(int fileOnly)
{
    int fd = open(zel::RootPath(kSysTickFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "Unable to open sysfs systick file");
        return -2;
    }
    // One byte more than is read, so the text stays terminated for strtoul, which stops at the
    // first non-digit and gives 0 if there are no digits.
    char text[33] = {0};
    zel::ReadAll(fd, text, 32);
    close(fd);
    uint8_t rec[STASH_SYSTICK_LEN] = {0};
    // Only bytes 0 to 3 are set here; persistWriteData puts the CRC in bytes 4 to 7.
    putLe32(rec, static_cast<uint32_t>(strtoul(text, nullptr, 10)));
    return persistWriteData(rec, fileOnly ? tickFileSDLocation : tickFileLocations, STASH_SYSTICK_LEN);
}

} // extern "C"
