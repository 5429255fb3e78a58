// MarvellSwitch address-table operations against the simulated chip, and
// the driver's answers to a chip or bus that misbehaves.
#include "chip_fixture.h"
#include "zelsys/clock.h"

#include <functional>

using zeltest::MdioSim;
using Mac = MarvellSwitch::MacAddr;

namespace {

constexpr int kG1 = 0x1B;
const Mac kMacA{0x00, 0x11, 0x22, 0x33, 0x44, 0x00};
const Mac kMacB{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kMacC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Walk overhead: the start address (wait and three writes), then the last
// get-next that finds the end (operation, wait, three MAC reads).
constexpr uint64_t kWalkStartCycles = 4 * kRegAccessCycles;
constexpr uint64_t kWalkEndCycles = 5 * kRegAccessCycles;
// One entry: operation, wait, three MAC reads, data read.
constexpr uint64_t kWalkStepCycles = 6 * kRegAccessCycles;

std::string macText(const Mac &mac)
{
    std::ostringstream s;
    MarvellSwitch::PrintMacAddr(mac, s);
    return s.str();
}

} // namespace

TEST_F(ChipTest, StaticEntries)
{
    EXPECT_EQ(chip.ATU_AddStaticEntry(kMacB, 3), MS_SUCCESS);
    EXPECT_EQ(writesTo(kG1, 12), std::vector<uint16_t>{0x008E});
    EXPECT_EQ(writesTo(kG1, 13), std::vector<uint16_t>{0x0011});
    EXPECT_EQ(writesTo(kG1, 14), std::vector<uint16_t>{0x2233});
    EXPECT_EQ(writesTo(kG1, 15), std::vector<uint16_t>{0x4455});
    EXPECT_EQ(writesTo(kG1, 11), std::vector<uint16_t>{0xB000});

    // bits 11-0 of the operation register are carried over
    sim.SetReg(kG1, 11, 0x0005);
    sim.ClearLogs();
    EXPECT_EQ(chip.ATU_AddStaticEntry(kMacA), MS_SUCCESS);
    EXPECT_EQ(writesTo(kG1, 12), std::vector<uint16_t>{0x000E});
    EXPECT_EQ(writesTo(kG1, 11), std::vector<uint16_t>{0xB005});

    auto atu = sim.Atu();
    ASSERT_EQ(atu.size(), 2u);
    EXPECT_EQ(atu[MdioSim::MacKey(kMacB)].portVector, 0x08);
    EXPECT_EQ(atu[MdioSim::MacKey(kMacB)].state, 0xE);
    EXPECT_EQ(atu[MdioSim::MacKey(kMacA)].portVector, 0x00);

    EXPECT_EQ(chip.ATU_RemoveEntry(kMacB), MS_SUCCESS);
    EXPECT_EQ(sim.Atu().count(MdioSim::MacKey(kMacB)), 0u);
    uint16_t word = 0;
    EXPECT_EQ(chip.ATU_PurgeEntry(word, kMacA), MS_SUCCESS);
    EXPECT_TRUE(sim.Atu().empty());

    // bad arguments never reach the bus
    sim.ClearLogs();
    EXPECT_EQ(chip.ATU_AddStaticEntry(kMacB, 7), MS_INVALID_ARGUMENT);
    EXPECT_EQ(chip.ATU_AddStaticEntry(kMacB, -1), MS_INVALID_ARGUMENT);
    EXPECT_EQ(chip.ATU_AddStaticEntry(Mac{1, 2, 3, 4, 5}), MS_INVALID_ARGUMENT);
    EXPECT_EQ(chip.ATU_RemoveEntry(Mac{}), MS_INVALID_ARGUMENT);
    EXPECT_EQ(chip.ATU_EditEntry(Mac(7, 0), 0xE), MS_INVALID_ARGUMENT);
    EXPECT_EQ(sim.Cycles(), 0u);

    MarvellSwitch noAddr;
    EXPECT_EQ(noAddr.ATU_AddStaticEntry(kMacB, 3), MS_NOT_READY);
}

// The walk starts above FF:FF:FF:FF:FF:FF, lists the entries in table order
// with their lowest port (100 for an empty vector) and costs one fixed
// number of cycles per entry.
TEST_F(ChipTest, WalkTheTable)
{
    std::vector<ATU_DatabaseEntry_t> entries;
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_SUCCESS);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(sim.Cycles(), kWalkStartCycles + kWalkEndCycles);
    EXPECT_EQ(writesTo(kG1, 13), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(writesTo(kG1, 14), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(writesTo(kG1, 15), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(writesTo(kG1, 11), std::vector<uint16_t>{0xC000});

    sim.AddAtu(kMacC, 0x14, 0x7); // ports 2 and 4
    sim.AddAtu(kMacB, 0x00, 0xE); // empty port vector
    sim.AddAtu(kMacA, 0x40, 0x3); // port 6
    sim.ClearLogs();
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_SUCCESS);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(sim.Cycles(), kWalkStartCycles + 3 * kWalkStepCycles + kWalkEndCycles);
    struct Expect {
        Mac mac;
        uint16_t port;
        uint8_t state;
    } const expected[] = {{kMacA, 6, 0x3}, {kMacB, 100, 0xE}, {kMacC, 2, 0x7}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].mac, expected[i].mac) << i;
        EXPECT_EQ(entries[i].port, expected[i].port) << i;
        EXPECT_EQ(entries[i].entryState, expected[i].state) << i;
    }

