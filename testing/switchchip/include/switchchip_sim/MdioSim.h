// A thread playing the SoC's MDIO controller and the switch chip behind it,
// for tests of the switch-chip driver.
//
// It creates the rooted "/dev/mem" as a sparse file sized past the MDIO
// register block, maps the block's page shared (as the driver does) and
// serves the two user-access registers in passes: a command with the go bit
// set is carried out as one MDIO cycle and answered in one 32-bit store. The
// chip answers at MDIO address 17 (no other address acknowledges) with its
// SMI command and data registers and, behind them, five PHYs (with page
// select in register 22), seven ports, Global 1 with the PHY polling unit,
// the reset status, the address table and the statistics unit, and Global 2.
//
// While it lives it installs the driver's poll pause: a pause makes a fresh
// pass of the simulator over its registers on the driver's thread, so that
// every poll of a busy register sees the simulator's latest answer however
// loaded the machine is, and wait counts are exact. A driver in another
// process (a tool, a daemon) whose ZEL_POLL_PASSES names PassesPath() asks
// the simulator's thread for passes instead and waits for them; the thread
// sleeps while nobody asks. Such a driver needs ZEL_POLL_PASSES: its plain
// pauses would see no pass.
//
// Every accessor is thread-safe; the chip state is meant to be set up and
// inspected while the driver is idle.
#ifndef SWITCHCHIP_SIM_MDIOSIM_H
#define SWITCHCHIP_SIM_MDIOSIM_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

class MdioSim {
public:
    static constexpr int kChipAddress = 17;

    enum class Controller {
        Normal,
        StuckBusy,   // the go bit never clears
        AllOnes,     // the user-access registers read all ones
        NoAck,       // reads end without acknowledge, data 0xFFFF (nothing on the bus)
        OnesWithAck, // every read is acknowledged with 0xFFFF
    };

    // One MDIO cycle carried out by the controller.
    struct Cycle {
        int channel;
        int phy;
        int reg;
        bool write;
        uint16_t data; // written, or answered
    };

    // One access of the chip to an internal device.
    struct Access {
        int device;
        int page; // PHYs: the page selected at the time, else 0
        int reg;
        bool write;
        uint16_t value;
    };

    struct AtuEntry {
        uint8_t portVector; // bit n: port n
        uint8_t state;
    };

    // Called on every internal read before the value is answered; may
    // change it. It runs on the simulator thread with the chip locked: it
    // must not call the simulator.
    using ReadHook = std::function<void(int device, int page, int reg, uint16_t &value)>;

    MdioSim();
    ~MdioSim();
    MdioSim(const MdioSim &) = delete;
    MdioSim &operator=(const MdioSim &) = delete;

    void SetController(Controller c);
    // The SMI command register stays busy for n reads after a command
    // (-1: for ever); the address-table operation register likewise.
    void SetSmiBusyReads(int n);
    void SetAtuBusyReads(int n);
    // The SMI data register reads 0xFFFF.
    void SetDataAllOnes(bool on);
    // The polling unit's status keeps showing "polling" whatever its enable bit.
    void SetPpuStuck(bool on);
    // Get-next always answers the lowest entry (a chip that never ends a walk).
    void SetBrokenGetNext(bool on);
    void SetReadHook(ReadHook hook);
    // After an internal read of (device, reg), the MDIO read of the SMI data
    // register goes unacknowledged; device -1 turns this off.
    void SetFailingRead(int device, int reg);

    uint64_t Cycles() const;
    std::vector<Cycle> CycleLog() const;
    std::vector<Access> Accesses() const;
    // The SMI command words written to register 0 of the chip.
    std::vector<uint16_t> SmiCommands() const;
    void ClearLogs();
    // Raw value of user-access register channel.
    uint32_t UserAccess(int channel) const;

    // Chip registers. Device: PHY 0-4, port 0x10-0x16, 0x1B, 0x1C.
    uint16_t Reg(int device, int reg) const;
    void SetReg(int device, int reg, uint16_t value);
    uint16_t PhyReg(int phy, int page, int reg) const;
    void SetPhyReg(int phy, int page, int reg, uint16_t value);

    static uint64_t MacKey(const std::vector<uint8_t> &mac);
    static std::vector<uint8_t> MacBytes(uint64_t key);
    void AddAtu(const std::vector<uint8_t> &mac, uint8_t portVector, uint8_t state);
    std::map<uint64_t, AtuEntry> Atu() const;
    void SetViolation(uint8_t source, uint8_t port, const std::vector<uint8_t> &mac);

    // Statistics counters of port 0-6 (counter 0-31), as the statistics
    // unit (Global 1 register 0x1D) flushes, captures and reads them.
    void SetCounter(int port, int counter, uint32_t value);

    // Path of the rooted "/dev/mem".
    const std::string &Path() const { return path_; }
    // The file of words shared with drivers in other processes
    // (switchchip::SimulatorWord): ZEL_POLL_PASSES for such a driver, whose
    // pauses then wait for the simulator as the ones of this process do.
    const std::string &PassesPath() const { return passesPath_; }

private:
    void run();
    // One pass over the user-access registers.
    void pass();
    void serve(int channel);
    uint16_t chipRead(int reg);
    void chipWrite(int reg, uint16_t value);
    uint16_t internalRead(int device, int reg);
    void internalWrite(int device, int reg, uint16_t value);
    void atuOperation(uint16_t word);
    void statsOperation(uint16_t word);
    static void pause(std::chrono::microseconds d, void *ctx);

    std::string path_;
    std::string passesPath_;
    uint32_t *shared_ = nullptr; // switchchip::SimulatorWord
    int fd_ = -1;
    uint32_t *page_ = nullptr;
    size_t pageSize_ = 0;
    std::atomic<bool> stop_{false};
    uint32_t passes_ = 0; // under lock_
    std::thread thread_;

    mutable std::mutex lock_;
    Controller controller_ = Controller::Normal;
    int smiBusyReads_ = 0;
    int smiBusyLeft_ = 0;
    int atuBusyReads_ = 0;
    int atuBusyLeft_ = 0;
    bool dataAllOnes_ = false;
    bool ppuStuck_ = false;
    bool brokenGetNext_ = false;
    ReadHook hook_;
    int failDevice_ = -1;
    int failReg_ = -1;
    bool failNextData_ = false;

    uint16_t smiCommand_ = 0;
    uint16_t smiData_ = 0;
    uint16_t phy_[5][4][32] = {};
    uint16_t phyPage_[5] = {};
    uint16_t port_[7][32] = {};
    uint16_t global_[2][32] = {};
    std::map<uint64_t, AtuEntry> atu_;
    uint32_t counters_[7][32] = {};
    uint32_t captured_[32] = {};
    uint8_t violationSource_ = 0;
    uint8_t violationPort_ = 0;
    uint64_t violationMac_ = 0;

    std::vector<Cycle> cycles_;
    std::vector<Access> accesses_;
    std::vector<uint16_t> smiCommands_;
};

} // namespace zeltest

#endif
