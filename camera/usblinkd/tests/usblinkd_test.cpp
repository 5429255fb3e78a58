// usblinkd as a process among fake lifecycled, cardkeeper, radiolink,
// factlog and panelctl (isolated: fixed queue names). The test is the base:
// it holds the far end of a pty linked as "/dev/ttyGS0" under the root and
// presses the suspend key through a FIFO at "/dev/input/event0". Module,
// mount and clock programs are recording stubs; ZEL_TIME_SCALE=10 makes the
// daemon's 2 s waits 200 ms.
#include "serial_harness.h"
#include "usblinkd_process.h"

#include "fakeproc/fakeproc.h"
#include "stash.h"
#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/patient_clock.h"
#include "zeltest/pty.h"
#include "zeltest/stubs.h"
#include "zellib/KavroSerial.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>

namespace {

using namespace usbtest;
using zeltest::FakeProc;
using Calls = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

using zeltest::WaitUntil;

// Exactly 64 characters, 16 hex digits four times over. The dock test sends it whole, which is
// passed on, and without its first character, which is not.
const std::string kKey64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Base of the fixtures here. Derived ones change the setup through umountStatus() and peers(),
// which SetUp() calls; called from a constructor, the overrides would not yet be in effect.
class UsbLinkd : public ::testing::Test, protected UsbLinkdProcess {
protected:
    void SetUp() override
    {
        // The pty comes first because its slave name becomes the target of the "/dev/ttyGS0" link,
        // which has to be in place before the daemon starts.
        master = zeltest::OpenRawPty();
        ASSERT_GE(master, 0);
        // Without O_NONBLOCK the read in next() would block on a silent line and its deadline
        // would never be checked.
        fcntl(master, F_SETFL, O_NONBLOCK);
        // A fatal assertion returns only from the function it stands in. The wrapper makes SetUp()
        // stop as well, so the daemon is not launched on half a camera.
        ASSERT_NO_FATAL_FAILURE(PrepareCamera(peers(), umountStatus(), ptsname(master)));
        ASSERT_NO_FATAL_FAILURE(StartCamera());
    }
    void TearDown() override
    {
        // The daemon ends before the master closes, so it does not see its serial line hang up
        // while it still runs.
        StopCamera();
        close(master);
    }
    virtual int umountStatus() { return 0; }
    // Peers beyond lifecycled and panelctl.
    virtual unsigned peers() { return 0; }

    bool logHas(const std::string &needle, int timeoutMs = 30000)
    {
        // The needle may stand anywhere in the log, so a line written before the call counts too.
        // This shows that something happened, not when or how often.
        return WaitUntil(timeoutMs, [&] { return log().find(needle) != std::string::npos; });
    }
    // Waits until the daemon has entered the state (its log line).
    bool reached(const std::string &name) { return logHas("to " + name + "\n"); }

