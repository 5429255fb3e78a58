// switchctl's dhcp commands as a process against real peers: the service
// state of "udhcpd" supervised by Debian's runsv under the root, and a
// configuration edited by the tool, then served by busybox udhcpd on a veth
// pair (169.254.x.y) to busybox udhcpc in its own network namespace.
#include "switchctl/DhcpConfig.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Drives the switchctl binary as a user would and checks its effect on real programs. The first
// test follows one service through its life, from not supervised to running, to down, to the end
// of runsv, and compares what "dhcp show" reports at these stages. The second edits a
// configuration through standard input, starts a DHCP server on the saved file and lets a client
// ask for an address. Both prepare their files under a temporary root before running the tool, and
// wait for a state to appear instead of sleeping for a fixed time.
zeltest::ToolResult switchctl(const std::vector<std::string> &args, const std::string &in = "")
{
    return zeltest::RunTool(SWITCHCTL, args, in);
}

// Returns the last n characters, or the whole text if it is shorter. The status line ends the
// output of "dhcp show", so the tests compare just the end; "DHCP Server is Disabled" with its
// newline is 24 characters.
std::string tail(const std::string &s, size_t n)
{
    return s.size() < n ? s : s.substr(s.size() - n);
}

TEST(DhcpServerTest, ShowUnderRunsv)
{
    zeltest::TempRoot root;
    // With exec the shell is replaced by sleep, so the supervised pid is that of sleep itself and
    // a signal from runsv reaches it directly.
    root.write("/var/service/udhcpd/run", "#!/bin/sh\nexec sleep 600\n");
    chmod(root.file("/var/service/udhcpd/run").c_str(), 0755);
    zeltest::MakeDirs(root.path() + DhcpConfig::kConfigDir);

    auto r = switchctl({"dhcp", "show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tail(r.out, 24), "DHCP Server is Disabled\n") << r.out;

    zeltest::LaunchOptions o;
    o.args = {root.file("/var/service/udhcpd")};
    zeltest::Daemon runsv("/usr/bin/runsv", o);
    // Waits for both files, since a stat of "run" alone does not show that the pid can be read
    // yet; an empty pid would spoil the expected text below.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
        return root.exists("/var/service/udhcpd/supervise/stat") &&
               root.read("/var/service/udhcpd/supervise/stat") == "run\n" &&
               root.exists("/var/service/udhcpd/supervise/pid") &&
               !root.read("/var/service/udhcpd/supervise/pid").empty();
    }));
    std::string pid = root.read("/var/service/udhcpd/supervise/pid");
    // Shortened command words are accepted: "dh s" does the same as "dhcp show".
    r = switchctl({"dh", "s"});
    EXPECT_EQ(r.status, 0);
    // There is no newline after pid because the text read from the file already ends in one.
    const std::string enabled = "udhcpd pid = " + pid + "DHCP Server is Enabled\n";
    EXPECT_EQ(tail(r.out, enabled.size()), enabled) << r.out;

    // the marker switches nothing by itself: the service still runs
    r = switchctl({"dhcp", "disable"});
    EXPECT_EQ(root.read(DhcpConfig::kMarkerPath), "0");
    r = switchctl({"dhcp", "show"});
    EXPECT_EQ(tail(r.out, enabled.size()), enabled) << r.out;
    r = switchctl({"dhcp", "enable"});
    EXPECT_FALSE(root.exists(DhcpConfig::kMarkerPath));

    // supervised but down
    {
        // runsv reads single-letter commands from this pipe; "d" stops the service and keeps it
        // down. Leaving the block closes the stream and so flushes the letter, which must happen
        // before the wait.
        std::ofstream control(root.file("/var/service/udhcpd/supervise/control"));
        control << "d";
    }
    ASSERT_TRUE(
        zeltest::WaitUntil(30000, [&] { return root.read("/var/service/udhcpd/supervise/stat") == "down\n"; }));
    r = switchctl({"dhcp", "show"});
    EXPECT_EQ(tail(r.out, 24), "DHCP Server is Disabled\n") << r.out;
    {
        std::ofstream control(root.file("/var/service/udhcpd/supervise/control"));
        // "x" makes runsv exit once its service is down.
        control << "x";
    }
    EXPECT_NE(runsv.Wait(30000), -1) << "runsv ends on x";
}

