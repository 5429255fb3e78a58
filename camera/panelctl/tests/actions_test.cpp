// The actions file, alert playback and the battery-side checks in process:
// tones and vibration are journalled as microcontroller commands 3 and 2;
// the manual clock makes every playback wait instant.
#include "actions.h"
#include "fresh_states.h"
#include "panelctl.h"
#include "screens.h"

#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const kActions = "/usr/share/panelctl_actions.txt";

// Each test builds an action table from text, triggers alerts through `uiPlayAlerts`, then counts
// the device commands that `played()` reads back from the journal. The temporary root holds the
// files and the manual clock advances through the playback waits.
class Alerts : public FreshStates {
protected:
    // The zeroed configuration means `alertMode`, `covertMode` and `lowPowerModeAlert` all start
    // at 0, so a test that expects ordinary alerts to sound must switch them on itself.
    void SetUp() override
    {
        FreshStates::SetUp();
        zel::SetClock(&clock);
        DeleteActions();
        memset(uiConfig(), 0, sizeof(configParams_t));
    }
    // The order matters: workers are ended and joined first, so none can still use the action
    // table, the configuration or the clock. The clock is a member of the fixture, so the global
    // pointer to it has to be dropped before the fixture is destroyed.
    void TearDown() override
    {
        uiKillAndWaitForThreads(kAllThreads);
        DeleteActions();
        memset(uiConfig(), 0, sizeof(configParams_t));
        zel::SetClock(nullptr);
    }

    // Loading adds to the current table instead of clearing it, so a second call in one test
    // merges with the first.
    void load(const std::string &text)
    {
        root.write(kActions, text);
        ProcessActions(kActions);
    }

    // Tone (3) and vibration (2) commands since the last call.
    std::vector<std::string> played()
    {
        // Playback has to finish first, or its last commands would be missing from this read and
        // turn up in the next one.
        uiWaitForAlerts();
        std::vector<std::string> out;
        std::istringstream in(root.exists("/run/camcore/journal") ? root.read("/run/camcore/journal") : "");
        size_t i = 0;
        const std::string key = "zelSendSystemCommand ";
        for (std::string l; std::getline(in, l); ++i) {
            if (i < seen)
                continue;
            size_t at = l.find(key);
            if (at == std::string::npos)
                continue;
            std::string c = l.substr(at + key.size());
            // The space after the digit keeps longer command numbers such as 22 and 26 out of the
            // count.
            if (c.rfind("2 ", 0) == 0 || c.rfind("3 ", 0) == 0)
                out.push_back(c);
        }
        // `seen` counts journal lines of every kind, not just the returned commands. After a
        // journal of 10 lines the next call starts at index 10, which is why tests also call
        // `played()` merely to discard earlier output.
        seen = i;
        return out;
    }

    // Flattens a linked list into (value, duration) pairs; a null list gives an empty vector.
    static std::vector<std::pair<int, int>> steps(const action *a)
    {
        std::vector<std::pair<int, int>> out;
        for (; a; a = a->next)
            out.emplace_back(a->value, a->duration);
        return out;
    }

    zeltest::TempRoot root;
    zel::ManualClock clock;
    size_t seen = 0;
};

using Steps = std::vector<std::pair<int, int>>;

TEST(ActionNotes, NotesAndNumbers)
{
    // Numbering runs in semitones from A1 = 1 and the octave digit changes at A, not at C: C4 is
    // 12 * 3 + 4 = 40, while A#4 is 12 * 3 + 2 = 38 and so lies below it. Text with leading digits
    // is taken as that number, hence 12 for "12ms". A lower-case letter, a missing octave or an
    // unknown letter gives 0.
    const std::pair<const char *, int> cases[] = {
        {"A1", 1},  {"C4", 40}, {"A#4", 38}, {"B1", 3},  {"G#9", 108}, {"C5", 52}, {"E5", 56},
        {"G5", 59}, {"250", 250}, {"0", 0},  {"a4", 0},  {"A", 0},     {"A#", 0},  {"xyz", 0},
        {"H3", 0},  {"12ms", 12},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.second, makeNote(c.first)) << c.first;
}

