// MarvellSwitch registers, ports, PHYs and energy detect against the
// simulated chip at MDIO address 17.
#include "chip_fixture.h"
#include "zelsys/clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

using zeltest::MdioSim;
using namespace std::chrono_literals;

namespace {

constexpr int kG1 = 0x1B;
constexpr int kG2 = 0x1C;

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size())
        ++n;
    return n;
}

} // namespace

// The SMI command word of each kind of access, the data reaching the
// device, and the cost of an access in MDIO cycles.
TEST_F(ChipTest, IndirectAccessCommandWordsAndCost)
{
    struct Case {
        const char *name;
        std::function<MS_ReturnCode(MarvellSwitch &)> op;
        uint16_t command;
    } const cases[] = {
        {"read port 3 reg 4", [](MarvellSwitch &c) { uint16_t v; return c.ReadPortReg(3, 4, v); }, 0x9A64},
        {"write port 5 reg 1", [](MarvellSwitch &c) { return c.WritePortReg(5, 1, 0xBEEF); }, 0x96A1},
        {"read global 1 reg 11", [](MarvellSwitch &c) { uint16_t v; return c.ReadGlobalReg(0, 11, v); }, 0x9B6B},
        {"write global 2 reg 5", [](MarvellSwitch &c) { return c.WriteGlobalReg(1, 5, 0x1234); }, 0x9785},
        {"read device 0x1F reg 31", [](MarvellSwitch &c) { uint16_t v; return c.ReadReg(0x1F, 31, v); }, 0x9BFF},
        {"write PHY 2 reg 17", [](MarvellSwitch &c) { return c.WriteReg(2, 17, 0x4321); }, 0x9451},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearLogs();
        EXPECT_EQ(c.op(chip), MS_SUCCESS);
        EXPECT_EQ(sim.SmiCommands(), std::vector<uint16_t>{c.command});
        EXPECT_EQ(sim.Cycles(), kRegAccessCycles);
    }
    EXPECT_EQ(sim.Reg(0x15, 1), 0xBEEF);
    EXPECT_EQ(sim.Reg(kG2, 5), 0x1234);
    EXPECT_EQ(sim.Reg(2, 17), 0x4321);

    sim.SetReg(0x13, 4, 0x007F);
    uint16_t v = 0;
    EXPECT_EQ(chip.ReadPortReg(3, 4, v), MS_SUCCESS);
    EXPECT_EQ(v, 0x007F);

    // a chip slow to clear its busy bit costs one more cycle per poll
    sim.SetSmiBusyReads(2);
    sim.ClearLogs();
    EXPECT_EQ(chip.ReadPortReg(3, 4, v), MS_SUCCESS);
    EXPECT_EQ(sim.Cycles(), kRegAccessCycles + 2);
    EXPECT_EQ(chip.WaitForReady(), 0);
    sim.SetSmiBusyReads(-1);
    EXPECT_EQ(chip.WaitForReady(), 1);
}

// A PHY access stops the polling unit around it: three accesses to take
// it, one, three to release it; an object that holds it pays one.
TEST_F(ChipTest, PhyAccessHoldsThePollingUnit)
{
    sim.SetReg(1, 2, 0x0141);
    uint16_t v = 0;
    EXPECT_EQ(chip.ReadPhyReg(1, 2, v), MS_SUCCESS);
    EXPECT_EQ(v, 0x0141);
    EXPECT_EQ(sim.Cycles(), 7 * kRegAccessCycles);
    EXPECT_EQ(writesTo(kG1, 4), (std::vector<uint16_t>{0x0000, 0x4000}));
    EXPECT_FALSE(chip.ppuTaken);
    EXPECT_EQ(sim.SmiCommands()[3], 0x9822); // read PHY 1 register 2, between take and release

    MS_ReturnCode rc = MS_TIMEOUT;
    EXPECT_TRUE(chip.TakePPU(rc));
    EXPECT_EQ(rc, MS_SUCCESS);
    sim.ClearLogs();
    EXPECT_EQ(chip.ReadPhyReg(1, 2, v), MS_SUCCESS);
    EXPECT_TRUE(accessesTo(kG1, 4).empty());
    EXPECT_EQ(sim.Cycles(), kRegAccessCycles);
    EXPECT_EQ(chip.ModifyPhyReg(1, 2, 0x0001, 0x8000), MS_SUCCESS);
    EXPECT_EQ(sim.Reg(1, 2), 0x8140);
    EXPECT_TRUE(accessesTo(kG1, 4).empty());

    EXPECT_FALSE(chip.ReleasePPU(rc));
    EXPECT_EQ(rc, MS_SUCCESS);
    EXPECT_EQ(sim.Reg(kG1, 4) & 0x4000, 0x4000);

    // released while not held: the enable bit is written, nothing waited for
    sim.ClearLogs();
    EXPECT_FALSE(chip.ReleasePPU(rc));
    EXPECT_EQ(accessesTo(kG1, 0).size(), 0u);
    EXPECT_EQ(writesTo(kG1, 4).size(), 1u);

    // a polling unit that never stops: 100 status reads, then Success and false
    sim.SetPpuStuck(true);
    sim.ClearLogs();
    EXPECT_FALSE(chip.TakePPU(rc));
    EXPECT_EQ(rc, MS_SUCCESS);
    EXPECT_EQ(accessesTo(kG1, 0).size(), 100u);
}

