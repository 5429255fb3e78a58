// Vehicle-input analysis on a ManualClock: starts at once and after a
// delay, cancelled and shared countdowns, inputs that only report, and what
// the DRP receive thread publishes for them (isolated: fixed queue names).
#include "cam_common.h"
#include "camcore.h"
#include "drp_mgr.h"
#include "fakeproc/fakeproc.h"
#include "input_analyzer.h"
#include "peerlink_env.h"
#include "zelsys/clock.h"
#include "zeltest/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Types = ExternalInputAnalyzer::EventTypes;
using Act = ExternalInputAnalyzer::EventActivation;
using dcp::IgnitionState;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Installs a ManualClock for one test.
class ClockScope {
public:
    ClockScope() { zel::SetClock(&clock); }
    // The body runs while the clock member still exists, so the global hook is cleared before the
    // clock it points at goes away. Declare a ClockScope ahead of the analyzer or receiver that
    // reads the time, so that it is destroyed after them.
    ~ClockScope() { zel::SetClock(nullptr); }
    zel::ManualClock clock;
};

// The tables fill this by position, so the field order matters: {true, true} is lights and siren,
// and a fourth true is the brakes. Reordering the fields would silently change the meaning of the
// rows.
struct Inputs {
    bool lights = false, siren = false, aux = false, brakes = false;
    IgnitionState ignition = IgnitionState::undefined;
};

dcp::VehicleStatusElement element(const Inputs &in)
{
    dcp::VehicleStatusElement v;
    v.lights = in.lights;
    v.siren = in.siren;
    v.aux = in.aux;
    v.brakes = in.brakes;
    v.ignition = in.ignition;
    return v;
}

// Also filled by position, three switches and then three delays: {1, 0, 0, 10} is lights on with
// 10 s, and {1, 1, 0, 10, 5} is lights after 10 s and siren after 5 s. Omitted values stay 0,
// which means off or no delay.
struct Trigger {
    uint8_t lights = 0, siren = 0, aux = 0;
    uint32_t lightsDelay = 0, sirenDelay = 0, auxDelay = 0; // seconds
};

// The braces zero the whole structure first, so parameters not named here are 0. Callers pass on
// the raw pointer and keep the owner in a local declared before its user.
std::unique_ptr<configParams_t> config(const Trigger &t)
{
    std::unique_ptr<configParams_t> cfg(new configParams_t{});
    cfg->lightsTrigger = t.lights;
    cfg->sirenTrigger = t.siren;
    cfg->auxTrigger = t.aux;
    cfg->lightsTriggerDelay = t.lightsDelay;
    cfg->sirenTriggerDelay = t.sirenDelay;
    cfg->auxTriggerDelay = t.auxDelay;
    return cfg;
}

// One step: time passes, then (unless only the countdown is polled) an
// element is analysed, then the countdown is polled.
struct Step {
    milliseconds advance;
    // When false, in, start, pending and changes are not looked at; the step just moves the clock
    // and checks due.
    bool analyse;
    Inputs in;
    bool start;                  // analysis asks for a start now
    bool pending;                // a countdown is pending after it
    std::map<Types, Act> changes; // activations other than NoChange
    bool due;                    // the countdown fires after the step
};

// The steps of a case share one analyzer and one clock, so states and countdowns carry over from
// step to step. Another case starts afresh.
struct Case {
    const char *name;
    Trigger trigger;
    std::vector<Step> steps;
};

const Inputs kNone{};
const Inputs kLights{true};
const Inputs kLightsSiren{true, true};

