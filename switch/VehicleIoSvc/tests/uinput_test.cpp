// The libevdev source on a real input device made through uinput, where
// /dev/uinput is writable (skipped elsewhere): events, and a
// resynchronisation after the kernel dropped events.
#include "log_capture.h"
#include "vehicleio/ExternalIF.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <chrono>
#include <thread>

TEST(UinputTest, EvdevSourceReadsAndResynchronises)
{
    if (access("/dev/uinput", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/uinput";
    libevdev *proto = libevdev_new();
    libevdev_set_name(proto, "zel vehicle inputs");
    libevdev_enable_event_type(proto, EV_KEY);
    for (unsigned code = 111; code <= 116; ++code)
        libevdev_enable_event_code(proto, EV_KEY, code, nullptr);
    libevdev_uinput *ui = nullptr;
    ASSERT_EQ(libevdev_uinput_create_from_device(proto, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui), 0);
    const char *node = libevdev_uinput_get_devnode(ui);
    ASSERT_NE(node, nullptr);

    zeltest::TempRoot root;
    zeltest::MakeDirs(root.path() + "/dev/input");
    ASSERT_EQ(symlink(node, zel::RootPath("/dev/input/event0").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the new device settle

    SyslogCapture log;
    ExternalIF reader;
    ASSERT_TRUE(reader.HasDevice());
    EXPECT_EQ(reader.PrintDeviceName(), "zel vehicle inputs");

    auto key = [&](unsigned code, int value) {
        libevdev_uinput_write_event(ui, EV_KEY, code, value);
        libevdev_uinput_write_event(ui, EV_SYN, SYN_REPORT, 0);
    };
    key(112, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.ProcessEvents();
    EXPECT_TRUE(reader.Record(ExternalIF::LIGHTS)->pendingState);

    // flood the client buffer so the kernel drops events; the lights end off
    for (int i = 0; i < 2000; ++i)
        key(113, i % 2);
    key(112, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.ProcessEvents();
    EXPECT_GE(log.count("Input device dropped some input events"), 1u);
    EXPECT_FALSE(reader.Record(ExternalIF::LIGHTS)->pendingState);

    libevdev_uinput_destroy(ui);
    libevdev_free(proto);
}
