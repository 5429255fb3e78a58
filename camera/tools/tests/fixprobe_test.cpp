// fixprobe driven in process: the receiver is a pty pair whose slave is
// "/dev/ttyS1" under the root, the clock a ManualClock, the PPS line a fake
// and every sysfs write captured.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <zelsys/clock.h>
#include <zelsys/runner.h>

#include "fixprobe.h"
#include "zeltest/temp_root.h"

namespace {

using Writes = std::vector<std::pair<std::string, std::string>>;

// The trailing slash lets a bare attribute name be appended. The temporary root is left out, so
// the result can be compared with the paths handed to WriteSysfs.
const char kMcu[] = "/sys/bus/i2c/drivers/stm32/1-0042/";

// An eventfd stands in for the line: a real descriptor that can be polled, but with a counter that
// starts at zero and is not written to by these tests, so it does not become readable. A test that
// wants a pulse calls HandlePps directly. The fake keeps the descriptor and closes it in its
// destructor.
class FakePps : public fixprobe::PpsLine {
public:
    bool present = true;
    int acks = 0;
    int Open() override
    {
        if (!present)
            return -1;
        fd_ = eventfd(0, EFD_CLOEXEC);
        return fd_;
    }
    bool Acknowledge() override
    {
        acks++;
        return fd_ >= 0;
    }
    ~FakePps() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

// Both overrides record their arguments and then call the real method. A test can therefore check
// the order of the values through To or log, and the resulting file through the temporary root, as
// Display does.
class CapturingProbe : public fixprobe::Probe {
public:
    using Probe::Probe;
    Writes writes;
    std::vector<std::string> log;
    // The values written to one file of the microcontroller, in order.
    std::vector<std::string> To(const std::string &name) const
    {
        std::vector<std::string> v;
        // The whole path is compared, so asking for "percent" does not also pick up the writes to
        // "percent_element".
        for (const auto &w : writes)
            if (w.first == kMcu + name)
                v.push_back(w.second);
        return v;
    }

protected:
    bool WriteSysfs(const std::string &path, const std::string &text) override
    {
        writes.emplace_back(path, text);
        return Probe::WriteSysfs(path, text);
    }
    void AppendLog(const std::string &text) override
    {
        log.push_back(text);
        Probe::AppendLog(text);
    }
};

// Kept as text because the warm start sentences must carry these exact characters:
// "47.6062,-122.3321,56" appears unchanged in both $PSRF104 and $PMTK741.
const fixprobe::AidingPosition kAiding{"47.6062", "-122.3321", "56"};

class FixProbe : public testing::Test {
protected:
    void SetUp() override
    {
        // The expected log stamps, such as "12/17 08:00:00", are local times, so the zone has to
        // be fixed whatever the machine uses.
        setenv("TZ", "UTC", 1);
        tzset();
        zel::SetClock(&clock);
        // 2026-12-17 08:00:00 UTC
        clock.SetWallTime(zel::Clock::Wall::time_point(std::chrono::seconds(1797494400)));
        for (const char *f : {"lcd_chars", "dmd_chars", "rec_led", "pwr_led", "percent_element", "percent", "speaker"})
            root.write(std::string(kMcu) + f, "");
        root.write("/var/log/.keep", "");
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a pointer to storage that a later call may overwrite, hence the copy. It
        // follows grantpt and unlockpt, which must both succeed before the slave can be opened.
        std::string slave = ptsname(master);
        root.file("/dev/ttyS1");
        ASSERT_EQ(symlink(slave.c_str(), (root.path() + "/dev/ttyS1").c_str()), 0);
        // This second descriptor on the slave also keeps the pty connected: on Linux a read from
        // the master fails once no slave is open, which would disturb tests that start several
        // probes in turn.
        watch = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // to see what is waiting
        ASSERT_GE(watch, 0);
    }
    void TearDown() override
    {
        // The seam holds a pointer to the clock member, so it is cleared before the fixture is
        // destroyed.
        zel::SetClock(nullptr);
        close(watch);
        close(master);
    }