TEST_F(Alerts, TheExampleFileParses)
{
    load("# alerts\n"
         "14,T,C5,100,E5,100,G5,200\n"
         "14,V,1,500,0,200\n"
         "1,T,A1,100\n");
    const ActionPair *p = getActionPair(14);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Steps{{52, 100}, {56, 100}, {59, 200}}), steps(p->tones));
    EXPECT_EQ((Steps{{1, 500}, {0, 200}}), steps(p->vibes));
    EXPECT_EQ(14, actionPairsHead()->id) << "table in order of first appearance";
    EXPECT_EQ(1, actionPairsHead()->next->id);

    // a later definition replaces only its own kind
    load("14,T,C4,50\n");
    p = getActionPair(14);
    EXPECT_EQ((Steps{{40, 50}}), steps(p->tones));
    EXPECT_EQ((Steps{{1, 500}, {0, 200}}), steps(p->vibes));
}

TEST_F(Alerts, MalformedLinesGiveZeros)
{
    load("20,T\n"                 // ends after the kind
         "21,V,5\n"               // ends after a value
         "22,V,,7,,,300,,\n"      // empty fields vanish
         "23,T,Q9,abc,C4,x\n"     // neither notes nor numbers
         "24\n"                   // an id alone
         "#25,T,A1,100\n"         // a comment
         ",,\n");                 // nothing at all
    // A kind with no fields after it still yields one step of zeros, not an empty list.
    EXPECT_EQ((Steps{{0, 0}}), steps(getActionPair(20)->tones));
    EXPECT_EQ((Steps{{5, 0}}), steps(getActionPair(21)->vibes));
    // With the empty fields dropped, 7 and 300 become neighbours and form one value and duration
    // pair.
    EXPECT_EQ((Steps{{7, 300}}), steps(getActionPair(22)->vibes));
    EXPECT_EQ((Steps{{0, 0}, {40, 0}}), steps(getActionPair(23)->tones));
    EXPECT_EQ(nullptr, getActionPair(24));
    EXPECT_EQ(nullptr, getActionPair(25));
}

TEST_F(Alerts, ALongLineIsReadInPieces)
{
    // 26,T,A1,100 repeated past 4096 bytes: the first 4095 bytes are one
    // line, the rest another whose first field is taken as an id
    std::string line = "26,T";
    // The prefix takes 4 bytes and each repeat 7, so the loop stops at 4197 bytes after 599
    // repeats. The first 4095 bytes hold 584 whole pairs and a trailing ",A1", which allows at
    // most 585 steps; the rest begins with ",100,A1".
    while (line.size() < 4095 + 100)
        line += ",A1,100";
    load(line + "\n27,V,3,30\n");
    const ActionPair *p = getActionPair(26);
    ASSERT_NE(nullptr, p);
    size_t n = steps(p->tones).size();
    EXPECT_GT(n, 500u);
    EXPECT_LT(n, 4095u / 7 + 1) << "nothing read beyond the 4096-byte piece";
    EXPECT_EQ((Steps{{3, 30}}), steps(getActionPair(27)->vibes)) << "the next line is intact";
}

TEST_F(Alerts, AMissingFileLeavesTheTableEmptyAndAlertsOnlyLog)
{
    zeltest::ZlogCapture log(true);
    ProcessActions("/usr/share/none.txt");
    EXPECT_EQ(nullptr, actionPairsHead());
    EXPECT_TRUE(log.contains("Could not open action file /usr/share/none.txt"));
    // Mode 3 enables both tones and vibration, so the silence below can only come from the missing
    // action.
    uiConfig()->alertMode = 3;
    uiPlayAlerts(14);
    EXPECT_TRUE(log.contains("Playing action 14 at (nil), (nil)"));
    EXPECT_TRUE(played().empty());
}

