// Switch-chip driver: the address translation unit (ATU), the chip's table
// of learned and static MAC addresses, reached through Global 1 registers
// 11 (operation), 12 (data) and 13-15 (MAC).
#include "switchchip/MarvellSwitch.h"

#include "switchchip/PollPause.h"
#include "zellib/LogClient.h"

#include <chrono>
#include <iomanip>

using namespace std::chrono_literals;

namespace {

// Drives the chip's MAC address table by one sequence: wait until the unit is idle, fill the MAC
// and data registers, write an operation word, then wait again before reading results.
// ATU_WaitOpsReady does the waiting and also fetches the operation word, whose low 12 bits are
// carried into the next operation. Adding and removing go through loadOrPurge, whereas editing
// first looks the entry up with get-next. Port counts, purging by port and the dump work on a list
// that RetrieveDatabaseATU reads first. The registers are shared state, so one sequence has to
// finish before another begins.
constexpr int kAtuOperation = 11;
constexpr int kAtuData = 12;
constexpr int kAtuMac = 13; // 13, 14, 15: bytes 0-1, 2-3, 4-5
constexpr uint16_t kAtuBusy = 0x8000;
// Bit 15 is set in each of the four operation codes, so writing one also sets the busy bit that
// ATU_WaitOpsReady polls.
constexpr uint16_t kOpLoadPurge = 0xB000;
constexpr uint16_t kOpGetNext = 0xC000;
constexpr uint16_t kOpMove = 0x9000;
constexpr uint16_t kOpViolation = 0xF000;
constexpr uint16_t kStateStatic = 0x000E;
constexpr int kAtuWaitReads = 100; // after the first read

const MarvellSwitch::MacAddr kBroadcast(6, 0xFF);

// Replaces the top four bits, busy bit included, and keeps the other twelve as last read: 0x1234
// with 0xC000 gives 0xC234.
uint16_t withOp(uint16_t word, uint16_t op)
{
    return static_cast<uint16_t>((word & 0x0FFF) | op);
}

// Lowest port in the port vector (data bits 10-4), kNoPort when empty.
uint16_t lowestPort(uint16_t data)
{
    // Data 0x00A7 gives vector 0x0A, ports 1 and 3, and the result is 1; an entry for several
    // ports is thus known by its lowest one only.
    unsigned vector = (data >> 4) & 0x7F;
    for (uint16_t port = 0; port < MarvellSwitch::kPortCount; ++port)
        if (vector & (1u << port))
            return port;
    return MarvellSwitch::kNoPort;
}

std::string macText(const MarvellSwitch::MacAddr &mac)
{
    std::ostringstream s;
    MarvellSwitch::PrintMacAddr(mac, s);
    return s.str();
}

} // namespace

MS_ReturnCode MarvellSwitch::ATU_WaitOpsReady(uint16_t &opWord)
{
    MS_ReturnCode rc = ReadGlobalReg(0, kAtuOperation, opWord);
    if (rc != MS_SUCCESS)
        return rc;
    for (int reads = 1; opWord & kAtuBusy; ++reads) {
        switchchip::PollPause(1ms);
        rc = ReadGlobalReg(0, kAtuOperation, opWord);
        if (rc != MS_SUCCESS)
            return rc;
        // Counts the reads made after a pause of 1 ms, so a unit that stays busy gives
        // MS_NOT_READY after 101 reads in all.
        if (reads == kAtuWaitReads)
            return MS_NOT_READY;
    }
    return MS_SUCCESS;
}

// Packs two bytes per register, the first in the high half: bytes 01 02 03 04 05 06 become 0x0102,
// 0x0304 and 0x0506. Needs six bytes and an idle unit, both of which the callers here ensure.
MS_ReturnCode MarvellSwitch::writeMac(const MacAddr &mac)
{
    for (int i = 0; i < 3; ++i) {
        MS_ReturnCode rc = WriteGlobalReg(0, kAtuMac + i, static_cast<uint16_t>(mac[2 * i] << 8 | mac[2 * i + 1]));
        if (rc != MS_SUCCESS)
            return rc;
    }
    return MS_SUCCESS;
}

