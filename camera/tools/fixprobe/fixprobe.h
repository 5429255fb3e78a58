// fixprobe: factory test of the GPS receiver. Talks NMEA on "/dev/ttyS1",
// watches the PPS line, shows the result through the power
// microcontroller's sysfs files and logs to "/var/log/gps_signal.log".
// Every path goes through zel::RootPath; sleeps and the aiding time through
// zel::GetClock(). The program is Start() then Step() forever; tests drive
// the steps in process.
#ifndef FIXPROBE_H
#define FIXPROBE_H

#include <cstddef>
#include <string>

namespace fixprobe {

// The PPS line: a descriptor that signals priority events, acknowledged by
// reading the value again.
class PpsLine {
public:
    virtual ~PpsLine() = default;
    // The descriptor to watch (POLLPRI), or -1 when the line is missing.
    virtual int Open() = 0;
    // Reads the value after an event; false when nothing could be read.
    virtual bool Acknowledge() = 0;
};

// The GPIO value file exported by the PPS module.
class GpioPpsLine : public PpsLine {
public:
    ~GpioPpsLine() override;
    int Open() override;
    bool Acknowledge() override;

private:
    int fd_ = -1;
};

struct AidingPosition {
    std::string latitude, longitude, altitude;
};

// The aiding sentences and their checksum (exposed for tests).
std::string NmeaChecksummed(const std::string &body); // "$...*" -> "$...*XX\r\n"
// GPS week and time of week of a Unix time (GPS epoch, leap seconds).
void GpsWeekTime(long long unixSeconds, long *week, long *timeOfWeek);

class Probe {
public:
    static constexpr size_t kBufferSize = 4096;
    static constexpr int kReadThreshold = 256;

    explicit Probe(PpsLine &pps, AidingPosition aiding = DefaultAiding());
    virtual ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    static AidingPosition DefaultAiding();

    // Opens and sets up the receiver and sends the start-up sentences;
    // -1 when the serial port cannot be opened.
    int Start();
    // One pass of the main loop: display, 500 ms sleep, wait, handle.
    void Step();

    void UpdateDisplay();
    // Handles waiting serial input; true when text was read.
    bool HandleSerial();
    // A PPS event: acknowledge it and flip the pulse toggle; true on success.
    bool HandlePps();
    // Takes receiver text as if just read (kept partial lines first).
    void Feed(const char *data, size_t n);

    // State a test may look at.
    bool origin() const { return origin_; }
    bool locked() const { return locked_; }
    bool firmwareFlag() const { return firmware_; }
    int fixQuality() const { return quality_; }
    int satellitesUsed() const { return satsUsed_; }
    int satellitesHeard() const { return heard_; }
    int bestSignal() const { return best_; }
    int highestSignal() const { return highest_; }
    int pulse() const { return pulse_; }
    bool idle() const { return idle_; }
    size_t kept() const { return kept_; }

protected:
    // Sysfs write: open, write the text, close; false when it cannot be
    // opened (the value is skipped).
    virtual bool WriteSysfs(const std::string &devicePath, const std::string &text);
    // Appends to the signal log.
    virtual void AppendLog(const std::string &text);

private:
    void SendCommand(const std::string &text);
    void ProcessText(size_t len);
    void ProcessLine(const char *line, size_t len);
    void Gsv(const char *s, size_t len);
    void Gga(const char *s, size_t len);
    void Tones(const char *first, const char *second);
    std::string TimeStamp() const;
    std::string Sysfs(const char *name) const;

    PpsLine &pps_;
    AidingPosition aiding_;
    int serial_ = -1;
    int ppsFd_ = -1;
    bool origin_ = false;
    bool dotMatrix_ = false;
    bool firmware_ = false;
    int noData_ = 0;
    int oneByte_ = 0;
    int quality_ = 0;
    int satsUsed_ = 0;
    bool locked_ = false;
    int heard_ = 0;
    int best_ = 0;
    int bestSat_ = 0;
    int highest_ = 0;
    int pulse_ = 0;
    int blink_ = 0;
    bool idle_ = false;
    char buf_[kBufferSize];
    size_t kept_ = 0;
};

} // namespace fixprobe

#endif
