// The approved-station database: MAC texts in hostapd's form, the ".new"
// file renamed into place, one SIGHUP per change, and the failures on the
// way; the Serving handler for approved MAC messages.
#include "airlinksvc/AirLinkPaths.h"
#include "airlinksvc/AirLinkSvc.h"
#include "airlinksvc/AirLinkSvcContext.h"

#include "hup_watcher.h"
#include "log_capture.h"

#include "basecommon/KavroBaseIpc.h"
#include "zellib/LogClient.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <string>

using namespace airlink;

namespace {

// A MAC text may use colons throughout, dashes throughout or no separator. A mix such as
// "00:1a-2b:3c:4d:5e" is refused, and so are five or seven pairs, a digit outside hex and a text
// with nothing in it.
TEST(CanonicalMac, EveryAcceptedFormBecomesLowerCaseColonPairs)
{
    struct Case {
        const char *text;
        const char *canonical; // nullptr: refused
    } cases[] = {
        {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
        {"00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e"},
        {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
        {"001A2B3C4D5E", "00:1a:2b:3c:4d:5e"},
        {"001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
        {"00:1a-2b:3c:4d:5e", nullptr},
        {"00:1a:2b:3c:4d", nullptr},
        {"001A2B3C4D5G", nullptr},
        {"00:1a:2b:3c:4d:5e:6f", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The preset value shows whether a refusal touched the output: on false the caller's
        // string has to keep what it held.
        std::string out = "unchanged";
        EXPECT_EQ(CanonicalMac(c.text, out), c.canonical != nullptr);
        EXPECT_EQ(out, c.canonical ? c.canonical : "unchanged");
    }
}

class ApprovedStations : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::Instance()->Level(kDefaultLogMask | LVL_INF | LVL_TRC);
        zeltest::MakeDirs(root_.path() + "/var/zel/persist");
        // pid() is -1 when the watcher did not start, and kill() with -1 addresses every process
        // the caller may signal. The fatal check ends the test before such a number gets into the
        // pid file.
        ASSERT_GT(hup_.pid(), 0);
        root_.write(kHostapdPidFile, std::to_string(hup_.pid()) + "\n");
    }

    std::string Db() const { return root_.read(kAcceptList); }

    // Builds the message with the text and its terminating zero, both counted in length: a
    // 17-character MAC gives the header plus 18 bytes.
    ZelMsgBase MacMessage(const std::string &text)
    {
        ZelMsgBase m(KAVRO_APPROVED_WIFI_MAC);
        ZelMsgSetPayloadText(m, 0, text.size() + 1, text);
        m.length = static_cast<int32_t>(kZelMsgHeaderSize + text.size() + 1);
        return m;
    }

    // Members are built in this order and destroyed in reverse, so the temporary root and the log
    // capture exist before ctx_ and outlive it.
    zeltest::TempRoot root_;
    airlinktest::HupWatcher hup_;
    SyslogCapture log_;
    AirLinkSvcContext ctx_;
};

TEST_F(ApprovedStations, NewEntriesAreWrittenInColonFormWithOneSignalEach)
{
    ctx_.addMacAddressToApprovedDb("00-1A-2B-3C-4D-5E");
    EXPECT_EQ(log_.count("Mac address DB did not exist"), 1u);
    EXPECT_EQ(log_.count("Adding [00:1a:2b:3c:4d:5e] to MAC address DB"), 1u);
    EXPECT_EQ(Db(), "00:1a:2b:3c:4d:5e\n");
    EXPECT_FALSE(root_.exists(kAcceptListNew));
    // Count() returns a running total once 200 ms pass without a new signal. Reading it after each
    // change also keeps SIGHUPs apart, since ones still pending would merge into one.
    EXPECT_EQ(hup_.Count(), 1);

    ctx_.addMacAddressToApprovedDb("AABBCCDDEEFF");
    EXPECT_EQ(Db(), "00:1a:2b:3c:4d:5e\naa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(hup_.Count(), 2);

    // the same stations in other forms are duplicates: nothing is written
    for (const char *dup : {"00:1a:2b:3c:4d:5e", "aa-bb-cc-dd-ee-ff", "001a2b3c4d5e"}) {
        SCOPED_TRACE(dup);
        ctx_.addMacAddressToApprovedDb(dup);
    }
    // The first and third forms name the same station, hence two lines here and one for the other.
    // The write count below stays at the two real additions.
    EXPECT_EQ(log_.count("Already have [00:1a:2b:3c:4d:5e] in MAC address DB"), 2u);
    EXPECT_EQ(log_.count("Already have [aa:bb:cc:dd:ee:ff] in MAC address DB"), 1u);
    EXPECT_EQ(log_.count("Preparing to write out MAC Address DB"), 2u);
    EXPECT_EQ(hup_.Count(), 2);

    ctx_.removeMacAddressFromApprovedDb("00-1a-2b-3c-4d-5e");
    EXPECT_EQ(Db(), "aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(hup_.Count(), 3);
    // Removing a station that is no longer listed changes nothing, so hostapd is not signalled and
    // the total stays at 3.
    ctx_.removeMacAddressFromApprovedDb("00-1a-2b-3c-4d-5e");
    EXPECT_EQ(hup_.Count(), 3);
}

TEST_F(ApprovedStations, ABlankSeparatedFileIsWrittenBackOnePerLine)
{
    root_.write(kAcceptList, "11:22:33:44:55:66 AA-BB-CC-DD-EE-FF\t\n  not-a-mac\n\n");
    ctx_.addMacAddressToApprovedDb("00:00:00:00:00:01");
    // The list comes out in text order, not in order of arrival: the new 00:00:00:00:00:01 goes
    // first. The dash entry is rewritten with colons, while an entry that is no MAC is kept as it
    // stands.
    EXPECT_EQ(Db(), "00:00:00:00:00:01\n11:22:33:44:55:66\naa:bb:cc:dd:ee:ff\nnot-a-mac\n");
    EXPECT_EQ(hup_.Count(), 1);
    EXPECT_EQ(ParseMacAddressText(Db()).size(), 4u);
}

TEST_F(ApprovedStations, WriteFailuresLeaveTheListAndDoNotSignal)
{
    root_.write(kAcceptList, "11:22:33:44:55:66\n");

    // ".new" cannot be opened (a directory stands there)
    zeltest::MakeDirs(root_.file(kAcceptListNew));
    // A directory cannot be opened for writing even by root, so this step fails whichever user
    // runs the test.
    ctx_.addMacAddressToApprovedDb("00:00:00:00:00:01");
    EXPECT_EQ(log_.count("Unable to write out MAC address DB"), 1u);
    EXPECT_EQ(Db(), "11:22:33:44:55:66\n");
    // With the obstacle gone, the next add gets past opening ".new" and fails at the rename
    // instead.
    zeltest::RemoveTree(root_.file(kAcceptListNew));

    // the rename fails: the list's name is a non-empty directory
    zeltest::RemoveTree(root_.file(kAcceptList));
    zeltest::MakeDirs(root_.file(kAcceptList) + "/x");
    ctx_.addMacAddressToApprovedDb("00:00:00:00:00:02");
    EXPECT_EQ(log_.count("renaming MAC address DB"), 1u);
    // Only the station of this call is in the file: the old list was removed above, and
    // 00:00:00:00:00:01 from the failed add was not carried over in memory.
    EXPECT_EQ(root_.read(kAcceptListNew), "00:00:00:00:00:02\n");
    EXPECT_EQ(hup_.Count(), 0);
    zeltest::RemoveTree(root_.file(kAcceptList));

    // no pid file, or one holding 0: the list is updated, hostapd not told
    for (const char *pidFile : {"", "0\n"}) {
        SCOPED_TRACE(pidFile);
        unlink(root_.file(kHostapdPidFile).c_str());
        if (*pidFile)
            root_.write(kHostapdPidFile, pidFile);
        // Clearing the log makes the count below belong to this round alone. Each round also needs
        // a station of its own, because a duplicate would write nothing and never reach the
        // signal.
        log_.clear();
        ctx_.addMacAddressToApprovedDb(*pidFile ? "00:00:00:00:00:03" : "00:00:00:00:00:04");
        // A pid of 0 must not reach kill(), where it means the caller's whole process group, this
        // test included.
        EXPECT_EQ(log_.count("Unable to signal hostapd to re-read allowed MACs"), 1u);
    }
    // the failed rename left the list missing: the later adds start afresh
    EXPECT_EQ(Db(), "00:00:00:00:00:03\n00:00:00:00:00:04\n");
    EXPECT_EQ(hup_.Count(), 0);
}

TEST_F(ApprovedStations, TheHandlerStoresValidTextsAndRefusesOthers)
{
    struct Case {
        std::string text;
        const char *stored; // nullptr: refused
    } cases[] = {
        {"A0-B1-C2-D3-E4-F5", "a0:b1:c2:d3:e4:f5"},
        {"a0b1c2d3e4f6", "a0:b1:c2:d3:e4:f6"},
        {"a0:b1:c2:d3:e4:f7", "a0:b1:c2:d3:e4:f7"},
        {"a0:b1:c2:d3:e4", nullptr},
        {"a0:b1:c2:d3:e4:f7; rm -rf /", nullptr},
        {"", nullptr},
    };
    // Grows with each stored row, so a refused row also proves that the list did not change.
    // Appending matches the file only because the accepted rows are in ascending order (f5, f6,
    // f7); a new row has to keep to that.
    std::string expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ZelMsgBase m = MacMessage(c.text);
        HandlerResult r = handleMacAddresses(&ctx_, AirLinkSvcState::Serving, &m);
        // A refused text still counts as handled: it is logged and consumed, and the service stays
        // in its state.
        EXPECT_EQ(r.first, MsgState::Handled);
        EXPECT_EQ(r.second, AirLinkSvcState::NoChange);
        if (c.stored)
            expected += std::string(c.stored) + "\n";
        else
            EXPECT_EQ(log_.count("Received invalid mac address [" + c.text + "] from KAVRO"), 1u);
        EXPECT_EQ(Db(), expected);
    }

    // a text filling the whole payload without a terminator is read to its end
    ZelMsgBase full(KAVRO_APPROVED_WIFI_MAC);
    // 'a' is a valid hex digit, so the text is refused for its length, and the logged 128
    // characters show that reading stopped at the payload's end.
    memset(full.payload, 'a', sizeof full.payload);
    full.length = static_cast<int32_t>(kZelMsgMaxSize);
    EXPECT_EQ(handleMacAddresses(&ctx_, AirLinkSvcState::Serving, &full).first, MsgState::Handled);
    EXPECT_EQ(log_.count("Received invalid mac address [" + std::string(128, 'a') + "] from KAVRO"), 1u);

    ZelMsgBase other(KAVRO_DOCKED);
    EXPECT_EQ(handleMacAddresses(&ctx_, AirLinkSvcState::Serving, &other).first, MsgState::NotHandled);
    EXPECT_EQ(Db(), expected);
}

} // namespace
