// fixtrack as a process (isolated): Debian's gpsd fed by gpsfake with NMEA
// logs the test writes, the real gpspipe and start-stop-daemon, recording
// stubs for modprobe, hwclock and start_pps, a start_ntpd stub that keeps a
// process named ntpd alive, and fake camera processes. ZEL_TIME_SCALE=20.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "fixtrack.h"
#include "zeltest/hex.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using zeltest::WaitUntil;
using Bytes = std::vector<uint8_t>;

// Default NTP configuration the daemon copies and edits. The "# zr8 server" line marks where a
// paired server goes, and the 127.127 lines are the local GPS and PPS references that get
// commented out when GPS is disabled.
const char kNtpBase[] = "driftfile /var/zel/ntp.drift\n"
                        "# zr8 server\n"
                        "server 127.127.28.0 minpoll 4 prefer\n"
                        "fudge 127.127.28.0 refid GPS\n"
                        "server 127.127.22.0 minpoll 4\n"
                        "fudge 127.127.22.0 refid PPS\n";

// Frames a sentence body as NMEA 0183 does: a dollar sign, the body, a star, the XOR of the body's
// characters as two upper-case hex digits, then CR LF. gpsd discards sentences whose checksum does
// not match.
std::string nmea(const std::string &body)
{
    unsigned sum = 0;
    // The cast matters where char is signed: a negative value would set the high bits of the sum
    // and print more than two digits.
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// cycles of RMC and GGA at a position, stamped ahead of the clock
std::string nmeaLog(long aheadSeconds, const std::vector<std::pair<std::string, std::string>> &positions)
{
    // Each position lasts ten seconds with one RMC and one GGA per second, and the time runs on
    // from one position to the next. Two positions give 20 seconds and 40 sentences, with the
    // second position starting at second 10.
    std::string out;
    time_t t = time(nullptr) + aheadSeconds;
    for (const auto &pos : positions) {
        for (int i = 0; i < 10; ++i, ++t) {
            struct tm tm;
            // NMEA times are UTC, so local time would shift the stamps by the zone offset and
            // spoil the clock tests.
            gmtime_r(&t, &tm);
            char hms[16], dmy[16];
            strftime(hms, sizeof hms, "%H%M%S.00", &tm);
            strftime(dmy, sizeof dmy, "%d%m%y", &tm);
            // RMC is the sentence that carries the date, which gpsd needs for a full time; GGA has
            // only the time of day but adds fix quality and altitude.
            out += nmea("GPRMC," + std::string(hms) + ",A," + pos.first + "," + pos.second + ",0.0,0.0," + dmy + ",,,A");
            out += nmea("GPGGA," + std::string(hms) + "," + pos.first + "," + pos.second + ",1,08,1.0,10.0,M,0.0,M,,");
        }
    }
    return out;
}

// Gives each test its own file root, stub scripts and fake camera processes. A test calls start(),
// optionally with an NMEA log to replay, watches the records, files and log lines the daemon
// produces, and ends with stop(), which also checks the exit status.
class Fixtrack : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("/run/camcore/board/variant", "8");
        root.write(kGpsDevice, "");
        // Receiver powered: handleNmeaLogging collects only while this file starts with '1'.
        root.write(kGpioValue, "1");
        root.write(kNtpDefault, kNtpBase);
        root.write("/proc/modules", "");
        root.file("/var/zel/x");
        root.file("/var/run/x");
        root.file("/tmp/x");
        for (const char *s : {"modprobe", "hwclock", "start_pps"})
            stubs.Add(s);
        // start_ntpd keeps a process named ntpd; start_gpsd runs gpsfake
        mkdir((stubs.dir() + "/bin").c_str(), 0755);
        // A process takes its name from the file it was run as, so sleep started through this link
        // is found by pgrep -x ntpd.
        symlink("/bin/sleep", (stubs.dir() + "/bin/ntpd").c_str());
        script("start_ntpd", "echo \"$*\" >> \"$ZEL_STUB_DIR/ntpd.calls\"\n"
                             "case \"$1\" in\n"
                             "start|restart) pgrep -x ntpd >/dev/null || setsid \"$ZEL_STUB_DIR/bin/ntpd\" 1000 </dev/null >/dev/null 2>&1 & ;;\n"
                             "stop) pkill -x ntpd ;;\n"
                             "esac\n");
        // Without FIXTRACK_NMEA the script succeeds and starts nothing, which is how tests without
        // a log run. Otherwise it looks for the listener on port 2947 up to 100 times, 0.1 s
        // apart, so it returns after about ten seconds even if gpsd never listens.
        script("start_gpsd", "case \"$1\" in\n"
                             "start) [ -n \"$FIXTRACK_NMEA\" ] || exit 0\n"
                             "  setsid gpsfake -P 2947 -q -c 0.05 \"$FIXTRACK_NMEA\" </dev/null >/dev/null 2>&1 &\n"
                             "  # as the device's script: back once gpsd listens\n"
                             "  for i in $(seq 100); do ss -ltn | grep -q ':2947 ' && exit 0; sleep 0.1; done ;;\n"
                             "stop) pkill -f gpsfake; pkill -x gpsd ;;\n"
                             "esac\n");
        for (const char *p : {"mediacore", "factlog", "radiolink", "panelctl", "lifecycled", "peerlink"})
            procs.push_back(std::make_unique<FakeProc>(p));
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = stubs.dir() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    // Aborts on an unknown name, so a misspelling in a test ends the run instead of yielding a bad
    // reference.
    FakeProc &proc(const std::string &name)
    {
        for (auto &p : procs)
            if (p->name() == name)
                return *p;
        abort();
    }
    // A failed ASSERT in here returns from start() only; the calling test body carries on.
    void start(const std::string &nmeaText = "")
    {
        zeltest::LaunchOptions o;
        o.timeScale = 20;
        // With no text the variable stays unset and start_gpsd launches no gpsd.
        if (!nmeaText.empty()) {
            root.write("/nmea.log", nmeaText);
            o.env = {{"FIXTRACK_NMEA", root.file("/nmea.log")}};
        }
        daemon = std::make_unique<zeltest::Daemon>(FIXTRACK_PATH, o);
        // The first message from the daemon shows it is up and connected; the power-up command is
        // sent only after that.
        ASSERT_TRUE(proc("lifecycled").WaitReceived(1)) << daemon->Log();
        ASSERT_TRUE(proc("lifecycled").Command("send fixtrack 12 -")); // MSG_PWR_UP
    }
    // Payloads of the position messages one process has received so far, so a test can poll it
    // while the daemon runs.
    std::vector<Bytes> gpsRecords(const std::string &who = "mediacore")
    {
        std::vector<Bytes> out;
        for (auto &m : proc(who).Received())
            if (m.id == MSG_GPS_DATA)
                out.push_back(m.payload);
        return out;
    }
    static bool hasPrefix(const std::vector<Bytes> &records, const Bytes &prefix)
    {
        // The size is checked first because std::equal would read past the end of a shorter
        // record.
        for (auto &r : records)
            if (r.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.begin()))
                return true;
        return false;
    }
    void stop()
    {
        ASSERT_TRUE(proc("lifecycled").Command("send fixtrack 13 -"));
        EXPECT_EQ(0, daemon->Wait(30000)) << daemon->Log();
    }

    // Members are destroyed in reverse order, so the daemon goes first, while the fake processes,
    // stubs and file root it uses still exist. Keep it declared last.
    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::vector<std::unique_ptr<FakeProc>> procs;
    std::unique_ptr<zeltest::Daemon> daemon;
};