    // Starts the probe and returns what it sent to the receiver.
    std::string Start(CapturingProbe &p)
    {
        // Google Test allows one stdout capture at a time. Start and Receive each open and close
        // their own, so a test must not call them while its own capture is running.
        testing::internal::CaptureStdout();
        int rc = p.Start();
        out += testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        return Drain();
    }

    // Collects what the probe sent until the line has been quiet for 100 ms. The wait is in real
    // time and is not affected by the ManualClock.
    std::string Drain()
    {
        std::string got;
        char b[1024];
        struct pollfd pfd = {master, POLLIN, 0};
        while (poll(&pfd, 1, 100) > 0) {
            ssize_t n = read(master, b, sizeof b);
            // A hang-up also makes poll return a positive number, so without this exit the loop
            // could spin with nothing to read.
            if (n <= 0)
                break;
            got.append(b, static_cast<size_t>(n));
        }
        return got;
    }

    // Writes text (padded to the read threshold) from the receiver and
    // lets the probe read it.
    void Receive(CapturingProbe &p, std::string text)
    {
        // Whole filler sentences of 28 characters are added, so the padding leaves no partial line
        // behind. Text that already has 256 bytes is sent as it is, which lets a test end a read
        // in the middle of a sentence.
        while (text.size() < 256)
            text += "$GPTXT,01,01,02,padding*00\r\n";
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // The bytes must have reached the slave before HandleSerial runs, because it reads nothing
        // while fewer than 256 are waiting.
        WaitFor(static_cast<int>(text.size()));
        testing::internal::CaptureStdout();
        bool handled = p.HandleSerial();
        out += testing::internal::GetCapturedStdout();
        EXPECT_TRUE(handled);
    }

    // Polls up to 200 times with 5 ms between, about one second of real time. FIONREAD counts the
    // waiting bytes without taking them from the probe.
    void WaitFor(int bytes)
    {
        for (int i = 0; i < 200; i++) {
            int n = 0;
            ioctl(watch, FIONREAD, &n);
            if (n >= bytes)
                return;
            usleep(5000);
        }
        FAIL() << "receiver text did not arrive";
    }

    std::string Display(CapturingProbe &p, bool dot = false)
    {
        // Each update moves the mark in the last column, so the number of Display calls matters:
        // successive calls show "-", "/", "-", "/".
        p.UpdateDisplay();
        return root.read(std::string(kMcu) + (dot ? "dmd_chars" : "lcd_chars"));
    }

