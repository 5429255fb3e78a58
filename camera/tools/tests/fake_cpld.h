// A fake programmable-logic device behind cpldload's I2C seam: it decodes
// each combined transfer as a configuration command, keeps configuration
// and user flash, feature row and bits, user code and DONE, and records
// every command. Faults: failed transfers per opcode, busy polls, the
// status failed bit, a device that stays busy, a wrong read-back.
#ifndef FAKE_CPLD_H
#define FAKE_CPLD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CpldCommand {
    uint8_t op;
    uint32_t operand;
    std::vector<uint8_t> written; // data of the second message when written
    size_t readLen;               // length of the second message when read
    bool ignoreNak;
};

class FakeCpld {
public:
    FakeCpld();  // installs itself behind the seam
    ~FakeCpld(); // restores the real transfer

    // Configuration
    uint32_t id = 0x012BA043;
    int addr = 0x40;
    unsigned busyPolls = 2;     // busy flag reads that answer busy after each program/erase
    bool alwaysBusy = false;    // busy flag never clears
    bool statusFails = false;   // status shows the failed bit
    std::map<uint8_t, int> failOp;  // opcode -> how many transfers of it fail (-1: all)
    std::map<uint8_t, int> failOpAfter; // opcode -> transfers of it that succeed first
    int corruptCfgPage = -1;    // configuration page that reads back with a flipped bit
    uint8_t statusFailOn = 0;   // after this opcode the status shows the failed bit
    uint32_t userCodeDelta = 0; // added to the user code read back

    // State
    std::map<uint32_t, std::vector<uint8_t>> cfg, ufm; // page -> 16 bytes
    uint8_t featureRow[8] = {};
    uint8_t featureBits[2] = {};
    uint32_t userCode = 0;
    bool done = false;
    bool enabled = false;
    int erases = 0;
    int refreshes = 0;
    std::vector<CpldCommand> log;

    // Opcodes of the log, in order.
    std::vector<uint8_t> Ops() const;
    size_t Count(uint8_t op) const;
    int Transfer(int fd, void *data); // the seam's work

private:
    bool userSpace_ = false;
    uint32_t page_ = 0;
    unsigned busyLeft_ = 0;
    std::map<uint8_t, int> seen_;
    void Busy() { busyLeft_ = busyPolls; }
    std::vector<uint8_t> &Page(uint32_t n);
    std::vector<uint8_t> ReadPage(uint32_t n) const;
};

#endif