TEST_F(Fixtrack, PositionsPublishedClockSetOnceAndNmeaLogged)
{
    // One hour ahead is inside the four-hour limit, so the clock set is accepted. Two positions
    // are needed to see a second record published after a change.
    start(nmeaLog(3600, {{"4530.0000,N", "07315.0000,W"}, {"0000.0000,N", "00000.0000,E"}}));
    // a fix at 45 30 N 73 15 W, then at 0/0 (reported as S and W)
    ASSERT_TRUE(WaitUntil(60000, [&] { return hasPrefix(gpsRecords(), {1, 1, 'N', 45, 30, 0, 0, 'W', 73, 15, 0, 0}); }))
        << daemon->Log();
    ASSERT_TRUE(WaitUntil(60000, [&] { return hasPrefix(gpsRecords(), {1, 1, 'S', 0, 0, 0, 0, 'W', 0, 0, 0, 0}); }))
        << daemon->Log();
    auto records = gpsRecords();
    // the first one is the thread's initial record
    Bytes initial(32, 0);
    initial[1] = 1;
    // Both are little-endian. No offset is 0x07ffffff, and the score is that value shifted left by
    // 5, 0xffffffe0, with the low five bits for level and time state still zero.
    const Bytes offsetNone = {0xff, 0xff, 0xff, 0x07}, scoreNone = {0xe0, 0xff, 0xff, 0xff};
    std::copy(offsetNone.begin(), offsetNone.end(), initial.begin() + 20);
    std::copy(scoreNone.begin(), scoreNone.end(), initial.begin() + 28);
    EXPECT_EQ(zeltest::ToHex(initial), zeltest::ToHex(records[0]));
    // a fixed record: time fix, time state 2, no NTP offset, level 1
    for (auto &r : records) {
        if (r[0] == 1) {
            // Bytes 12 to 31 of the record. The last four are the score 0xfffffff1: 0xffffffe0 for
            // no offset, plus 1 for the level, plus 2 shifted left by 3 (16) for the time state.
            EXPECT_EQ(zeltest::FromHex("0100000002000000ffffff0701000000f1ffffff"), Bytes(r.begin() + 12, r.end()));
            break;
        }
    }
    // only changes are published
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_NE(records[i - 1], records[i]) << i;
    EXPECT_TRUE(hasPrefix(gpsRecords("panelctl"), {1, 1, 'N'}));

    // the clock: set once from GPS, one hour ahead
    ASSERT_TRUE(WaitUntil(20000, [&] { return root.exists("/run/zel-clock-set"); })) << daemon->Log();
    std::string set = root.read("/run/zel-clock-set");
    // The file gets one line per clock set, so a single newline means a single set.
    EXPECT_EQ(1, std::count(set.begin(), set.end(), '\n')) << set;
    // The expected value is worked out at the time of the check, after start-up and replay, so 120
    // s of slack is allowed.
    EXPECT_NEAR(static_cast<double>(time(nullptr) + 3600), std::stod(set), 120);
    EXPECT_EQ(1u, stubs.Calls("hwclock").size());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"pps_core"}, {"pps-zel-kavro"}}), stubs.Calls("modprobe"));

    // NMEA: a cycle logged under gps_data, the version query sent
    ASSERT_TRUE(daemon->WaitLog("[gps_data]", 30000)) << daemon->Log();
    EXPECT_TRUE(daemon->LogHas("Logging NMEA data in gps_data.nmea"));
    ASSERT_TRUE(WaitUntil(10000, [&] { return root.read(kGpsDevice).find("$PTWSVER,GET,TELIT*57\r\n") != std::string::npos; }));
    std::string gps0 = root.read(kGpsDevice);
    // The device is a plain file here, so it keeps what the daemon wrote, in order. Position 0
    // means these three set-up sentences went out before anything else.
    EXPECT_EQ(0u, gps0.find("$PMTK225,0*2B\r\n$PSRF101,0,0,0,0,0,0,12,4*10\r\n$PMTK353,1,0,0,0,0*2A\r\n")) << gps0;
    EXPECT_NE(std::string::npos, gps0.find("$PSRF125*21\r\n$PTWSVER,GET,TELIT*57\r\n"));
    stop();
}