    // The base's side of the line.
    void send(const std::string &bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(master, bytes.data(), bytes.size())); }
    // Wraps the payload in a frame and leaves the writing to the overload above. A failed write
    // there ends only that overload, not the calling test.
    void send(uint16_t command, const std::string &payload = "") { send(FrameBytes(command, payload)); }
    // The next frame from the camera, within timeoutMs.
    bool next(Frame &f, int timeoutMs = 30000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Buffered bytes are tried before the line is read: one read can bring several frames,
            // and those left in the buffer must come out first and in order.
            if (takeFrame(f))
                return true;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                line.append(buf, static_cast<size_t>(n));
                continue;
            }
            // The deadline counts only when a read brought nothing, so bytes already waiting are
            // still taken after it has passed. Read errors are treated like silence and end in the
            // same time-out.
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool takeFrame(Frame &f)
    {
        // Four bytes is the shortest frame, the size of one that does not begin with SERIAL_STX.
        // With less, the kind of frame is not worth deciding yet.
        if (line.size() < 4)
            return false;
        size_t len = line[0] == SERIAL_STX ? kFrameHeaderSize : 4;
        // Bytes 6 and 7 hold the payload length, low byte first: 0x2c 0x01 is 44 + 256 = 300. The
        // casts stop a byte of 0x80 or more from being sign-extended, which would turn 200 into
        // -56. With the header still incomplete nothing is added, and the size check below returns
        // false.
        if (line.size() >= kFrameHeaderSize && line[0] == SERIAL_STX)
            len += static_cast<uint8_t>(line[6]) | static_cast<uint8_t>(line[7]) << 8;
        if (line.size() < len)
            return false;
        std::vector<Frame> one;
        // A non-fatal check, so that a malformed frame is reported and still erased below. Left in
        // the buffer, it would be parsed again on the next call.
        EXPECT_TRUE(ParseFrames(line.substr(0, len), one)) << "bad bytes from the camera";
        line.erase(0, len);
        if (one.size() != 1)
            return false;
        f = one[0];
        return true;
    }
    // Frames until count arrived (or the time-out).
    std::vector<Frame> frames(size_t count, int timeoutMs = 30000)
    {
        // The time-out applies to each frame, so the whole wait can last count times as long. A
        // time-out gives a shorter vector, which callers notice when they compare it or check its
        // size.
        std::vector<Frame> out;
        Frame f;
        while (out.size() < count && next(f, timeoutMs))
            out.push_back(f);
        return out;
    }
    // Waits for the camera's ENQ, then answers a status query so that it
    // stops.
    void dock()
    {
        ASSERT_TRUE(life->Command("send usblinkd 69 -")); // MSG_GOTO_SERIAL_MODE
        Frame f;
        ASSERT_TRUE(next(f)) << log();
        ASSERT_EQ(SERIAL_ENQ, f.kind);
        // The status query is what silences the ENQs. Those sent before the daemon read it may
        // still be in the line, so the loop below skips them; later frames() calls can then expect
        // exact answers.
        send(DEVICE_STATUS);
        do
            ASSERT_TRUE(next(f)) << log();
        while (f.kind == SERIAL_ENQ);
        ASSERT_EQ(DEVICE_STATUS, f.command);
    }
    void pressSuspend()
    {
        // One 16-byte input event: type in bytes 8 and 9, code in 10 and 11, value from 12, all
        // low byte first. Code bytes 0 and 1 make 0 + 1 * 256 = 256. The time stays zero and no
        // release follows.
        uint8_t ev[16] = {};
        ev[8] = 1;    // EV_KEY
        ev[10] = 0;   // code 256
        ev[11] = 1;
        ev[12] = 1;   // pressed
        ASSERT_EQ(16, write(keys, ev, sizeof ev));
    }
    size_t journalCount(const std::string &needle)
    {
        // A journal that does not exist yet counts as empty, so this can be polled before the
        // first entry. It counts matching lines, not occurrences within a line.
        std::istringstream in(root.exists("/run/camcore/journal") ? root.read("/run/camcore/journal") : "");
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> journal()
    {
        std::istringstream in(root.read("/run/camcore/journal"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Runs the handshake as a base holding the shared key.
    void handshake()
    {
        uint8_t schedule[512];
        // One key schedule serves both directions. The camera first proves the key by returning
        // "BASE-7" in the clear, then sends a sealed text of its own, which the base must open and
        // return before the camera reports KEY_MATCH_SUCCESS.
        ASSERT_EQ(1, zel_createKey(kDefaultHandshakeKey, kHandshakeKeyLen, schedule, sizeof schedule));
        char sealed[512], plain[512];
        ASSERT_EQ(1, zel_encrypt("BASE-7", sealed, sizeof sealed, schedule, 0));
        send(ENCRYPTED_PAYLOAD, sealed);
        EXPECT_EQ((std::vector<Frame>{Ack(), Data(DECRYPTED_PAYLOAD, "BASE-7")}), frames(2));
        send(KEY_MATCH_SUCCESS);
        auto f = frames(2);
        // Checked fatally because f[1] is used next; after a time-out the vector would be too
        // short to index.
        ASSERT_EQ(2u, f.size());
        ASSERT_EQ(ENCRYPTED_PAYLOAD, f[1].command);
        ASSERT_EQ(1, zel_decrypt(f[1].payload.c_str(), plain, sizeof plain, schedule));
        // Only the first 11 characters are compared: the configured serial number and a dash. What
        // follows is not known here, so the whole decrypted text is sent back as it came.
        EXPECT_EQ(0, strncmp(plain, "KVA1-12345-", 11)) << plain;
        send(DECRYPTED_PAYLOAD, plain);
        EXPECT_EQ((std::vector<Frame>{Ack(), Data(KEY_MATCH_SUCCESS)}), frames(2));
    }
    uint32_t savedRequirement()
    {
        uint8_t rec[STASH_DEVCFG_LEN] = {};
        // A stored value is one byte, 0 to 255, so 0xFFFFFFFF can only mean that no record was
        // read.
        return PersistGetDevCfg(rec) == 1 ? rec[4] : 0xFFFFFFFF;
    }

    int master = -1;
    // Bytes received but not yet taken as frames. They last from one call to the next, so a frame
    // split over two reads is put together here.
    std::string line;
};

// With every outside peer: lifecycled, cardkeeper, radiolink, factlog and
// panelctl.
class UsbLinkdPeers : public UsbLinkd {
protected:
    unsigned peers() override { return kKeeper | kWifi; }
};

class UsbLinkdComposite : public UsbLinkd {
protected:
    // The composite test waits for MSG_READY_TO_STAGE at cardkeeper, so that peer is needed; the
    // wireless ones are not.
    unsigned peers() override { return kKeeper; }
};

TEST_F(UsbLinkdPeers, DockSerialThenMassStorageThenUndock)
{
    // PrepareCamera lists g_multi_ser_ms in "/proc/modules", so the daemon finds a gadget loaded
    // at its start and removes it. Later rmmod counts include this call.
    ASSERT_TRUE(waitCalls("rmmod", 1));
    EXPECT_EQ((Calls{{"g_multi_ser_ms"}}), stubs.Calls("rmmod")) << "left from an earlier run";
    ASSERT_TRUE(life->Command("sendint usblinkd 22 50")); // MSG_STORAGE
    ASSERT_TRUE(life->Command("send usblinkd 32 -"));     // MSG_BATT_FULL
    // Taken before the request is sent, so the time measured from here is never shorter than the
    // daemon's own. That keeps the upper limit on ENQs valid.
    const auto asked = Clock::now();                      // no ENQ before this
    ASSERT_TRUE(life->Command("send usblinkd 69 -"));     // MSG_GOTO_SERIAL_MODE
    ASSERT_TRUE(waitCalls("modprobe", 1));
    EXPECT_EQ((Calls{{"g_serial", "iSerialNumber=QVA1-12345"}}), stubs.Calls("modprobe"));

    // ENQ every 2 s (200 ms here) until the base says something: read for
    // a second after the first, and until at least two more came however
    // late; never more than one a period since serial mode was asked for
    // (a loaded machine only stretches the sleeps)
    Frame f;
    ASSERT_TRUE(next(f)) << log();
    EXPECT_EQ(SERIAL_ENQ, f.kind);
    const auto until = Clock::now() + std::chrono::seconds(1);
    size_t enqs = 1;
    for (;;) {
        // Read once per round so that the time-out and the failure branch agree. Inside the window
        // a silent 50 ms is normal; after it, 30 s of silence means the ENQs have stopped.
        const bool window = Clock::now() < until;
        if (!window && enqs >= 3)
            break;
        if (next(f, window ? 50 : 30000)) {
            EXPECT_EQ(SERIAL_ENQ, f.kind);
            ++enqs;
        } else if (!window) {
            ADD_FAILURE() << "ENQ not repeated: " << enqs << "\n" << log();
            break;
        }
    }
    // One ENQ at once and one for each full 200 ms: after 1000 ms at most 1 + 5 = 6.
    EXPECT_LE(enqs, 1 + static_cast<size_t>((Clock::now() - asked) / std::chrono::milliseconds(200)));
    send(DEVICE_STATUS);
    do
        ASSERT_TRUE(next(f)) << log();
    while (f.kind == SERIAL_ENQ);
    // The query is answered by data with no Ack before it. The last field is 75 after MSG_STORAGE
    // with 50; BaseEndAgrees sends no MSG_STORAGE and gets 100.
    EXPECT_EQ(Data(DEVICE_STATUS, "2,100,75"), f);
    EXPECT_FALSE(next(f, 600)) << "ENQ ended";

    send(GET_WIFI_MAC);
    EXPECT_EQ((std::vector<Frame>{Ack(), Data(GET_WIFI_MAC, "00:11:22:aa:bb:cc")}), frames(2));
    send(ASSOCIATE_WIFI, Text("station," + kKey64));
    send(ASSOCIATE_WIFI, Text("station," + kKey64.substr(1))); // 63 characters: refused
    send(SET_DATE_TIME, "2016-05-04T12:34:56Z");
    send(EVT_MFD, Text("evt-0042"));
    send(EVTS_XFER_DONE, Text("critical"));
    send(EVTS_XFER_DONE, Text("routine"));
    send(FILE_EXP_STATUS, Text("start"));
    send(FILE_EXP_STATUS, Text("done"));
    std::string bad = FrameBytes(EVT_MFD, Text("evt-9"));
    // Only the last byte is spoilt, so the length still holds and the camera can tell where the
    // frame ends. It answers Nak, and "evt-9" must not reach lifecycled.
    bad.back() = 'x';
    send(bad);
    // Eight Acks for eight well-formed frames, the refused association included: an Ack confirms
    // the frame, not that its content was accepted.
    EXPECT_EQ((std::vector<Frame>{Ack(), Ack(), Ack(), Ack(), Ack(), Ack(), Ack(), Ack(), Nak()}), frames(9));

    ASSERT_TRUE(waitMsg(*radio, MSG_WIFI_ASSOCIATE));
    ASSERT_TRUE(waitMsg(*fact, MSG_WIFI_ASSOCIATE));
    std::string assoc = "station," + kKey64 + std::string(1, '\0');
    EXPECT_EQ(std::vector<uint8_t>(assoc.begin(), assoc.end()), at(*radio, MSG_WIFI_ASSOCIATE)[0].payload);
    EXPECT_EQ(1u, at(*radio, MSG_WIFI_ASSOCIATE).size());
    EXPECT_TRUE(logHas("Invalid termination on associate command"));
    ASSERT_TRUE(waitCalls("hwclock", 1));
    EXPECT_EQ((Calls{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}), stubs.Calls("hwclock"));
    // 2016-05-04 is day 16925 of the epoch: 16925 * 86400 + 45296 seconds for 12:34:56 gives
    // 1462365296.
    EXPECT_EQ("1462365296\n", root.read("/run/zel-clock-set"));
    // This message belongs to the last valid frame sent, so once it is here the list below can be
    // compared whole, order included.
    ASSERT_TRUE(waitMsg(*life, MSG_TXR_FILE_EXP_DONE));
    std::vector<int> ids;
    for (auto &m : life->Received())
        if (m.id != MSG_PROC_RDY)
            ids.push_back(m.id);
    EXPECT_EQ((std::vector<int>{MSG_EVENT_MFD, MSG_TXR_CRIT_EVENTS_DONE, MSG_TXR_EVENTS_DONE, MSG_TXR_FILE_EXP_START,
                                MSG_TXR_FILE_EXP_DONE}),
              ids);
    std::string mfd = std::string("evt-0042") + '\0';
    EXPECT_EQ(std::vector<uint8_t>(mfd.begin(), mfd.end()), at(*life, MSG_EVENT_MFD)[0].payload);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), at(*life, MSG_TXR_EVENTS_DONE)[0].payload);
    ASSERT_TRUE(waitMsg(*panel, MSG_EVENT_UPLOAD_STATUS));
    EXPECT_EQ((std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}), at(*panel, MSG_EVENT_UPLOAD_STATUS)[0].payload);

    // the base chooses mass storage: the serial phase ends
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE)) << log();
    ASSERT_TRUE(waitCalls("rmmod", 2));
    EXPECT_EQ((std::vector<std::string>{"g_serial"}), stubs.Calls("rmmod")[1]);
    ASSERT_TRUE(life->Command("send usblinkd 71 -")); // MSG_GOTO_MASS_STORAGE_MODE
    ASSERT_TRUE(waitCalls("modprobe", 2));
    // Read without a wait on purpose: the second modprobe has been seen, so the card must already
    // have been unmounted. Host and camera must not both use the file system.
    EXPECT_EQ((Calls{{"/dev/mmcblk0p1"}}), stubs.Calls("umount"));
    EXPECT_EQ((std::vector<std::string>{"g_mass_storage", "file=/dev/mmcblk0p1", "stall=0", "ro=0", "removable=y",
                                        "iManufacturer=Quillmarsh Video", "iProduct=Kavro", "iSerialNumber=KVA1-12345"}),
              stubs.Calls("modprobe")[1]);
    EXPECT_EQ(0xFFFFFFFFu, savedRequirement()) << "no handshake, no switch";
    ASSERT_TRUE(reached("USBLNK_STATE_RUNNING_MASS_STORAGE"));

    // suspend: the gadget goes, the state waits for the undock
    pressSuspend();
    ASSERT_TRUE(logHas("Securing mass storage until undock")) << log();
    ASSERT_TRUE(waitCalls("rmmod", 3));
    EXPECT_EQ((std::vector<std::string>{"g_mass_storage"}), stubs.Calls("rmmod")[2]);
    // The card is not mounted again on the key press; that has to wait for MSG_UNDOCKED below.
    EXPECT_TRUE(stubs.Calls("mount").empty());

    ASSERT_TRUE(life->Command("send usblinkd 29 -")); // MSG_UNDOCKED
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_MASS_STORAGE_MODE));
    EXPECT_EQ((Calls{{"/dev/mmcblk0p1"}}), stubs.Calls("mount"));
    EXPECT_EQ(4u, stubs.Calls("rmmod").size());

    // the PHY is turned off while it reports power, then left alone
    ASSERT_TRUE(WaitUntil(30000, [&] { return journalCount("usbChangeMode 4 0") >= 2; }));
    root.write("/run/camcore/board/usb_phy_power", "0\n");
    // a ping answered after the write: every pass that read the old power
    // is over, and the passes after it read the new one
    const size_t pings = at(*life, MSG_PING_RESP).size();
    ASSERT_TRUE(life->Command("send usblinkd " + std::to_string(MSG_PING) + " -"));
    ASSERT_TRUE(waitMsg(*life, MSG_PING_RESP, pings + 1)) << log();
    size_t offs = journalCount("usbChangeMode 4 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(offs, journalCount("usbChangeMode 4 0"));
    std::vector<std::string> modes;
    // Mode 4 lines are left out because their number depends on timing. Cutting each line at the
    // name drops whatever precedes it in the journal.
    for (auto &l : journal())
        if (l.find("usbChangeMode 1") != std::string::npos)
            modes.push_back(l.substr(l.find("usbChangeMode")));
    EXPECT_EQ((std::vector<std::string>{"usbChangeMode 1 0", "usbChangeMode 1 1", "usbChangeMode 1 0",
                                        "usbChangeMode 1 1"}),
              modes);

    ASSERT_TRUE(life->Command("send usblinkd 13 -")); // MSG_PWR_DOWN
    int status = daemon_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitMsg(*life, MSG_PROC_DONE));
}

