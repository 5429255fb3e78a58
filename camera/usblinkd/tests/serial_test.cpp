// The receive machine and the command handlers of the dock serial link,
// in process: bytes in through serialRxFeed, frames out on a socket pair.
#include "serial_harness.h"

#include "stash.h"

#include <set>

namespace {

using namespace usbtest;

using Frames = std::vector<Frame>;

// Each test gets a new socket pair and a receiver set to idle. Replies are read without blocking
// straight after feed(), so a handler has to write its answer before serialRxFeed returns. sent()
// empties the socket, so a comparison covers just what was written since the previous sent(), and
// a test that skips calls to it sees the replies pile up in order.
class Serial : public SerialHarness {};

const std::string kDate = "2016-05-04T12:34:56Z";
// kDate in Unix seconds: 16925 days to 4 May 2016 times 86400 is 1462320000, plus 45296 for
// 12:34:56.
constexpr long long kDateEpoch = 1462365296;

long long wallSeconds(zel::ManualClock &c)
{
    return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

TEST_F(Serial, FrameSplitAtAnyByteRunsOnce)
{
    // The header is 12 bytes and kDate 20, sent without a NUL, so the frame has 32 bytes and the
    // loop tries 31 splits, through header and payload alike.
    std::string frame = FrameBytes(SET_DATE_TIME, kDate);
    for (size_t k = 1; k < frame.size(); ++k) {
        // The set count grows over the whole loop, so each split compares with its own starting
        // value.
        int before = clock.SetCount();
        feed(frame.substr(0, k));
        // An incomplete frame must draw no answer, not even an early ACK; the last missing byte
        // can be a payload byte.
        EXPECT_TRUE(sent().empty()) << k;
        feed(frame.substr(k));
        EXPECT_EQ((Frames{Ack()}), sent()) << "split after byte " << k;
        EXPECT_EQ(before + 1, clock.SetCount()) << k;
        EXPECT_EQ(SERIAL_STATE_IDLE, serialGetState());
    }
    EXPECT_EQ(kDateEpoch, wallSeconds(clock));
    // The recorded calls are not cleared between splits, so one hwclock run per split makes 31 in
    // total.
    EXPECT_EQ(frame.size() - 1, ProgramCalls().size());
    EXPECT_EQ((std::vector<std::string>{"hwclock", "-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}), ProgramCalls()[0]);
    EXPECT_TRUE(log.contains("SET DATE TIME with cmd: 2016-05-04 12:34:56"));
}

TEST_F(Serial, TwoFramesInOneReadAndGarbageBeforeStx)
{
    root.write("/run/camcore/board/battery_percent", "87\n");
    chargeState = 2;
    storageFreePercent = 40;
    // None of the five leading bytes is an STX, so they are skipped one by one, unlike a bad
    // signature after an STX, which costs the rest of the read.
    feed("\x01\xffxyz" + FrameBytes(DEVICE_STATUS, "") + FrameBytes(GET_WIFI_MAC, ""));
    // The status answer goes out without an ACK in front. The ACK here belongs to GET_WIFI_MAC,
    // which sends ACK and then its data. The figures are charge state, battery percent without the
    // file's newline, and free storage.
    EXPECT_EQ((Frames{Data(DEVICE_STATUS, "2,87,40"), Ack(), Data(GET_WIFI_MAC, "00:11:22:aa:bb:cc")}), sent());
    EXPECT_EQ(SERIAL_STATE_IDLE, serialGetState());
}

TEST_F(Serial, WrongSignatureDropsTheRestOfThatRead)
{
    std::string good = FrameBytes(EVTS_XFER_DONE, Text("bogus"));
    // The STX and two signature bytes match and the third does not, so the receiver is already
    // inside a frame when it gives up.
    feed(std::string("\x02zeX", 4) + good);
    EXPECT_TRUE(sent().empty()) << "the frame after the bad signature went with the read";
    feed(good);
    EXPECT_EQ((Frames{Ack()}), sent());
    // The same frame was fed twice but its handler logged once, which shows that the first copy
    // was dropped and not just left unanswered.
    EXPECT_EQ(1u, log.count("unknown events export done type (bogus)!!"));
}

TEST_F(Serial, CrcRules)
{
    // no payload: any CRC value is valid
    std::string zero = FrameBytes(GET_WIFI_MAC, "");
    // Bytes 8 to 11 hold the CRC, low byte first. Changing the lowest and highest gives a nonzero
    // value that no check may reject while the length is 0.
    zero[8] = '\x12';
    zero[11] = '\x34';
    feed(zero);
    EXPECT_EQ((Frames{Ack(), Data(GET_WIFI_MAC, "00:11:22:aa:bb:cc")}), sent());
    // a payload with a wrong CRC: NAK, not carried out, receiver ready
    std::string bad = FrameBytes(SET_DATE_TIME, kDate);
    // One flipped bit in the sent CRC is enough; the payload itself stays valid, so a handler run
    // by mistake would set the clock and show in SetCount.
    bad[8] ^= 1;
    // Both frames share one read: after a NAK the receiver goes on with the next byte, so the good
    // copy is still carried out.
    feed(bad + FrameBytes(SET_DATE_TIME, kDate));
    EXPECT_EQ((Frames{Nak(), Ack()}), sent());
    EXPECT_EQ(1, clock.SetCount());
    EXPECT_TRUE(log.contains("Serial packet CRC error! Calc:0x"));
    EXPECT_TRUE(log.contains("Payload bad, sending NAK"));
}

TEST_F(Serial, SilenceInsideAFrameResetsTheReceiver)
{
    std::string frame = FrameBytes(SET_DATE_TIME, kDate);
    feed(frame.substr(0, 8)); // up to the length field
    // 1900 ms stays below the 2 s limit; the further 200 ms makes 2100 and passes it.
    clock.Advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(SERIAL_STATE_CRC, serialGetState()) << "not yet";
    clock.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(waitTimeout(0));
    EXPECT_EQ(SERIAL_STATE_IDLE, serialGetState());
    // the rest of that frame is ignored up to the next STX
    feed(frame.substr(8) + FrameBytes(GET_WIFI_MAC, ""));
    // The leftover CRC and payload hold a complete date, yet the clock stays unset because their
    // header was lost with the reset.
    EXPECT_EQ((Frames{Ack(), Data(GET_WIFI_MAC, "00:11:22:aa:bb:cc")}), sent());
    EXPECT_EQ(0, clock.SetCount());

    // every accepted byte restarts the 2 s
    feed(frame.substr(0, 5));
    // The two pauses add up to 3000 ms, more than the limit, but each is 1500 ms after the last
    // accepted byte, so the timer must not fire.
    clock.Advance(std::chrono::milliseconds(1500));
    feed(frame.substr(5, 3));
    clock.Advance(std::chrono::milliseconds(1500));
    feed(frame.substr(8));
    EXPECT_EQ((Frames{Ack()}), sent());
    // The one line is from the first half of the test; the slow but steady frame added none.
    EXPECT_EQ(1u, log.count("Serial timeout expired"));
}

TEST_F(Serial, Handlers)
{
    const std::string key64(64, 'k');
    // In an associate payload the key of "net," starts at index 4 and fills 64 bytes, so its NUL
    // belongs at index 68. The row with "net,abc" and 63 extra NULs is 71 bytes long and does have
    // a NUL at 68, but its text ends at 7, so looking at index 68 alone would wrongly accept it.
    static const struct {
        uint16_t command;
        std::string payload;
        const char *logLine; // nullptr: no error line
    } kCases[] = {
        {SET_DATE_TIME, "2016-05-04", "Set Date/time command did not contain timezone"},
        {SET_DATE_TIME, "TTT", "Set Date/time command did not contain time"},
        {SET_DATE_TIME, "", "Set Date/time command did not contain time"},
        {SET_DATE_TIME, "T12:34:56Z", "Set Date/time command did not contain time"},
        {SET_DATE_TIME, "2016-05-04T", "Set Date/time command did not contain timezone"},
        {SET_DATE_TIME, "2016-05-04TZ", "Set Date/time command did not contain timezone"},
        {SET_DATE_TIME, "2016-13-04T12:34:56Z", "Set Date/time command has an invalid date or time"},
        {SET_DATE_TIME, "2016-05-04T1;reboot", "Set Date/time command has an invalid date or time"},
        {ASSOCIATE_WIFI, Text("net," + key64), nullptr},
        {ASSOCIATE_WIFI, Text("net" + key64), "Invalid wifi associate command"},
        {ASSOCIATE_WIFI, Text("net," + key64.substr(1)), "Invalid termination on associate command"},
        {ASSOCIATE_WIFI, Text("net," + key64 + "x"), "Invalid termination on associate command"},
        {ASSOCIATE_WIFI, "net,abc", "Invalid termination on associate command"}, // short, no NUL sent
        {ASSOCIATE_WIFI, Text("net,abc") + std::string(63, '\0'), "Invalid termination on associate command"},
        {FILE_EXP_STATUS, Text("half"), "unknown file export status (half)!!"},
        {EVTS_XFER_DONE, Text(""), "unknown events export done type ()!!"},
        {0x800A, "", "Unknown serial command 0x0000800a"},
        {0x800C, "", "Unknown serial command 0x0000800c"},
        {0x9000, "", "Unknown serial command 0x00009000"},
    };
    for (const auto &c : kCases) {
        log.clear();
        feed(FrameBytes(c.command, c.payload));
        // The ACK answers for an intact frame, not for a command that worked, so rejected and
        // unknown commands get one too.
        EXPECT_EQ((Frames{Ack()}), sent()) << std::hex << c.command << " " << c.payload;
        // the one warning or error line, word for word
        std::vector<std::string> errors;
        for (const auto &r : log.records())
            if (r.level >= 80)
                errors.push_back(r.text);
        // Comparing the full list also catches a second error line, or any error in the row that
        // expects none.
        EXPECT_EQ(c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{}, errors)
            << c.payload;
    }
    EXPECT_EQ(0, clock.SetCount());
    EXPECT_TRUE(ProgramCalls().empty());

    // export start and end
    feed(FrameBytes(FILE_EXP_STATUS, Text("start")));
    EXPECT_EQ(1, exportInProgress);
    feed(FrameBytes(FILE_EXP_STATUS, Text("done")));
    EXPECT_EQ(0, exportInProgress);
    // shut down runs the power-off program, nothing else
    feed(FrameBytes(SHUT_DOWN, ""));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/sbin/poweroff"}}), ProgramCalls());
    // composite: the mode request, the end of the serial phase, the flag
    feed(FrameBytes(GO_TO_COMPOSITE, ""));
    EXPECT_EQ(USB_MODE_COMPOSITE, usbModeRequest);
    EXPECT_EQ(SERIAL_STATE_DONE, serialGetState());
    EXPECT_EQ(1, usbCfg->usbCompositeActive);
    // sent() was not called since the table, so these are the ACKs for start, done, shut down and
    // composite. Composite has to come last, as it leaves the receiver in the done state.
    EXPECT_EQ((Frames{Ack(), Ack(), Ack(), Ack()}), sent());
}

TEST_F(Serial, FrameEndingTheSerialPhaseDropsWhatFollows)
{
    feed(FrameBytes(GO_TO_MASS_STORAGE, "") + FrameBytes(GET_WIFI_MAC, ""));
    EXPECT_EQ((Frames{Ack()}), sent());
    EXPECT_EQ(USB_MODE_MASS_STORAGE, usbModeRequest);
    EXPECT_EQ(SERIAL_STATE_DONE, serialGetState());
    feed(FrameBytes(GET_WIFI_MAC, ""));
    EXPECT_TRUE(sent().empty()) << "the receiver is done";
    // a second mode command in a later phase keeps the first request
    serialSetState(SERIAL_STATE_IDLE);
    // Only the receiver state was reset; usbModeRequest still holds the first request, and that is
    // what makes this command an additional one.
    feed(FrameBytes(GO_TO_READ_ONLY_MS, ""));
    EXPECT_EQ(USB_MODE_MASS_STORAGE, usbModeRequest);
    EXPECT_TRUE(log.contains("Ignoring additional mode command"));
}

TEST(SerialTables, NamesFiguresAndPrefixes)
{
    EXPECT_STREQ("GO_TO_MASS_STORAGE", getSerialCommand(0x8000));
    EXPECT_STREQ("GO_TO_READ_ONLY_MS", getSerialCommand(0x800B));
    EXPECT_STREQ("KEY_MATCH_FAILURE", getSerialCommand(0x8011));
    // 0x18000 has the same low 16 bits as the valid 0x8000, so a lookup that cut the value to 16
    // bits would find a name.
    for (uint32_t c : {0x800Au, 0x800Cu, 0x8012u, 0x0000u, 0x7FFFu, 0x18000u})
        EXPECT_STREQ("UNKNOWN", getSerialCommand(c)) << c;

    // The figure is the percentage still free. 50 of 200 gives 75; 199 of 200 leaves half a
    // percent and gives 1, so 0 is kept for a full store. Over the limit and a limit of 0 give 0
    // too. In the last row files times 100 does not fit 32 bits.
    static const struct {
        uint32_t files, max;
        uint8_t figure;
    } kFigures[] = {{0, 200, 100}, {50, 200, 75}, {199, 200, 1}, {200, 200, 0}, {500, 200, 0}, {0, 0, 0},
                    {4000000000u, 4000000001u, 1}};
    for (const auto &f : kFigures)
        EXPECT_EQ(f.figure, storageFigure(f.files, f.max)) << f.files << "/" << f.max;

    EXPECT_EQ("QVA1-12345", rewriteSerialPrefix("KVA1-12345"));
    EXPECT_EQ("RVB0-654321", rewriteSerialPrefix("KVB0-654321"));
    EXPECT_EQ("KVC0-654321", rewriteSerialPrefix("KVC0-654321"));
    // Only the first letter changes, and the result is cut to 16 characters: 19 go in here.
    EXPECT_EQ("QVA1234567890123", rewriteSerialPrefix("KVA1234567890123456"));
    EXPECT_EQ("", rewriteSerialPrefix(""));
}

TEST(SerialTables, FrameLayout)
{
    // 02 "zel" 05 80 00 00 00 00 00 00: SHUT_DOWN as the base sends it
    EXPECT_EQ((std::vector<uint8_t>{0x02, 'z', 'e', 'l', 0x05, 0x80, 0, 0, 0, 0, 0, 0}),
              buildSerialFrame(SHUT_DOWN, nullptr, 0));
    std::string start = Text("start");
    auto f = buildSerialFrame(FILE_EXP_STATUS, start.data(), start.size());
    // Twelve header bytes plus six of payload, since Text() adds the NUL to the five letters. The
    // length field counts that NUL.
    ASSERT_EQ(18u, f.size());
    EXPECT_EQ(6, f[6]);
    EXPECT_EQ(0, f[7]);
    uint32_t crc = serialPayloadCrc(start.data(), start.size());
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}),
              std::vector<uint8_t>(f.begin() + 8, f.begin() + 12));
}

} // namespace