TEST_F(Fixtrack, FarGpsTimeIsRefused)
{
    // Five hours is 18000 s, above the 14400 s limit. The rejection line is awaited first; without
    // it the two checks below would also pass before any GPS time had arrived.
    start(nmeaLog(5 * 3600, {{"4530.0000,N", "07315.0000,W"}}));
    ASSERT_TRUE(daemon->WaitLog("Rejecting GPS Time Change delta", 60000)) << daemon->Log();
    EXPECT_FALSE(root.exists("/run/zel-clock-set"));
    EXPECT_TRUE(stubs.Calls("hwclock").empty());
    stop();
}

TEST_F(Fixtrack, GpsDisabledNtpAndInCarPosition)
{
    ASSERT_TRUE(proc("lifecycled").Command("cfg 821 u8 1")); // GPS disabled
    // The third field is the offset in seconds: 0.066 s is 66000 us, the first value that is not
    // suitable.
    root.write(kLoopStats, "60000 1.0 0.066000 1\n");
    start();
    ASSERT_TRUE(daemon->WaitLog("Forcing GPS device in low power mode...")) << daemon->Log();
    // the line comes first, then the write
    EXPECT_TRUE(WaitUntil(30000, [&] { return root.read(kGpioValue) == "0"; })) << root.read(kGpioValue);
    // the in-car recorder's address makes the paired configuration
    ASSERT_TRUE(proc("peerlink").Command("sendtext fixtrack 137 10.0.0.5"));
    ASSERT_TRUE(daemon->WaitLog("Switch NTP Config to Paired Mode")) << daemon->Log();
    ASSERT_TRUE(WaitUntil(5000, [&] { return root.read(kNtpConf).find("server 10.0.0.5 iburst") != std::string::npos; }));
    EXPECT_NE(std::string::npos, root.read(kNtpConf).find("#server 127.127.28.0")) << "GPS references off";
    // An address with a blank in it would add words to the server line, so the whole text must be
    // refused.
    ASSERT_TRUE(proc("peerlink").Command("sendtext fixtrack 137 10.0.0.5 evil"));
    ASSERT_TRUE(daemon->WaitLog("Invalid NTP server address")) << daemon->Log();
    EXPECT_EQ(std::string::npos, root.read(kNtpConf).find("evil"));

    // 66000 us is never suitable; 65999 is, and the RTC is written once
    ASSERT_TRUE(WaitUntil(3000, [&] { return daemon->LogHas("starting ntpd..."); }));
    // Gives a wrong "suitable" line time to appear; checked at once, its absence would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(daemon->LogHas("NTP time is now suitable"));
    // The last line counts and the sign is dropped, so -0.065999 s reads as 65999 us, just below
    // the limit.
    root.write(kLoopStats, "60000 1.0 0.066000 1\n60001 1.0 -0.065999 1\n");
    ASSERT_TRUE(daemon->WaitLog("NTP time is now suitable.  Offset is 65999 us")) << daemon->Log();
    ASSERT_TRUE(daemon->WaitLog("Saving NTP derived system time to RTC"));
    ASSERT_TRUE(WaitUntil(30000, [&] { return !stubs.Calls("hwclock").empty(); })) << daemon->Log();
    // Leaves time for a second RTC write to show up before the calls are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1u, stubs.Calls("hwclock").size());

    // in-car position: published at once with the fix byte cleared
    ASSERT_TRUE(proc("peerlink").Command("sendtext fixtrack 117 N,4530.1234,W,07315.5678"));
    // 4530.1234 is 45 degrees, 30 minutes and 1234 ten-thousandths of a minute; 1234 is 0x04D2,
    // stored low byte first. The second byte, the source, is 0 for the in-car position and 1 for
    // the camera's own receiver.
    ASSERT_TRUE(WaitUntil(5000, [&] { return hasPrefix(gpsRecords(), {0, 0, 'N', 45, 30, 0xD2, 0x04, 'W', 73, 15}); }))
        << daemon->Log();
    size_t before = gpsRecords().size();
    for (const char *bad : {"N,4530.1234,W", "N,45x0,W,07315.5678"})
        ASSERT_TRUE(proc("peerlink").Command(std::string("sendtext fixtrack 117 ") + bad));
    // Waits for the message about the last bad text, so that both have been handled before the
    // records are counted again.
    ASSERT_TRUE(daemon->WaitLog("bad in-car position text: N,45x0,W,07315.5678")) << daemon->Log();
    EXPECT_EQ(before, gpsRecords().size());
    EXPECT_TRUE(stubs.Calls("modprobe").empty()) << "no GPS thread";
    stop();
}

