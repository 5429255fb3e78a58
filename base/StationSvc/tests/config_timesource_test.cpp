// The docked camera's configuration (parser and the allowances it sets),
// the in-car recorder as time source, and allowances too large for the
// clock's range (they never expire, without overflow).
#include "station_fixture.h"

#include "stationsvc/KavroConfigParser.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"

#include <string>
#include <vector>

namespace stationtest {
namespace {

// Tests how configuration text becomes shutdown allowances, and how recorder addresses lead to
// script runs. The builders put together XML that goes either straight to the parser or into the
// file a StationSvcContext reads. The allowance tests drive a context directly, without starting
// the daemon; the time source tests start it and send it messages.
std::string Config(const std::string &network, const std::string &system, const std::string &vehicle = "")
{
    return "<?xml version=\"1.0\"?>\n<Configuration>" + network + vehicle + system + "</Configuration>\n";
}

// Charge comes first, wireless second. Both are text, so that malformed numbers can be passed in
// as well.
std::string Timeouts(const std::string &charge, const std::string &wireless)
{
    return "<SystemInfo><ShutdownTimeouts><MaxBatteryChargeTime>" + charge +
           "</MaxBatteryChargeTime><WirelessBeforeShutdown>" + wireless +
           "</WirelessBeforeShutdown></ShutdownTimeouts></SystemInfo>";
}

// The addresses and names all differ, so a field read from the wrong element shows up.
std::string Network(const std::string &mode)
{
    return "<NetworkConfiguration><BackendServer>10.1.2.3</BackendServer>"
           "<SecondaryBackendServer>10.1.2.4</SecondaryBackendServer>"
           "<BackendServerDomainName>up.example</BackendServerDomainName>"
           "<SecondaryBackendServerDomainName>up2.example</SecondaryBackendServerDomainName>"
           "<DnsServer1>10.0.0.53</DnsServer1><DnsServer2>10.0.0.54</DnsServer2>"
           "<EncryptedMode>" + mode + "</EncryptedMode></NetworkConfiguration>";
}

TEST(KavroConfigParser, ReadsEveryFieldAndNormalisesTheEncryptionMode)
{
    KavroConfigParser parser;
    KavroConfig c;
    // Numbers are read leniently: a leading space is skipped and trailing text dropped, so " 120"
    // gives 120 and "-7x" gives -7.
    ASSERT_TRUE(parser.ParseKavroConfigText(
        Config(Network("2"), Timeouts(" 120", "-7x"), "<VehicleInfo><Id>CAR 54</Id></VehicleInfo>"), c));
    EXPECT_EQ(c.vehicleId, "CAR 54");
    EXPECT_EQ(c.backendServer, "10.1.2.3");
    EXPECT_EQ(c.secondaryBackendServer, "10.1.2.4");
    EXPECT_EQ(c.backendServerDomainName, "up.example");
    EXPECT_EQ(c.secondaryBackendServerDomainName, "up2.example");
    EXPECT_EQ(c.dnsServer1, "10.0.0.53");
    EXPECT_EQ(c.dnsServer2, "10.0.0.54");
    EXPECT_EQ(c.encryptedMode, 2);
    EXPECT_EQ(c.maxBatteryChargeTime, 120);
    EXPECT_EQ(c.wirelessBeforeShutdown, -7);

    // Only 1 and 2 are kept; other numbers, text, an empty element and a value beyond 32 bits
    // become 0.
    const struct {
        const char *text;
        int32_t mode;
    } kModes[] = {{"1", 1}, {"2", 2}, {"3", 0}, {"0", 0}, {"-1", 0}, {"abc", 0}, {"", 0}, {"99999999999", 0}};
    for (const auto &m : kModes) {
        // A fresh object per row, so a mode left over from the row before cannot pass for a parsed
        // one.
        KavroConfig k;
        ASSERT_TRUE(parser.ParseKavroConfigText(Config(Network(m.text), ""), k));
        EXPECT_EQ(k.encryptedMode, m.mode) << m.text;
    }
}

// A missing element still lets parsing succeed, and the expected warning names the outermost one
// that is absent: without SystemInfo, the row lists nothing about the timeouts inside it. Warnings
// beyond those listed would go unnoticed, since only the listed ones are counted.
TEST(KavroConfigParser, MissingElementsAreWarnedAndMalformedTextRefused)
{
    struct Row {
        std::string text;
        bool ok;
        std::vector<std::string> warnings;
    };
    const Row kRows[] = {
        {Config("", ""), true, {"KAVRO config did not define SystemInfo"}},
        {Config("", "<SystemInfo/>"), true, {"KAVRO config did not define ShutdownTimeouts"}},
        {Config("", "<SystemInfo><ShutdownTimeouts/></SystemInfo>"),
         true,
         {"KAVRO config did not have MaxBatteryChargeTime", "KAVRO config did not have WirelessBeforeShutdown"}},
        {Config("<NetworkConfiguration/>", "", "<VehicleInfo/>"),
         true,
         {"KAVRO config did not have DnsServer1", "KAVRO config did not have DnsServer2",
          "KAVRO config did not have EncryptedMode", "KAVRO config did not have Vehicle Id"}},
        {"not xml at all", false, {}},
        {"<Configuration><SystemInfo>", false, {}},
        {"", false, {}},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.text);
        SyslogCapture log;
        KavroConfigParser parser;
        KavroConfig c;
        EXPECT_EQ(parser.ParseKavroConfigText(row.text, c), row.ok);
        for (const auto &w : row.warnings)
            EXPECT_EQ(log.count(w), 1u) << w;
    }
}

// The allowances the card's configuration sets, as the card scan reads it.
class CameraConfiguration : public StationFixture {};

// 30 and 300 minutes are what a new context starts with, as the rows without a usable file show,
// and a configured 0 leaves them alone. A charge time of -1 becomes 2^32 - 1 = 4294967295.
TEST_F(CameraConfiguration, ChangesOnlyTheAllowancesItSets)
{
    struct Row {
        const char *what;
        std::string text; // empty: no file
        int64_t upload;
        int64_t charge;
        const char *logLine;
    };
    const Row kRows[] = {
        {"wireless only", Config("", Timeouts("0", "45")), 45, 300, "KAVRO requests wireless upload time of 45 minutes"},
        {"both", Config("", Timeouts("90", "10")), 10, 90, "KAVRO requests battery charge time of 90 minutes"},
        {"no SystemInfo", Config(Network("1"), ""), 30, 300, "KAVRO config did not define SystemInfo"},
        {"not XML", "this is not a configuration", 30, 300, "Unable to parse KAVRO config"},
        {"no file", "", 30, 300, "Unable to parse KAVRO config"},
        {"negative charge time", Config("", Timeouts("-1", "0")), 30, 4294967295LL,
         "KAVRO requests battery charge time of -1 minutes"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        log_.clear();
        if (!row.text.empty())
            root_.write(kavro::kKavroConfig, row.text);
        else
            remove(root_.file(kavro::kKavroConfig).c_str());
        // A new context per row, because values set by one parse stay until another replaces them.
        StationSvcContext ctx(name_);
        ctx.parseKavroConfig();
        EXPECT_EQ(ctx.uploadTimeout(), row.upload);
        EXPECT_EQ(ctx.chargeTimeout(), row.charge);
        EXPECT_EQ(log_.count(row.logLine), 1u) << row.logLine;
        EXPECT_EQ(log_.count("Parsing KAVRO config from [" + root_.path() + "/var/zel/kavro/zel/currentConfig/config.xml]"),
                  1u);
    }
}

// A negative charge time reads as 2^32 - 1 minutes: the timer thread
// reports the upload deadline and never the charge one (before the mend
// the deadline overflowed).
TEST_F(CameraConfiguration, NegativeChargeTimeNeverExpires)
{
    root_.write(kavro::kKavroConfig, Config("", Timeouts("-1", "0")));
    {
        StationSvcContext ctx(name_);
        ctx.parseKavroConfig();
        ctx.setShutdownPendingState(true);
        Settle(1);
        // 301 minutes is past both the 30 minute upload allowance and the initial 300 for
        // charging, so a charge report would come if the configured value had been lost.
        Advance(minutes(301));
        ctx.adjustTimeout(60);
        EXPECT_EQ(log_.count(" Charging active: "), 0u) << "not charging: reported complete";
        ctx.setIsChargingKavro(true);
        // The allowance saturates at about 153722867 minutes. Only the leading digits are matched,
        // because the rest depends on the clock's reading.
        ctx.adjustTimeout(1);
        // the deadline saturated at the end of the clock's range
        EXPECT_EQ(log_.count(" Charging active: 15372"), 1u);
        Advance(hours(10));
    }
    // Leaving the block destroyed the context and joined its timer thread, so that thread adds
    // nothing more while the queue is drained.
    std::vector<int32_t> timeouts;
    ZelMsgBase m;
    while (own_->ReceiveMsg(m) > 0) {
        EXPECT_EQ(m.type, KRB_TIMEOUT);
        timeouts.push_back(ZelMsgPayloadInt(m, 0));
    }
    EXPECT_EQ(timeouts, std::vector<int32_t>{1});
}

class TimeSource : public StationFixture {};

TEST_F(TimeSource, ScriptRunsOncePerNewAddress)
{
    Start();
    // The first of the ten runs the script and nine count as rediscoveries. Changing to .21 and
    // back runs it twice more, since only the last address is remembered, and the final message
    // brings the rediscoveries to ten.
    for (int i = 0; i < 10; ++i)
        SendText(DISCOVERED_DVR, 17, "169.254.10.20");
    SendText(DISCOVERED_DVR, 17, "169.254.10.21");
    SendText(DISCOVERED_DVR, 17, "169.254.10.20");
    SendText(DISCOVERED_DVR, 17, "169.254.10.20");
    Advance(seconds(1));
    EXPECT_EQ(stubs_.Calls("cfg_timeserver.sh"),
              (std::vector<std::vector<std::string>>{{"169.254.10.20"}, {"169.254.10.21"}, {"169.254.10.20"}}));
    EXPECT_EQ(log_.count("Discovered a DVR at 169.254.10.20"), 2u);
    EXPECT_EQ(log_.count("Rediscovered a DVR at 169.254.10.20"), 10u);
}

TEST_F(TimeSource, FailedScriptIsLoggedAndNotRepeated)
{
    // Exit status 3 appears in the log as 768, which is 3 * 256, the raw wait status. The second
    // message finds the address already stored and starts nothing.
    stubs_.Add("cfg_timeserver.sh", 3, "no server");
    Start();
    SendText(DISCOVERED_DVR, 17, "169.254.10.20");
    SendText(DISCOVERED_DVR, 17, "169.254.10.20");
    Advance(seconds(1));
    EXPECT_EQ(stubs_.Calls("cfg_timeserver.sh").size(), 1u);
    EXPECT_EQ(log_.count("Time config returned 768 [no server]"), 1u);
}

} // namespace
} // namespace stationtest