TEST_F(Alerts, PlaybackStepsThenStops)
{
    load("14,T,A1,100\n14,V,1,500,0,200\n");
    uiConfig()->alertMode = 3;
    auto before = clock.Now();
    uiPlayAlerts(14);
    std::vector<std::string> p = played();
    EXPECT_EQ(3u + 2u, p.size());
    std::vector<std::string> tones, vibes;
    // Tones and vibrations are compared separately, so the test does not depend on how the two
    // sequences interleave in the journal.
    for (const auto &c : p)
        (c[0] == '3' ? tones : vibes).push_back(c);
    EXPECT_EQ((std::vector<std::string>{"3 1", "3 0"}), tones);
    // The second "2 0" is the file's own 200 ms pause step; the third is the stop that ends the
    // playback.
    EXPECT_EQ((std::vector<std::string>{"2 1", "2 0", "2 0"}), vibes);
    // The vibration steps last 500 + 200 = 700 ms, the longer of the two sequences.
    EXPECT_GE(clock.Now() - before, std::chrono::milliseconds(700));
}

TEST_F(Alerts, CovertModeSilencesAllButItsAlerts)
{
    std::string file;
    for (int id = 1; id <= 30; ++id)
        file += std::to_string(id) + ",T,A1,10\n" + std::to_string(id) + ",V,1,10\n";
    load(file);
    configParams_t *c = uiConfig();
    c->alertMode = 3;
    // Alert 3 has its own switch; turning it on leaves covert mode as the reason for its silence.
    c->lowPowerModeAlert = 1;
    c->covertMode = 1;
    played();
    for (int id = 1; id <= 30; ++id) {
        uiPlayAlerts(id);
        bool audible = id == 2 || id == 5 || id == 6 || id == 9 || id == 15 || id == 17 || id == 29 || id == 30;
        // An audible alert gives 4 commands: one step and one stop for each of the two kinds.
        EXPECT_EQ(audible ? 4u : 0u, played().size()) << "alert " << id;
    }
}

TEST_F(Alerts, AlertModeAndTheAlertsThatIgnoreIt)
{
    load("14,T,A1,10\n14,V,1,10\n15,T,A1,10\n15,V,1,10\n21,T,A1,10\n21,V,1,10\n"
         "22,T,A1,10\n22,V,1,10\n3,T,A1,10\n");
    configParams_t *c = uiConfig();
    struct Case {
        int id;
        uint32_t mode;
        uint8_t covert;
        size_t tones, vibes;
    };
    // Mode 1 allows tones, 2 vibration and 3 both, and covert mode silences alert 14 even at 3.
    // Alert 15 vibrates regardless and sounds its tone when the mode allows it, covert or not.
    // Alerts 21 and 22 play at mode 0, but 22 gives only its tone although a vibration is loaded.
    const Case cases[] = {
        {14, 0, 0, 0, 0}, {14, 1, 0, 2, 0}, {14, 2, 0, 0, 2}, {14, 3, 1, 0, 0},
        {15, 0, 1, 0, 2}, {15, 1, 1, 2, 2}, {21, 0, 0, 2, 2}, {22, 0, 0, 2, 0},
    };
    for (const Case &k : cases) {
        c->alertMode = k.mode;
        c->covertMode = k.covert;
        played();
        uiPlayAlerts(k.id);
        size_t tones = 0, vibes = 0;
        for (const auto &s : played())
            ++(s[0] == '3' ? tones : vibes);
        EXPECT_EQ(k.tones, tones) << k.id << " mode " << k.mode << " covert " << int(k.covert);
        EXPECT_EQ(k.vibes, vibes) << k.id << " mode " << k.mode << " covert " << int(k.covert);
    }
    // the sleep warning obeys its own switch
    c->covertMode = 0;
    c->alertMode = 3;
    zeltest::ZlogCapture log(true);
    uiPlayAlerts(3);
    EXPECT_TRUE(played().empty());
    EXPECT_TRUE(log.contains("Sleep alert disabled due to LowPowerModeAlert is false"));
    c->lowPowerModeAlert = 1;
    uiPlayAlerts(3);
    EXPECT_EQ(2u, played().size());
}

// ---- battery log and mobile charger ----

