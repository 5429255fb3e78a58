// The gadget state machine and the suspend key, in process: each state is
// set directly and stepped; programs are recorded, publishes reach fake
// lifecycled and panelctl (isolated: fixed queue names), the port is a pty.
#include "usblinkd.h"

#include "camcore.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using Calls = std::vector<std::vector<std::string>>;

// Program runs since the last clear, in order. Tests clear it before each case, so a comparison
// with the whole list also proves that nothing else was run.
Calls g_calls;
// Return value per program name, in the form of a wait status: exit status 1 is stored as 1 << 8.
std::map<std::string, int> g_status;

// Stands in for the program runner. A program with no entry in g_status succeeds with 0, so a test
// names only the one that should fail. argv must not be empty, as its first element is the lookup
// key.
int recordProgram(const std::vector<std::string> &argv)
{
    g_calls.push_back(argv);
    auto it = g_status.find(argv[0]);
    return it == g_status.end() ? 0 : it->second;
}

// What the composite gadget gets after its module name. The plain mass storage gadget gets the
// same values with an ro= argument after stall=0.
const std::vector<std::string> kMassStorageArgs = {
    "file=/dev/mmcblk0p1", "stall=0", "removable=y", "iManufacturer=Quillmarsh Video", "iProduct=Kavro",
    "iSerialNumber=AB12-12345"};

// The tests set a state, call usbLinkStep or handleInputEvent directly, then compare the new
// state, the recorded programs and the messages the fakes received. Publishing goes through the
// real subscription list, so a message reaches a fake only if SetUp subscribed it.
class State : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_start_logging("usblinkd");
        life = std::make_unique<FakeProc>("lifecycled");
        panel = std::make_unique<FakeProc>("panelctl");
        for (uint8_t id : {MSG_EXIT_SERIAL_MODE, MSG_EXIT_MASS_STORAGE_MODE, MSG_TXR_EVENTS_DONE})
            add_subscriber(id, "lifecycled");
        add_subscriber(MSG_MASS_STORAGE_IGNORED, "panelctl");
        // The config is plain zeroed memory owned by this vector, so usbCfg is valid until
        // TearDown clears it.
        cfgMem.assign(sizeof(configParams_t), 0);
        usbCfg = reinterpret_cast<configParams_t *>(cfgMem.data());
        strcpy(usbCfg->serialNumber, "AB12-12345");
        // Lists both single-purpose gadget modules as loaded; the expected rmmod calls in the
        // serial rows name these two.
        root.write("/proc/modules", "g_serial 100 0 - Live 0x0\ng_mass_storage 100 0 - Live 0x0\n");
        g_calls.clear();
        g_status.clear();
        setProgramRunner(recordProgram);
        usbModeRequest = 0;
        exportInProgress = 0;
        InitUsbLnkState();
        // the serial port: a pty whose far end the test holds
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, grantpt(master));
        ASSERT_EQ(0, unlockpt(master));
        // The returned path is unused. symlink() makes no directories, so dev must exist under the
        // temp root before the next line.
        root.file("/dev/x");
        // The far end of the pty appears as the gadget's serial port, so opening it works without
        // a USB controller and what the camera writes can be read from master.
        ASSERT_EQ(0, symlink(ptsname(master), root.file("/dev/ttyGS0").c_str()));
    }
    void TearDown() override
    {
        // The thread goes first, while the config and the pty it may be using still exist.
        stopSerialThread();
        setProgramRunner(nullptr);
        usbCfg = nullptr;
        cleanSubscriptionList();
        close(master);
    }
    // Steps until idle (at most 4 passes), undock on the first only.
    void runToIdle(bool undock)
    {
        // The first pass runs even from idle, since undocking while idle is a case of its own. The
        // limit turns a state machine that never settles into a failed check instead of a hang.
        for (int i = 0; i < 4 && (i == 0 || getUsbLnkState() != USBLNK_STATE_IDLE); ++i)
            usbLinkStep(undock && i == 0);
    }
    // Waits until the fake holds count messages, then returns the ids of everything it has
    // received since SetUp, oldest first. Nothing is removed, so callers pass a running total.
    std::vector<int> ids(FakeProc &p, size_t count)
    {
        EXPECT_TRUE(p.WaitReceived(count)) << p.name();
        std::vector<int> out;
        for (auto &m : p.Received())
            out.push_back(m.id);
        return out;
    }

    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
    std::unique_ptr<FakeProc> life, panel;
    std::vector<uint8_t> cfgMem;
    int master = -1;
};