    zeltest::TempRoot root;
    zel::ManualClock clock;
    FakePps pps;
    int master = -1, watch = -1;
    // Collects the text printed during Start and Receive across the whole test, so counts taken
    // from it cover all earlier steps as well.
    std::string out;
};

TEST_F(FixProbe, StartupSentencesPerMarker)
{
    const struct {
        std::vector<const char *> markers;
        std::string sent;
        const char *printed;
    } rows[] = {
        {{}, "$PSRF125*21\r\n", ""},
        {{"/var/log/cold_start"}, "$PSRF101,0,0,0,0,0,0,12,4*10\r\n$PSRF125*21\r\n", "Forcing a cold start\n"},
        {{"/var/log/is_origin"},
         "$PMTK313,1*2E\r\n$PMTK301,2*2E\r\n$PMTK286,1*23\r\n$PMTK311,0*2D\r\n$PMTK353,1,1*37\r\n$PMTK605*31\r\n",
         "Found origin file, using Origin mode\n"},
        {{"/var/log/is_origin", "/var/log/cold_start"},
         "$PMTK313,1*2E\r\n$PMTK301,2*2E\r\n$PMTK286,1*23\r\n$PMTK311,0*2D\r\n$PMTK353,1,1*37\r\n$PMTK103*30\r\n"
         "$PMTK605*31\r\n",
         "Forcing a cold start\n"},
        // GPS week 2449, time of week 374418 s (epoch 1980-01-06, 18 leap seconds)
        {{"/var/log/warm_start"}, "$PSRF104,47.6062,-122.3321,56,0,374418,2449,12,3*39\r\n$PSRF125*21\r\n",
         "Full message is [$PSRF104,47.6062,-122.3321,56,0,374418,2449,12,3*39\r\n]\n"},
        {{"/var/log/is_origin", "/var/log/warm_start"},
         "$PMTK313,1*2E\r\n$PMTK301,2*2E\r\n$PMTK286,1*23\r\n$PMTK311,0*2D\r\n$PMTK353,1,1*37\r\n"
         "$PMTK741,47.6062,-122.3321,56,2026,12,17,08,00,00*0A\r\n$PMTK605*31\r\n",
         "Warm start with lat/long pre-programmed\n"},
    };
    for (const auto &r : rows) {
        // The root is shared by the rows, so a marker left from the row before would change the
        // sentences of this one.
        for (const char *m : {"/var/log/cold_start", "/var/log/is_origin", "/var/log/warm_start"})
            unlink(root.file(m).c_str());
        for (const char *m : r.markers)
            root.write(m, "");
        out.clear();
        // A fresh probe per row makes To return the writes of this start alone.
        CapturingProbe p(pps, kAiding);
        std::string sent = Start(p);
        std::string name = r.markers.empty() ? "(none)" : r.markers.back();
        EXPECT_EQ(sent, r.sent) << name;
        EXPECT_NE(out.find(r.printed), std::string::npos) << name << ": " << out;
        EXPECT_EQ(p.To("percent_element"), std::vector<std::string>{"1"}) << name;
        EXPECT_EQ(p.To("percent"), std::vector<std::string>{"0"}) << name;
    }
    EXPECT_NE(root.read("/var/log/gps_signal.log").find("12/17 08:00:00 Starting fixprobe:\n"), std::string::npos);
}

// The checksum is the exclusive or of the characters between "$" and "*", written as two hex
// digits: for PSRF125 it is 21. The input ends at the star, and the digits and line end are
// appended.
TEST(FixProbeNmea, ChecksumAndGpsTime)
{
    EXPECT_EQ(fixprobe::NmeaChecksummed("$PSRF125*"), "$PSRF125*21\r\n");
    EXPECT_EQ(fixprobe::NmeaChecksummed("$PMTK353,1,1*"), "$PMTK353,1,1*37\r\n");
    long week, tow;
    fixprobe::GpsWeekTime(315964800, &week, &tow); // the GPS epoch, 18 s behind GPS time today
    EXPECT_EQ(week, 0);
    EXPECT_EQ(tow, 18);
    fixprobe::GpsWeekTime(1767225600, &week, &tow); // 2026-01-01 00:00:00 UTC, a Thursday
    EXPECT_EQ(week, 2399);
    // Days of the GPS week count from Sunday, so Thursday midnight is four full days, plus the 18
    // leap seconds.
    EXPECT_EQ(tow, 4 * 86400 + 18);
}

// In a GSV sentence the second number is the message's place in the cycle, and each satellite
// takes four fields, the last being its signal. Message 1 resets the count and the best signal,
// and later messages add to them: 4 satellites, then 4 + 2 = 6, then 1.
TEST_F(FixProbe, SatelliteSignals)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    Receive(p, "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,35*7A\r\n");
    EXPECT_EQ(p.satellitesHeard(), 4);
    EXPECT_EQ(p.bestSignal(), 46);
    EXPECT_EQ(p.highestSignal(), 46);
    ASSERT_EQ(p.log.size(), 2u);
    EXPECT_EQ(p.log[1], "12/17 08:00:00 Sat/Sig  1:46  2:41  12:39  14:35 \n");
    EXPECT_NE(out.find("Signal for Sat 1 was 46\n"), std::string::npos);

    // message 2 continues the cycle: an empty and a zero signal do not count
    Receive(p, "$GPGSV,2,2,08,15,30,050,48,17,10,100,,19,05,200,20,22,60,300,00*4F\r\n");
    EXPECT_EQ(p.satellitesHeard(), 6);
    EXPECT_EQ(p.bestSignal(), 48);
    EXPECT_EQ(p.log.back(), "12/17 08:00:00 Sat/Sig  15:48  19:20 \n");

