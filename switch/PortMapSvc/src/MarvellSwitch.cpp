// Switch-chip driver: indirect register access, the PHY polling unit, port
// states and set-up, PHY speeds, reset and initialisation, and the
// energy-detect wake-up set-up.
#include "switchchip/MarvellSwitch.h"

#include "switchchip/PollPause.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <stdio.h>

#include <chrono>
#include <iomanip>

using namespace std::chrono_literals;
using switchchip::PollPause;

const std::unordered_map<MS_ReturnCode, std::string> MS_ReturnCodeToStr = {
    {MS_SUCCESS, "Success"},
    {MS_NOT_READY, "Not Ready"},
    {MS_BAD_OPERATION, "Bad Operation"},
    {MS_TIMEOUT, "Timeout"},
    {MS_INVALID_ARGUMENT, "Invalid Argument"},
};

const std::unordered_map<PortState, std::string> PortStateToStr = {
    {PORT_DISABLED, "Disabled"},
    {PORT_BLOCKING, "Blocking"},
    {PORT_LEARNING, "Learning"},
    {PORT_FORWARDING, "Forwarding"},
};

// The names are padded to 16 characters so that values printed after them line up.
const std::unordered_map<StatsType, std::string> statsTypeStringMap = {
    {STATS_IN_GOOD_OCTETS_LO, "InGoodOctetsLo  "},  {STATS_IN_GOOD_OCTETS_HI, "InGoodOctetsHi  "},
    {STATS_IN_BAD_OCTETS, "InBadOctets     "},      {STATS_OUT_FCS_ERR, "OutFCSErr       "},
    {STATS_IN_UNICAST, "InUnicast       "},         {STATS_DEFERRED, "Deferred        "},
    {STATS_IN_BROADCASTS, "InBroadcasts    "},      {STATS_IN_MULTICASTS, "InMulticasts    "},
    {STATS_64_OCTETS, "64_Octets       "},          {STATS_65_TO_127_OCTETS, "65to127_Octets  "},
    {STATS_128_TO_255_OCTETS, "128to255_Octets "},  {STATS_256_TO_511_OCTETS, "256to511_Octets "},
    {STATS_512_TO_1023_OCTETS, "512to1023_Octets"}, {STATS_1024_TO_MAX_OCTETS, "1024toMax_Octets"},
    {STATS_OUT_OCTETS_LO, "OutOctetsLo     "},      {STATS_OUT_OCTETS_HI, "OutOctetsHi     "},
    {STATS_OUT_UNICAST, "OutUnicast      "},        {STATS_EXCESSIVE, "Excessive       "},
    {STATS_OUT_MULTICASTS, "OutMulticasts   "},     {STATS_OUT_BROADCASTS, "OutBroadcasts   "},
    {STATS_SINGLE, "Single          "},             {STATS_OUT_PAUSE, "OutPause        "},
    {STATS_IN_PAUSE, "InPause         "},           {STATS_MULTIPLE, "Multiple        "},
    {STATS_IN_UNDERSIZE, "InUndersize     "},       {STATS_IN_FRAGMENTS, "InFragments     "},
    {STATS_IN_OVERSIZE, "InOversize      "},        {STATS_IN_JABBER, "InJabber        "},
    {STATS_IN_RX_ERR, "InRxErr         "},          {STATS_IN_FCS_ERR, "InFCSErr        "},
    {STATS_COLLISIONS, "Collisions      "},         {STATS_LATE, "Late            "},
};