TEST_F(UsbLinkd, HandshakeGateAcrossDocks)
{
    dock();
    handshake();
    send(GO_TO_READ_ONLY_MS);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE)) << log();
    EXPECT_EQ(1u, savedRequirement()) << "the one-way switch";
    ASSERT_TRUE(life->Command("send usblinkd 71 -"));
    ASSERT_TRUE(waitCalls("modprobe", 2));
    // Argument 3 after the module name, file and stall. The mass storage command in the dock test
    // gives ro=0 in this place.
    EXPECT_EQ("ro=1", stubs.Calls("modprobe")[1][3]);
    ASSERT_TRUE(life->Command("send usblinkd 29 -"));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_MASS_STORAGE_MODE));

    // next dock, same power cycle: a base without the handshake is refused
    dock();
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*panel, MSG_MASS_STORAGE_IGNORED)) << log();
    // a handshake begun but not finished: refused without a word
    uint8_t schedule[512];
    char sealed[512];
    ASSERT_EQ(1, zel_createKey(kDefaultHandshakeKey, kHandshakeKeyLen, schedule, sizeof schedule));
    ASSERT_EQ(1, zel_encrypt(kMatchProbe, sealed, sizeof sealed, schedule, 0));
    send(ENCRYPTED_PAYLOAD, sealed);
    EXPECT_EQ((std::vector<Frame>{Ack(), Data(DECRYPTED_PAYLOAD, kMatchProbe)}), frames(2));
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    // configuration switch: refused after a finished handshake too
    ASSERT_TRUE(life->Command("cfg 1078 u8 1"));
    handshake();
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    // The count of 2 is this refusal and the one before any handshake. The unfinished handshake
    // adds none, which the last check of the test confirms once everything is over.
    ASSERT_TRUE(waitMsg(*panel, MSG_MASS_STORAGE_IGNORED, 2)) << log();
    EXPECT_TRUE(logHas("Ignoring mass storage transition"));
    // and a full handshake with the switch off opens it
    ASSERT_TRUE(life->Command("cfg 1078 u8 0"));
    handshake();
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE, 2)) << log();
    EXPECT_EQ(2u, at(*panel, MSG_MASS_STORAGE_IGNORED).size()) << "nothing for the unfinished one";
}