    // counts for ports 0-4 only: port 6 and the empty vector are not counted
    std::vector<int> counts{9};
    EXPECT_EQ(chip.RetrievePortUseMapATU(counts), MS_SUCCESS);
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 1, 0, 0}));

    // entries read before a failure stay; the counts are left alone
    entries.clear();
    sim.SetFailingRead(kG1, 12);
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_BAD_OPERATION);
    EXPECT_TRUE(entries.empty());
    sim.SetFailingRead(kG1, 15);
    counts = {7};
    EXPECT_EQ(chip.RetrievePortUseMapATU(counts), MS_BAD_OPERATION);
    EXPECT_EQ(counts, std::vector<int>{7});
}

TEST_F(ChipTest, PurgePortKeepsStaticEntries)
{
    const Mac macs[] = {
        {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, 4}, {0, 0, 0, 0, 0, 5},
    };
    sim.AddAtu(macs[0], 0x08, 0xE); // port 3, static: kept
    sim.AddAtu(macs[1], 0x08, 0x7); // port 3: purged
    sim.AddAtu(macs[2], 0x08, 0xF); // port 3: purged
    sim.AddAtu(macs[3], 0x04, 0x7); // port 2: kept
    sim.AddAtu(macs[4], 0x0C, 0x7); // ports 2 and 3, listed as port 2: kept
    EXPECT_EQ(chip.PurgePortEntries(3), MS_SUCCESS);
    auto atu = sim.Atu();
    EXPECT_EQ(atu.size(), 3u);
    EXPECT_EQ(atu.count(MdioSim::MacKey(macs[0])), 1u);
    EXPECT_EQ(atu.count(MdioSim::MacKey(macs[3])), 1u);
    EXPECT_EQ(atu.count(MdioSim::MacKey(macs[4])), 1u);

    MarvellSwitch noAddr;
    EXPECT_EQ(noAddr.PurgePortEntries(3), MS_NOT_READY);
}

// An edit starts its get-next one below the MAC and changes only the state.
TEST_F(ChipTest, EditEntry)
{
    sim.AddAtu(kMacA, 0x08, 0x7);
    sim.AddAtu(kMacB, 0x10, 0x7);
    EXPECT_EQ(chip.ATU_EditEntry(kMacA, 0xE), MS_SUCCESS);
    EXPECT_EQ(writesTo(kG1, 13), std::vector<uint16_t>{0x0011});
    EXPECT_EQ(writesTo(kG1, 14), std::vector<uint16_t>{0x2233});
    EXPECT_EQ(writesTo(kG1, 15), std::vector<uint16_t>{0x43FF});
    EXPECT_EQ(writesTo(kG1, 11), (std::vector<uint16_t>{0xC000, 0xB000}));
    auto atu = sim.Atu();
    EXPECT_EQ(atu[MdioSim::MacKey(kMacA)].state, 0xE);
    EXPECT_EQ(atu[MdioSim::MacKey(kMacA)].portVector, 0x08);
    EXPECT_EQ(atu[MdioSim::MacKey(kMacB)].state, 0x7);

    // absent: a warning naming what was found, Success, table unchanged
    sim.ClearLogs();
    log.clear();
    const Mac absent{0x00, 0x11, 0x22, 0x33, 0x44, 0x10};
    EXPECT_EQ(chip.ATU_EditEntry(absent, 0x0), MS_SUCCESS);
    EXPECT_TRUE(logged("Failed to find MAC 00:11:22:33:44:10, found 00:11:22:33:44:55 instead"));
    EXPECT_TRUE(writesTo(kG1, 12).empty());
    EXPECT_EQ(sim.Atu().size(), 2u);

    // the read of the found address fails
    sim.SetFailingRead(kG1, 14);
    log.clear();
    EXPECT_EQ(chip.ATU_EditEntry(kMacA, 0x0), MS_BAD_OPERATION);
    EXPECT_TRUE(logged("Error trying to read the database MAC address: Bad Operation"));
}