namespace {

// The name functions return references, so the fallback for a code missing from the tables needs
// static lifetime; a local string would dangle.
const std::string kNoName;

// SMI registers of the chip's own MDIO address.
constexpr int kSmiCommand = 0;
constexpr int kSmiData = 1;
constexpr uint16_t kSmiBusy = 0x8000;
// Both command words include the busy bit 0x8000, so writing one starts the operation, and the
// wait for that bit to clear then shows its end.
constexpr uint16_t kSmiWrite = 0x9400;
constexpr uint16_t kSmiRead = 0x9800;
constexpr int kSmiWaitReads = 100; // after the first read

// Global 1 registers.
constexpr int kG1Status = 0;
constexpr int kG1Control = 4;
constexpr uint16_t kPpuEnable = 0x4000;   // control bit 14
// Polling counts as active only when both bits are set; TakePPU takes any other combination as
// stopped.
constexpr uint16_t kPpuPolling = 0xC000;  // status bits 15-14 both set
constexpr int kPpuReads = 100;

// PHY registers.
constexpr int kPhyControl = 0;
constexpr int kPhyGigControl = 9;
constexpr int kPhySpecificControl = 16;
constexpr int kPhySpecificStatus = 17;
constexpr int kPhyIntEnable = 18;
constexpr int kPhyIntStatus = 19;
constexpr int kPhyPage = 22;

constexpr int kPortStatus = 0;
constexpr int kPortControl = 4;

// Puts the device in bits 9-5 and the register in bits 4-0: a write to device 2, register 4 gives
// 0x9400 | 0x0040 | 0x0004 = 0x9444. Nothing is masked, so both numbers have to lie within 0 to
// 31, or they spill into neighbouring fields.
uint16_t smiCommand(uint16_t op, int device, int reg)
{
    return static_cast<uint16_t>(op | static_cast<unsigned>(device) << 5 | static_cast<unsigned>(reg));
}

// The cast turns a negative value into a very large one (-1 becomes 4294967295 with 32-bit ints),
// so one comparison checks both ends of the range 0 to max.
bool outside(int value, int max)
{
    return static_cast<unsigned>(value) > static_cast<unsigned>(max);
}

// The number is streamed before std::hex and so appears in decimal, while the register appears in
// hexadecimal.
void logReport(const char *what, int number, int reg, MS_ReturnCode code)
{
    ZEL_LOG(SysLogMsg, LVL_CNF) << what << number << " register (" << std::hex << reg << ") - ("
                                << ReturnCodeName(code) << ")";
}

} // namespace

const std::string &ReturnCodeName(MS_ReturnCode code)
{
    auto it = MS_ReturnCodeToStr.find(code);
    return it == MS_ReturnCodeToStr.end() ? kNoName : it->second;
}

const std::string &PortStateName(PortState state)
{
    auto it = PortStateToStr.find(state);
    return it == PortStateToStr.end() ? kNoName : it->second;
}

// Without a chip address the object refuses register access: the read and write paths test for -1
// and answer MS_NOT_READY before using the bus.
MarvellSwitch::MarvellSwitch() : MarvellSwitch(-1)
{
}

MarvellSwitch::MarvellSwitch(int smiAddr) : smiAddress(smiAddr), mdio(0)
{
}

// The chip's command register: ready when bit 15 is clear. A read without
// acknowledge fails the wait; after the first read at most 100 more, the
// last of which fails the wait whatever it shows.
MS_ReturnCode MarvellSwitch::smiWait()
{
    // An MDIO time-out comes back as 0xFFFF, which has the busy bit set, so it counts as "still
    // busy" and is tried again. Only -1, a missing acknowledge, ends the wait early.
    int v = mdio.DoReadOperation(smiAddress, kSmiCommand);
    if (v == -1)
        return MS_NOT_READY;
    if ((v & kSmiBusy) == 0)
        return MS_SUCCESS;
    for (int reads = 1; reads <= kSmiWaitReads; ++reads) {
        // With 100 pauses of 10 us, a chip that stays busy holds the caller for at least 1 ms.
        PollPause(10us);
        v = mdio.DoReadOperation(smiAddress, kSmiCommand);
        if (v == -1)
            return MS_NOT_READY;
        if (reads < kSmiWaitReads && (v & kSmiBusy) == 0)
            return MS_SUCCESS;
    }
    return MS_NOT_READY;
}

int MarvellSwitch::WaitForReady()
{
    return smiWait() == MS_SUCCESS ? 0 : 1;
}

// The code tells how far the write got: MS_NOT_READY means that nothing was sent, MS_BAD_OPERATION
// that an MDIO cycle failed, and MS_TIMEOUT that the command was issued but its end was not seen,
// so the register may or may not have changed. The device and register are not range-checked here;
// the port, global and PHY methods do that.
MS_ReturnCode MarvellSwitch::WriteReg(int device, int reg, uint16_t value)
{
    if (smiAddress == -1)
        return MS_NOT_READY;
    if (smiWait() != MS_SUCCESS)
        return MS_NOT_READY;
    // The data has to be in place before the command word, because writing the command starts the
    // operation that uses it.
    if (mdio.DoWriteOperation(smiAddress, kSmiData, value) != 0)
        return MS_BAD_OPERATION;
    if (mdio.DoWriteOperation(smiAddress, kSmiCommand, smiCommand(kSmiWrite, device, reg)) != 0)
        return MS_BAD_OPERATION;
    if (smiWait() != MS_SUCCESS)
        return MS_TIMEOUT;
    return MS_SUCCESS;
}