// Argument errors come before any bus traffic; without an address every
// valid access is Not Ready, also without bus traffic.
TEST_F(ChipTest, ArgumentAndAddressChecksBeforeBusTraffic)
{
    MarvellSwitch noAddr;
    uint16_t v = 0;
    struct Case {
        const char *name;
        std::function<MS_ReturnCode(MarvellSwitch &)> op;
        MS_ReturnCode withAddress;
        MS_ReturnCode withoutAddress;
    } const cases[] = {
        {"write port 7", [&](MarvellSwitch &c) { return c.WritePortReg(7, 1, 0); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"read port -1", [&](MarvellSwitch &c) { return c.ReadPortReg(-1, 1, v); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"read port reg 32", [&](MarvellSwitch &c) { return c.ReadPortReg(0, 32, v); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"read global 2", [&](MarvellSwitch &c) { return c.ReadGlobalReg(2, 0, v); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"write global -1", [&](MarvellSwitch &c) { return c.WriteGlobalReg(-1, 0, 0); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        // PHY reads check the arguments first, writes the address first
        {"read PHY 5", [&](MarvellSwitch &c) { return c.ReadPhyReg(5, 0, v); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"write PHY 5", [&](MarvellSwitch &c) { return c.WritePhyReg(5, 0, 0); }, MS_INVALID_ARGUMENT, MS_NOT_READY},
        {"modify PHY reg 40", [&](MarvellSwitch &c) { return c.ModifyPhyReg(0, 40, 0, 0); }, MS_INVALID_ARGUMENT,
         MS_NOT_READY},
        {"set state port 9", [&](MarvellSwitch &c) { return c.SetPortState(9, PORT_FORWARDING, false); },
         MS_INVALID_ARGUMENT, MS_INVALID_ARGUMENT},
        {"reset speed port 7", [&](MarvellSwitch &c) { return c.ResetPhySpeed(7, false); }, MS_INVALID_ARGUMENT,
         MS_INVALID_ARGUMENT},
        {"read port 6", [&](MarvellSwitch &c) { return c.ReadPortReg(6, 31, v); }, MS_SUCCESS, MS_NOT_READY},
        {"write global 1", [&](MarvellSwitch &c) { return c.WriteGlobalReg(0, 3, 0); }, MS_SUCCESS, MS_NOT_READY},
        {"read PHY 4", [&](MarvellSwitch &c) { return c.ReadPhyReg(4, 0, v); }, MS_SUCCESS, MS_NOT_READY},
        {"write device", [&](MarvellSwitch &c) { return c.WriteReg(0x1B, 3, 0); }, MS_SUCCESS, MS_NOT_READY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearLogs();
        EXPECT_EQ(c.op(noAddr), c.withoutAddress);
        EXPECT_EQ(sim.Cycles(), 0u);
        EXPECT_EQ(c.op(chip), c.withAddress);
        if (c.withAddress != MS_SUCCESS) {
            EXPECT_EQ(sim.Cycles(), 0u);
        }
    }
    chip.SetPhyAddr(-1);
    EXPECT_EQ(chip.ReadPortReg(0, 0, v), MS_NOT_READY);
}

// Port register 1 by port and link speed, and the rest of the set-up.
TEST_F(ChipTest, SetupPortValues)
{
    struct Case {
        int port;
        int speed;
        uint16_t control1;
    } const cases[] = {
        {5, 1000, 0xC03E}, {5, 100, 0xC03D}, {5, 10, 0xC03C}, {6, 1000, 0x0002},
        {6, 100, 0x0001},  {6, 10, 0x0000},  {0, 1000, 0x0003}, {4, 10, 0x0003},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " at " << c.speed);
        chip.linkSpeedMbps = c.speed;
        sim.ClearLogs();
        chip.SetupPort(c.port);
        int dev = 0x10 + c.port;
        EXPECT_EQ(sim.Reg(dev, 1), c.control1);
        std::vector<int> order;
        for (const auto &a : sim.Accesses())
            if (a.write)
                order.push_back(a.reg);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 7, 8}));
        EXPECT_EQ(sim.Reg(dev, 4), 0x003A);
        EXPECT_EQ(sim.Reg(dev, 8), 0x2080);
    }

    sim.ClearLogs();
    chip.SetupPort(9);
    EXPECT_EQ(sim.Cycles(), 0u);
    EXPECT_TRUE(logged("failed to write Port 9 register (1) - (Invalid Argument)"));

    // the first failing write is reported and ends the set-up
    MarvellSwitch noAddr;
    log.clear();
    noAddr.SetupPort(2);
    EXPECT_EQ(texts(), std::vector<std::string>{"failed to write Port 2 register (1) - (Not Ready)"});
}

// PHY speed by port, restriction and link speed.
TEST_F(ChipTest, PhySpeeds)
{
    struct Case {
        int port;
        bool unrestricted;
        int speed;
        const char *text;
        uint16_t control;    // PHY register 0 after the sequence
        uint16_t gigControl; // register 9
    } const cases[] = {
        {3, false, 1000, "100 MBits", 0x3200, 0x0000}, {3, true, 1000, "1 Gigabit", 0x1240, 0x0200},
        {0, false, 1000, "1 Gigabit", 0x1240, 0x0200}, {2, false, 100, "100 MBits", 0x3200, 0x0000},
        {1, true, 10, "10 Mbits", 0x1200, 0x0000},     {4, true, 10, "10 Mbits", 0x1200, 0x0000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " at " << c.speed);
        chip.linkSpeedMbps = c.speed;
        // powered down, auto-negotiation enabled, both old speed bits set
        sim.SetReg(c.port, 0, 0x3840 | 0x1000);
        sim.SetReg(c.port, 9, 0x0300);
        sim.SetReg(c.port, 16, 0x0064);
        sim.SetReg(c.port, 22, 3);
        log.clear();
        chip.SetPhySpeed(c.port, c.unrestricted);
        EXPECT_TRUE(logged(std::string("Set Port ") + std::to_string(c.port) + " speed to " + c.text));
        EXPECT_EQ(sim.Reg(c.port, 22), 0);
        EXPECT_EQ(sim.Reg(c.port, 0), c.control);
        EXPECT_EQ(sim.Reg(c.port, 9), c.gigControl);
        EXPECT_EQ(sim.Reg(c.port, 16), 0x0060);
        EXPECT_FALSE(chip.ppuTaken);
        EXPECT_EQ(sim.Reg(kG1, 4) & 0x4000, 0x4000);
    }

    // a failed read of register 9 is reported and ends the sequence; the
    // polling unit is still released
    sim.SetReg(3, 9, 0x0300);
    sim.SetFailingRead(3, 9);
    sim.ClearLogs();
    log.clear();
    chip.linkSpeedMbps = 1000;
    chip.SetPhySpeed(3, true);
    EXPECT_TRUE(logged("failed to read PHY 3 register (9) - (Bad Operation)"));
    EXPECT_TRUE(writesTo(3, 9).empty());
    EXPECT_TRUE(writesTo(3, 16).empty());
    EXPECT_EQ(sim.Reg(3, 9), 0x0300);
    EXPECT_FALSE(chip.ppuTaken);

    // a polling unit that cannot be stopped for want of a chip
    MarvellSwitch noAddr;
    log.clear();
    noAddr.SetPhySpeed(0, false);
    EXPECT_TRUE(logged("failed to take PPU - (Not Ready)"));
}

// Port states, the flood bits, and a speed reset that restores the state.
TEST_F(ChipTest, PortStates)
{
    struct Case {
        PortState state;
        bool keep;
        uint16_t before;
        uint16_t after;
    } const cases[] = {
        {PORT_FORWARDING, false, 0x0070, 0x007F}, {PORT_LEARNING, false, 0x007F, 0x007A},
        {PORT_BLOCKING, false, 0x0004, 0x0009},   {PORT_DISABLED, false, 0x000F, 0x0008},
        {PORT_FORWARDING, true, 0x0070, 0x0073},  {PORT_BLOCKING, true, 0x000E, 0x000D},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " keep " << c.keep);
        sim.SetReg(0x12, 4, c.before);
        log.clear();
        EXPECT_EQ(chip.SetPortState(2, c.state, c.keep), MS_SUCCESS);
        EXPECT_EQ(sim.Reg(0x12, 4), c.after);
        EXPECT_TRUE(logged("Port 2 state = " + PortStateToStr.at(c.state)));
        PortState read = PORT_DISABLED;
        EXPECT_EQ(chip.GetPortState(2, read), MS_SUCCESS);
        EXPECT_EQ(read, c.state);
    }
    log.clear();
    EXPECT_EQ(chip.SetPortState(8, static_cast<PortState>(7), false), MS_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("Port 8 state = "));

    // speed reset: disabled around the new speed, the old state back
    sim.SetReg(0x13, 4, 0x007F);
    sim.ClearLogs();
    EXPECT_EQ(chip.ResetPhySpeed(3, false), MS_SUCCESS);
    EXPECT_EQ(writesTo(0x13, 4), (std::vector<uint16_t>{0x0078, 0x007F}));
    EXPECT_EQ(sim.Reg(3, 0) & 0x2040, 0x2000);
}

TEST_F(ChipTest, LinkStatusLines)
{
    struct Case {
        int port;
        uint16_t status;
        const char *line;
    } const cases[] = {
        {1, 0x0E00, "Port 1: Link = Up, Duplex = Full, Speed = 1 Gigabit"},
        {2, 0x0900, "Port 2: Link = Up, Duplex = Half, Speed = 100 Mbits"},
        {3, 0x0C00, "Port 3: Link = Up, Duplex = Full, Speed = 10 Mbits "},
        {4, 0x0B00, "Port 4: Link = Up, Duplex = Half, Speed = Reserved "},
        {0, 0x0700, "Port 0: Link = Down"},
        {7, 0x0E00, "Failed to read status register for Port 7"},
    };
    for (const auto &c : cases) {
        if (c.port < 7)
            sim.SetReg(0x10 + c.port, 0, c.status);
        std::ostringstream s;
        s << "[";
        chip.DisplayPortLinkStatus(c.port, s);
        EXPECT_EQ(s.str(), std::string("[") + c.line);
    }
    MarvellSwitch noAddr;
    std::ostringstream s;
    noAddr.DisplayPortLinkStatus(1, s);
    EXPECT_EQ(s.str(), "Failed to read status register for Port 1");
}

// Initialisation: ports disabled, reset, polling unit on, the global
// settings, every port set up and every PHY's speed.
TEST_F(ChipTest, InitSwitch)
{
    for (int p = 0; p < 7; ++p)
        sim.SetReg(0x10 + p, 4, 0x007F);
    sim.SetReg(kG1, 26, 0xFFFF);
    sim.SetReg(kG1, 10, 0x0000);
    sim.SetReg(kG2, 5, 0xFFFF);
    chip.InitSwitch();
    for (int p = 0; p < 7; ++p) {
        auto w = writesTo(0x10 + p, 4);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], 0x007C); // disabled before the reset
        EXPECT_EQ(w[1], 0x003A);
    }
    auto g1Control = writesTo(kG1, 4);
    ASSERT_GE(g1Control.size(), 2u);
    EXPECT_EQ(g1Control[0], 0xC000);
    EXPECT_EQ(g1Control[1], 0x6000);
    EXPECT_EQ(sim.Reg(kG1, 26), 0xFF5F);
    EXPECT_EQ(sim.Reg(kG1, 10), 0x0100);
    EXPECT_EQ(sim.Reg(kG2, 5), 0xEFFF);
    EXPECT_EQ(sim.Reg(0x15, 1), 0xC03E);
    EXPECT_EQ(sim.Reg(2, 0) & 0x2040, 0x2000); // PoE port at 100 Mbit/s
    EXPECT_EQ(sim.Reg(0, 0) & 0x2040, 0x0040);
    EXPECT_FALSE(logged("timeout waiting for reset to complete"));

    // a reset that never completes
    sim.SetReg(kG1, 0, 0x0000);
    sim.ClearLogs();
    log.clear();
    chip.ResetSwitch();
    EXPECT_TRUE(logged("timeout waiting for reset to complete"));
    EXPECT_EQ(accessesTo(kG1, 0).size(), 100u);

    // the first port that cannot be read ends the reset
    sim.SetFailingRead(0x12, 4);
    sim.ClearLogs();
    log.clear();
    chip.ResetSwitch();
    EXPECT_TRUE(logged("failed to read Port 2 register (4) - (Bad Operation)"));
    EXPECT_TRUE(writesTo(kG1, 4).empty());
    EXPECT_TRUE(writesTo(0x13, 4).empty());
}

class EnergyDetectTest : public ChipTest {
protected:
    void SetUp() override
    {
        ChipTest::SetUp();
        zel::SetClock(&clock);
        start = clock.Now();
    }
    void TearDown() override
    {
        zel::SetClock(nullptr);
        ChipTest::TearDown();
    }
    long waitedMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count(); }

    // Port 3's link drops on its linkReads-th status read and energy shows
    // on the energyReads-th interrupt status read (0: never).
    void script(int linkReads, int energyReads)
    {
        auto link = std::make_shared<std::atomic<int>>(0);
        auto energy = std::make_shared<std::atomic<int>>(0);
        sim.SetReadHook([=](int device, int page, int reg, uint16_t &value) {
            if (device != 3 || page != 0)
                return;
            if (reg == 17)
                value = ++*link >= linkReads && linkReads > 0 ? 0x0000 : 0x0400;
            if (reg == 19)
                value = ++*energy == energyReads ? 0x0010 : 0x0000;
        });
    }

    zel::ManualClock clock;
    zel::Clock::Steady::time_point start;
};