TEST(MacAddrTest, DecrementAndPrint)
{
    struct Case {
        Mac in;
        Mac out;
    } const cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x00}, {0x00, 0x11, 0x22, 0x33, 0x43, 0xFF}},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x54}},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto &c : cases) {
        Mac out;
        MarvellSwitch::DecrementMacAddr(c.in, out);
        EXPECT_EQ(out, c.out) << macText(c.in);
    }
    std::ostringstream s;
    MarvellSwitch::PrintMacAddr({0x0A, 0xB0, 0x00, 0xFF, 0x01, 0x10}, s);
    s << ' ' << 255;
    EXPECT_EQ(s.str(), "0a:b0:00:ff:01:10 255");
}

TEST_F(ChipTest, Dumps)
{
    // empty table: the heading and five zero counts
    chip.DumpAtuDatabase(true, -1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"ATU Database Contents = \n", "", "Number of addresses learned by Port:",
                                                 "      port 0: 0", "      port 1: 0", "      port 2: 0",
                                                 "      port 3: 0", "      port 4: 0"}));

    sim.AddAtu(kMacB, 0x08, 0xE);
    sim.AddAtu(kMacA, 0x00, 0xF);
    sim.AddAtu(kMacC, 0x04, 0x7);
    log.clear();
    chip.DumpAtuDatabase(true, 3);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "ATU Database Contents = \n",
                           "       0: mac = 00:11:22:33:44:00, port = 100, entryState = f",
                           "       1: mac = 00:11:22:33:44:55, port = 3, entryState = e",
                           "       2: mac = 02:00:00:00:00:01, port = 2, entryState = 7",
                           "",
                           "Number of addresses learned by Port:",
                           "      port 0: 0",
                           "      port 1: 0",
                           "      port 2: 1",
                           "      port 3: 1  External",
                           "      port 4: 0",
                       }));

    log.clear();
    chip.DumpAtuDatabase(false, 2);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Number of addresses learned by Port:", "      port 0: 0",
                                                 "      port 1: 0", "      port 2: 1  External", "      port 3: 1",
                                                 "      port 4: 0"}));

    MarvellSwitch noAddr;
    log.clear();
    noAddr.DumpAtuDatabase(true, 2);
    EXPECT_EQ(texts(), std::vector<std::string>{"Failed to read ATU database: Not Ready\n"});
}

TEST_F(ChipTest, MoveEntriesAndViolations)
{
    sim.AddAtu(kMacA, 0x08, 0xE); // port 3
    sim.AddAtu(kMacB, 0x01, 0xE); // port 0
    EXPECT_EQ(chip.ATU_MoveStaticEntries(1, 3), MS_SUCCESS);
    EXPECT_TRUE(logged(" : dataReg = 13f"));
    EXPECT_TRUE(logged(" : opReg = 9000"));
    EXPECT_EQ(writesTo(kG1, 12), std::vector<uint16_t>{0x013F});
    auto atu = sim.Atu();
    EXPECT_EQ(atu[MdioSim::MacKey(kMacA)].portVector, 0x02); // moved from port 3 to port 1
    EXPECT_EQ(atu[MdioSim::MacKey(kMacB)].portVector, 0x01);

    sim.SetViolation(0x4, 5, kMacC);
    uint16_t source = 0;
    Mac mac;
    int port = -1;
    EXPECT_EQ(chip.ATU_GetViolation(source, mac, port), MS_SUCCESS);
    EXPECT_EQ(source, 0x4);
    EXPECT_EQ(port, 5);
    EXPECT_EQ(mac, kMacC);
}