TEST_F(UsbLinkdComposite, CompositeModeWithExport)
{
    dock();
    send(GO_TO_COMPOSITE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*keeper, MSG_READY_TO_STAGE));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE));
    ASSERT_TRUE(life->Command("send usblinkd 71 -"));
    ASSERT_TRUE(waitCalls("modprobe", 2)) << log();
    EXPECT_EQ((std::vector<std::string>{"g_multi_ser_ms", "file=/dev/mmcblk0p1", "stall=0", "removable=y",
                                        "iManufacturer=Quillmarsh Video", "iProduct=Kavro", "iSerialNumber=KVA1-12345"}),
              stubs.Calls("modprobe")[1]);
    // the protocol starts afresh on the reopened port
    Frame f;
    ASSERT_TRUE(next(f)) << log();
    EXPECT_EQ(SERIAL_ENQ, f.kind);
    send(FILE_EXP_STATUS, Text("start"));
    do
        ASSERT_TRUE(next(f));
    while (f.kind == SERIAL_ENQ);
    EXPECT_EQ(Ack(), f);
    ASSERT_TRUE(waitMsg(*life, MSG_TXR_FILE_EXP_START));
    // The key is pressed only once this state is logged; an earlier press could meet the daemon in
    // another state.
    ASSERT_TRUE(reached("USBLNK_STATE_RUNNING_COMPOSITE"));
    // the suspend key ends composite mode, the export is reported done
    pressSuspend();
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_MASS_STORAGE_MODE)) << log();
    auto done = at(*life, MSG_TXR_EVENTS_DONE);
    ASSERT_EQ(1u, done.size());
    // The first byte is 1 here, where the export was started and never reported done. After
    // "routine" from the base the dock test gets four zeros.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), done[0].payload);
    EXPECT_EQ((std::vector<std::string>{"g_multi_ser_ms"}), stubs.Calls("rmmod").back());
    // No MSG_UNDOCKED was sent: here the key alone brings the card back, unlike in mass storage
    // mode.
    EXPECT_EQ((Calls{{"/dev/mmcblk0p1"}}), stubs.Calls("mount"));
}