TEST_F(State, UndockFromEveryState)
{
    // Two ways out show in the rows. Serial states unload gadget modules and leave the card alone;
    // mass storage and composite states unload the gadget first and mount the card after, so the
    // base has let go of it before the camera uses it again.
    static const struct {
        int state;
        bool openPort;
        Calls programs;
        int published; // to lifecycled, -1 none
    } kCases[] = {
        {USBLNK_STATE_IDLE, false, {}, -1},
        {USBLNK_STATE_GOTO_SERIAL, false, {{"rmmod", "g_serial"}, {"rmmod", "g_mass_storage"}}, MSG_EXIT_SERIAL_MODE},
        {USBLNK_STATE_OPEN_SERIAL, false, {{"rmmod", "g_serial"}, {"rmmod", "g_mass_storage"}}, MSG_EXIT_SERIAL_MODE},
        {USBLNK_STATE_RUNNING_SERIAL, true, {{"rmmod", "g_serial"}, {"rmmod", "g_mass_storage"}}, MSG_EXIT_SERIAL_MODE},
        {USBLNK_STATE_EXIT_SERIAL, true, {{"rmmod", "g_serial"}}, MSG_EXIT_SERIAL_MODE},
        {USBLNK_STATE_ABORT_SERIAL, true, {{"rmmod", "g_serial"}, {"rmmod", "g_mass_storage"}}, MSG_EXIT_SERIAL_MODE},
        {USBLNK_STATE_GOTO_MASS_STORAGE, false, {{"rmmod", "g_mass_storage"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
        {USBLNK_STATE_RUNNING_MASS_STORAGE, false, {{"rmmod", "g_mass_storage"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
        {USBLNK_STATE_EXIT_MASS_STORAGE, false, {{"rmmod", "g_mass_storage"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
        {USBLNK_STATE_GOTO_COMPOSITE, false, {{"rmmod", "g_multi_ser_ms"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
        {USBLNK_STATE_RUNNING_COMPOSITE, true, {{"rmmod", "g_multi_ser_ms"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
        {USBLNK_STATE_EXIT_COMPOSITE, true, {{"rmmod", "g_multi_ser_ms"}, {"mount", "/dev/mmcblk0p1"}},
         MSG_EXIT_MASS_STORAGE_MODE},
    };
    // Messages expected so far, kept across the rows because the fake's list keeps growing.
    size_t received = 0;
    for (const auto &c : kCases) {
        g_calls.clear();
        usbLinkSetGadgetStep(1);
        if (c.openPort) {
            // The port is opened before the state is set, so the step starts from the row's state
            // whatever the open did.
            ASSERT_EQ(0, handleSerialOpen());
        }
        setUsbLnkState(c.state);
        runToIdle(true);
        EXPECT_EQ(USBLNK_STATE_IDLE, getUsbLnkState()) << c.state;
        EXPECT_EQ(c.programs, g_calls) << "state " << c.state;
        EXPECT_FALSE(serialPortOpen()) << c.state;
        if (c.published >= 0) {
            ++received;
            auto got = ids(*life, received);
            // Must hold before back() is read: it shows that the list is not empty and that this
            // row added exactly one message.
            ASSERT_EQ(received, got.size()) << c.state;
            EXPECT_EQ(c.published, got.back()) << "state " << c.state;
        }
    }
    EXPECT_TRUE(panel->Received().empty());
}

TEST_F(State, SuspendKeyInEachState)
{
    // The after column is the state straight after the key event, with no step in between. The key
    // only moves running states and early serial ones towards their exit; modules are left to
    // later steps. Running mass storage is the exception: the gadget is removed at once and the
    // state stays, waiting for the undock.
    static const struct {
        int state;
        bool openPort;
        int after;
        Calls programs;
    } kCases[] = {
        {USBLNK_STATE_IDLE, false, USBLNK_STATE_IDLE, {}},
        {USBLNK_STATE_GOTO_SERIAL, false, USBLNK_STATE_ABORT_SERIAL, {}},
        {USBLNK_STATE_OPEN_SERIAL, true, USBLNK_STATE_ABORT_SERIAL, {}},
        {USBLNK_STATE_RUNNING_SERIAL, true, USBLNK_STATE_ABORT_SERIAL, {}},
        {USBLNK_STATE_EXIT_SERIAL, false, USBLNK_STATE_EXIT_SERIAL, {}},
        {USBLNK_STATE_GOTO_MASS_STORAGE, false, USBLNK_STATE_GOTO_MASS_STORAGE, {}},
        {USBLNK_STATE_RUNNING_MASS_STORAGE, false, USBLNK_STATE_RUNNING_MASS_STORAGE, {{"rmmod", "g_mass_storage"}}},
        {USBLNK_STATE_GOTO_COMPOSITE, false, USBLNK_STATE_GOTO_COMPOSITE, {}},
        {USBLNK_STATE_RUNNING_COMPOSITE, true, USBLNK_STATE_EXIT_COMPOSITE, {}},
        {USBLNK_STATE_EXIT_COMPOSITE, false, USBLNK_STATE_EXIT_COMPOSITE, {}},
    };
    for (const auto &c : kCases) {
        g_calls.clear();
        if (c.openPort) {
            ASSERT_EQ(0, handleSerialOpen());
        }
        setUsbLnkState(c.state);
        // The arguments are type, code and value; value 1 is a press and 0 a release.
        handleInputEvent(1, 256, 1);
        EXPECT_EQ(c.after, getUsbLnkState()) << c.state;
        EXPECT_EQ(c.programs, g_calls) << c.state;
        if (c.state == USBLNK_STATE_OPEN_SERIAL || c.state == USBLNK_STATE_RUNNING_SERIAL) {
            EXPECT_FALSE(serialPortOpen()) << c.state;
        }
        // Ends what the row opened, so that the next row can open the port anew. The composite row
        // needs this, as its port is not checked after the key.
        stopSerialThread();
    }
    // One line for each of the ten rows, so the key is logged even where it changes nothing.
    EXPECT_EQ(10u, log.count("USB Suspended"));
    EXPECT_EQ(1u, log.count("Securing mass storage until undock"));
    // other events: a release, another type, another key
    setUsbLnkState(USBLNK_STATE_RUNNING_MASS_STORAGE);
    // Running mass storage is the state in which the key would run rmmod, so an empty list here
    // means that the event was really ignored.
    g_calls.clear();
    handleInputEvent(1, 256, 0);
    handleInputEvent(4, 256, 1);
    handleInputEvent(1, 257, 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(USBLNK_STATE_RUNNING_MASS_STORAGE, getUsbLnkState());
    EXPECT_EQ(1u, log.count("Unhandled button 257"));
}

TEST_F(State, GadgetArguments)
{
    // The request chooses between ro=1 and ro=0; the state is the same for both.
    usbModeRequest = USB_MODE_READ_ONLY;
    setUsbLnkState(USBLNK_STATE_GOTO_MASS_STORAGE);
    usbLinkStep(false);
    EXPECT_EQ(USBLNK_STATE_RUNNING_MASS_STORAGE, getUsbLnkState());
    std::vector<std::string> ms = {"modprobe", "g_mass_storage", "file=/dev/mmcblk0p1", "stall=0", "ro=1",
                                   "removable=y", "iManufacturer=Quillmarsh Video", "iProduct=Kavro",
                                   "iSerialNumber=AB12-12345"};
    // The order matters: the camera has to give up the card before the module offers it to the
    // base, or both would use one file system at once.
    EXPECT_EQ((Calls{{"umount", "/dev/mmcblk0p1"}, ms}), g_calls);

    g_calls.clear();
    usbModeRequest = USB_MODE_MASS_STORAGE;
    strcpy(usbCfg->serialNumber, "AB12-12345 ro=0 x"); // blanks would split the module arguments
    setUsbLnkState(USBLNK_STATE_GOTO_MASS_STORAGE);
    usbLinkStep(false);
    ms[4] = "ro=0";
    // Blanks and the equals sign are dropped, so no second ro= argument can slip in. The x is
    // missing because it is the 17th character and only the first 16 are used.
    ms[8] = "iSerialNumber=AB12-12345ro0";
    EXPECT_EQ((Calls{{"umount", "/dev/mmcblk0p1"}, ms}), g_calls);
    // Put back because the composite arguments below expect the plain number.
    strcpy(usbCfg->serialNumber, "AB12-12345");

    g_calls.clear();
    usbModeRequest = USB_MODE_COMPOSITE;
    setUsbLnkState(USBLNK_STATE_GOTO_COMPOSITE);
    usbLinkStep(false);
    EXPECT_EQ(USBLNK_STATE_RUNNING_COMPOSITE, getUsbLnkState());
    std::vector<std::string> comp = {"modprobe", "g_multi_ser_ms"};
    comp.insert(comp.end(), kMassStorageArgs.begin(), kMassStorageArgs.end());
    EXPECT_EQ((Calls{{"umount", "/dev/mmcblk0p1"}, comp}), g_calls);
    EXPECT_TRUE(serialPortOpen());

    // the port reopened in composite mode starts with ENQ again
    std::string got;
    // The port is written from another thread, so the bytes may come late or in pieces. Up to 100
    // tries with 10 ms pauses give it about a second.
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
        char b[16];
        fcntl(master, F_SETFL, O_NONBLOCK);
        ssize_t n = read(master, b, sizeof b);
        if (n > 0)
            got.append(b, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the first four bytes count; whatever follows the first ENQ is ignored.
    EXPECT_EQ(std::string("\x05zel", 4), got.substr(0, 4));

    // ending composite mode during an export reports the export done
    exportInProgress = 1;
    // Leaving takes two steps: the undock only changes the state, and the next step does the
    // clean-up and sends the messages.
    usbLinkStep(true);
    EXPECT_EQ(USBLNK_STATE_EXIT_COMPOSITE, getUsbLnkState());
    usbLinkStep(false);
    EXPECT_EQ(0, exportInProgress);
    ASSERT_TRUE(life->WaitReceived(2));
    auto r = life->Received();
    // The export report has to come before the exit message. Nothing was published by the earlier
    // steps of this test, so it is the first in the list.
    EXPECT_EQ(MSG_TXR_EVENTS_DONE, r[0].id);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), r[0].payload);
    EXPECT_EQ(MSG_EXIT_MASS_STORAGE_MODE, r[1].id);
}

// A card that cannot be unmounted must never be handed to the base.
TEST_F(State, FailedUnmountKeepsTheCardAway)
{
    // Only umount fails; modprobe would succeed if it were tried, so its absence from the calls is
    // the state machine's own decision.
    g_status["umount"] = 1 << 8; // exit status 1
    for (int state : {USBLNK_STATE_GOTO_MASS_STORAGE, USBLNK_STATE_GOTO_COMPOSITE}) {
        g_calls.clear();
        // Set before each pass so that the clearing can be seen. The check after the loop covers
        // the composite pass, which runs last.
        usbCfg->usbCompositeActive = 1;
        setUsbLnkState(state);
        usbLinkStep(false);
        EXPECT_EQ(USBLNK_STATE_IDLE, getUsbLnkState()) << state;
        EXPECT_EQ((Calls{{"umount", "/dev/mmcblk0p1"}}), g_calls) << "no gadget loaded";
        EXPECT_FALSE(serialPortOpen());
    }
    EXPECT_EQ(0, usbCfg->usbCompositeActive);
    // Each failed attempt is reported to both sides: the panel hears that mass storage was
    // ignored, and lifecycled still gets its exit message, as after a normal end.
    EXPECT_EQ((std::vector<int>{MSG_MASS_STORAGE_IGNORED, MSG_MASS_STORAGE_IGNORED}), ids(*panel, 2));
    EXPECT_EQ((std::vector<int>{MSG_EXIT_MASS_STORAGE_MODE, MSG_EXIT_MASS_STORAGE_MODE}), ids(*life, 2));
    EXPECT_EQ(2u, log.count("Could not unmount /dev/mmcblk0p1"));
}

TEST_F(State, PortOpenFailure)
{
    // Removes just the link, so the open fails with "No such file or directory" while the pty
    // itself stays usable for TearDown.
    unlink(root.file("/dev/ttyGS0").c_str());
    setUsbLnkState(USBLNK_STATE_OPEN_SERIAL);
    usbLinkStep(false);
    EXPECT_EQ(USBLNK_STATE_ABORT_SERIAL, getUsbLnkState());
    EXPECT_TRUE(log.contains("handleSerialOpen: Could not open /dev/ttyGS0, No such file or directory"));
    // composite: back to idle, gadget left loaded, no exit message
    g_calls.clear();
    setUsbLnkState(USBLNK_STATE_GOTO_COMPOSITE);
    usbLinkStep(false);
    EXPECT_EQ(USBLNK_STATE_IDLE, getUsbLnkState());
    // The two calls are umount and modprobe; a third would mean that the gadget was unloaded or
    // the card mounted again.
    EXPECT_EQ(2u, g_calls.size());
    // what the steps sent is in lifecycled's queue ahead of a ping sent now
    ASSERT_TRUE(panel->Command("send lifecycled " + std::to_string(MSG_PING) + " -"));
    // Checking against a later ping proves that no message came without waiting out a fixed time.
    EXPECT_EQ(0, life->WaitForId(MSG_PING)) << "no exit message";
}

} // namespace