// Mirrors WriteReg, except that the command goes first and the data register is read once the chip
// is ready again. The value is assigned only on success, so a caller's variable keeps its content
// on failure. The report number serves only the log line for an unacknowledged data read; other
// failures are left for the caller to report.
MS_ReturnCode MarvellSwitch::indirectRead(int device, int reg, uint16_t &value, int reportNumber)
{
    if (smiAddress == -1)
        return MS_NOT_READY;
    if (smiWait() != MS_SUCCESS)
        return MS_NOT_READY;
    if (mdio.DoWriteOperation(smiAddress, kSmiCommand, smiCommand(kSmiRead, device, reg)) != 0)
        return MS_BAD_OPERATION;
    if (smiWait() != MS_SUCCESS)
        return MS_TIMEOUT;
    int v = mdio.DoReadOperation(smiAddress, kSmiData);
    if (v == -1) {
        ReportReadPortRegFailed(reportNumber, reg, MS_BAD_OPERATION);
        return MS_BAD_OPERATION;
    }
    value = static_cast<uint16_t>(v);
    return MS_SUCCESS;
}

MS_ReturnCode MarvellSwitch::ReadReg(int device, int reg, uint16_t &value)
{
    return indirectRead(device, reg, value, device);
}

MS_ReturnCode MarvellSwitch::ReadPortReg(int port, int reg, uint16_t &value)
{
    if (outside(port, kPortCount - 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return indirectRead(kPortBase + port, reg, value, kPortBase + port);
}

MS_ReturnCode MarvellSwitch::WritePortReg(int port, int reg, uint16_t value)
{
    if (outside(port, kPortCount - 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return WriteReg(kPortBase + port, reg, value);
}

// The index counts from 0: index 0 is the block called Global 1 and index 1 is Global 2. Log lines
// written by callers show this index.
MS_ReturnCode MarvellSwitch::ReadGlobalReg(int global, int reg, uint16_t &value)
{
    if (outside(global, 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return indirectRead(kGlobal1 + global, reg, value, kGlobal1 + global);
}

MS_ReturnCode MarvellSwitch::WriteGlobalReg(int global, int reg, uint16_t value)
{
    if (outside(global, 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return WriteReg(kGlobal1 + global, reg, value);
}

// One PHY access with the polling unit stopped around it, unless this
// object holds it already: a read (readValue), a write (writeValue) or a
// read-modify-write (both null).
MS_ReturnCode MarvellSwitch::phyAccess(int phy, int reg, uint16_t *readValue, const uint16_t *writeValue,
                                       uint16_t clearMask, uint16_t setBits)
{
    // Remembers whether this call stopped the polling unit. A caller such as SetPhySpeed that
    // holds it over several accesses must still hold it afterwards, so only the call that took it
    // gives it back.
    bool took = false;
    if (!ppuTaken) {
        MS_ReturnCode rc;
        TakePPU(rc);
        if (rc != MS_SUCCESS)
            return rc;
        took = true;
    }
    MS_ReturnCode rc;
    if (readValue) {
        rc = indirectRead(phy, reg, *readValue, phy);
    } else if (writeValue) {
        rc = WriteReg(phy, reg, *writeValue);
    } else {
        uint16_t old = 0;
        rc = indirectRead(phy, reg, old, phy);
        // The write depends on a successful read; otherwise it would store bits derived from the
        // initial 0. Set bits are applied after the clear mask, so a bit in both ends up set.
        if (rc == MS_SUCCESS)
            rc = WriteReg(phy, reg, static_cast<uint16_t>((old & ~clearMask) | setBits));
    }
    if (took) {
        // The release has its own code so that it can't overwrite the result of the access, which
        // is what the caller gets.
        MS_ReturnCode released;
        ReleasePPU(released);
    }
    return rc;
}

// The arguments are checked before the chip address here, while WritePhyReg and ModifyPhyReg check
// the address first. The order shows only when both are bad: this method then gives
// MS_INVALID_ARGUMENT, the others MS_NOT_READY.
MS_ReturnCode MarvellSwitch::ReadPhyReg(int phy, int reg, uint16_t &value)
{
    if (outside(phy, kPhyCount - 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    if (smiAddress == -1)
        return MS_NOT_READY;
    return phyAccess(phy, reg, &value, nullptr, 0, 0);
}

MS_ReturnCode MarvellSwitch::WritePhyReg(int phy, int reg, uint16_t value)
{
    if (smiAddress == -1)
        return MS_NOT_READY;
    if (outside(phy, kPhyCount - 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return phyAccess(phy, reg, nullptr, &value, 0, 0);
}

MS_ReturnCode MarvellSwitch::ModifyPhyReg(int phy, int reg, uint16_t clearMask, uint16_t setBits)
{
    if (smiAddress == -1)
        return MS_NOT_READY;
    if (outside(phy, kPhyCount - 1) || outside(reg, 31))
        return MS_INVALID_ARGUMENT;
    return phyAccess(phy, reg, nullptr, nullptr, clearMask, setBits);
}

MS_ReturnCode MarvellSwitch::PrintPhyReg(int phy, int reg)
{
    uint16_t value = 0;
    MS_ReturnCode rc = ReadPhyReg(phy, reg, value);
    if (rc != MS_SUCCESS) {
        ReportReadPhyRegFailed(phy, reg, rc);
        return rc;
    }
    ZEL_LOG(SysLogMsg, LVL_CNF) << "PHY " << phy << ", Register " << std::hex << reg << " = " << value;
    return rc;
}

// Writes the polling unit's enable bit into Global 1 control, keeping the
// other bits; rc gets the failing code.
MS_ReturnCode MarvellSwitch::setPpu(bool enable, MS_ReturnCode &rc)
{
    uint16_t control = 0;
    rc = ReadReg(kGlobal1, kG1Control, control);
    if (rc != MS_SUCCESS)
        return rc;
    control = enable ? static_cast<uint16_t>(control | kPpuEnable) : static_cast<uint16_t>(control & ~kPpuEnable);
    rc = WriteReg(kGlobal1, kG1Control, control);
    return rc;
}

// Clears the enable bit, then polls the status up to 100 times until the unit no longer reports
// polling. The return value says whether this object holds the unit; rc reports register access
// failures only, so running out of polls also leaves MS_SUCCESS. The state is a flag and not a
// count, so nested calls are not balanced: one release ends them all.
bool MarvellSwitch::TakePPU(MS_ReturnCode &rc)
{
    if (setPpu(false, rc) != MS_SUCCESS)
        return ppuTaken;
    // Nothing is polled when the unit is already held, though the enable bit has been cleared once
    // more by then.
    for (int reads = 1; !ppuTaken && reads <= kPpuReads; ++reads) {
        uint16_t status = 0;
        rc = ReadReg(kGlobal1, kG1Status, status);
        if (rc != MS_SUCCESS)
            return ppuTaken;
        if ((status & kPpuPolling) != kPpuPolling) {
            ppuTaken = true;
            break;
        }
        if (reads < kPpuReads)
            PollPause(10us);
    }
    rc = MS_SUCCESS;
    return ppuTaken;
}

// The counterpart of TakePPU, with the same return value: true means the unit is still held, so
// false is the good result here. The flag is dropped only after the status shows polling again.
bool MarvellSwitch::ReleasePPU(MS_ReturnCode &rc)
{
    if (setPpu(true, rc) != MS_SUCCESS)
        return ppuTaken;
    for (int reads = 1; ppuTaken && reads <= kPpuReads; ++reads) {
        uint16_t status = 0;
        rc = ReadReg(kGlobal1, kG1Status, status);
        if (rc != MS_SUCCESS)
            return ppuTaken;
        if ((status & kPpuPolling) == kPpuPolling) {
            ppuTaken = false;
            break;
        }
        if (reads < kPpuReads)
            PollPause(10us);
    }
    rc = MS_SUCCESS;
    return ppuTaken;
}

MS_ReturnCode MarvellSwitch::GetPortState(int port, PortState &state)
{
    uint16_t control = 0;
    MS_ReturnCode rc = ReadPortReg(port, kPortControl, control);
    // The two low bits are cast straight to the enum, so its enumerators have to equal the chip's
    // field values; SetPortState relies on the same match. The caller's state stays untouched on
    // failure.
    if (rc == MS_SUCCESS)
        state = static_cast<PortState>(control & 0x3);
    return rc;
}

MS_ReturnCode MarvellSwitch::SetPortState(int port, PortState state, bool keepFloodBits)
{
    ZEL_LOG(SysLogMsg, LVL_INF) << "Port " << port << " state = " << PortStateName(state);
    if (outside(port, kPortCount - 1))
        return MS_INVALID_ARGUMENT;
    uint16_t control = 0;
    MS_ReturnCode rc = ReadPortReg(port, kPortControl, control);
    if (rc != MS_SUCCESS)
        return rc;
    // Replaces bits 1-0 with the state and, unless told to keep them, sets bits 3-2 to 11 for a
    // forwarding port and to 10 for any other. A control value of 0x007F is cut to 0x007C, and a
    // port that doesn't forward then gets 0x0078 plus its state.
    uint16_t value = static_cast<uint16_t>((control & 0xFFFC) | static_cast<unsigned>(state));
    if (!keepFloodBits)
        value = static_cast<uint16_t>((value & ~0x000C) | (state == PORT_FORWARDING ? 0x000C : 0x0008));
    return WritePortReg(port, kPortControl, value);
}

// Takes the port out of service while its PHY changes speed, then puts back the state it had.
// SetPhySpeed returns nothing and only logs its failures, so the code returned here speaks for the
// port state alone, and the state is restored even after a failed speed change. Bits 3-2 of port
// control are rewritten to match the state both times.
MS_ReturnCode MarvellSwitch::ResetPhySpeed(int port, bool unrestricted)
{
    if (outside(port, kPortCount - 1))
        return MS_INVALID_ARGUMENT;
    uint16_t control = 0;
    MS_ReturnCode rc = ReadPortReg(port, kPortControl, control);
    if (rc != MS_SUCCESS)
        return rc;
    PortState saved = static_cast<PortState>(control & 0x3);
    rc = SetPortState(port, PORT_DISABLED, false);
    if (rc != MS_SUCCESS)
        return rc;
    SetPhySpeed(port, unrestricted);
    return SetPortState(port, saved, false);
}

void MarvellSwitch::DisplayPortLinkStatus(int port, std::ostringstream &out)
{
    uint16_t status = 0;
    if (outside(port, kPortCount - 1) ||
        indirectRead(kPortBase + port, kPortStatus, status, kPortBase + port) != MS_SUCCESS) {
        out << "Failed to read status register for Port " << port;
        return;
    }
    static const char *const kSpeeds[] = {"10 Mbits ", "100 Mbits", "1 Gigabit", "Reserved "};
    // Bit 11 is link, bit 10 full duplex and bits 9-8 the speed index. A status of 0x0E00 reads as
    // up, full duplex and index 2, "1 Gigabit".
    if (status & 0x0800)
        out << "Port " << port << ": Link = Up, Duplex = " << ((status & 0x0400) ? "Full" : "Half")
            << ", Speed = " << kSpeeds[(status >> 8) & 0x3];
    else
        out << "Port " << port << ": Link = Down";
}

void MarvellSwitch::SetupPort(int port)
{
    if (outside(port, kPortCount - 1)) {
        ReportWritePortRegFailed(port, 1, MS_INVALID_ARGUMENT);
        return;
    }
    // Ports 0 to 4 get a fixed value. For port 5 and above the two low bits follow the configured
    // speed: 2 for 1000, 1 for 100 and 0 for anything else, the same coding as the speed index in
    // the port status. Port 5 has further bits set that the higher ports don't.
    uint16_t control1;
    if (port <= 4)
        control1 = 0x0003;
    else if (port == 5)
        control1 = linkSpeedMbps == 1000 ? 0xC03E : linkSpeedMbps == 100 ? 0xC03D : 0xC03C;
    else
        control1 = linkSpeedMbps == 1000 ? 0x0002 : linkSpeedMbps == 100 ? 0x0001 : 0x0000;
    // Written in this order, and the first failure ends the list, so a logged register means that
    // those after it were not written. The value for register 4 puts 2 in the state field and 10
    // in bits 3-2, the pattern SetPortState uses for a port that isn't forwarding.
    const struct {
        int reg;
        uint16_t value;
    } writes[] = {{1, control1}, {2, 0x0000}, {4, 0x003A}, {5, 0x0000}, {7, 0x0000}, {8, 0x2080}};
    for (const auto &w : writes) {
        MS_ReturnCode rc = WritePortReg(port, w.reg, w.value);
        if (rc != MS_SUCCESS) {
            ReportWritePortRegFailed(port, w.reg, rc);
            return;
        }
    }
}

// Disables all ports first by clearing their state bits, waits 3 ms, then starts the reset through
// Global 1 control. Any register failure is logged and ends the method before the next step.
void MarvellSwitch::ResetSwitch()
{
    for (int port = 0; port < kPortCount; ++port) {
        uint16_t control = 0;
        MS_ReturnCode rc = ReadPortReg(port, kPortControl, control);
        if (rc != MS_SUCCESS) {
            ReportReadPortRegFailed(port, kPortControl, rc);
            PollPause(3ms);
            return;
        }
        rc = WritePortReg(port, kPortControl, static_cast<uint16_t>(control & ~0x0003));
        if (rc != MS_SUCCESS) {
            ReportWritePortRegFailed(port, kPortControl, rc);
            PollPause(3ms);
            return;
        }
    }
    PollPause(3ms);
    // The word includes bit 14, the polling unit's enable bit, so the unit is switched on along
    // with the reset.
    MS_ReturnCode rc = WriteGlobalReg(0, kG1Control, 0xC000);
    if (rc != MS_SUCCESS) {
        ReportWriteGlobalRegFailed(0, kG1Control, rc);
        return;
    }
    for (int reads = 1; reads <= 100; ++reads) {
        uint16_t status = 0;
        rc = ReadGlobalReg(0, kG1Status, status);
        if (rc != MS_SUCCESS) {
            ReportReadGlobalRegFailed(0, kG1Status, rc);
            return;
        }
        // Both bits, 15 and 11, have to be set before the reset counts as complete; one of them
        // alone keeps the loop going, for up to 100 reads spaced 1 ms apart.
        if ((status & 0x8800) == 0x8800)
            return;
        PollPause(1ms);
    }
    ZEL_LOG(SysLogMsg, LVL_CNF) << "timeout waiting for reset to complete";
}

// Resets the chip, sets the global registers, then the ports and last the PHY speeds. ResetSwitch
// returns nothing, so the set-up goes on after a reset that timed out, and it is the next register
// write that shows whether the chip answers.
void MarvellSwitch::InitSwitch()
{
    ResetSwitch();
    // 0x6000 contains the polling enable bit 0x4000, so the unit stays on after the reset.
    MS_ReturnCode rc = WriteGlobalReg(0, kG1Control, 0x6000);
    if (rc != MS_SUCCESS) {
        ReportWriteGlobalRegFailed(0, kG1Control, rc);
        return;
    }
    // read-modify-write steps; a failure ends the set-up silently
    const struct {
        int global;
        int reg;
        uint16_t keep;
        uint16_t set;
    } steps[] = {
        {0, 26, 0xFF0F, 0x0050}, // Global 1 register 26 bits 7-4 = 5
        {0, 10, 0xF00F, 0x0100}, // Global 1 register 10 bits 11-4 = 0x10
        {1, 5, 0xEFFF, 0x0000},  // Global 2 register 5 bit 12 cleared
    };
    for (const auto &s : steps) {
        uint16_t value = 0;
        if (ReadGlobalReg(s.global, s.reg, value) != MS_SUCCESS)
            return;
        // Bits set in keep survive and the others are replaced: 0x1234 in the first register
        // becomes 0x1204, then 0x1254.
        if (WriteGlobalReg(s.global, s.reg, static_cast<uint16_t>((value & s.keep) | s.set)) != MS_SUCCESS)
            return;
    }
    for (int port = 0; port < kPortCount; ++port)
        SetupPort(port);
    for (int port = 0; port < kPhyCount; ++port)
        SetPhySpeed(port, false);
}

// Chooses the speed from the configured link speed: 10 applies to every port, 100 is used when
// configured or for a PoE port that isn't unrestricted, and anything else gives gigabit. The
// polling unit is held over the whole sequence, so the single PHY accesses inside neither stop nor
// restart it. Failures are logged, not returned.
void MarvellSwitch::SetPhySpeed(int port, bool unrestricted)
{
    const char *text;
    uint16_t speedBits;
    bool gigabit = false;
    if (linkSpeedMbps == 10) {
        text = "10 Mbits";
        speedBits = 0x0000;
    } else if (linkSpeedMbps == 100 || (IsPoePort(port) && !unrestricted)) {
        text = "100 MBits";
        speedBits = 0x2000;
    } else {
        text = "1 Gigabit";
        speedBits = 0x0040;
        gigabit = true;
    }
    ZEL_LOG(SysLogMsg, LVL_WRN) << "Set Port " << port << " speed to " << text;

    MS_ReturnCode rc;
    TakePPU(rc);
    if (rc != MS_SUCCESS) {
        ZEL_LOG(SysLogMsg, LVL_CNF) << "failed to take PPU - (" << ReturnCodeName(rc) << ")";
        return;
    }

    // Each step reads, changes and writes one register; the first failure
    // is reported and ends the sequence.
    auto readReg = [&](int reg, uint16_t &v) {
        MS_ReturnCode r = ReadPhyReg(port, reg, v);
        if (r != MS_SUCCESS)
            ReportReadPhyRegFailed(port, reg, r);
        return r == MS_SUCCESS;
    };
    auto writeReg = [&](int reg, uint16_t v) {
        MS_ReturnCode r = WritePhyReg(port, reg, v);
        if (r != MS_SUCCESS)
            ReportWritePhyRegFailed(port, reg, r);
        return r == MS_SUCCESS;
    };
    uint16_t v = 0;
    // The steps run in a lambda called on the spot, so that a return leaves only the sequence and
    // the polling unit is still released below.
    [&] {
        // The page register decides which registers the numbers that follow refer to, so page 0 is
        // selected before anything else.
        if (!writeReg(kPhyPage, 0))
            return;
        // Mask 0xDFBF clears the two speed bits, 13 and 6, before the new ones go in: 0x1140 with
        // 100 Mbit/s becomes 0x1100, then 0x3100.
        if (!readReg(kPhyControl, v) || !writeReg(kPhyControl, static_cast<uint16_t>((v & 0xDFBF) | speedBits)))
            return;
        if (!readReg(kPhyGigControl, v))
            return;
        // Bits 9 and 8 advertise 1000BASE-T full and half duplex. Gigabit offers full duplex only;
        // the lower speeds withdraw both, so that negotiation can't settle on gigabit.
        v = gigabit ? static_cast<uint16_t>((v & ~0x0100) | 0x0200) : static_cast<uint16_t>(v & ~0x0300);
        if (!writeReg(kPhyGigControl, v))
            return;
        // Bit 9 restarts auto-negotiation. It follows the change of advertisement, since the link
        // partner learns of the new abilities only through a new negotiation.
        if (!readReg(kPhyControl, v) || !writeReg(kPhyControl, static_cast<uint16_t>(v | 0x0200)))
            return;
        if (!readReg(kPhyControl, v))
            return;
        // Bit 11 is the power-down bit; it is written only when set, which wakes a PHY that
        // ConfigureEnergyDetectMode had put to sleep.
        if ((v & 0x0800) && !writeReg(kPhyControl, static_cast<uint16_t>(v & ~0x0800)))
            return;
        if (!readReg(kPhySpecificControl, v))
            return;
        if (v & 0x0004)
            writeReg(kPhySpecificControl, static_cast<uint16_t>(v & ~0x0004));
    }();

    ReleasePPU(rc);
    // Tests the flag and not rc, because ReleasePPU also leaves MS_SUCCESS in rc when its polls
    // run out.
    if (ppuTaken)
        ZEL_LOG(SysLogMsg, LVL_CNF) << "failed to release PPU - (" << ReturnCodeName(rc) << ")";
}

// Waits for the port's link to drop, powers down all PHYs, brings back the given one with energy
// detection set up, and arms its interrupt once a first change has been seen. Returns 0 when armed
// and 1 when either wait runs out. Results of most register accesses are ignored. An out-of-range
// port fails every status read, so it ends with 1 after the first wait.
int MarvellSwitch::ConfigureEnergyDetectMode(int port)
{
    zel::Clock &clock = zel::GetClock();
    uint16_t v = 0;
    WriteGlobalReg(0, kG1Control, 0x0000);
    WritePhyReg(port, kPhyPage, 0);

    // A pass whose status read fails has no fresh value and counts as a
    // link still up.
    uint16_t status = 0x0400;
    for (int pass = 1;; ++pass) {
        printf("Waiting for Port %d Link to drop\n", port);
        fflush(stdout);
        clock.SleepFor(500ms);
        if (ReadPhyReg(port, kPhySpecificStatus, v) == MS_SUCCESS)
            status = v;
        // Tested before the link bit, so the drop has to be seen within the first 60 passes.
        // Giving up takes 61 sleeps of 500 ms, about 30.5 s.
        if (pass == 61)
            return 1;
        if ((status & 0x0400) == 0)
            break;
    }

    WritePhyReg(port, kPhyPage, 0);
    WritePhyReg(port, kPhyIntEnable, 0x0000);
    // Sets the power-down bit in every PHY, the given port's included; that one is woken again
    // further down.
    for (int phy = 0; phy < kPhyCount; ++phy)
        ModifyPhyReg(phy, kPhyControl, 0, 0x0800);
    for (int phy = 0; phy < kPhyCount; ++phy) {
        WritePhyReg(phy, kPhyPage, 0);
        // The values are thrown away; the registers are read for the effect of reading them,
        // before the loop below starts to watch the same interrupt status.
        ReadPhyReg(phy, kPhyIntStatus, v);
        ReadPhyReg(phy, kPhyIntStatus, v);
        ReadGlobalReg(1, 0, v);
    }

    WritePhyReg(port, kPhyPage, 0);
    // Sets bits 9-8 to 10 on page 0. The same register number is used again below after page 2 is
    // selected, where it means a different register, so the page writes can't be moved or merged.
    ModifyPhyReg(port, kPhySpecificControl, 0x0300, 0x0200);
    WritePhyReg(port, kPhyPage, 2);
    ModifyPhyReg(port, kPhySpecificControl, 0x0008, 0);
    // Clears power-down and sets the reset bit in one write: 0x1940 becomes 0x9140. The other PHYs
    // stay powered down.
    ModifyPhyReg(port, kPhyControl, 0x0800, 0x8000);

    uint16_t intStatus = 0;
    for (int pass = 1;; ++pass) {
        printf("detecting...\n");
        WritePhyReg(port, kPhyPage, 0);
        if (ReadPhyReg(port, kPhyIntStatus, v) == MS_SUCCESS)
            intStatus = v;
        printf("PHY %d REG_COPPER_STAT2 = %u\n", port, static_cast<unsigned>(intStatus));
        fflush(stdout);
        clock.SleepFor(500ms);
        // As in the first wait, the limit comes before the test, so only a change read in passes 1
        // to 20 counts; giving up takes 21 sleeps, about 10.5 s.
        if (pass == 21)
            return 1;
        if (intStatus & 0x0010)
            break;
    }

    printf("First Energy Detect change detected!\n");
    fflush(stdout);
    WritePhyReg(port, kPhyPage, 0);
    ReadPhyReg(port, kPhyIntStatus, v);
    WritePhyReg(port, kPhyPage, 0);
    // Enables the same bit, 0x0010, that the loop above waited for, after the status has been read
    // once more.
    WritePhyReg(port, kPhyIntEnable, 0x0010);
    uint16_t g2 = 0;
    ReadGlobalReg(1, 0, g2);
    printf("Global 2 Reg 0 = %u\n", static_cast<unsigned>(g2));
    fflush(stdout);
    // One bit for each port: port 3 gives 0x0008.
    WriteGlobalReg(1, 1, static_cast<uint16_t>(1u << port));
    // Has to follow the last PHY access. The value leaves the polling unit's enable bit clear, and
    // a further access would end in ReleasePPU, which sets it again.
    WriteGlobalReg(0, kG1Control, 0x0080);
    return 0;
}

// Undoes the energy-detect set-up on every PHY: it clears the detection bits 9-8, along with bit 2
// that SetPhySpeed clears too, turns the PHY interrupts off, reads the interrupt status registers
// and only then lifts the power-down. The result is 0 whatever the single accesses gave.
int MarvellSwitch::ConfigureOperationalMode()
{
    uint16_t v = 0;
    for (int phy = 0; phy < kPhyCount; ++phy) {
        WritePhyReg(phy, kPhyPage, 0);
        ModifyPhyReg(phy, kPhySpecificControl, 0x0304, 0);
        WritePhyReg(phy, kPhyIntEnable, 0x0000);
    }
    for (int phy = 0; phy < kPhyCount; ++phy) {
        WritePhyReg(phy, kPhyPage, 0);
        ReadPhyReg(phy, kPhyIntStatus, v);
        ReadPhyReg(phy, kPhyIntStatus, v);
        ReadGlobalReg(1, 0, v);
    }
    for (int phy = 0; phy < kPhyCount; ++phy)
        ModifyPhyReg(phy, kPhyControl, 0x0800, 0);
    return 0;
}

// The six report methods differ only in the text they put before the number. It is logged as
// passed in, so indirectRead shows the device address on the bus, while callers such as SetupPort
// show the plain port number.
void MarvellSwitch::ReportReadGlobalRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to read Global ", number, reg, code);
}

void MarvellSwitch::ReportWriteGlobalRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to write Global ", number, reg, code);
}

void MarvellSwitch::ReportReadPortRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to read Port ", number, reg, code);
}

void MarvellSwitch::ReportWritePortRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to write Port ", number, reg, code);
}

void MarvellSwitch::ReportReadPhyRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to read PHY ", number, reg, code);
}

void MarvellSwitch::ReportWritePhyRegFailed(int number, int reg, MS_ReturnCode code)
{
    logReport("failed to write PHY ", number, reg, code);
}
