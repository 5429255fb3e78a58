// AirLinkSvc run as a process in its own namespaces: a DockLinkSvc stand-in
// on the real queues, a fake hostapd control interface at the rooted
// "/var/run/hostapd/wlan0", Debian's wpa_passphrase through the stub
// directory beside a recording systemctl, a pid file naming a process that
// counts SIGHUPs, and the system log read at the rooted "/dev/log". hostapd
// itself parses what the daemon writes.
//
// The control library binds its client socket in /tmp under a name made
// from the pid, and pids repeat across PID namespaces: each test mounts a
// private /tmp first.
#include "airlinksvc/AirLinkPaths.h"
#include "airlinksvc/WirelessConfig.h"

#include "fake_hostapd.h"
#include "hup_watcher.h"

#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/mounts.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace airlink;

namespace {

constexpr char kHostapd[] = "/usr/sbin/hostapd";
constexpr long kTimeScale = 10;

// A private tmpfs on /tmp (the test's own tree stays visible), made before
// anything else of the test, and TMPDIR pointing into it.
struct PrivateTmp {
    PrivateTmp() { setenv("TMPDIR", "/tmp", 1); }
    zeltest::PrivateMount mount{"/tmp"};
};

// The template: hostapd settings the parser checks, the accept list under
// the test's root, the layout version written as a comment.
std::string Template(const std::string &root)
{
    return "interface=wlan0\n"
           "driver=nl80211\n"
           "ctrl_interface=" + root + "/var/run/hostapd\n"
           "ssid=template-name\n"
           "hw_mode=g\n"
           "channel=6\n"
           "macaddr_acl=1\n"
           "accept_mac_file=" + root + kAcceptList + "\n"
           "auth_algs=1\n"
           "wpa=2\n"
           "wpa_key_mgmt=WPA-PSK\n"
           "rsn_pairwise=CCMP\n"
           "wpa_passphrase=template-passphrase\n"
           "wpa_psk=0000000000000000000000000000000000000000000000000000000000000000\n"
           "#cfg-version=3\n";
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class AirLinkProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.mount.Ok()) << "needs the isolated runner: " << tmp_.mount.Error();
        root_ = std::make_unique<zeltest::TempRoot>();
        syslog_ = std::make_unique<zeltest::SyslogListener>();
        ASSERT_TRUE(syslog_->Ok());
        stubs_ = std::make_unique<zeltest::StubDir>();
        stubs_->Add("systemctl");
        ASSERT_EQ(symlink("/usr/bin/wpa_passphrase", (stubs_->dir() + "/wpa_passphrase").c_str()), 0);
        zeltest::MakeDirs(root_->path() + "/var/zel/persist");
        zeltest::MakeDirs(root_->path() + "/var/run/hostapd");
        root_->write(kTemplateConfig, Template(root_->path()));
        hup_ = std::make_unique<airlinktest::HupWatcher>();
        root_->write(kHostapdPidFile, std::to_string(hup_->pid()) + "\n");
        dock_ = std::make_unique<zeltest::ZelProc>("DockLinkSvc");
    }

    void TearDown() override
    {
        // neither the passphrase nor the key ever reaches a log
        std::string live = root_->read(kLiveConfig);
        for (const char *key : {"wpa_passphrase", "wpa_psk"}) {
            std::string secret = getValue(live, key);
            if (secret.size() < 8)
                continue;
            EXPECT_EQ(syslog_->Count(secret), 0u) << key;
            for (const auto &d : daemons_)
                EXPECT_EQ(d->Log().find(secret), std::string::npos) << key;
        }
        // sanitizer reports of the daemon itself
        for (const auto &d : daemons_)
            for (const char *report : {"Sanitizer", "runtime error"})
                EXPECT_EQ(d->Log().find(report), std::string::npos) << d->Log();
        if (daemon_ && daemon_->Running()) {
            daemon_->Signal(SIGKILL);
            daemon_->Wait();
        }
    }

    void Start()
    {
        zeltest::LaunchOptions o;
        o.name = "AirLinkSvc";
        o.timeScale = kTimeScale;
        daemons_.push_back(std::make_shared<zeltest::Daemon>(AIRLINKSVC_PATH, o));
        daemon_ = daemons_.back();
        ASSERT_TRUE(daemon_->Started());
    }

    // Ends the daemon by SHUTTING_DOWN (or SIGINT) and checks its exit.
    void Stop(bool interrupt = false)
    {
        if (interrupt)
            daemon_->Signal(SIGINT);
        else
            ASSERT_TRUE(dock_->Command("sendint AirLinkSvc 19 1"));
        EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Log();
        EXPECT_TRUE(daemon_->LogHas("Shutting down\n"));
        // the listener reads on a thread of its own: wait for the line
        EXPECT_TRUE(syslog_->WaitFor("Switching to shutting down", 30000, ++stops_));
    }

    size_t Restarts() const { return stubs_->Calls("systemctl").size(); }
    bool WaitRestarts(size_t n) const
    {
        return zeltest::WaitUntil(30000, [&] { return Restarts() >= n; });
    }

    // The messages DockLinkSvc received of one type.
    std::vector<zeltest::FakeProc::Message> Received(int type) const
    {
        std::vector<zeltest::FakeProc::Message> out;
        for (const auto &m : dock_->Received())
            if (m.id == type)
                out.push_back(m);
        return out;
    }
    bool WaitReceived(int type, size_t n, int ms = 30000) const
    {
        return zeltest::WaitUntil(ms, [&] { return Received(type).size() >= n; });
    }

    // hostapd parses the live configuration; its driver then fails here
    // (no wlan0 in this namespace). "" when no configuration error came up.
    std::string HostapdErrors() const
    {
        zeltest::ToolResult r = zeltest::RunTool(kHostapd, {"-dd", root_->file(kLiveConfig)}, "", true);
        std::string errors;
        for (const auto &line : Lines(r.out))
            if (line.find("Line ") == 0 || line.find("errors found") != std::string::npos ||
                line.find("Invalid MAC") != std::string::npos || line.find("Failed to set up") == 0)
                errors += line + "\n";
        if (errors.empty() && r.out.find("Configuration file: ") == std::string::npos)
            errors = "hostapd did not read the file:\n" + r.out;
        return errors;
    }

    std::string PskOf(const std::string &ssid, const std::string &passphrase) const
    {
        std::string out, psk;
        EXPECT_EQ(zel::RunProgram({"/usr/bin/wpa_passphrase", ssid, passphrase}, &out), 0);
        EXPECT_TRUE(parsePskOutput(out, psk)) << out;
        return psk;
    }

    PrivateTmp tmp_;
    std::unique_ptr<zeltest::TempRoot> root_;
    std::unique_ptr<zeltest::SyslogListener> syslog_;
    std::unique_ptr<zeltest::StubDir> stubs_;
    std::unique_ptr<airlinktest::HupWatcher> hup_;
    std::unique_ptr<zeltest::ZelProc> dock_;
    std::vector<std::shared_ptr<zeltest::Daemon>> daemons_;
    std::shared_ptr<zeltest::Daemon> daemon_;
    size_t stops_ = 0;
};

