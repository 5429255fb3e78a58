// A power-microcontroller bootloader simulator for tests: the USART
// bootloader protocol (sync 0x7F, Get Version, Get ID, Write Memory,
// Extended Erase, Write and Readout Unprotect; ACK 0x79, NACK 0x1F) served
// on a pseudo-terminal from a thread of the test. The terminal's slave side
// is linked at a path (e.g. "/dev/ttyS1" under the test's root), so the
// daemon under test opens it like the real serial port.
#ifndef STM32SIM_STM32SIM_H
#define STM32SIM_STM32SIM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

class Stm32Bootloader {
public:
    enum class Mode {
        Normal,
        NackErase,  // Extended Erase is refused; the unprotect commands work
        NackWrite,  // the data of write number nackWriteAt is refused
        Silent,     // nothing is ever answered
        Garbage,    // every byte is answered with a byte that is no ACK
    };
    struct Options {
        Mode mode = Mode::Normal;
        uint16_t chipId = 0x0440;
        uint8_t idCount = 1;    // the count byte of Get ID (1 is valid)
        uint8_t version = 0x31;
        int nackWriteAt = 0;
    };

    // Opens the pseudo-terminal, links its slave at linkPath (replacing a
    // link there) and starts serving. ok() tells whether that worked.
    Stm32Bootloader(const std::string &linkPath, const Options &options);
    explicit Stm32Bootloader(const std::string &linkPath) : Stm32Bootloader(linkPath, Options()) {}
    ~Stm32Bootloader();
    Stm32Bootloader(const Stm32Bootloader &) = delete;
    Stm32Bootloader &operator=(const Stm32Bootloader &) = delete;

    bool ok() const { return master_ >= 0; }
    // What happened, oldest first: "sync", "get-version", "get-id",
    // "erase", "erase-nack", "readout-unprotect", "write-unprotect",
    // "write <address hex> <count>", "write-nack <address hex> <count>",
    // "bad <byte hex>" (a malformed command or frame).
    std::vector<std::string> Events() const;
    // The flash contents written since the last erase, by address.
    std::map<uint32_t, uint8_t> Memory() const;

private:
    void serve();
    bool get(uint8_t *b, int timeoutMs);
    bool getN(uint8_t *b, size_t n, int timeoutMs);
    void put(std::initializer_list<uint8_t> bytes);
    void record(const std::string &event);
    void command(uint8_t code);
    void writeMemory();
    void erase();

    Options options_;
    int master_ = -1;
    int slave_ = -1; // held open so the master never sees a hang-up
    int writes_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    std::map<uint32_t, uint8_t> memory_;
    std::thread thread_;
};

} // namespace zeltest

#endif