TEST_F(UsbLinkd, ShutDownCommand)
{
    dock();
    send(SHUT_DOWN);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitCalls("poweroff", 1));
    // One call without arguments, not an empty list of calls.
    EXPECT_EQ((Calls{{}}), stubs.Calls("poweroff"));
}

// The base's own end of the link: zellib's KavroSerial on a second pty,
// bridged byte for byte to the camera's.
TEST_F(UsbLinkdPeers, BaseEndAgrees)
{
    int baseMaster = zeltest::OpenRawPty();
    ASSERT_GE(baseMaster, 0);
    // Copied at once, since ptsname may return a static buffer that a later call overwrites.
    std::string basePort = ptsname(baseMaster);
    // While the pump runs it reads the camera's master, so next() and frames() must not be used:
    // they would take bytes meant for the base.
    auto bridge = std::make_unique<zeltest::BytePump>(master, baseMaster);

    ASSERT_TRUE(life->Command("send usblinkd 32 -"));  // MSG_BATT_FULL
    ASSERT_TRUE(life->Command("send usblinkd 69 -"));  // MSG_GOTO_SERIAL_MODE
    // the base's receives are a few short polls of the line: the camera in
    // serial mode first, and longer polls for its answers on a loaded machine
    ASSERT_TRUE(reached("USBLNK_STATE_RUNNING_SERIAL")) << log();
    zeltest::PatientClock patient(4);
    zel::SetClock(&patient);
    // Puts the default clock back even when an assertion leaves the test early. Declared after
    // patient, it is destroyed first, so the global pointer never outlives the clock.
    struct Restore {
        ~Restore() { zel::SetClock(nullptr); }
    } restore;
    {
        KavroSerial base(basePort);
        ASSERT_TRUE(base.connect()) << log();
        // Start values that differ from the expected 2, 100 and 100, so an output left unset is
        // noticed.
        unsigned a = 9, b = 9, c = 9;
        EXPECT_TRUE(base.queryKavroStatus(a, b, c, 3));
        EXPECT_EQ(2u, a);
        EXPECT_EQ(100u, b);
        EXPECT_EQ(100u, c);
        std::string mac;
        EXPECT_TRUE(base.queryWiFiMac(mac, 3));
        EXPECT_EQ("00:11:22:aa:bb:cc", mac);
        EXPECT_TRUE(base.sendDateTime());
        EXPECT_TRUE(base.sendWifiInfo("station", kKey64));
        EXPECT_TRUE(base.sendEventMfd("evt-7"));
        EXPECT_TRUE(base.sendFileExportStatus(true));
        EXPECT_TRUE(base.sendFileExportStatus(false));
        EXPECT_TRUE(base.sendCriticalEventsDone());
        EXPECT_TRUE(base.sendRoutineEventsDone());
        EXPECT_TRUE(base.switchToMassStorage());
    }
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE)) << log();
    EXPECT_EQ(0, bridge->Failures()) << "bridge write";
    // The pump goes before its descriptor is closed, so it cannot touch a closed or reused one.
    bridge.reset();
    close(baseMaster);

    ASSERT_TRUE(waitMsg(*radio, MSG_WIFI_ASSOCIATE));
    std::string assoc = "station," + kKey64 + std::string(1, '\0');
    EXPECT_EQ(std::vector<uint8_t>(assoc.begin(), assoc.end()), at(*radio, MSG_WIFI_ASSOCIATE)[0].payload);
    EXPECT_EQ(1u, at(*life, MSG_EVENT_MFD).size());
    EXPECT_EQ(1u, at(*life, MSG_TXR_FILE_EXP_START).size());
    EXPECT_EQ(1u, at(*life, MSG_TXR_FILE_EXP_DONE).size());
    EXPECT_EQ(1u, at(*life, MSG_TXR_CRIT_EVENTS_DONE).size());
    EXPECT_EQ(1u, at(*life, MSG_TXR_EVENTS_DONE).size());
    ASSERT_TRUE(waitCalls("hwclock", 1));
    long long set = std::stoll(root.read("/run/zel-clock-set"));
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // Thirty seconds allow for the time between the base sending its clock and this reading.
    EXPECT_LE(std::llabs(now - set), 30) << "the base's clock reached the camera";
}