TEST_F(AirLinkProcess, FirstStartMakesCredentialsHostapdAcceptsAndHandsThemOnAtEachDock)
{
    Start();
    ASSERT_TRUE(WaitRestarts(1)) << daemon_->Log();
    EXPECT_EQ(stubs_->Calls("systemctl")[0], (std::vector<std::string>{"restart", "airstation-ap.service"}));

    const std::string live = root_->read(kLiveConfig);
    const std::string ssid = getValue(live, "ssid");
    const std::string passphrase = getValue(live, "wpa_passphrase");
    const std::string psk = getValue(live, "wpa_psk");
    ASSERT_EQ(ssid.size(), 15u);
    ASSERT_EQ(passphrase.size(), 23u);
    EXPECT_EQ(ssid.find_first_not_of(kSsidAlphabet), std::string::npos) << ssid;
    EXPECT_EQ(passphrase.find_first_not_of(kPassphraseAlphabet), std::string::npos);
    EXPECT_EQ(psk, PskOf(ssid, passphrase));

    // every template line stays; exactly the three values changed
    std::vector<std::string> before = Lines(Template(root_->path())), after = Lines(live);
    ASSERT_EQ(before.size(), after.size());
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        ++changed;
        std::string key = before[i].substr(0, before[i].find('='));
        EXPECT_TRUE(key == "ssid" || key == "wpa_passphrase" || key == "wpa_psk") << before[i];
        EXPECT_EQ(after[i].substr(0, key.size() + 1), key + "=");
    }
    EXPECT_EQ(changed, 3u);

    // two docks: the name and the key each time, 88 bytes in all
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 1 KV00000001"));
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 1 KV00000001"));
    ASSERT_TRUE(WaitReceived(WIRELESS_CONFIGURATION, 2)) << daemon_->Log();
    for (const auto &m : Received(WIRELESS_CONFIGURATION)) {
        ASSERT_EQ(m.payload.size(), 82u);
        EXPECT_EQ(m.from, std::to_string(daemon_->Pid()));
        std::string first(m.payload.begin(), m.payload.begin() + 17);
        std::string second(m.payload.begin() + 17, m.payload.end());
        EXPECT_EQ(first, ssid + std::string(2, '\0'));
        EXPECT_EQ(second, psk + std::string(1, '\0'));
    }
    EXPECT_TRUE(syslog_->WaitFor("Retrieved dock message [" + ssid + "]", 30000, 2));

    // approved stations, given in each form, go into the list hostapd reads
    // (one at a time: signals sent close together merge into one)
    int hups = 0;
    for (const char *mac : {"A0-B1-C2-D3-E4-F5", "a0b1c2d3e4f6", "a0:b1:c2:d3:e4:f7"}) {
        ASSERT_TRUE(dock_->Command(std::string("sendtext AirLinkSvc 37 ") + mac));
        ++hups;
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return hup_->Count() == hups; })) << mac;
    }
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 37 a0:b1:c2:d3:e4:f5"));
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 37 not:a:mac"));
    ASSERT_TRUE(syslog_->WaitFor("Received invalid mac address [not:a:mac] from KAVRO", 30000));
    EXPECT_EQ(root_->read(kAcceptList), "a0:b1:c2:d3:e4:f5\na0:b1:c2:d3:e4:f6\na0:b1:c2:d3:e4:f7\n");
    EXPECT_EQ(syslog_->Count("Already have [a0:b1:c2:d3:e4:f5] in MAC address DB"), 0u) << "TRC is off";
    EXPECT_EQ(hup_->Count(), 3);
    EXPECT_EQ(HostapdErrors(), "");

    Stop();
}

