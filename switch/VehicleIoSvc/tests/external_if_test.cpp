// Debouncing of the vehicle inputs on a played device and a manual clock.
#include "fake_input.h"
#include "log_capture.h"
#include "vehicleio/ExternalIF.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Fired {
    uint16_t code;
    bool state;
    long atMs; // since the reader was built
};

struct Step {
    long atMs;
    uint16_t code;
    int value;
};

class ExternalIFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel::SetClock(&clock);
        mask_ = LogClient::Instance()->Level();
        LogClient::Instance()->Level(0xFFFF);
    }
    void TearDown() override
    {
        LogClient::Instance()->Level(mask_);
        zel::SetClock(nullptr);
    }
    std::unique_ptr<ExternalIF> build()
    {
        auto reader = std::make_unique<ExternalIF>(FakeDeviceFactory(dev));
        start = clock.Now();
        for (auto code : {111, 112, 113, 114, 115, 116}) {
            auto input = static_cast<ExternalIF::ExternalInputs>(code);
            reader->registerStateChangeCallback(input, [this, code](bool s) {
                fired.push_back({static_cast<uint16_t>(code), s, elapsedMs()});
            });
        }
        return reader;
    }
    long elapsedMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count(); }
    // Passes every 50 ms until endMs, the steps' events injected before the
    // pass at or after their time.
    void run(ExternalIF &reader, const std::vector<Step> &steps, long endMs)
    {
        size_t next = 0;
        while (elapsedMs() <= endMs) {
            while (next < steps.size() && steps[next].atMs <= elapsedMs()) {
                dev->Key(steps[next].code, steps[next].value);
                ++next;
            }
            reader.ProcessEvents();
            clock.Advance(50ms);
        }
    }

    zel::ManualClock clock;
    zel::Clock::Steady::time_point start;
    std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
    std::vector<Fired> fired;
    SyslogCapture log;
    uint32_t mask_ = 0;
};

} // namespace

TEST_F(ExternalIFTest, DebounceTable)
{
    // Passes run every 50 ms; a change read by the pass at t fires at the
    // first pass after t + debounce. The ignition, off at start, is
    // reported off once 7 s have passed.
    struct Expect {
        uint16_t code;
        bool state;
        long atLeastMs;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        long endMs;
        std::vector<Expect> fired;
    } const cases[] = {
        {"brakes 80 ms", {{100, 111, 1}, {180, 111, 0}}, 1000, {}},
        {"brakes 300 ms", {{100, 111, 1}, {400, 111, 0}}, 1000, {{111, true, 200}, {111, false, 500}}},
        {"lights bounce", {{100, 112, 1}, {150, 112, 0}, {250, 112, 1}}, 1000, {{112, true, 450}}},
        {"siren 200 ms is not enough", {{100, 114, 1}, {300, 114, 0}}, 1000, {}},
        {"aux 300 ms", {{100, 113, 1}, {400, 113, 0}}, 1000, {{113, true, 300}, {113, false, 600}}},
        {"trigger", {{0, 116, 1}}, 500, {{116, true, 200}}},
        {"value 2 is inactive", {{100, 112, 2}}, 1000, {}},
        {"code 117 ignored", {{100, 117, 1}}, 1000, {}},
        {"ignition on after 7 s", {{8000, 115, 1}}, 15500, {{115, false, 7000}, {115, true, 15000}}},
        {"ignition on for 6 s", {{8000, 115, 1}, {14000, 115, 0}}, 16000, {{115, false, 7000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev = std::make_shared<FakeDevice>();
        fired.clear();
        auto reader = build();
        run(*reader, c.steps, c.endMs);
        ASSERT_EQ(fired.size(), c.fired.size());
        for (size_t i = 0; i < fired.size(); ++i) {
            EXPECT_EQ(fired[i].code, c.fired[i].code) << i;
            EXPECT_EQ(fired[i].state, c.fired[i].state) << i;
            EXPECT_GE(fired[i].atMs, c.fired[i].atLeastMs) << i;
            EXPECT_LE(fired[i].atMs, c.fired[i].atLeastMs + 100) << i;
        }
        EXPECT_EQ(reader->Record(static_cast<ExternalIF::ExternalInputs>(117)), nullptr);
    }
}

// At start: the ignition's state is taken as changed, other active inputs
// are reported after their periods; the raw states show at once.
TEST_F(ExternalIFTest, InitialStatesAndRawAnswer)
{
    dev->Set(115, 1);
    dev->Set(112, 1);
    auto reader = build();
    ExternalInterfaceStates s;
    reader->GetCurrentStates(s);
    EXPECT_EQ(s.ignition, 1);
    EXPECT_EQ(s.lights, 1);
    EXPECT_EQ(s.ignitionSettled, 0);
    run(*reader, {{300, 116, 1}}, 300);
    reader->GetCurrentStates(s);
    EXPECT_EQ(s.zr8Trigger, 1); // raw, before any debounce
    run(*reader, {}, 7100);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].code, 112);
    EXPECT_EQ(fired[1].code, 116);
    EXPECT_EQ(fired[2].code, 115);
    EXPECT_TRUE(fired[2].state);
    reader->GetCurrentStates(s);
    EXPECT_EQ(s.ignitionSettled, 1);
    uint8_t bytes[7];
    s.Serialize(bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 1}));
}

// Dropped events: a pending change follows the device's state again; other
// read results are logged.
TEST_F(ExternalIFTest, DroppedEventsAndReadErrors)
{
    auto reader = build();
    dev->Key(111, 1);
    reader->ProcessEvents();
    dev->Dropped(111, 0); // released while events were lost
    dev->Dropped(112, 1); // no change pending: left alone
    reader->ProcessEvents();
    EXPECT_EQ(log.count("Input device dropped some input events, re-synchronizing events."), 2u);
    EXPECT_FALSE(reader->Record(ExternalIF::BRAKES)->pendingState);
    EXPECT_FALSE(reader->Record(ExternalIF::LIGHTS)->pendingState);
    clock.Advance(500ms);
    reader->ProcessEvents();
    for (const auto &f : fired)
        EXPECT_NE(f.code, 111);

    dev->Result(vehicleio::InputSource::kEvent, {EV_REL, 0, 1});
    dev->Result(-EIO);
    dev->Key(113, 1);
    reader->ProcessEvents();
    EXPECT_EQ(log.count("Unexpected event type: 2"), 1u);
    EXPECT_EQ(log.count("Error reading events: -5"), 1u);
    // reading stopped at the error: the key event waits for the next pass
    EXPECT_FALSE(reader->Record(ExternalIF::AUXILIARY)->pendingState);
    reader->ProcessEvents();
    EXPECT_TRUE(reader->Record(ExternalIF::AUXILIARY)->pendingState);
}

// The device's own source: a missing device or one libevdev cannot attach
// leaves the reader without a device, which reads nothing.
TEST(EvdevSourceTest, UnusableDevice)
{
    zeltest::TempRoot root;
    SyslogCapture log;
    {
        ExternalIF reader;
        EXPECT_FALSE(reader.HasDevice());
        EXPECT_EQ(log.count("Failed to open /dev/input/event0"), 1u);
        reader.ProcessEvents();
        EXPECT_EQ(reader.PrintDeviceName(), "no input device");
    }
    root.write("/dev/input/event0", "not an input device");
    {
        ExternalIF reader;
        EXPECT_FALSE(reader.HasDevice());
        EXPECT_EQ(log.count("Failed to create libevdev"), 1u);
        ExternalInterfaceStates s;
        reader.GetCurrentStates(s);
        EXPECT_EQ(s.ignition, 0);
    }
}
