// Driver of the switch's seven-port Ethernet switch chip over MDIO.
//
// The chip answers at one MDIO address (smiAddress; switchctl uses 17) with
// two registers: 0, the SMI command word, and 1, the data. Every access to an
// internal device (PHY n = n, port n = 0x10 + n, Global 1 = 0x1B, Global 2 =
// 0x1C) is an indirect access through them:
//   bit 15 busy, bit 12 clause 22, bits 11-10 01 write / 10 read,
//   bits 9-5 device, bits 4-0 register.
//
// Every register operation returns an MS_ReturnCode. Composite operations
// log their failures (CNF, through the logging client) and stop at the
// first one. The energy-detect set-up prints its progress on standard
// output and waits through the clock seam. The address-table operations
// are in MarvellSwitchAtu.cpp.
//
// No locking: one thread per object; two objects (or processes) on one chip
// do not know about each other, nor about each other's hold of the PHY
// polling unit.
#ifndef SWITCHCHIP_MARVELLSWITCH_H
#define SWITCHCHIP_MARVELLSWITCH_H

#include "switchchip/Mdio.h"

#include <stdint.h>

#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

enum MS_ReturnCode : int {
    MS_SUCCESS = 0,
    MS_NOT_READY = 1,
    MS_BAD_OPERATION = 2,
    MS_TIMEOUT = 3,
    MS_INVALID_ARGUMENT = 4,
};

// Port register 4 bits 1-0.
enum PortState : int {
    PORT_DISABLED = 0,
    PORT_BLOCKING = 1,
    PORT_LEARNING = 2,
    PORT_FORWARDING = 3,
};

// The chip's per-port statistics counters, in its counter order.
enum StatsType : int {
    STATS_IN_GOOD_OCTETS_LO = 0,
    STATS_IN_GOOD_OCTETS_HI,
    STATS_IN_BAD_OCTETS,
    STATS_OUT_FCS_ERR,
    STATS_IN_UNICAST,
    STATS_DEFERRED,
    STATS_IN_BROADCASTS,
    STATS_IN_MULTICASTS,
    STATS_64_OCTETS,
    STATS_65_TO_127_OCTETS,
    STATS_128_TO_255_OCTETS,
    STATS_256_TO_511_OCTETS,
    STATS_512_TO_1023_OCTETS,
    STATS_1024_TO_MAX_OCTETS,
    STATS_OUT_OCTETS_LO,
    STATS_OUT_OCTETS_HI,
    STATS_OUT_UNICAST,
    STATS_EXCESSIVE,
    STATS_OUT_MULTICASTS,
    STATS_OUT_BROADCASTS,
    STATS_SINGLE,
    STATS_OUT_PAUSE,
    STATS_IN_PAUSE,
    STATS_MULTIPLE,
    STATS_IN_UNDERSIZE,
    STATS_IN_FRAGMENTS,
    STATS_IN_OVERSIZE,
    STATS_IN_JABBER,
    STATS_IN_RX_ERR,
    STATS_IN_FCS_ERR,
    STATS_COLLISIONS,
    STATS_LATE,
    STATS_COUNT
};

// Name tables, filled before main: "Success", "Not Ready", ...;
// "Disabled" .. "Forwarding"; counter names padded to 16 characters.
extern const std::unordered_map<MS_ReturnCode, std::string> MS_ReturnCodeToStr;
extern const std::unordered_map<PortState, std::string> PortStateToStr;
extern const std::unordered_map<StatsType, std::string> statsTypeStringMap;

// Lookups that give "" for a value without a name.
const std::string &ReturnCodeName(MS_ReturnCode code);
const std::string &PortStateName(PortState state);

// One address-table entry as read back.
struct ATU_DatabaseEntry_t {
    std::vector<uint8_t> mac;
    uint16_t port;      // lowest port in the port vector; 100 when it is empty
    uint8_t entryState; // bits 3-0 of the data register
};

class MarvellSwitch {
public:
    using MacAddr = std::vector<uint8_t>;

    static constexpr int kPhyCount = 5;
    static constexpr int kPortCount = 7;
    static constexpr int kPortBase = 0x10;
    static constexpr int kGlobal1 = 0x1B;
    static constexpr int kGlobal2 = 0x1C;
    static constexpr uint16_t kNoPort = 100;

    MarvellSwitch();
    explicit MarvellSwitch(int smiAddr);

    void SetPhyAddr(int smiAddr) { smiAddress = smiAddr; }
    // 0 when the SMI command register is not busy, 1 otherwise.
    int WaitForReady();