// Times add up over the steps. In the 10 s case the polls at 5 s and at exactly 10 s stay quiet
// and the one at 10.001 s fires; lights still on 30 s later are no change and start no second
// countdown. With 10 s and 5 s pending together, the shorter one fires at the 6 s poll and takes
// the longer one with it, so nothing fires at 26 s. The aux delay is 3,000,000,000 ms, above the
// signed 32-bit maximum of 2,147,483,647: not due at 2,999,999 s, due at 3,000,001 s.
const Case kCases[] = {
    {"delay 0 starts at once, off again starts nothing",
     {1},
     {{milliseconds(0), true, kLights, true, false, {{Types::Lights, Act::Activated}}, false},
      {milliseconds(0), true, kNone, false, false, {{Types::Lights, Act::Deactivated}}, false}}},
    {"10 s delay fires once, strictly after the delay",
     {1, 0, 0, 10},
     {{milliseconds(0), true, kLights, false, true, {{Types::Lights, Act::Activated}}, false},
      {seconds(5), true, kLights, false, true, {}, false},
      {seconds(5), false, {}, false, false, {}, false}, // exactly 10 s: not yet
      {milliseconds(1), false, {}, false, false, {}, true},
      {seconds(30), true, kLights, false, false, {}, false}}},
    {"off before the delay cancels the countdown",
     {1, 0, 0, 10},
     {{milliseconds(0), true, kLights, false, true, {{Types::Lights, Act::Activated}}, false},
      {seconds(5), true, kNone, false, false, {{Types::Lights, Act::Deactivated}}, false},
      {seconds(60), false, {}, false, false, {}, false}}},
    {"two pending inputs start one recording",
     {1, 1, 0, 10, 5},
     {{milliseconds(0), true, kLightsSiren, false, true,
       {{Types::Lights, Act::Activated}, {Types::Siren, Act::Activated}}, false},
      {seconds(6), false, {}, false, false, {}, true},
      {seconds(20), true, kLightsSiren, false, false, {}, false}}},
    {"brakes and ignition only report",
     {1, 1, 1},
     {{milliseconds(0), true, {false, false, false, true, IgnitionState::on}, false, false,
       {{Types::Brakes, Act::Activated}, {Types::Ignition, Act::Activated}}, false},
      {milliseconds(0), true, {false, false, false, false, IgnitionState::off}, false, false,
       {{Types::Brakes, Act::Deactivated}, {Types::Ignition, Act::Deactivated}}, false},
      {milliseconds(0), true, {false, false, false, false, IgnitionState::on}, false, false,
       {{Types::Ignition, Act::Activated}}, false},
      {milliseconds(0), true, {false, false, false, false, IgnitionState::undefined}, false, false,
       {{Types::Ignition, Act::Deactivated}}, false}}},
    {"an input whose trigger is off never counts down",
     {0, 0, 0, 10},
     {{milliseconds(0), true, kLights, false, false, {{Types::Lights, Act::Activated}}, false},
      {seconds(60), false, {}, false, false, {}, false}}},
    {"aux with a delay past 32-bit milliseconds",
     {0, 0, 1, 0, 0, 3000000},
     {{milliseconds(0), true, {false, false, true}, false, true, {{Types::Aux, Act::Activated}}, false},
      {seconds(2999999), false, {}, false, false, {}, false},
      {seconds(2), false, {}, false, false, {}, true}}},
};

TEST(InputAnalyzer, Cases)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ClockScope time;
        auto cfg = config(c.trigger);
        ExternalInputAnalyzer a;
        a.setExternalInputConfiguration(cfg.get());
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            // The clock moves before the analysis, so a countdown begun in this step counts from
            // the new time.
            time.clock.Advance(s.advance);
            if (s.analyse) {
                ExternalInputAnalyzer::ActivationMap acts;
                // Seeded with the opposite of the expected value, so an analysis that leaves the
                // output untouched fails the check below.
                bool pending = !s.pending;
                EXPECT_EQ(a.analyzeExternalInputStates(element(s.in), acts, pending), s.start);
                EXPECT_EQ(pending, s.pending);
                // The result has an entry for all five inputs, unchanged ones included; the loop
                // below drops the NoChange entries before comparing with the table.
                EXPECT_EQ(acts.size(), 5u);
                std::map<Types, Act> changes;
                for (const auto &e : acts)
                    if (e.second != Act::NoChange)
                        changes.insert(e);
                EXPECT_EQ(changes, s.changes);
            }
            // Polled after analysis steps too: a start already given by the return value must not
            // be given a second time by the countdown, as in the first case, where start is true
            // and due is false.
            EXPECT_EQ(a.countdownExternalInputActivation(), s.due);
        }
    }
}

TEST(InputAnalyzer, ConfigurationInMilliseconds)
{
    // Lights and aux are switched on with 10 s and 7 s. The siren is off but has the largest
    // 32-bit delay, whose 4,294,967,295,000 ms need a 64-bit field.
    Trigger t{1, 0, 1, 10, 4294967295u, 7};
    auto cfg = config(t);
    ExternalInputAnalyzer a;
    a.setExternalInputConfiguration(cfg.get());
    EXPECT_TRUE(a.input(Types::Lights).trigger);
    EXPECT_EQ(a.input(Types::Lights).delay, 10000);
    // A switched-off trigger still has its delay converted and stored; the switch and the delay
    // are independent.
    EXPECT_FALSE(a.input(Types::Siren).trigger);
    EXPECT_EQ(a.input(Types::Siren).delay, 4294967295000LL);
    EXPECT_EQ(a.input(Types::Aux).delay, 7000);
    // Brakes and ignition have no settings in the configuration, so they stay without trigger and
    // with delay 0.
    EXPECT_FALSE(a.input(Types::Brakes).trigger);
    EXPECT_EQ(a.input(Types::Ignition).delay, 0);
}