TEST_F(AirLinkProcess, ConfigurationIsReusedWhileItsVersionIsThree)
{
    // a hand-edited name longer than the message's field
    const std::string kept = Template(root_->path());
    std::string keptConfig = kept;
    const std::string keptPsk = PskOf("KeptNameLongerThan17", "KeptPassphrase000000001");
    ASSERT_TRUE(replaceValue(keptConfig, "ssid", "KeptNameLongerThan17"));
    ASSERT_TRUE(replaceValue(keptConfig, "wpa_passphrase", "KeptPassphrase000000001"));
    ASSERT_TRUE(replaceValue(keptConfig, "wpa_psk", keptPsk));
    root_->write(kLiveConfig, keptConfig);

    Start();
    ASSERT_TRUE(WaitRestarts(1)) << daemon_->Log();
    EXPECT_TRUE(syslog_->WaitFor("Existing CFG [KeptNameLongerThan17]"));
    EXPECT_EQ(root_->read(kLiveConfig), keptConfig);
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 1 KV00000001"));
    ASSERT_TRUE(WaitReceived(WIRELESS_CONFIGURATION, 1));
    const auto m = Received(WIRELESS_CONFIGURATION)[0];
    // cut to 17 bytes, without a terminating zero
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.begin() + 17), "KeptNameLongerTha");
    EXPECT_EQ(std::string(m.payload.begin() + 17, m.payload.begin() + 17 + 64), keptPsk);
    Stop(true);

    // version 2, then no version: a new configuration each time
    struct Case {
        const char *versionLine;
        const char *warning;
    } cases[] = {
        {"#cfg-version=2\n", "cfg-version 2 != 3 :  Regenerating"},
        {"", "No cfg-version found in hostapd conf.  Regenerating"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        std::string old = keptConfig.substr(0, keptConfig.find("#cfg-version")) + c.versionLine;
        root_->write(kLiveConfig, old);
        size_t restarts = Restarts();
        Start();
        ASSERT_TRUE(WaitRestarts(restarts + 1)) << daemon_->Log();
        EXPECT_TRUE(syslog_->WaitFor(c.warning, 30000));
        std::string fresh = root_->read(kLiveConfig);
        EXPECT_EQ(getValue(fresh, "ssid").size(), 15u);
        EXPECT_EQ(getValue(fresh, "wpa_psk"), PskOf(getValue(fresh, "ssid"), getValue(fresh, "wpa_passphrase")));
        EXPECT_NE(fresh.find("#cfg-version=3\n"), std::string::npos);
        Stop();
    }
}