class UsbLinkdUmountFails : public UsbLinkd {
protected:
    int umountStatus() override { return 1; }
};

TEST_F(UsbLinkdUmountFails, CardStaysWithTheCamera)
{
    dock();
    send(GO_TO_MASS_STORAGE);
    EXPECT_EQ((std::vector<Frame>{Ack()}), frames(1));
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_SERIAL_MODE));
    ASSERT_TRUE(life->Command("send usblinkd 71 -"));
    ASSERT_TRUE(waitMsg(*panel, MSG_MASS_STORAGE_IGNORED)) << log();
    ASSERT_TRUE(waitMsg(*life, MSG_EXIT_MASS_STORAGE_MODE));
    // A single failed attempt ends mass storage mode: no retry, no gadget over a mounted card, and
    // no mount, since the card never left.
    EXPECT_EQ(1u, stubs.Calls("umount").size());
    EXPECT_EQ(1u, stubs.Calls("modprobe").size()) << "only the serial gadget";
    EXPECT_TRUE(logHas("Could not unmount /dev/mmcblk0p1"));
    EXPECT_TRUE(stubs.Calls("mount").empty());
}

TEST(UsbLinkdOptions, UsageAndStandalone)
{
    zeltest::TempRoot root;
    std::string out;
    int status = zel::RunProgram({USBLINKD_PATH, "--bogus"}, &out);
    // An exit status keeps only the low 8 bits, so 255 is also what an exit with -1 gives.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(std::string(USBLINKD_PATH) +
                  " usage:\n\t--background\n\t\trun in background\n\t--standalone\n\t\trun without other ZEL apps\n",
              out);
    int fd = -1;
    pid_t pid = zel::StartProgram({USBLINKD_PATH, "--standalone", "--background"}, &fd);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[256];
    ssize_t n;
    // A pipe may deliver the line in pieces, so reading goes on to the newline. End of file or an
    // error also ends the loop, and the comparison then fails instead of hanging.
    while (text.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    EXPECT_EQ("Running USBLINKD in standalone mode\n", text);
    // SIGKILL cannot be caught, so the wait that follows, which reaps the process, does not depend
    // on an orderly shutdown.
    kill(pid, SIGKILL);
    zel::WaitProgram(pid);
    close(fd);
}

} // namespace
