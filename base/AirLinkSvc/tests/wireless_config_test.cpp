// The configuration text: key lookup and replacement, the version test,
// credentials, the key from Debian's wpa_passphrase, and the Configuring
// handler over a temporary root with a recording systemctl.
#include "airlinksvc/AirLinkPaths.h"
#include "airlinksvc/AirLinkSvc.h"
#include "airlinksvc/WirelessConfig.h"

#include "log_capture.h"

#include "zellib/LogClient.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace airlink;

namespace {

// Exercises the hostapd configuration code from single key lookups up to the Configuring state
// handler. The plain tests walk tables of input text. The fixtures put stub programs in a private
// directory and, for the handler, files under a temporary root, so that tool calls, log lines and
// written files can be checked afterwards. Each handler test prepares a template or live file,
// runs a pass, and then compares the returned state, the context, the live file, the log and the
// number of restarts.
constexpr char kWpaPassphraseTool[] = "/usr/bin/wpa_passphrase";

// Lookup is not anchored to line starts, so it matters that no replaced key's text occurs before
// its own line here. The version line makes a file generated from this template count as suitable
// on the next start.
const std::string kTemplate = "interface=wlan0\n"
                              "ssid=template-name\n"
                              "hw_mode=g\n"
                              "wpa=2\n"
                              "wpa_passphrase=template-passphrase\n"
                              "wpa_psk=0000000000000000000000000000000000000000000000000000000000000000\n"
                              "cfg-version=3\n"
                              "macaddr_acl=1\n";

TEST(KeyLookup, FollowsTheFirstOccurrenceOfTheKeyText)
{
    // Found is a column of its own because getValue returns "" both for an empty value and for a
    // missing key. In "ssid\nwpa=2\n" the first "=" after the key is on the next line, so the
    // value is "2".
    struct Case {
        const char *text;
        const char *key;
        bool found;
        const char *value;
    } cases[] = {
        {"ssid=abc\n", "ssid", true, "abc"},
        {"a=1\nssid=abc\nssid=def\n", "ssid", true, "abc"},
        // not anchored: the first "ssid" stands inside an earlier key
        {"ignore_broadcast_ssid=0\nssid=abc\n", "ssid", true, "0"},
        // the value runs from the first "=" after the key to the line feed
        {"ssid =  a=b \n", "ssid", true, "  a=b "},
        {"ssid\nwpa=2\n", "ssid", true, "2"},
        {"ssid=\n", "ssid", true, ""},
        // a last line without a line feed has no value
        {"wpa=2\nssid=abc", "ssid", false, ""},
        {"ssid", "ssid", false, ""},
        {"wpa=2\n", "ssid", false, ""},
        {"", "ssid", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t start = 99, length = 99;
        EXPECT_EQ(findValue(c.text, c.key, start, length), c.found);
        EXPECT_EQ(getValue(c.text, c.key), c.value);
        std::string text = c.text;
        EXPECT_EQ(replaceValue(text, c.key, "NEW"), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(c.text).substr(start, length), c.value);
            // The expected text is built from the span findValue reported, so lookup and
            // replacement must agree: "ssid=abc\n" gives start 5 and length 3, hence "ssid=NEW\n".
            EXPECT_EQ(text, std::string(c.text).replace(start, length, "NEW"));
        } else {
            // A replacement that fails must leave the text as it was.
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(ConfigVersion, ReadsTheDigitsAfterTheKeyAndItsSeparator)
{
    // The log mask has to let warnings through, or the counts below would be zero.
    LogClient::Instance()->Level(kDefaultLogMask);
    // A version of -1 means the key is absent, and 0 means no digit follows its separator: in
    // "cfg-version:-3" the ":" is skipped and the "-" ends the number at once. Digits are read to
    // the end, so 33 does not pass as 3, and a number too large stops at 2147483647. A null
    // warning means nothing may be logged.
    struct Case {
        const char *text;
        long version;
        bool suitable;
        const char *warning;
    } cases[] = {
        {"cfg-version=3\n", 3, true, nullptr},
        {"#cfg-version=3\n", 3, true, nullptr},
        {"ssid=x\ncfg-version=3", 3, true, nullptr},
        {"cfg-version=3abc\n", 3, true, nullptr},
        {"cfg-version=03\n", 3, true, nullptr},
        {"cfg-version=2\n", 2, false, "cfg-version 2 != 3 :  Regenerating"},
        {"cfg-version=33\n", 33, false, "cfg-version 33 != 3 :  Regenerating"},
        {"cfg-version=\n", 0, false, "cfg-version 0 != 3 :  Regenerating"},
        {"cfg-version", 0, false, "cfg-version 0 != 3 :  Regenerating"},
        {"cfg-version:-3\n", 0, false, "cfg-version 0 != 3 :  Regenerating"},
        {"cfg-version=99999999999999999999\n", 2147483647, false, "cfg-version 2147483647 != 3"},
        {"ssid=x\n", -1, false, "No cfg-version found in hostapd conf.  Regenerating"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SyslogCapture log;
        // The capture spans both calls, so the warning must appear once for the pair, not once for
        // each.
        EXPECT_EQ(configVersion(c.text), c.version);
        EXPECT_EQ(isWirelessConfigSuitable(c.text), c.suitable);
        if (c.warning)
            EXPECT_EQ(log.count(c.warning), 1u);
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST(RandomString, DrawsTheAskedLengthFromTheAlphabet)
{
    const std::string ssidAlphabet = kSsidAlphabet;
    const std::string passAlphabet = kPassphraseAlphabet;
    ASSERT_EQ(ssidAlphabet.size(), 62u);
    ASSERT_EQ(passAlphabet, ssidAlphabet + "@");

    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 200; ++i) {
        std::string s = RandomString(passAlphabet, kPassphraseLength);
        ASSERT_EQ(s.size(), kPassphraseLength);
        for (char c : s) {
            ASSERT_NE(passAlphabet.find(c), std::string::npos) << s;
            used.insert(c);
        }
        seen.insert(s);
    }
    // Each draw has 23 characters from an alphabet of 63, so a repeat among 200 strings would
    // point to a broken generator, not to chance. The same holds for a character that never shows
    // up.
    EXPECT_EQ(seen.size(), 200u);
    // 4600 draws over 63 characters: every one shows up
    EXPECT_EQ(used.size(), passAlphabet.size());

    EXPECT_EQ(RandomString("", 5), "");
    // An alphabet of 257 characters, one more than a single byte can index, gives an empty result
    // just as an empty alphabet does.
    EXPECT_EQ(RandomString(std::string(257, 'a'), 5), "");
    EXPECT_EQ(RandomString("x", 4), "xxxx");
    EXPECT_EQ(RandomString(ssidAlphabet, 0), "");
}

TEST(PskOutput, TakesTheTextAfterTheSecondPskTag)
{
    // In the first row the "psk=" inside "#psk=" is the first tag and the one on the next line is
    // the second, so the key is the text from there to the line feed, "bf13". Without that line
    // feed parsing fails, while an empty value still succeeds.
    struct Case {
        const char *output;
        bool ok;
        const char *psk;
    } cases[] = {
        {"network={\n\tssid=\"abc\"\n\t#psk=\"12345678\"\n\tpsk=bf13\n}\n", true, "bf13"},
        {"#psk=x\npsk=\n", true, ""},
        {"#psk=\"a psk=b\"\n", true, "b\""},
        {"network={\n\tssid=\"abc\"\n\t#psk=\"12345678\"\n}\n", false, ""},
        {"#psk=a\npsk=bf13", false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        // The preset shows that a failed parse does not touch the output argument.
        std::string psk = "unchanged";
        EXPECT_EQ(parsePskOutput(c.output, psk), c.ok);
        EXPECT_EQ(psk, c.ok ? c.psk : "unchanged");
    }
}

class PskTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    void LinkRealTool()
    {
        // Linking the installed tool into the stub directory lets a test run the real program from
        // the same place where others put a stub.
        ASSERT_EQ(symlink(kWpaPassphraseTool, (stubs_.dir() + "/wpa_passphrase").c_str()), 0);
    }
    zeltest::StubDir stubs_;
    SyslogCapture log_;
};

TEST_F(PskTool, KeyIsTheOneDebiansWpaPassphrasePrints)
{
    LinkRealTool();
    std::string psk;
    // The key depends only on the name and the passphrase, so this fixed pair has one fixed result
    // of 64 hex digits.
    ASSERT_TRUE(generatePsk("abc", "12345678", psk));
    EXPECT_EQ(psk, "bf1334f57165cc60977e090216bee4eb74fe4fcbc5acb6b31c52ad8fb46830fa");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PskTool, FailuresAreLoggedWithoutTheToolsOutput)
{
    // The tool prints the passphrase in its "#psk" line, so its output must not reach the log even
    // when it fails.
    stubs_.Add("wpa_passphrase", 1, "#psk=\"secret-pass\"\n");
    std::string psk = "unchanged";
    EXPECT_FALSE(generatePsk("abc", "secret-pass", psk));
    // The logged number is the raw wait status, which holds the exit code in its high byte: exit 1
    // gives 1 * 256 = 256.
    EXPECT_EQ(log_.count("Could not generate PSK 256"), 1u);
    EXPECT_EQ(log_.count("secret-pass"), 0u);

    // This time the tool exits with 0 but prints only one "psk=" tag, which leads to the parse
    // error instead.
    stubs_.Add("wpa_passphrase", 0, "network={\n\t#psk=\"secret-pass\"\n}\n");
    EXPECT_FALSE(generatePsk("abc", "secret-pass", psk));
    EXPECT_EQ(log_.count("Could not parse PSK output"), 1u);
    EXPECT_EQ(log_.count("secret-pass"), 0u);
    EXPECT_EQ(psk, "unchanged");
}

// The Configuring handler against a temporary root.
class Configuring : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mask is wider than the default so that the checks for leaked credentials cover
        // LVL_INF lines too.
        LogClient::Instance()->Level(kDefaultLogMask | LVL_INF);
        ASSERT_EQ(symlink(kWpaPassphraseTool, (stubs_.dir() + "/wpa_passphrase").c_str()), 0);
        // The stub records its arguments and keeps the tests from restarting a real service.
        stubs_.Add("systemctl");
        zeltest::MakeDirs(root_.path() + "/var/zel/persist");
    }

    // Runs the handler once with an empty message. The context belongs to the fixture, so values
    // from one pass are still there in the next.
    HandlerResult Pass()
    {
        ZelMsgBase none;
        return initialConfiguration(&ctx_, AirLinkSvcState::Configuring, &none);
    }

    // Calls add up over a whole test, so expected counts include earlier passes.
    size_t Restarts() const { return stubs_.Calls("systemctl").size(); }

    zeltest::TempRoot root_;
    zeltest::StubDir stubs_;
    SyslogCapture log_;
    AirLinkSvcContext ctx_;
};

TEST_F(Configuring, FirstStartWritesTheTemplateWithNewCredentials)
{
    root_.write(kTemplateConfig, kTemplate);
    HandlerResult r = Pass();
    // Even a successful pass reports the message as not handled; the outcome is in the state
    // alone.
    EXPECT_EQ(r.first, MsgState::NotHandled);
    EXPECT_EQ(r.second, AirLinkSvcState::Serving);

    ASSERT_EQ(ctx_.ssid.size(), 15u);
    ASSERT_EQ(ctx_.passphrase.size(), 23u);
    EXPECT_EQ(ctx_.ssid.find_first_not_of(kSsidAlphabet), std::string::npos);
    EXPECT_EQ(ctx_.passphrase.find_first_not_of(kPassphraseAlphabet), std::string::npos);
    std::string expectedPsk;
    // Deriving the key again with the real tool proves that the stored key belongs to this very
    // name and passphrase.
    ASSERT_TRUE(generatePsk(ctx_.ssid, ctx_.passphrase, expectedPsk));
    EXPECT_EQ(ctx_.psk, expectedPsk);
    EXPECT_EQ(ctx_.psk.size(), 64u);

    std::string expected = kTemplate;
    ASSERT_TRUE(replaceValue(expected, "ssid", ctx_.ssid));
    ASSERT_TRUE(replaceValue(expected, "wpa_passphrase", ctx_.passphrase));
    ASSERT_TRUE(replaceValue(expected, "wpa_psk", ctx_.psk));
    // Comparing the whole file shows that nothing but the three replaced values differs from the
    // template.
    EXPECT_EQ(root_.read(kLiveConfig), expected);
    struct stat st;
    ASSERT_EQ(stat(root_.file(kLiveConfig).c_str(), &st), 0);
    // The file holds the passphrase and the key, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(root_.exists(std::string(kLiveConfig) + ".tmp"));

    // Fatal on a mismatch, because the next line indexes the first call.
    ASSERT_EQ(Restarts(), 1u);
    EXPECT_EQ(stubs_.Calls("systemctl")[0], (std::vector<std::string>{"restart", "airstation-ap.service"}));
    EXPECT_EQ(log_.count(ctx_.passphrase), 0u);
    EXPECT_EQ(log_.count(ctx_.psk), 0u);
}

TEST_F(Configuring, SuitableFileIsReusedAndOthersRegenerated)
{
    root_.write(kTemplateConfig, kTemplate);
    // A run of 64 "a" is not the key of this name and passphrase, so finding it in the context
    // proves that a suitable file is read and its key is not derived again.
    const std::string kept = "ssid=KeptName\nwpa_passphrase=KeptPassphrase1\nwpa_psk=" + std::string(64, 'a') +
                             "\ncfg-version=3\n";
    root_.write(kLiveConfig, kept);
    EXPECT_EQ(Pass().second, AirLinkSvcState::Serving);
    EXPECT_EQ(ctx_.ssid, "KeptName");
    EXPECT_EQ(ctx_.passphrase, "KeptPassphrase1");
    EXPECT_EQ(ctx_.psk, std::string(64, 'a'));
    EXPECT_EQ(root_.read(kLiveConfig), kept);
    EXPECT_EQ(log_.count("Existing CFG [KeptName]"), 1u);
    // Reusing the file still restarts the access point.
    EXPECT_EQ(Restarts(), 1u);

    // Both an old version and a missing one must lead to new credentials, with the version then
    // taken from the template.
    for (const std::string &version : {std::string("cfg-version=2\n"), std::string("")}) {
        SCOPED_TRACE(version);
        root_.write(kLiveConfig, "ssid=KeptName\nwpa_passphrase=KeptPassphrase1\n" + version);
        EXPECT_EQ(Pass().second, AirLinkSvcState::Serving);
        EXPECT_NE(ctx_.ssid, "KeptName");
        EXPECT_EQ(getValue(root_.read(kLiveConfig), "ssid"), ctx_.ssid);
        EXPECT_EQ(getValue(root_.read(kLiveConfig), "cfg-version"), "3");
    }
    EXPECT_EQ(log_.count("cfg-version 2 != 3 :  Regenerating"), 1u);
    EXPECT_EQ(log_.count("No cfg-version found in hostapd conf.  Regenerating"), 1u);
    // One restart for the reused file and one for each of the two regenerated files.
    EXPECT_EQ(Restarts(), 3u);
}

TEST_F(Configuring, GenerationFailuresKeepTheStateAndWriteNothing)
{
    // The second row has every key, but "wpa_psk=c" lacks a line feed and so has no value to
    // replace.
    struct Case {
        const char *name;
        std::string templ; // "" : no template file
        const char *error;
    } cases[] = {
        {"missing template", "", "Couldn't open default wireless config /var/zel/config/hostapd-ap.conf"},
        {"no wpa_psk line end", "ssid=a\nwpa_passphrase=b\nwpa_psk=c", "Unable to replace wireless config info"},
        {"no wpa_passphrase", "ssid=a\nwpa_psk=c\n", "Unable to replace wireless config info"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The result is ignored because the first case has no file to remove.
        unlink(root_.file(kTemplateConfig).c_str());
        if (!c.templ.empty())
            root_.write(kTemplateConfig, c.templ);
        // The state does not change on failure, so the handler can be called again. The second
        // pass must fail in the same way, which is why each message is counted twice.
        for (int pass = 0; pass < 2; ++pass) {
            HandlerResult r = Pass();
            EXPECT_EQ(r.first, MsgState::NotHandled);
            EXPECT_EQ(r.second, AirLinkSvcState::NoChange);
        }
        EXPECT_EQ(log_.count(c.error), 2u);
        EXPECT_EQ(log_.count("Unable to generate wireless config"), 2u);
        EXPECT_FALSE(root_.exists(kLiveConfig));
    }
    EXPECT_EQ(Restarts(), 0u);
}

TEST_F(Configuring, KeyToolFailureIsReportedWithTheName)
{
    root_.write(kTemplateConfig, kTemplate);
    // the link goes first: a stub written through it would replace the tool
    ASSERT_EQ(unlink((stubs_.dir() + "/wpa_passphrase").c_str()), 0);
    stubs_.Add("wpa_passphrase", 2);
    EXPECT_EQ(Pass().second, AirLinkSvcState::NoChange);
    // Exit code 2 appears as wait status 2 * 256 = 512.
    EXPECT_EQ(log_.count("Could not generate PSK 512"), 1u);
    // The new name is already in the context when the key tool fails, so the message can quote it.
    EXPECT_EQ(log_.count("Could not generate a PSK using [" + ctx_.ssid + "]"), 1u);
    EXPECT_FALSE(root_.exists(kLiveConfig));
}

TEST_F(Configuring, UnwritableConfigurationIsAFailureNotASuccess)
{
    root_.write(kTemplateConfig, kTemplate);
    // the live file's directory is a plain file: nothing can be written
    zeltest::RemoveTree(root_.path() + "/var/zel/persist");
    root_.write("/var/zel/persist", "");
    EXPECT_EQ(Pass().second, AirLinkSvcState::NoChange);
    EXPECT_EQ(log_.count("Unable to write wireless config /var/zel/persist/hostapd-ap.conf"), 1u);
    EXPECT_EQ(log_.count("Unable to generate wireless config"), 1u);
    // A failed write must not restart the access point, which would otherwise run without the new
    // configuration.
    EXPECT_EQ(Restarts(), 0u);
}

TEST_F(Configuring, FailedRestartStillServes)
{
    root_.write(kTemplateConfig, kTemplate);
    // Replaces the succeeding stub from SetUp under the same name.
    stubs_.Add("systemctl", 1);
    // The configuration is already written by then, so a failed restart is logged but does not
    // hold the state back.
    EXPECT_EQ(Pass().second, AirLinkSvcState::Serving);
    EXPECT_EQ(log_.count("Unable to restart wireless access point 256"), 1u);
}

} // namespace
