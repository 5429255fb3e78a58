// Clause-22 MDIO read and write cycles from user space, through one
// user-access register of the SoC's MDIO controller mapped from "/dev/mem"
// (under the device root).
//
// The controller's register block lies at physical 0x4A101000; one page is
// mapped read/write and shared. User-access register n is at byte offset
// 0x80 + 8 * n:
//   bit 31     go: set to start a cycle, reads 1 while it runs
//   bit 30     write cycle (0: read)
//   bit 29     acknowledge: the PHY answered a read
//   bits 25-21 register, bits 20-16 PHY address, bits 15-0 data
//
// Errors of opening and mapping, and time-outs, are printed on standard
// output. An object whose open or map failed stays unusable: reads give
// 0xFFFF and writes -1, without touching memory. Not copyable; one thread
// per object; nothing arbitrates between two objects on one register.
#ifndef SWITCHCHIP_MDIO_H
#define SWITCHCHIP_MDIO_H

#include <stddef.h>
#include <sys/types.h>
#include <stdint.h>

class Mdio {
public:
    static constexpr off_t kRegisterBlock = 0x4A101000;
    static constexpr size_t kUserAccessOffset = 0x80;
    static constexpr uint32_t kGo = 1u << 31;
    static constexpr uint32_t kWrite = 1u << 30;
    static constexpr uint32_t kAck = 1u << 29;
    static constexpr int kWaitReads = 100;

    // User-access channel 0.
    Mdio();
    // Channel 0 or 1; any other channel leaves the object unusable.
    explicit Mdio(int channel);
    ~Mdio();

    Mdio(const Mdio &) = delete;
    Mdio &operator=(const Mdio &) = delete;

    // Opens and maps again (same results and messages as the constructor).
    void SetupMdioMemMap();

    // The register's value once its go bit is clear; -1 on time-out or
    // when nothing is mapped.
    int WaitForUserAccess();
    // The 16 data bits read; -1 when the PHY did not acknowledge; 0xFFFF on
    // time-out or when nothing is mapped.
    int DoReadOperation(int phyAddr, int reg);
    // 0 when the cycle completed (acknowledge not examined); -1 on time-out
    // or when nothing is mapped.
    int DoWriteOperation(int phyAddr, int reg, uint16_t data);

    bool Usable() const { return regs != nullptr && memFd >= 0; }
    int Channel() const { return userAccessChannel; }

private:
    void unmap();
    volatile uint32_t *userAccessRegister() const;

    int userAccessChannel;
    volatile uint32_t *regs = nullptr;
    int memFd = -1;
    size_t mapLength = 0;
};

#endif