// What the receive thread publishes for vehicle inputs.
class VehiclePublications : public ::testing::Test {
protected:
    // The fakes stand under the subscribers' names: input changes go to two of them, the recording
    // start to the third. That lets a test count the two kinds of message separately.
    void SetUp() override
    {
        media = std::make_unique<zeltest::FakeProc>("mediacore");
        factlog = std::make_unique<zeltest::FakeProc>("factlog");
        life = std::make_unique<zeltest::FakeProc>("lifecycled");
        add_subscriber(MSG_EXTERNAL_INPUT_ACTION, "mediacore");
        add_subscriber(MSG_EXTERNAL_INPUT_ACTION, "factlog");
        add_subscriber(MSG_REMOTE_REC_STARTED, "lifecycled");
    }
    // The subscriptions outlive the fixture object, so they are removed here and the next SetUp
    // begins with an empty list.
    void TearDown() override { cleanSubscriptionList(); }

    // Keeps the order of arrival and returns its own copies, so a caller may sort them.
    static std::vector<std::vector<uint8_t>> payloads(const zeltest::FakeProc &p, int id)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &m : p.Received())
            if (m.id == id)
                out.push_back(m.payload);
        return out;
    }
    // The expected 8-byte payload: the input number in bytes 0 to 3 and the change in bytes 4 to
    // 7, both in host byte order.
    static std::vector<uint8_t> action(uint32_t input, uint32_t change)
    {
        std::vector<uint8_t> b(8);
        memcpy(b.data(), &input, 4);
        memcpy(b.data() + 4, &change, 4);
        return b;
    }
    // Hands the receiver one status and then polls the countdown, the same order as in the table
    // test. The element is moved into dispatch, so a new one is built per call.
    void vehicle(DrpReceiver &r, const Inputs &in)
    {
        DrpReceiver::Info info;
        info.messageId = dcp::DrpMessageId::VehicleStatus;
        info.srcDeviceType = static_cast<dcp::DeviceType_t>(dcp::DeviceType::PoeHubUnit);
        EXPECT_TRUE(r.dispatch(info, std::make_unique<dcp::VehicleStatusElement>(element(in))));
        r.countdown();
    }
    std::unique_ptr<zeltest::FakeProc> media, factlog, life;
};

TEST_F(VehiclePublications, ChangesAndDelayedStart)
{
    ClockScope time;
    auto cfg = config({1, 0, 0, 10});
    DrpReceiver r(cfg.get());
    vehicle(r, {true, false, false, true});
    // 1000 ms is the wait while a countdown is pending, so that it gets polled in time; 0 is
    // returned when none is.
    EXPECT_EQ(r.timeoutMs(), 1000u);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*media, MSG_EXTERNAL_INPUT_ACTION).size() == 2; }));
    auto got = payloads(*media, MSG_EXTERNAL_INPUT_ACTION);
    // The test does not depend on which of the two changes arrives first, so they are sorted
    // before comparing lights (1) with brakes (4).
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{action(1, 1), action(4, 1)}));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*factlog, MSG_EXTERNAL_INPUT_ACTION).size() == 2; }));

    // The same inputs again: nothing new, the countdown goes on.
    vehicle(r, {true, false, false, true});
    EXPECT_EQ(r.timeoutMs(), 1000u);
    // 11 s is past the 10 s delay, so this poll publishes the start and the timeout falls back to
    // 0.
    time.clock.Advance(seconds(11));
    r.countdown();
    EXPECT_EQ(r.timeoutMs(), 0u);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*life, MSG_REMOTE_REC_STARTED).size() == 1; }));
    EXPECT_EQ(payloads(*life, MSG_REMOTE_REC_STARTED)[0], std::vector<uint8_t>(345, 0));
    // A further poll after the start must publish nothing; the count is checked further down.
    r.countdown();
    vehicle(r, {false, false, false, false});
    // Two inputs going off add two messages to the first two. A total of 4 also shows that the
    // repeated status published none. Waiting for these first gives an unwanted second start,
    // which would have been sent earlier, time to arrive.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*media, MSG_EXTERNAL_INPUT_ACTION).size() == 4; }));
    EXPECT_EQ(payloads(*life, MSG_REMOTE_REC_STARTED).size(), 1u);
    EXPECT_EQ(payloads(*media, MSG_EXTERNAL_INPUT_ACTION).size(), 4u);
}

// With no earlier status to compare with, inputs count as off, so lights that are on in the very
// first element are a change. With delay 0 the start goes out during dispatch and no countdown is
// left, hence the timeout of 0.
TEST_F(VehiclePublications, FirstStatusWithLightsOnStartsAtOnce)
{
    ClockScope time;
    auto cfg = config({1});
    DrpReceiver r(cfg.get());
    vehicle(r, {true});
    EXPECT_EQ(r.timeoutMs(), 0u);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*life, MSG_REMOTE_REC_STARTED).size() == 1; }));
    EXPECT_EQ(payloads(*life, MSG_REMOTE_REC_STARTED)[0], std::vector<uint8_t>(345, 0));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return payloads(*media, MSG_EXTERNAL_INPUT_ACTION).size() == 1; }));
    EXPECT_EQ(payloads(*media, MSG_EXTERNAL_INPUT_ACTION)[0], action(1, 1));
}

} // namespace