    // a new cycle starts again; the highest signal since start stays
    Receive(p, "$GPGSV,1,1,01,05,40,083,30*40\r\n");
    EXPECT_EQ(p.satellitesHeard(), 1);
    EXPECT_EQ(p.bestSignal(), 30);
    EXPECT_EQ(p.highestSignal(), 48);
    // The first "0" comes from Start; the others are the best signal after each sentence, so the
    // value can fall again.
    EXPECT_EQ(p.To("percent"), (std::vector<std::string>{"0", "46", "48", "30"}));
    EXPECT_NE(out.find("Signal for Sat 5 was 30\n"), std::string::npos);
}

TEST_F(FixProbe, LockAndLossWithTones)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    auto before = clock.Now();
    // Quality 0, 1, 1, 0 gives one lock and one loss: the repeated 1 must not sound the tones or
    // log again.
    for (char q : {'0', '1', '1', '0'}) {
        Receive(p, std::string("$GPGGA,080000,4736.372,N,12219.926,W,") + q + ",08,0.9,56.0,M,-17.0,M,,*47\r\n");
    }
    EXPECT_FALSE(p.locked());
    EXPECT_EQ(p.satellitesUsed(), 8);
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("Locked for the first time\n"), 1u);
    EXPECT_EQ(count("Lost lock \n"), 1u);
    EXPECT_EQ(count("Quality Field is 1, 1\n"), 2u);
    EXPECT_EQ(count("Satellite Field is 08 8\n"), 4u);
    EXPECT_EQ(p.To("speaker"), (std::vector<std::string>{"80", "100", "0", "60", "50", "0"}));
    EXPECT_EQ(p.To("pwr_led"), (std::vector<std::string>{"1", "0"}));
    // The first log entry is the start line, so the comparison begins after it.
    EXPECT_EQ(std::vector<std::string>(p.log.begin() + 1, p.log.end()),
              (std::vector<std::string>{"LOCKED\n", "SIGNAL_LOST\n"}));
    // two tone sequences of 200 + 500 ms on the clock seam
    EXPECT_EQ(clock.Now() - before, std::chrono::milliseconds(1400));
}

TEST_F(FixProbe, SentenceSplitAcrossReads)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    std::string pad;
    while (pad.size() < 256)
        pad += "$GPTXT,01,01,02,padding*00\r\n";
    // The cut falls inside the satellite field: "1" here and "2" at the start of the next read
    // must join to 12. Until the line end arrives, the fix quality must stay 0 although its field
    // is complete.
    Receive(p, pad + "$GPGGA,080000,4736.372,N,12219.926,W,1,1");
    EXPECT_EQ(p.fixQuality(), 0);
    EXPECT_GT(p.kept(), 0u);
    Receive(p, "2,0.9,56.0,M,-17.0,M,,*47\r\n");
    EXPECT_EQ(p.fixQuality(), 1);
    EXPECT_EQ(p.satellitesUsed(), 12);
    EXPECT_EQ(p.kept(), 0u);
}

TEST_F(FixProbe, FirmwareAndDisplays)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    EXPECT_EQ(Display(p), "N:00-0 -");
    EXPECT_EQ(Display(p), "N:00-0 /");
    Receive(p, "$PSRF195,GSW3.5.0_5.7.7-SDK*1C\r\n");
    EXPECT_TRUE(p.firmwareFlag());
    EXPECT_NE(out.find("Firmware string was [,GSW3.5.0_5.7.7-SDK]\n"), std::string::npos) << out;
    Receive(p, "$GPGSV,1,1,02,01,40,083,46,02,17,308,41*7A\r\n");
    // Two satellites heard with a best signal of 46. Once there is a fix, the display changes to
    // the quality, the satellites used and the pulse: "2:07-1".
    EXPECT_EQ(Display(p), "-:02-46-");
    Receive(p, "$GPGGA,080000,4736.372,N,12219.926,W,2,07,0.9,56.0,M,-17.0,M,,*47\r\n");
    ASSERT_TRUE(p.HandlePps());
    EXPECT_EQ(Display(p), "2:07-1 /");
    EXPECT_EQ(p.To("rec_led").back(), "1");
    EXPECT_EQ(p.To("pwr_led").back(), "2");

    // the dot-matrix board
    root.write("/run/camcore/board/type", "4\n");
    root.write("/var/log/is_origin", "");
    CapturingProbe dot(pps, kAiding);
    Start(dot);
    // The hex escape ends at G, which is no hex digit, so the text is byte 15 followed by "G:00-0
    // ".
    EXPECT_EQ(Display(dot, true), "\x0FG:00-0 ");
}

