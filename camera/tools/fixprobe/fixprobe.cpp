/*
 * Drives a GPS receiver over a serial port and turns its NMEA text into a fix display, log
 * entries, LED states and tones. Start has to succeed before Step, because it opens the descriptor
 * that Step polls. A Step first shows what earlier passes left in the shared counters, then
 * sleeps, waits for input and tries serial text before a pulse event. Received bytes gather in one
 * buffer, which ProcessText cuts into lines for ProcessLine; the GSV and GGA parsers behind it
 * update those counters. Feed joins the same path without needing a port.
 */
#include "fixprobe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <camcore.h>
#include <zelsys/clock.h>
#include <zelsys/root.h>

#ifndef FIXPROBE_AIDING_LAT
// The three defaults hang on the latitude macro alone, so a build that defines it must define
// longitude and altitude too.
#define FIXPROBE_AIDING_LAT "0.0"
#define FIXPROBE_AIDING_LON "0.0"
#define FIXPROBE_AIDING_ALT "0"
#endif

namespace fixprobe {

namespace {

using std::chrono::milliseconds;

const char kSerial[] = "/dev/ttyS1";
const char kPpsValue[] = "/sys/class/gpio/gpio6/value";
const char kOriginMarker[] = "/var/log/is_origin";
const char kColdMarker[] = "/var/log/cold_start";
const char kWarmMarker[] = "/var/log/warm_start";
const char kLog[] = "/var/log/gps_signal.log";
const char kMcu[] = "/sys/bus/i2c/drivers/stm32/1-0042/";

const long long kGpsEpoch = 315964800; // 1980-01-06 00:00:00 UTC
const long long kLeapSeconds = 18;     // GPS - UTC since 2017-01-01
const long kSecondsPerWeek = 604800;

const int kDotMatrixBoard = 4;
const int kNoDataPolls = 5;   // more than this: "NO DATA"
const int kOneBytePolls = 6;  // this many: "ONE BYTE"
const milliseconds kLoopPause(500);
const milliseconds kWaitLimit(5000);
const milliseconds kWaitSlice(50);

bool Exists(const char *devicePath)
{
    return access(zel::RootPath(devicePath).c_str(), F_OK) == 0;
}

// A non-negative number from up to 6 leading digits of s[0..n); -1 if none.
int Number(const char *s, size_t n)
{
    int v = -1;
    // The six-digit limit keeps v at 999999 or less, so the int cannot overflow however long the
    // field is. Parsing stops at the first other character: "46x" gives 46.
    for (size_t i = 0; i < n && i < 6 && s[i] >= '0' && s[i] <= '9'; i++)
        v = (v < 0 ? 0 : v * 10) + (s[i] - '0');
    return v;
}

const char *Find(const char *s, size_t n, const char *needle)
{
    size_t m = strlen(needle);
    // The sum i + m is compared because n - m would wrap around for a line shorter than the
    // needle.
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(s + i, needle, m) == 0)
            return s + i;
    return nullptr;
}

// Points into the caller's text and is not zero-terminated, so it is usable only while that buffer
// stays unchanged.
struct Field {
    const char *p;
    size_t len;
    char end; // ',', '*', or 0 at the end of the line
};

// Splits s[0..n) at commas up to the "*".
std::vector<Field> Fields(const char *s, size_t n)
{
    std::vector<Field> f;
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        char c = i < n ? s[i] : 0;
        // The extra round at i == n closes the last field, so even empty input yields one field.
        // "A,,B*5C" gives "A", "" and "B" ending in ',', ',' and '*'; the checksum digits are left
        // out.
        if (c == ',' || c == '*' || i == n) {
            f.push_back({s + start, i - start, c});
            if (c != ',')
                break;
            start = i + 1;
        }
    }
    return f;
}

} // namespace

GpioPpsLine::~GpioPpsLine()
{
    if (fd_ >= 0)
        close(fd_);
}

int GpioPpsLine::Open()
{
    fd_ = open(zel::RootPath(kPpsValue).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
        char c;
        ssize_t r = read(fd_, &c, 1); // the first read arms the priority event
        (void)r;
    }
    return fd_;
}