    // Indirect access to any internal device; no argument checks.
    MS_ReturnCode ReadReg(int device, int reg, uint16_t &value);
    MS_ReturnCode WriteReg(int device, int reg, uint16_t value);
    // Port 0-6, register 0-31.
    MS_ReturnCode ReadPortReg(int port, int reg, uint16_t &value);
    MS_ReturnCode WritePortReg(int port, int reg, uint16_t value);
    // Global 0 (Global 1) or 1 (Global 2), register 0-31.
    MS_ReturnCode ReadGlobalReg(int global, int reg, uint16_t &value);
    MS_ReturnCode WriteGlobalReg(int global, int reg, uint16_t value);
    // PHY 0-4, register 0-31; the PHY polling unit is stopped around the
    // access unless this object already holds it.
    MS_ReturnCode ReadPhyReg(int phy, int reg, uint16_t &value);
    MS_ReturnCode WritePhyReg(int phy, int reg, uint16_t value);
    // Writes (old & ~clearMask) | setBits.
    MS_ReturnCode ModifyPhyReg(int phy, int reg, uint16_t clearMask, uint16_t setBits);
    MS_ReturnCode PrintPhyReg(int phy, int reg);

    // Stop and restart the PHY polling unit; the result is ppuTaken
    // afterwards, rc the code of the register accesses.
    bool TakePPU(MS_ReturnCode &rc);
    bool ReleasePPU(MS_ReturnCode &rc);

    MS_ReturnCode GetPortState(int port, PortState &state);
    MS_ReturnCode SetPortState(int port, PortState state, bool keepFloodBits);
    // Appends one status line (no line end).
    void DisplayPortLinkStatus(int port, std::ostringstream &out);
    void SetupPort(int port);
    void ResetSwitch();
    void InitSwitch();
    void SetPhySpeed(int port, bool unrestricted);
    MS_ReturnCode ResetPhySpeed(int port, bool unrestricted);
    // Arms wake-up by energy on port's PHY: 0 done, 1 time-out.
    int ConfigureEnergyDetectMode(int port);
    int ConfigureOperationalMode();
    static bool IsExternalPort(int port) { return port <= 4; }
    static bool IsPoePort(int port) { return port >= 2 && port <= 4; }

    void ReportReadGlobalRegFailed(int number, int reg, MS_ReturnCode code);
    void ReportWriteGlobalRegFailed(int number, int reg, MS_ReturnCode code);
    void ReportReadPortRegFailed(int number, int reg, MS_ReturnCode code);
    void ReportWritePortRegFailed(int number, int reg, MS_ReturnCode code);
    void ReportReadPhyRegFailed(int number, int reg, MS_ReturnCode code);
    void ReportWritePhyRegFailed(int number, int reg, MS_ReturnCode code);

    // Address table (ATU). MAC arguments are six bytes; any other length
    // is an Invalid Argument before any bus access.
    MS_ReturnCode ATU_WaitOpsReady(uint16_t &opWord);
    MS_ReturnCode ATU_MAC_WriteAddr(uint16_t &opWord, const MacAddr &mac);
    MS_ReturnCode ATU_MAC_ReadAddr(uint16_t &opWord, MacAddr &mac);
    MS_ReturnCode ATU_AddStaticEntry(const MacAddr &mac);
    MS_ReturnCode ATU_AddStaticEntry(const MacAddr &mac, int port);
    MS_ReturnCode ATU_PurgeEntry(uint16_t &opWord, const MacAddr &mac);
    MS_ReturnCode ATU_RemoveEntry(const MacAddr &mac);
    MS_ReturnCode ATU_GetViolation(uint16_t &source, MacAddr &mac, int &port);
    // Walks the table from above FF:FF:FF:FF:FF:FF; entries read before a
    // failure stay appended.
    MS_ReturnCode RetrieveDatabaseATU(std::vector<ATU_DatabaseEntry_t> &entries);
    MS_ReturnCode RetrievePortUseMapATU(std::vector<int> &counts);
    void RetrievePortUseMapATU(const std::vector<ATU_DatabaseEntry_t> &entries, std::vector<int> &counts);
    MS_ReturnCode PurgePortEntries(int port);
    MS_ReturnCode ATU_MoveStaticEntries(int firstPort, int secondPort);
    MS_ReturnCode ATU_EditEntry(const MacAddr &mac, uint16_t entryState);
    void DumpAtuDatabase(bool showEntries, int externalPort);
    static void PrintMacAddr(const MacAddr &mac, std::ostringstream &out);
    static void DecrementMacAddr(const MacAddr &in, MacAddr &out);

    // Plain fields.
    int smiAddress;          // -1: not set, every access gives Not Ready
    Mdio mdio;               // user-access channel 0
    bool ppuTaken = false;   // this object holds the PHY polling unit stopped
    int linkSpeedMbps = 1000; // 1000, 100 or 10

private:
    MS_ReturnCode smiWait();
    MS_ReturnCode indirectRead(int device, int reg, uint16_t &value, int reportNumber);
    MS_ReturnCode phyAccess(int phy, int reg, uint16_t *readValue, const uint16_t *writeValue,
                            uint16_t clearMask, uint16_t setBits);
    MS_ReturnCode setPpu(bool enable, MS_ReturnCode &rc);
    MS_ReturnCode writeMac(const MacAddr &mac);
    MS_ReturnCode readMac(MacAddr &mac);
    MS_ReturnCode loadOrPurge(uint16_t &opWord, const MacAddr &mac, uint16_t data);
};

#endif