TEST_F(EnergyDetectTest, ArmsWakeUpOnEnergy)
{
    for (int phy = 0; phy < 5; ++phy)
        sim.SetReg(phy, 0, 0x1140);
    sim.SetPhyReg(3, 2, 16, 0x000F);
    sim.SetReg(kG2, 0, 0x0123);
    // link drops on pass 3; the interrupt status is read twice while
    // cleared, then energy shows on pass 4 of the detection
    script(3, 6);
    int result = -1;
    std::string text = CaptureStdout([&] { result = chip.ConfigureEnergyDetectMode(3); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(countOf(text, "Waiting for Port 3 Link to drop\n"), 3u);
    EXPECT_EQ(countOf(text, "detecting...\n"), 4u);
    EXPECT_EQ(countOf(text, "PHY 3 REG_COPPER_STAT2 = 0\n"), 3u);
    EXPECT_NE(text.find("PHY 3 REG_COPPER_STAT2 = 16\nFirst Energy Detect change detected!\n"
                        "Global 2 Reg 0 = 291\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(waitedMs(), 7 * 500);

    for (int phy = 0; phy < 5; ++phy)
        if (phy != 3) {
            EXPECT_EQ(sim.Reg(phy, 0), 0x1940) << "PHY " << phy << " powered down";
        }
    EXPECT_EQ(sim.Reg(3, 16) & 0x0300, 0x0200);   // energy detect on
    EXPECT_EQ(sim.PhyReg(3, 2, 16), 0x0007);       // page 2 bit 3 cleared
    EXPECT_EQ(sim.PhyReg(3, 2, 0) & 0x8800, 0x8000); // reset, powered up
    EXPECT_EQ(sim.Reg(3, 18), 0x0010);
    EXPECT_EQ(sim.Reg(kG2, 1), 1u << 3);
    EXPECT_EQ(sim.Reg(kG1, 4), 0x0080);

    // back to operation: every PHY powered up, energy detect and its
    // interrupt off
    EXPECT_EQ(chip.ConfigureOperationalMode(), 0);
    for (int phy = 0; phy < 5; ++phy) {
        EXPECT_EQ(sim.Reg(phy, 0) & 0x0800, 0);
        EXPECT_EQ(sim.Reg(phy, 16) & 0x0304, 0);
        EXPECT_EQ(sim.Reg(phy, 18), 0);
    }
}

// The long waits run on the clock seam: 61 passes of 500 ms for a link that
// never drops, 21 for energy that never comes.
TEST_F(EnergyDetectTest, TimeOuts)
{
    struct Case {
        const char *name;
        int linkReads;
        int waiting;
        int detecting;
        long ms;
    } const cases[] = {
        {"link never drops", 0, 61, 0, 61 * 500},
        {"no energy", 1, 1, 21, 22 * 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.linkReads, 0);
        start = clock.Now();
        int result = -1;
        std::string text = CaptureStdout([&] { result = chip.ConfigureEnergyDetectMode(3); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(countOf(text, "Waiting for Port 3 Link to drop\n"), static_cast<size_t>(c.waiting));
        EXPECT_EQ(countOf(text, "detecting...\n"), static_cast<size_t>(c.detecting));
        EXPECT_EQ(text.find("First Energy"), std::string::npos);
        EXPECT_EQ(waitedMs(), c.ms);
    }

    // a port without a PHY, or no chip at all: no status is ever read and
    // the link counts as up
    MarvellSwitch noAddr;
    for (auto *sw : {&chip, &noAddr}) {
        start = clock.Now();
        int result = -1;
        CaptureStdout([&] { result = sw->ConfigureEnergyDetectMode(sw == &chip ? 5 : 1); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(waitedMs(), 61 * 500);
    }
}