TEST(DhcpServerTest, EditedConfigurationIsServed)
{
    zeltest::TempRoot root;
    const std::string work = root.path() + "/work";
    zeltest::MakeDirs(work);
    // the shipped file: the editor saves the persistent one
    root.write(DhcpConfig::kShippedPath, "# vehicle network\n"
                                         "start 169.254.20.10\n"
                                         "end 169.254.20.20\n"
                                         "\n"
                                         "interface zv0\n"
                                         "lease_file " + work + "/udhcpd.leases\n"
                                         "pidfile " + work + "/udhcpd.pid\n"
                                         "option subnet 255.255.255.0\n"
                                         "static_lease 02:00:00:00:00:01 169.254.20.50\n");
    zeltest::MakeDirs(root.path() + DhcpConfig::kConfigDir);
    // A holds the shipped lease, so the new one goes to B. Its address .51 lies outside the range
    // .10 to .20, so a client can get it only through this static lease.
    auto r = switchctl({"dhcp", "edit"}, "B 02:00:00:00:00:02 169.254.20.51\na 600\ns\n");
    EXPECT_EQ(r.status, 0);
    const std::string saved = root.read(DhcpConfig::kConfigPath);
    EXPECT_EQ(saved, "start 169.254.20.10\nend 169.254.20.20\noption lease 600\noption subnet 255.255.255.0\n"
                     "static_lease 02:00:00:00:00:01 169.254.20.50\nstatic_lease 02:00:00:00:00:02 169.254.20.51\n"
                     "# vehicle network\ninterface zv0\nlease_file " +
                         work + "/udhcpd.leases\npidfile " + work + "/udhcpd.pid\n");

    // the switch's end and a device's end of one link
    zeltest::Netns server, device;
    ASSERT_TRUE(server.Ok() && device.Ok());
    // The device's end gets no address here; it is left for DHCP to offer one.
    ASSERT_TRUE(zeltest::LinkNamespaces(server, "zv0", "169.254.20.1", device, "zv1", "", false));
    // Must equal the hardware address of the lease entered under B, by which the server picks .51.
    ASSERT_TRUE(device.Run({"ip", "link", "set", "zv1", "address", "02:00:00:00:00:02"}));

    // a client script that only reports what it was given
    const std::string script = work + "/report.sh";
    const std::string report = work + "/report";
    {
        std::ofstream s(script);
        // udhcpc passes the event name as first argument and the address in the variable ip. The
        // script runs once per event, hence the appending.
        s << "#!/bin/sh\necho \"$1 $ip\" >> " << report << "\n";
    }
    chmod(script.c_str(), 0755);
    zeltest::LaunchOptions so;
    // busybox takes the applet name as its first argument. -f keeps the server in the foreground,
    // so the process started here is the one that serves.
    so.args = {"udhcpd", "-f", root.file(DhcpConfig::kConfigPath)};
    so.netns = server.Path();
    zeltest::Daemon udhcpd("/usr/bin/busybox", so);
    // the client's tries begin once the server listens on port 67
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&server] { return server.Run({"grep", "-q", ":0043 ", "/proc/net/udp"}); }))
        << udhcpd.Log();
    zeltest::LaunchOptions co;
    // -q ends the client after it gets a lease and -n makes it fail if it gets none. Ten tries a
    // second apart fit well within the 30 seconds allowed below.
    co.args = {"udhcpc", "-i", "zv1", "-f", "-q", "-n", "-t", "10", "-T", "1", "-s", script};
    co.netns = device.Path();
    zeltest::Daemon udhcpc("/usr/bin/busybox", co);
    int st = udhcpc.Wait(30000);
    ASSERT_NE(st, -1) << "udhcpc did not finish: " << udhcpc.Log();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << udhcpc.Log();
    std::ifstream in(report);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(got.find("bound 169.254.20.51\n"), std::string::npos) << got;
}

} // namespace