MS_ReturnCode MarvellSwitch::readMac(MacAddr &mac)
{
    mac.resize(6);
    for (int i = 0; i < 3; ++i) {
        uint16_t v = 0;
        MS_ReturnCode rc = ReadGlobalReg(0, kAtuMac + i, v);
        if (rc != MS_SUCCESS)
            return rc;
        mac[2 * i] = static_cast<uint8_t>(v >> 8);
        mac[2 * i + 1] = static_cast<uint8_t>(v);
    }
    return MS_SUCCESS;
}

MS_ReturnCode MarvellSwitch::ATU_MAC_WriteAddr(uint16_t &opWord, const MacAddr &mac)
{
    if (mac.size() != 6)
        return MS_INVALID_ARGUMENT;
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    return writeMac(mac);
}

MS_ReturnCode MarvellSwitch::ATU_MAC_ReadAddr(uint16_t &opWord, MacAddr &mac)
{
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    return readMac(mac);
}

// Loads (state in data not 0) or purges (state 0) the entry of mac.
MS_ReturnCode MarvellSwitch::loadOrPurge(uint16_t &opWord, const MacAddr &mac, uint16_t data)
{
    if (mac.size() != 6)
        return MS_INVALID_ARGUMENT;
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    // Operands go in before the operation word, since writing that word starts the chip on
    // whatever the registers hold.
    if ((rc = writeMac(mac)) != MS_SUCCESS)
        return rc;
    if ((rc = WriteGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
        return rc;
    if ((rc = WriteGlobalReg(0, kAtuOperation, withOp(opWord, kOpLoadPurge))) != MS_SUCCESS)
        return rc;
    return ATU_WaitOpsReady(opWord);
}

MS_ReturnCode MarvellSwitch::ATU_AddStaticEntry(const MacAddr &mac)
{
    uint16_t opWord = 0;
    return loadOrPurge(opWord, mac, kStateStatic);
}

MS_ReturnCode MarvellSwitch::ATU_AddStaticEntry(const MacAddr &mac, int port)
{
    // a port outside the vector would spill into other fields of the register
    if (static_cast<unsigned>(port) >= kPortCount)
        return MS_INVALID_ARGUMENT;
    uint16_t opWord = 0;
    // Port 2 sets bit 6, so the data word is 0x0040 | 0x000E = 0x004E.
    return loadOrPurge(opWord, mac, static_cast<uint16_t>(1u << (port + 4) | kStateStatic));
}

MS_ReturnCode MarvellSwitch::ATU_PurgeEntry(uint16_t &opWord, const MacAddr &mac)
{
    return loadOrPurge(opWord, mac, 0x0000);
}

MS_ReturnCode MarvellSwitch::ATU_RemoveEntry(const MacAddr &mac)
{
    uint16_t opWord = 0;
    return loadOrPurge(opWord, mac, 0x0000);
}

MS_ReturnCode MarvellSwitch::ATU_GetViolation(uint16_t &source, MacAddr &mac, int &port)
{
    uint16_t opWord = 0;
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    // The top four bits of this code are all ones, so a plain OR gives the same word as withOp
    // would.
    if ((rc = WriteGlobalReg(0, kAtuOperation, static_cast<uint16_t>(opWord | kOpViolation))) != MS_SUCCESS)
        return rc;
    if ((rc = ATU_WaitOpsReady(opWord)) != MS_SUCCESS)
        return rc;
    source = static_cast<uint16_t>((opWord >> 4) & 0xF);
    uint16_t data = 0;
    if ((rc = ReadGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
        return rc;
    // After this operation the low four bits are taken as a port number, whereas a table entry has
    // its state there.
    port = data & 0xF;
    return ATU_MAC_ReadAddr(opWord, mac);
}

// Appends to entries without clearing it, and an error leaves what was read so far, so the list
// counts only after MS_SUCCESS. The broadcast address is both start and end mark of the walk and
// is never listed.
MS_ReturnCode MarvellSwitch::RetrieveDatabaseATU(std::vector<ATU_DatabaseEntry_t> &entries)
{
    uint16_t opWord = 0;
    MS_ReturnCode rc = ATU_MAC_WriteAddr(opWord, kBroadcast);
    MacAddr last;
    while (rc == MS_SUCCESS) {
        // The MAC registers still hold the last answer and the search goes on from there, so no
        // address is written between rounds.
        if ((rc = WriteGlobalReg(0, kAtuOperation, withOp(opWord, kOpGetNext))) != MS_SUCCESS)
            break;
        if ((rc = ATU_WaitOpsReady(opWord)) != MS_SUCCESS)
            break;
        MacAddr mac;
        if ((rc = readMac(mac)) != MS_SUCCESS)
            break;
        if (mac == kBroadcast)
            return MS_SUCCESS;
        // Each get-next continues above the MAC it returned last; a chip
        // that answers an address not above it would walk for ever.
        if (!last.empty() && mac <= last) {
            ZEL_LOG(SysLogMsg, LVL_CNF) << "ATU walk stopped: " << macText(mac) << " found after " << macText(last);
            return MS_BAD_OPERATION;
        }
        uint16_t data = 0;
        if ((rc = ReadGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
            break;
        entries.push_back(ATU_DatabaseEntry_t{mac, lowestPort(data), static_cast<uint8_t>(data & 0xF)});
        last = std::move(mac);
    }
    return rc;
}

void MarvellSwitch::RetrievePortUseMapATU(const std::vector<ATU_DatabaseEntry_t> &entries, std::vector<int> &counts)
{
    // Five slots for ports 0-4; an entry with a higher port value is left out, and one for several
    // ports counts once, at its lowest.
    counts.assign(5, 0);
    for (const auto &e : entries)
        if (e.port <= 4)
            ++counts[e.port];
}

MS_ReturnCode MarvellSwitch::RetrievePortUseMapATU(std::vector<int> &counts)
{
    std::vector<ATU_DatabaseEntry_t> entries;
    MS_ReturnCode rc = RetrieveDatabaseATU(entries);
    if (rc == MS_SUCCESS)
        RetrievePortUseMapATU(entries, counts);
    return rc;
}

MS_ReturnCode MarvellSwitch::PurgePortEntries(int port)
{
    // The whole list is read before the first purge, because purging writes the MAC registers that
    // a walk continues from.
    std::vector<ATU_DatabaseEntry_t> entries;
    MS_ReturnCode rc = RetrieveDatabaseATU(entries);
    if (rc != MS_SUCCESS)
        return rc;
    uint16_t opWord = 0;
    for (const auto &e : entries) {
        // Static entries stay. The comparison uses the lowest port, so an entry for ports 1 and 3
        // goes with port 1 but not with port 3.
        if (e.port != port || e.entryState == kStateStatic)
            continue;
        if ((rc = ATU_PurgeEntry(opWord, e.mac)) != MS_SUCCESS)
            return rc;
    }
    return MS_SUCCESS;
}

MS_ReturnCode MarvellSwitch::ATU_MoveStaticEntries(int firstPort, int secondPort)
{
    // the chip moves the entries of the port in data bits 7-4 (second) to
    // the port in bits 11-8 (first)
    uint16_t opWord = 0;
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    // First 5 and second 2 give 0x052F. Each port has four bits, so callers must keep both within
    // 0-15.
    uint16_t data = static_cast<uint16_t>(static_cast<unsigned>(firstPort) << 8 |
                                          static_cast<unsigned>(secondPort) << 4 | 0xF);
    ZEL_LOG(SysLogMsg, LVL_CNF) << " : dataReg = " << std::hex << data;
    if ((rc = WriteGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
        return rc;
    opWord = withOp(opWord, kOpMove);
    ZEL_LOG(SysLogMsg, LVL_CNF) << " : opReg = " << std::hex << opWord;
    if ((rc = WriteGlobalReg(0, kAtuOperation, opWord)) != MS_SUCCESS)
        return rc;
    return ATU_WaitOpsReady(opWord);
}

MS_ReturnCode MarvellSwitch::ATU_EditEntry(const MacAddr &mac, uint16_t entryState)
{
    if (mac.size() != 6)
        return MS_INVALID_ARGUMENT;
    MacAddr start;
    // Get-next answers with the first address above its start, so the search begins one below mac
    // in order to hit mac itself.
    DecrementMacAddr(mac, start);
    uint16_t opWord = 0;
    MS_ReturnCode rc = ATU_WaitOpsReady(opWord);
    if (rc != MS_SUCCESS)
        return rc;
    if ((rc = writeMac(start)) != MS_SUCCESS)
        return rc;
    if ((rc = WriteGlobalReg(0, kAtuOperation, withOp(opWord, kOpGetNext))) != MS_SUCCESS)
        return rc;
    MacAddr found;
    if ((rc = ATU_MAC_ReadAddr(opWord, found)) != MS_SUCCESS) {
        ZEL_LOG(SysLogMsg, LVL_WRN) << "Error trying to read the database MAC address: " << ReturnCodeName(rc);
        return rc;
    }
    // Another address means that mac has no entry; this is logged, the table stays as it is and
    // the caller gets MS_SUCCESS.
    if (found != mac) {
        ZEL_LOG(SysLogMsg, LVL_WRN) << "Failed to find MAC " << macText(mac) << ", found " << macText(found)
                                    << " instead";
        return MS_SUCCESS;
    }
    uint16_t data = 0;
    if ((rc = ReadGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
        return rc;
    // Only the state bits change and the ports stay: 0x0047 with state 0xE becomes 0x004E.
    // entryState has to fit four bits, and 0 turns the load below into a purge.
    data = static_cast<uint16_t>((data & ~0x000F) | entryState);
    if ((rc = WriteGlobalReg(0, kAtuData, data)) != MS_SUCCESS)
        return rc;
    // The MAC registers still hold mac from the search, so the load hits the same entry without
    // writing the address again.
    if ((rc = WriteGlobalReg(0, kAtuOperation, withOp(opWord, kOpLoadPurge))) != MS_SUCCESS)
        return rc;
    return ATU_WaitOpsReady(opWord);
}

void MarvellSwitch::DumpAtuDatabase(bool showEntries, int externalPort)
{
    std::vector<ATU_DatabaseEntry_t> entries;
    MS_ReturnCode rc = RetrieveDatabaseATU(entries);
    if (rc != MS_SUCCESS) {
        ZEL_LOG(SysLogMsg, LVL_CNF) << "Failed to read ATU database: " << ReturnCodeName(rc) << "\n";
        return;
    }
    if (showEntries) {
        ZEL_LOG(SysLogMsg, LVL_CNF) << "ATU Database Contents = "
                                    << "\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto &e = entries[i];
            ZEL_LOG(SysLogMsg, LVL_CNF) << std::setw(8) << i << ": mac = " << macText(e.mac) << ", port = " << e.port
                                        << ", entryState = " << std::hex << static_cast<unsigned>(e.entryState);
        }
        ZEL_LOG(SysLogMsg, LVL_CNF) << "";
    }
    std::vector<int> counts;
    RetrievePortUseMapATU(entries, counts);
    ZEL_LOG(SysLogMsg, LVL_CNF) << "Number of addresses learned by Port:";
    for (int port = 0; port < 5; ++port)
        ZEL_LOG(SysLogMsg, LVL_CNF) << "      port " << port << ": " << counts[static_cast<size_t>(port)]
                                    << (port == externalPort ? "  External" : "");
}

void MarvellSwitch::PrintMacAddr(const MacAddr &mac, std::ostringstream &out)
{
    char buf[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", mac[i]);
        if (i)
            out << ':';
        out << buf;
    }
}

// Subtracts one from the address taken as a 48-bit number: the last nonzero byte drops by one and
// the zero bytes after it become ff, so an ending 33 00 00 turns into 32 ff ff. An address of
// another length is copied unchanged.
void MarvellSwitch::DecrementMacAddr(const MacAddr &in, MacAddr &out)
{
    out = in;
    if (in.size() != 6)
        return;
    for (size_t i = 6; i-- > 0;) {
        if (out[i] != 0) {
            --out[i];
            for (size_t j = i + 1; j < 6; ++j)
                out[j] = 0xFF;
            return;
        }
    }
    out = in; // all zero: unchanged
}