TEST_F(Fixtrack, NoNmeaWhileDockedOrUnpowered)
{
    root.write("/run/camcore/board/binary0", "1"); // docked
    // The GPIO file still says '1', so docking alone holds the logging back. The fix awaited next
    // shows that gpsd is delivering data, so the missing log lines are not down to a silent
    // receiver.
    start(nmeaLog(0, {{"4530.0000,N", "07315.0000,W"}}));
    ASSERT_TRUE(WaitUntil(60000, [&] { return hasPrefix(gpsRecords(), {1, 1, 'N'}); })) << daemon->Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(daemon->LogHas("Logging NMEA data in")) << daemon->Log();
    EXPECT_FALSE(daemon->LogHas("[gps_data]"));
    // undocked: logging starts; the receiver powered off: it pauses
    root.write("/run/camcore/board/binary0", "0");
    // The same line was just shown to be absent, so finding it now ties the start of logging to
    // the undocking.
    ASSERT_TRUE(daemon->WaitLog("Logging NMEA data in", 20000)) << daemon->Log();
    ASSERT_TRUE(proc("lifecycled").Command("send fixtrack 97 -")); // MSG_SYS_SLEEP
    ASSERT_TRUE(daemon->WaitLog("Logging NMEA data paused...", 20000)) << daemon->Log();
    stop();
}

} // namespace