// The address-table unit's busy bit: a few polls are waited out; one that
// never clears ends after 100 more reads with Not Ready.
TEST_F(ChipTest, AtuBusy)
{
    uint16_t word = 0;
    sim.SetAtuBusyReads(3);
    EXPECT_EQ(chip.ATU_AddStaticEntry(kMacA, 0), MS_SUCCESS);
    EXPECT_EQ(sim.Atu().size(), 1u);

    sim.SetAtuBusyReads(-1);
    sim.ClearLogs();
    EXPECT_EQ(chip.ATU_WaitOpsReady(word), MS_NOT_READY);
    EXPECT_EQ(accessesTo(kG1, 11).size(), 101u);
    std::vector<ATU_DatabaseEntry_t> entries;
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_NOT_READY);
    EXPECT_EQ(chip.ATU_EditEntry(kMacA, 0xE), MS_NOT_READY);
}

// The chip's answers are hardware input: a dead or stuck bus ends every
// operation with its error code, a walk that does not advance ends, and
// nothing hangs.
TEST_F(ChipTest, DeadOrStuckHardware)
{
    sim.AddAtu(kMacA, 0x08, 0x7);
    sim.AddAtu(kMacB, 0x08, 0x7);
    zel::ManualClock clock;
    zel::SetClock(&clock);
    struct Case {
        const char *name;
        std::function<void()> breakIt;
        MS_ReturnCode code;
        bool slowCycles; // every MDIO cycle waits out the controller: 200 polls
    } const cases[] = {
        {"nothing acknowledges", [&] { sim.SetController(MdioSim::Controller::NoAck); }, MS_NOT_READY, false},
        {"all ones acknowledged", [&] { sim.SetController(MdioSim::Controller::OnesWithAck); }, MS_NOT_READY, false},
        {"controller busy", [&] { sim.SetController(MdioSim::Controller::StuckBusy); }, MS_NOT_READY, true},
        {"controller all ones", [&] { sim.SetController(MdioSim::Controller::AllOnes); }, MS_NOT_READY, true},
        {"chip busy", [&] { sim.SetSmiBusyReads(-1); }, MS_NOT_READY, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        uint16_t v = 0;
        MS_ReturnCode readPort, writeGlobal, readPhy, walk;
        std::vector<ATU_DatabaseEntry_t> entries;
        int energy = -1;
        CaptureStdout([&] {
            readPort = chip.ReadPortReg(0, 0, v);
            writeGlobal = chip.WriteGlobalReg(0, 4, 0);
            readPhy = chip.ReadPhyReg(0, 0, v);
            walk = chip.RetrieveDatabaseATU(entries);
            log.clear();
            chip.ResetSwitch();
            if (!c.slowCycles)
                energy = chip.ConfigureEnergyDetectMode(2);
        });
        EXPECT_EQ(readPort, c.code);
        EXPECT_EQ(writeGlobal, c.code);
        EXPECT_EQ(readPhy, c.code);
        EXPECT_EQ(walk, c.code);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(texts(), std::vector<std::string>{"failed to read Port 0 register (4) - (Not Ready)"});
        if (!c.slowCycles) {
            EXPECT_EQ(energy, 1);
        }
        sim.SetController(MdioSim::Controller::Normal);
        sim.SetSmiBusyReads(0);
        // let a command left pending by the stuck controller complete
        chip.mdio.WaitForUserAccess();
    }
    zel::SetClock(nullptr);

    // the data register reads all ones: registers read 0xFFFF, the address
    // table looks busy for ever
    sim.SetDataAllOnes(true);
    uint16_t v = 0;
    EXPECT_EQ(chip.ReadPortReg(1, 1, v), MS_SUCCESS);
    EXPECT_EQ(v, 0xFFFF);
    std::vector<ATU_DatabaseEntry_t> entries;
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_NOT_READY);
    sim.SetDataAllOnes(false);

    // get-next that keeps answering the first entry: the walk stops
    sim.SetBrokenGetNext(true);
    log.clear();
    EXPECT_EQ(chip.RetrieveDatabaseATU(entries), MS_BAD_OPERATION);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(logged("ATU walk stopped: 00:11:22:33:44:00 found after 00:11:22:33:44:00"));
    EXPECT_EQ(chip.PurgePortEntries(3), MS_BAD_OPERATION);
    EXPECT_EQ(sim.Atu().size(), 2u);
}