bool GpioPpsLine::Acknowledge()
{
    char c;
    // The previous read moved the offset past the value, so it has to be rewound. Reading again
    // also clears the priority event, which poll would otherwise keep reporting.
    return fd_ >= 0 && lseek(fd_, 0, SEEK_SET) == 0 && read(fd_, &c, 1) == 1;
}

std::string NmeaChecksummed(const std::string &body)
{
    size_t star = body.find('*');
    // Text without a leading '$' or without a '*' comes back unchanged.
    if (body.empty() || body[0] != '$' || star == std::string::npos)
        return body;
    unsigned sum = 0;
    // The XOR covers the characters between '$' and '*', excluding both. "$PSRF125*" sums to 0x21
    // and becomes "$PSRF125*21" plus CR LF; whatever followed the star is replaced.
    for (size_t i = 1; i < star; i++)
        sum ^= static_cast<unsigned char>(body[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body.substr(0, star) + tail;
}

void GpsWeekTime(long long unixSeconds, long *week, long *timeOfWeek)
{
    // GPS time does not step for leap seconds, so they are added to Unix time. For 1700000000 this
    // gives 1384035218, which is week 2288 and second 252818. The week is the full count, not
    // reduced modulo 1024.
    long long gps = unixSeconds - kGpsEpoch + kLeapSeconds;
    *week = static_cast<long>(gps / kSecondsPerWeek);
    *timeOfWeek = static_cast<long>(gps % kSecondsPerWeek);
}

Probe::Probe(PpsLine &pps, AidingPosition aiding) : pps_(pps), aiding_(std::move(aiding))
{
    buf_[0] = 0;
}

Probe::~Probe()
{
    if (serial_ >= 0)
        close(serial_);
}

AidingPosition Probe::DefaultAiding()
{
    return {FIXPROBE_AIDING_LAT, FIXPROBE_AIDING_LON, FIXPROBE_AIDING_ALT};
}

std::string Probe::Sysfs(const char *name) const
{
    return std::string(kMcu) + name;
}

bool Probe::WriteSysfs(const std::string &devicePath, const std::string &text)
{
    // Without O_CREAT a missing attribute is reported as false instead of becoming an ordinary
    // file. True means only that the open worked, even if the write was refused.
    int fd = open(zel::RootPath(devicePath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t r = write(fd, text.data(), text.size()); // a value that cannot be written is skipped
    (void)r;
    close(fd);
    return true;
}

void Probe::AppendLog(const std::string &text)
{
    // Opening and closing for each entry hands the text to the kernel before returning, so a later
    // kill of the process does not lose it. The "e" keeps the descriptor out of executed programs.
    FILE *f = fopen(zel::RootPath(kLog).c_str(), "ae");
    if (f == nullptr)
        return;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string Probe::TimeStamp() const
{
    time_t now = zel::Clock::Wall::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    localtime_r(&now, &tm);
    char s[64];
    snprintf(s, sizeof s, "%d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return s;
}

void Probe::SendCommand(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from done. An interrupted
        // call is repeated; after another error the rest of the sentence is dropped without notice
        // to the caller.
        ssize_t n = write(serial_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

int Probe::Start()
{
    dotMatrix_ = getBoardType() == kDotMatrixBoard;
    serial_ = open(zel::RootPath(kSerial).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (serial_ < 0) {
        printf("Couldn't open UART\n");
        fflush(stdout);
        perror(kSerial);
        return -1;
    }
    origin_ = Exists(kOriginMarker);
    if (origin_)
        printf("Found origin file, using Origin mode\n");
    bool cold = Exists(kColdMarker);
    if (cold)
        printf("Forcing a cold start\n");
    bool warm = Exists(kWarmMarker);
    if (warm)
        printf("Warm start with lat/long pre-programmed\n");

    struct termios tio;
    // Zeroed local and output flags mean raw mode: no line editing, no echo and no newline
    // translation.
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_iflag = IGNPAR;
    // A blocking read returns once 8 bytes are there, or after a gap of 0.2 s following the first
    // byte. HandleSerial reads only when far more than 8 bytes are waiting, so it does not stall
    // here.
    tio.c_cc[VMIN] = 8;
    tio.c_cc[VTIME] = 2;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // Input received under the previous port settings is discarded.
    tcflush(serial_, TCIFLUSH);
    tcsetattr(serial_, TCSANOW, &tio);

    AppendLog(TimeStamp() + " Starting fixprobe:\n");

    std::string closing, aiding;
    char body[256];
    time_t now = zel::Clock::Wall::to_time_t(zel::GetClock().WallNow());
    // Both branches choose the closing sentence and build an aiding sentence in body, left with a
    // bare '*' for NmeaChecksummed to complete. Only a warm start sends body.
    if (!origin_) {
        closing = "$PSRF125*21\r\n";
        if (cold)
            SendCommand("$PSRF101,0,0,0,0,0,0,12,4*10\r\n");
        long week, tow;
        // The receiver's week and time of week come from the same clock reading as the UTC fields
        // in the other branch.
        GpsWeekTime(static_cast<long long>(now), &week, &tow);
        snprintf(body, sizeof body, "$PSRF104,%s,%s,%s,0,%ld,%ld,12,%d*", aiding_.latitude.c_str(),
                 aiding_.longitude.c_str(), aiding_.altitude.c_str(), tow, week, 3);
    } else {
        closing = "$PMTK605*31\r\n";
        for (const char *s : {"$PMTK313,1*2E\r\n", "$PMTK301,2*2E\r\n", "$PMTK286,1*23\r\n", "$PMTK311,0*2D\r\n",
                              "$PMTK353,1,1*37\r\n"})
            SendCommand(s);
        if (cold)
            SendCommand("$PMTK103*30\r\n");
        struct tm utc;
        gmtime_r(&now, &utc);
        snprintf(body, sizeof body, "$PMTK741,%s,%s,%s,%04d,%02d,%02d,%02d,%02d,%02d*", aiding_.latitude.c_str(),
                 aiding_.longitude.c_str(), aiding_.altitude.c_str(), utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    // The aiding sentence goes out before the closing one, with half a second between them. The
    // closing sentence is sent in every mode.
    if (warm) {
        aiding = NmeaChecksummed(body);
        printf("Full message is [%s]\n", aiding.c_str());
        SendCommand(aiding);
        zel::GetClock().SleepFor(milliseconds(500));
    }
    SendCommand(closing);

    // A missing pulse line is not fatal; Step then polls the serial port alone.
    ppsFd_ = pps_.Open();
    if (ppsFd_ < 0)
        printf("Couldn't open PPS GPIO, might not be exported yet\n");
    WriteSysfs(Sysfs("percent_element"), "1");
    WriteSysfs(Sysfs("percent"), "0");
    fflush(stdout);
    return 0;
}

void Probe::Step()
{
    UpdateDisplay();
    zel::Clock &clock = zel::GetClock();
    clock.SleepFor(kLoopPause);

    struct pollfd fds[2] = {{serial_, POLLIN, 0}, {ppsFd_, POLLPRI, 0}};
    nfds_t n = ppsFd_ >= 0 ? 2 : 1;
    auto deadline = clock.Now() + kWaitLimit;
    int ready = 0;
    // poll gets a zero timeout and the waiting goes through the zel clock, so a substituted clock
    // controls it too. That is about 100 slices of 50 ms before the limit. A poll error also ends
    // the loop and leaves idle_ as it was.
    for (;;) {
        ready = poll(fds, n, 0);
        if (ready != 0 || clock.Now() >= deadline)
            break;
        clock.SleepFor(kWaitSlice);
    }
    if (ready == 0) {
        printf("Timeout.  No events ready\n");
        idle_ = true;
    } else if (ready > 0) {
        // Serial text goes first. When some was read, the pulse is not acknowledged in this pass
        // and is left for a later one.
        bool handled = HandleSerial();
        if (!handled && n == 2 && (fds[1].revents & POLLPRI))
            handled = HandlePps();
        idle_ = !handled;
    }
    fflush(stdout);
}

bool Probe::HandlePps()
{
    if (!pps_.Acknowledge())
        return false;
    pulse_ ^= 1;
    return true;
}

bool Probe::HandleSerial()
{
    int waiting = 0;
    // A failed query counts as no waiting data.
    if (ioctl(serial_, FIONREAD, &waiting) < 0)
        waiting = 0;
    if (waiting == 1) {
        printf("Only 1 byte on UART.  Problem with module?\n");
        // Each counter is cleared by the other case and by larger input, so both measure
        // consecutive passes.
        oneByte_++;
        noData_ = 0;
        return false;
    }
    if (waiting == 0) {
        noData_++;
        oneByte_ = 0;
        return false;
    }
    noData_ = 0;
    oneByte_ = 0;
    // The bytes stay in the driver's queue, and the pass counts as unhandled, which makes Step set
    // idle_.
    if (waiting < kReadThreshold)
        return false; // let more arrive
    // New bytes go behind the partial line kept from before, and one place is held back for the
    // terminator that ProcessText writes.
    ssize_t r = read(serial_, buf_ + kept_, kBufferSize - 1 - kept_);
    if (r <= 0)
        return false;
    if (r == 1)
        printf("It was %X\n", static_cast<unsigned char>(buf_[kept_]));
    ProcessText(kept_ + static_cast<size_t>(r));
    return true;
}

void Probe::Feed(const char *data, size_t n)
{
    while (n > 0) {
        // ProcessText leaves kept_ below kBufferSize - 1, so room is at least 1 and the loop
        // always advances.
        size_t room = kBufferSize - 1 - kept_;
        size_t take = n < room ? n : room;
        memcpy(buf_ + kept_, data, take);
        ProcessText(kept_ + take);
        data += take;
        n -= take;
    }
}

// len counts from the start of buf_, including the bytes kept earlier, and may be at most
// kBufferSize - 1.
void Probe::ProcessText(size_t len)
{
    buf_[len] = 0;
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        if (buf_[i] == '\n') {
            ProcessLine(buf_ + start, i - start);
            start = i + 1;
        }
    }
    kept_ = len - start;
    // Possible only when the buffer is full and held no newline, since any complete line makes the
    // remainder shorter.
    if (kept_ >= kBufferSize - 1) {
        // no line end in a whole buffer: drop it rather than stall
        printf("Dropped %zu bytes without a line end\n", kept_);
        kept_ = 0;
    }
    // The unfinished tail moves to the front, where the next read continues it; the ranges may
    // overlap, hence memmove. From "AB\nCD", "AB" is processed and "CD" kept.
    memmove(buf_, buf_ + start, kept_);
    buf_[kept_] = 0;
}

void Probe::ProcessLine(const char *line, size_t len)
{
    for (const char *tag : {"PSRF195", "PMTK705"}) {
        const char *p = Find(line, len, tag);
        if (p != nullptr) {
            p += strlen(tag);
            size_t rest = len - static_cast<size_t>(p - line);
            const char *star = static_cast<const char *>(memchr(p, '*', rest));
            std::string fw(p, star ? static_cast<size_t>(star - p) : rest);
            printf("Firmware string was [%s]\n", fw.c_str());
            if (fw.find("5.7.7") != std::string::npos)
                firmware_ = true;
        }
    }
    // The text is passed from the tag onward, so the tag is field 0 whatever precedes it. "GGA,"
    // matches any talker prefix, while GSV is taken only with "GP".
    if (const char *p = Find(line, len, "GPGSV"))
        Gsv(p, len - static_cast<size_t>(p - line));
    if (const char *p = Find(line, len, "GGA,"))
        Gga(p, len - static_cast<size_t>(p - line));
}

void Probe::Gsv(const char *s, size_t len)
{
    std::vector<Field> f = Fields(s, len);
    // Field 2 is the sentence number; number 1 opens a new cycle, so the per-cycle values restart
    // and later sentences add to them.
    if (f.size() > 2 && Number(f[2].p, f[2].len) == 1) {
        heard_ = 0;
        best_ = 0;
        bestSat_ = 0;
    }
    std::string log;
    // Satellites come in groups of four fields, with the number first and the signal last.
    // "GPGSV,1,1,02,05,40,083,46,12,17,308,*" records satellite 5 at 46 and skips 12, whose signal
    // is empty.
    for (size_t g = 4; g + 3 < f.size(); g += 4) {
        const Field &sig = f[g + 3];
        // A signal that runs to the end of the line may have been cut short, so it is not used.
        if (sig.end != ',' && sig.end != '*')
            break;
        int signal = Number(sig.p, sig.len);
        int sat = Number(f[g].p, f[g].len);
        if (signal <= 0)
            continue;
        heard_++;
        if (log.empty())
            log = TimeStamp() + " Sat/Sig ";
        log += " " + std::to_string(sat) + ":" + std::to_string(signal) + " ";
        // highest_ lasts for the whole run, while best_ belongs to the current cycle.
        if (signal > highest_)
            highest_ = signal;
        if (signal > best_) {
            best_ = signal;
            bestSat_ = sat;
        }
    }
    if (!log.empty())
        AppendLog(log + "\n");
    // Written after each sentence, so within a cycle it shows the best signal so far.
    WriteSysfs(Sysfs("percent"), std::to_string(best_));
    if (best_ > 0)
        printf("Signal for Sat %d was %d\n", bestSat_, best_);
}

void Probe::Gga(const char *s, size_t len)
{
    std::vector<Field> f = Fields(s, len);
    if (f.size() > 6 && f[6].len >= 1 && f[6].p[0] >= '0' && f[6].p[0] <= '9') {
        quality_ = f[6].p[0] - '0';
        printf("Quality Field is %c, %d\n", f[6].p[0], quality_);
        // Lock changes act once, on the transition; repeated sentences with the same state cause
        // no more tones or log entries. An empty quality field changes nothing.
        if (quality_ > 0 && !locked_) {
            printf("Locked for the first time\n");
            locked_ = true;
            Tones("80", "100");
            AppendLog("LOCKED\n");
            WriteSysfs(Sysfs("pwr_led"), "1");
        } else if (quality_ == 0 && locked_) {
            printf("Lost lock \n");
            locked_ = false;
            Tones("60", "50");
            AppendLog("SIGNAL_LOST\n");
            WriteSysfs(Sysfs("pwr_led"), "0");
        }
    }
    if (f.size() > 7 && f[7].len >= 1) {
        // At most two digits are used, and an unreadable count leaves satsUsed_ alone.
        int sats = Number(f[7].p, f[7].len < 2 ? f[7].len : 2);
        if (sats >= 0) {
            satsUsed_ = sats;
            printf("Satellite Field is %c%c %d\n", f[7].p[0], f[7].len > 1 ? f[7].p[1] : f[7].end, sats);
        }
    }
}

// Blocks the main loop for 700 ms of clock time, and ends by writing "0".
void Probe::Tones(const char *first, const char *second)
{
    const std::string speaker = Sysfs("speaker");
    WriteSysfs(speaker, first);
    zel::GetClock().SleepFor(milliseconds(200));
    WriteSysfs(speaker, second);
    zel::GetClock().SleepFor(milliseconds(500));
    WriteSysfs(speaker, "0");
}

void Probe::UpdateDisplay()
{
    char text[32];
    // Despite the different comparisons, both messages appear from the sixth pass in a row.
    if (noData_ > kNoDataPolls) {
        snprintf(text, sizeof text, "NO DATA");
    } else if (oneByte_ >= kOneBytePolls) {
        snprintf(text, sizeof text, "ONE BYTE");
    } else {
        // A fix shows its quality digit; without one, origin mode wins over the firmware flag.
        // Quality 1 with 8 satellites used and pulse 1 gives "1:08-1 /"; no fix with 5 heard and
        // highest signal 42 gives "N:05-42-".
        char first = quality_ > 0 ? static_cast<char>('0' + quality_) : origin_ ? 'G' : firmware_ ? '-' : 'N';
        int a = satsUsed_ > 0 ? satsUsed_ : heard_;
        int b = satsUsed_ > 0 ? pulse_ : highest_;
        if (dotMatrix_)
            snprintf(text, sizeof text, "\x0F%c:%02d-%-2d", first, a, b);
        else
            snprintf(text, sizeof text, "%c:%02d-%-2d%c", first, a, b, idle_ ? 'X' : blink_ ? '/' : '-');
    }
    if (!WriteSysfs(Sysfs(dotMatrix_ ? "dmd_chars" : "lcd_chars"), text))
        printf("Couldn't open LCD\n");
    WriteSysfs(Sysfs("rec_led"), std::to_string(pulse_));
    // Replaces the "1" or "0" that Gga wrote on a lock change with the quality number.
    WriteSysfs(Sysfs("pwr_led"), std::to_string(quality_));
    blink_ ^= 1;
}

} // namespace fixprobe