TEST_F(FixProbe, SilentOrStuckReceiver)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; i++)
        EXPECT_FALSE(p.HandleSerial());
    EXPECT_EQ(Display(p), "NO DATA");
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(write(master, "x", 1), 1);
        WaitFor(1);
        EXPECT_FALSE(p.HandleSerial());
        char c;
        // HandleSerial leaves a lone byte in the line. Taking it out here makes the next round see
        // one byte again, not two.
        ASSERT_EQ(read(watch, &c, 1), 1);
    }
    out += testing::internal::GetCapturedStdout();
    EXPECT_EQ(Display(p), "ONE BYTE");
    EXPECT_NE(out.find("Only 1 byte on UART.  Problem with module?\n"), std::string::npos);

    // fewer than 256 bytes waiting: nothing read yet
    ASSERT_EQ(write(master, "$GPGGA,1", 8), 8);
    WaitFor(8);
    EXPECT_FALSE(p.HandleSerial());
    EXPECT_EQ(p.kept(), 0u);
}

// A line longer than the buffer is dropped; the next one is read.
TEST_F(FixProbe, OverlongLineIsDropped)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    testing::internal::CaptureStdout();
    std::string junk(5000, 'x');
    // The message reports 4095 of the 5000 bytes. The other 905 stand directly before the GGA
    // sentence with no line end between, and the sentence must still be found.
    p.Feed(junk.data(), junk.size());
    std::string gga = "$GPGGA,080000,4736.372,N,12219.926,W,1,05,0.9,56.0,M,-17.0,M,,*47\r\n";
    p.Feed(gga.data(), gga.size());
    out += testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.fixQuality(), 1);
    EXPECT_EQ(p.satellitesUsed(), 5);
    EXPECT_NE(out.find("Dropped 4095 bytes without a line end\n"), std::string::npos) << out;
}

// The main loop on the clock seam: a wait without input times out after 5 s
// and marks the display idle; PPS events flip the pulse.
TEST_F(FixProbe, MainLoopWaitsOnTheClock)
{
    CapturingProbe p(pps, kAiding);
    Start(p);
    auto before = clock.Now();
    testing::internal::CaptureStdout();
    p.Step();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Timeout.  No events ready\n"), std::string::npos);
    EXPECT_TRUE(p.idle());
    // The bound is above the 5 s timeout, so a step without input must spend at least another half
    // second on the clock.
    EXPECT_GE(clock.Now() - before, std::chrono::milliseconds(5500));
    EXPECT_EQ(Display(p), "N:00-0 X");
}

TEST_F(FixProbe, WithoutPpsFileGpsStillReported)
{
    // The real PPS line is used with no GPIO files under the root. Start must still return 0, and
    // only the pulse handling fails.
    fixprobe::GpioPpsLine gpio;
    CapturingProbe p(gpio, kAiding);
    Start(p);
    EXPECT_NE(out.find("Couldn't open PPS GPIO, might not be exported yet\n"), std::string::npos);
    Receive(p, "$GPGGA,080000,4736.372,N,12219.926,W,1,05,0.9,56.0,M,-17.0,M,,*47\r\n");
    EXPECT_EQ(p.fixQuality(), 1);
    EXPECT_FALSE(p.HandlePps());
    EXPECT_EQ(p.pulse(), 0);
}

TEST(FixProbeProgram, NoSerialPortExits255)
{
    zeltest::TempRoot root;
    std::string out;
    int st = zel::RunProgram({FIXPROBE_BIN}, &out);
    ASSERT_TRUE(WIFEXITED(st));
    // An exit status keeps eight bits, so -1 would also be seen as 255.
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_EQ(out, "Couldn't open UART\n");
}

} // namespace
