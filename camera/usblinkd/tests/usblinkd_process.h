// usblinkd as a process with its outside world, for tests that run the
// program: a temporary root, recording stubs for its module, mount, clock
// and power-off programs, fake lifecycled and panelctl (and the peers asked
// for), its configuration and board files, the key FIFO at
// "/dev/input/event0" and its serial port linked at "/dev/ttyGS0".
// ZEL_TIME_SCALE=10 makes the daemon's 2 s waits 200 ms.
#ifndef USBLINKD_PROCESS_H
#define USBLINKD_PROCESS_H

#include "usblinkd.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace usbtest {

// A fixture's second base (a test class derives from ::testing::Test too).
class UsbLinkdProcess {
protected:
    using FakeProc = zeltest::FakeProc;
    enum : unsigned { kKeeper = 1, kWifi = 2 };

    // Everything but the program; port is what "/dev/ttyGS0" links to.
    // Queue bytes are a per-user budget the whole machine shares: tests
    // that do not need every peer start fewer.
    void PrepareCamera(unsigned peers, int umountStatus, const std::string &port)
    {
        for (const char *p : {"modprobe", "rmmod", "mount", "hwclock", "poweroff"})
            stubs.Add(p);
        stubs.Add("umount", umountStatus);
        life = std::make_unique<FakeProc>("lifecycled");
        panel = std::make_unique<FakeProc>("panelctl");
        if (peers & kKeeper)
            keeper = std::make_unique<FakeProc>("cardkeeper");
        if (peers & kWifi) {
            radio = std::make_unique<FakeProc>("radiolink");
            fact = std::make_unique<FakeProc>("factlog");
        }
        ASSERT_TRUE(life->Command("cfg 48130 text KVA1-12345"));
        ASSERT_TRUE(life->Command("cfg 48094 text 00:11:22:aa:bb:cc"));
        ASSERT_TRUE(life->Command("cfg 47812 u32 200"));
        root.write("/proc/modules", "g_multi_ser_ms 2000 0 - Live 0x0\n");
        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "5000\n");
        root.write("/run/camcore/board/usb_phy_power", "1\n");
        root.file("/var/zel/device_config");
        ASSERT_EQ(0, symlink(port.c_str(), root.file("/dev/ttyGS0").c_str()));
        ASSERT_EQ(0, mkfifo(root.file("/dev/input/event0").c_str(), 0600));
    }
    // Launches the program, waits for its MSG_PROC_RDY, opens the key
    // writer (after the daemon's reader) and powers it up.
    void StartCamera()
    {
        zeltest::LaunchOptions o;
        o.name = "usblinkd";
        o.timeScale = 10;
        daemon_ = std::make_unique<zeltest::Daemon>(USBLINKD_PATH, o);
        ASSERT_TRUE(daemon_->Started());
        ASSERT_TRUE(life->WaitReceived(1)) << "nothing from usblinkd";
        ASSERT_EQ(MSG_PROC_RDY, life->Received()[0].id) << log();
        keys = open(root.file("/dev/input/event0").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(keys, 0);
        ASSERT_TRUE(life->Command("send usblinkd 12 -")); // MSG_PWR_UP
    }
    // In TearDown: the program ends before the root goes.
    void StopCamera()
    {
        daemon_.reset();
        if (keys >= 0)
            close(keys);
        keys = -1;
    }

    std::string log() const { return daemon_->Log(); }
    std::vector<FakeProc::Message> at(FakeProc &p, int id) const
    {
        std::vector<FakeProc::Message> out;
        for (auto &m : p.Received())
            if (m.id == id)
                out.push_back(m);
        return out;
    }
    bool waitMsg(FakeProc &p, int id, size_t count = 1)
    {
        return zeltest::WaitUntil(30000, [&] { return at(p, id).size() >= count; });
    }
    // Waits for count finished calls (a stub writes its line piece by
    // piece: a call counts once its line end is there).
    bool waitCalls(const std::string &program, size_t count)
    {
        return zeltest::WaitUntil(30000, [&] {
            std::ifstream in(stubs.dir() + "/" + program + ".calls");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
        });
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::unique_ptr<FakeProc> life, panel, keeper, radio, fact;
    int keys = -1;
    std::unique_ptr<zeltest::Daemon> daemon_;
};

} // namespace usbtest

#endif
