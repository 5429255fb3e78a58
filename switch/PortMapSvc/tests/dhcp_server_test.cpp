// switchctl's dhcp commands as a process against real peers: the service
// state of "udhcpd" supervised by Debian's runsv under the root, and a
// configuration edited by the tool, then served by busybox udhcpd on a veth
// pair (169.254.x.y) to busybox udhcpc in its own network namespace.
#include "switchctl/DhcpConfig.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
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

zeltest::ToolResult switchctl(const std::vector<std::string> &args, const std::string &in = "")
{
    return zeltest::RunTool(SWITCHCTL, args, in);
}

pid_t spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

template <typename F> bool eventually(F f, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string tail(const std::string &s, size_t n)
{
    return s.size() < n ? s : s.substr(s.size() - n);
}

TEST(DhcpServerTest, ShowUnderRunsv)
{
    zeltest::TempRoot root;
    root.write("/var/service/udhcpd/run", "#!/bin/sh\nexec sleep 600\n");
    chmod(root.file("/var/service/udhcpd/run").c_str(), 0755);
    zeltest::MakeDirs(root.path() + DhcpConfig::kConfigDir);

    auto r = switchctl({"dhcp", "show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tail(r.out, 24), "DHCP Server is Disabled\n") << r.out;

    pid_t runsv = spawn({"runsv", root.file("/var/service/udhcpd")});
    ASSERT_TRUE(eventually([&] {
        return root.exists("/var/service/udhcpd/supervise/stat") &&
               root.read("/var/service/udhcpd/supervise/stat") == "run\n" &&
               root.exists("/var/service/udhcpd/supervise/pid") &&
               !root.read("/var/service/udhcpd/supervise/pid").empty();
    }));
    std::string pid = root.read("/var/service/udhcpd/supervise/pid");
    r = switchctl({"dh", "s"});
    EXPECT_EQ(r.status, 0);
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
        std::ofstream control(root.file("/var/service/udhcpd/supervise/control"));
        control << "d";
    }
    ASSERT_TRUE(eventually([&] { return root.read("/var/service/udhcpd/supervise/stat") == "down\n"; }));
    r = switchctl({"dhcp", "show"});
    EXPECT_EQ(tail(r.out, 24), "DHCP Server is Disabled\n") << r.out;
    {
        std::ofstream control(root.file("/var/service/udhcpd/supervise/control"));
        control << "x";
    }
    int st = 0;
    bool ended = eventually([&] { return waitpid(runsv, &st, WNOHANG) == runsv; }, 5s);
    if (!ended)
        stop(runsv);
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
    auto r = switchctl({"dhcp", "edit"}, "B 02:00:00:00:00:02 169.254.20.51\na 600\ns\n");
    EXPECT_EQ(r.status, 0);
    const std::string saved = root.read(DhcpConfig::kConfigPath);
    EXPECT_EQ(saved, "start 169.254.20.10\nend 169.254.20.20\noption lease 600\noption subnet 255.255.255.0\n"
                     "static_lease 02:00:00:00:00:01 169.254.20.50\nstatic_lease 02:00:00:00:00:02 169.254.20.51\n"
                     "# vehicle network\ninterface zv0\nlease_file " +
                         work + "/udhcpd.leases\npidfile " + work + "/udhcpd.pid\n");

    ASSERT_EQ(zel::RunProgram({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"}), 0);
    ASSERT_EQ(zel::RunProgram({"ip", "addr", "add", "169.254.20.1/24", "dev", "zv0"}), 0);
    ASSERT_EQ(zel::RunProgram({"ip", "link", "set", "zv0", "up"}), 0);

    // a client script that only reports what it was given
    const std::string script = work + "/report.sh";
    const std::string report = work + "/report";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\necho \"$1 $ip\" >> " << report << "\n";
    }
    chmod(script.c_str(), 0755);
    const std::string client = work + "/client.sh";
    {
        std::ofstream s(client);
        s << "#!/bin/sh\n"
             "while ! ip link show zv1 >/dev/null 2>&1; do sleep 0.05; done\n"
             "ip link set lo up\n"
             "ip link set zv1 address 02:00:00:00:00:02\n"
             "ip link set zv1 up\n"
             "exec busybox udhcpc -i zv1 -f -q -n -t 10 -T 1 -s "
          << script << "\n";
    }
    chmod(client.c_str(), 0755);

    pid_t server = spawn({"busybox", "udhcpd", "-f", root.file(DhcpConfig::kConfigPath)});
    pid_t peer = spawn({"unshare", "--net", client});
    // the client's end of the pair moves into its namespace
    bool moved = eventually([&] {
        return zel::RunProgram({"ip", "link", "set", "zv1", "netns", std::to_string(peer)}) == 0;
    });
    EXPECT_TRUE(moved);
    int st = -1;
    bool ended = eventually([&] { return waitpid(peer, &st, WNOHANG) == peer; }, 30s);
    if (!ended)
        stop(peer);
    stop(server);
    ASSERT_TRUE(ended) << "udhcpc did not finish";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::ifstream in(report);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(got.find("bound 169.254.20.51\n"), std::string::npos) << got;
}

} // namespace