TEST_F(Alerts, MobileChargerIsAnnouncedOnTheFifthPass)
{
    zeltest::ZlogCapture log(true);
    // The pass count lives outside the fixture, so an earlier test could otherwise shift the fifth
    // pass.
    clearMobileChargerState();
    root.write("/run/camcore/board/dock_type", "M");
    for (int i = 0; i < 4; ++i)
        handleMobileCharger();
    EXPECT_FALSE(log.contains("Playing action 29"));
    handleMobileCharger();
    EXPECT_TRUE(log.contains("Playing action 29"));
    handleMobileCharger();
    EXPECT_EQ(1u, log.count("Playing action 29"));
    root.write("/run/camcore/board/dock_type", "B");
    handleMobileCharger();
    EXPECT_TRUE(log.contains("Playing action 30"));

    // a short 'M' (four passes) is not a charger
    root.write("/run/camcore/board/dock_type", "M");
    // The count has to restart after the "B" above; these four passes stay below five, so neither
    // 29 nor a second announcement follows.
    for (int i = 0; i < 4; ++i)
        handleMobileCharger();
    root.write("/run/camcore/board/dock_type", "B");
    handleMobileCharger();
    EXPECT_EQ(1u, log.count("Playing action 29"));
}

TEST_F(Alerts, BatteryLinesAbnormalCountAndOverheat)
{
    zeltest::ZlogCapture log(true);
    uiStartBatteryLogging(); // the "zel_bat" category
    uiStopBatteryLogging();
    root.write("/run/camcore/board/battery_abnormal", "1");
    root.write("/run/camcore/board/adc_stuck", "1");
    root.write("/run/camcore/board/battery_fault", "0xB6"); // watchdog, safety timer, hot
    // The counters sum to 1000, so the logged shares are 10, 0, 10 and 80 percent.
    root.write("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3\n");
    uiLogBattery(0);
    EXPECT_EQ(0, getDockedBatteryAbnormalCount());
    uiLogBattery(1);
    uiLogBattery(1);
    uiLogBattery(3);
    // Of the arguments 0, 1, 1 and 3, only the two calls with 1 are counted, whereas
    // `overheat_state` rises on all four.
    EXPECT_EQ(2, getDockedBatteryAbnormalCount()) << "docked minutes that read abnormal";
    EXPECT_EQ(1u, log.count("Battery entered abnormal state: B6 1 0 0")) << "warned once";
    EXPECT_EQ("0", root.read("/run/camcore/board/adc_stuck")) << "the stuck flag is cleared";
    EXPECT_EQ(4, overheat_state.load());
    uiLogBattery(1);
    uiLogBattery(1);
    EXPECT_EQ(5, overheat_state.load()) << "at most 5";
    root.write("/run/camcore/board/battery_fault", "0x00");
    uiLogBattery(1);
    EXPECT_EQ(0, overheat_state.load());

    std::vector<std::string> lines;
    for (const auto &r : log.records())
        if (r.category == "zel_bat")
            lines.push_back(r.text);
    // Four calls, two more to reach the cap and one after the fault cleared make seven lines.
    ASSERT_EQ(7u, lines.size());
    // Comparing the position with 0 requires the line to start with this text, not merely contain
    // it.
    EXPECT_EQ(0u, lines[0].find(" S,100,4100,0.000000,10,0,10,80,0,0,0,")) << lines[0];
    EXPECT_NE(std::string::npos,
              lines[0].find(",ukwn VBUS,No chrg,Wdog exp,Sfty Time Exp,Hot NTC,Abnrml,ADC Stuck,"))
        << lines[0];
    EXPECT_EQ(std::string::npos, lines[1].find("ADC Stuck")) << lines[1];
    EXPECT_NE(std::string::npos, lines[6].find(",ukwn VBUS,No chrg,Abnrml,")) << "no fault words: " << lines[6];

    // counters that sum to 0, or no counters: the shares stay as they were
    for (const char *stat : {"cpu  0 0 0 0 0 0 0\n", "cpu  5 5\n", "intr 1 2 3\n"}) {
        root.write("/proc/stat", stat);
        // Earlier records hold the same shares, so without clearing them the search below could
        // match an old line.
        log.clear();
        uiLogBattery(1);
        ASSERT_FALSE(log.records().empty());
        bool found = false;
        for (const auto &r : log.records())
            found |= r.category == "zel_bat" && r.text.find(",10,0,10,80,0,0,0,") != std::string::npos;
        EXPECT_TRUE(found) << stat;
    }
}

} // namespace