TEST_F(AirLinkProcess, StationCountChangesAreReportedToDockLink)
{
    const std::string a = "02:00:00:00:00:0a", b = "02:00:00:00:00:0b", c = "02:00:00:00:00:0c";
    airlinktest::FakeHostapd hostapd(root_->file(kHostapdControl));
    ASSERT_TRUE(hostapd.Ok());
    hostapd.SetStations({});
    Start();
    ASSERT_TRUE(syslog_->WaitFor("Attached and ready to poll", 30000)) << daemon_->Log();
    // no station: polled, nothing reported
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return hostapd.CountOf("STA-FIRST") >= 2; }));
    EXPECT_TRUE(Received(WIRELESS_CLIENTS_CONNECTED).empty());

    auto expectCount = [&](size_t n, int count) {
        ASSERT_TRUE(WaitReceived(WIRELESS_CLIENTS_CONNECTED, n)) << daemon_->Log();
        auto m = Received(WIRELESS_CLIENTS_CONNECTED).back();
        ASSERT_EQ(m.payload.size(), 4u);
        int32_t value;
        memcpy(&value, m.payload.data(), 4);
        EXPECT_EQ(value, count);
        // forwarded unchanged: the sender is the daemon itself
        EXPECT_EQ(m.from, std::to_string(daemon_->Pid()));
    };

    hostapd.SetStations({a, b, c});
    expectCount(1, 3);
    // a reply whose 31 bytes hold no line feed ends the count
    hostapd.SetReply("STA-NEXT " + a, std::string(40, 'x') + "\n");
    expectCount(2, 1);
    hostapd.SetStations({});
    hostapd.SetReply("STA-FIRST", "FAIL\n");
    expectCount(3, 0);
    hostapd.SetStations({a, b});
    expectCount(4, 2);
    // an empty first reply: no station
    hostapd.SetReply("STA-FIRST", "");
    expectCount(5, 0);
    for (const auto &cmd : hostapd.Commands())
        EXPECT_TRUE(cmd == "STA-FIRST" || cmd.find("STA-NEXT 02:00:00:00:00:0") == 0) << cmd;
    EXPECT_EQ(Received(WIRELESS_CLIENTS_CONNECTED).size(), 5u);
    Stop();
    EXPECT_TRUE(syslog_->WaitFor("Shutting down hostapd monitor", 30000));
}

TEST_F(AirLinkProcess, WithoutATemplateItStaysConfiguringAndAnswersNoDock)
{
    unlink(root_->file(kTemplateConfig).c_str());
    Start();
    ASSERT_TRUE(syslog_->WaitFor("Unable to generate wireless config", 30000, 3)) << daemon_->Log();
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 1 KV00000001"));
    ASSERT_TRUE(syslog_->WaitFor("[1] Didn't handle msg of type KAVRO_DOCKED", 30000));
    size_t passes = syslog_->Count("Unable to generate wireless config");
    EXPECT_GE(syslog_->Count("Couldn't open default wireless config /var/zel/config/hostapd-ap.conf"), passes);
    EXPECT_EQ(Restarts(), 0u);
    EXPECT_FALSE(root_->exists(kLiveConfig));
    EXPECT_EQ(syslog_->Count("Attached and ready to poll") + syslog_->Count("Starting up hostapd monitor"), 0u);
    Stop();
    EXPECT_TRUE(Received(WIRELESS_CONFIGURATION).empty());
}

TEST_F(AirLinkProcess, HostapdRefusesTheDashFormThatTheDaemonNoLongerWrites)
{
    // the parser check itself: a dash-form entry fails the whole list
    Start();
    ASSERT_TRUE(WaitRestarts(1)) << daemon_->Log();
    root_->write(kAcceptList, "A0-B1-C2-D3-E4-F5\n");
    EXPECT_NE(HostapdErrors().find("Invalid MAC address 'A0-B1-C2-D3-E4-F5'"), std::string::npos);
    // the daemon rewrites the list in hostapd's form on the next add
    ASSERT_TRUE(dock_->Command("sendtext AirLinkSvc 37 A0B1C2D3E4F6"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return hup_->Count() == 1; }));
    EXPECT_EQ(root_->read(kAcceptList), "a0:b1:c2:d3:e4:f5\na0:b1:c2:d3:e4:f6\n");
    EXPECT_EQ(HostapdErrors(), "");
    Stop();
}

} // namespace
