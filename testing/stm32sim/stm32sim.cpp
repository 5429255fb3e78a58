// Bootloader simulator on a pseudo-terminal (see stm32sim.h).
#include "stm32sim/stm32sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace zeltest {

namespace {

constexpr uint8_t kAck = 0x79, kNack = 0x1F, kSync = 0x7F;
constexpr int kFrameTimeoutMs = 2000;

// The longest result is eight digits plus the terminator; a single byte is padded too, so 0x55
// appears as "00000055" in a "bad" event.
std::string hex32(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

} // namespace

// Each early return leaves master_ at -1, which keeps ok() false and the thread unstarted. The
// thread starts last because serve() reads master_.
Stm32Bootloader::Stm32Bootloader(const std::string &linkPath, const Options &options) : options_(options)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (m >= 0)
            close(m);
        return;
    }
    const char *name = ptsname(m);
    slave_ = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios t;
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
        close(m);
        return;
    }
    // Without raw mode the terminal would hold the replies back until a newline and echo them to
    // the master, where serve() would take them for commands.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // symlink() fails on an existing path, so an old link goes first; having nothing to remove is
    // fine.
    unlink(linkPath.c_str());
    if (symlink(name, linkPath.c_str()) != 0) {
        close(m);
        return;
    }
    master_ = m;
    thread_ = std::thread([this] { serve(); });
}

Stm32Bootloader::~Stm32Bootloader()
{
    // The thread must have ended before the descriptors close, since it still polls master_. get()
    // looks at stop_ between 20 ms polls, so the join is short.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

std::vector<std::string> Stm32Bootloader::Events() const
{
    std::lock_guard<std::mutex> g(lock_);
    return events_;
}

std::map<uint32_t, uint8_t> Stm32Bootloader::Memory() const
{
    std::lock_guard<std::mutex> g(lock_);
    return memory_;
}

void Stm32Bootloader::record(const std::string &event)
{
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(event);
}

bool Stm32Bootloader::get(uint8_t *b, int timeoutMs)
{
    struct pollfd p = {master_, POLLIN, 0};
    for (int waited = 0; waited < timeoutMs && !stop_; waited += 20) {
        if (poll(&p, 1, 20) == 1 && (p.revents & POLLIN))
            return read(master_, b, 1) == 1;
    }
    return false;
}

// The timeout applies to each byte, not to the whole frame.
bool Stm32Bootloader::getN(uint8_t *b, size_t n, int timeoutMs)
{
    for (size_t i = 0; i < n; ++i) {
        if (!get(b + i, timeoutMs))
            return false;
    }
    return true;
}

void Stm32Bootloader::put(std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) {
        if (write(master_, &b, 1) != 1)
            return;
    }
}

void Stm32Bootloader::serve()
{
    while (!stop_) {
        uint8_t c;
        // A timeout here is no error; it only brings the loop back to its stop_ test.
        if (!get(&c, 100))
            continue;
        if (options_.mode == Mode::Silent)
            continue;
        if (options_.mode == Mode::Garbage) {
            // The reply also differs from the received byte: 0x55 is answered with 0x56, anything
            // else with 0x55.
            put({static_cast<uint8_t>(c == 0x55 ? 0x56 : 0x55)});
            continue;
        }
        // Sync is a lone byte, so it is handled before the complement that follows each command
        // code is awaited.
        if (c == kSync) {
            record("sync");
            put({kAck});
            continue;
        }
        uint8_t x;
        // A command is its code and then the inverted code, for example 0x31 followed by 0xCE.
        if (!get(&x, kFrameTimeoutMs) || x != (c ^ 0xFF)) {
            record("bad " + hex32(c));
            put({kNack});
            continue;
        }
        command(c);
    }
}

void Stm32Bootloader::command(uint8_t code)
{
    switch (code) {
    case 0x01:
        record("get-version");
        put({kAck, options_.version, 0x00, 0x00, kAck});
        break;
    case 0x02:
        record("get-id");
        put({kAck, options_.idCount, static_cast<uint8_t>(options_.chipId >> 8),
             static_cast<uint8_t>(options_.chipId & 0xFF), kAck});
        break;
    case 0x31:
        writeMemory();
        break;
    case 0x44:
        erase();
        break;
    case 0x92:
    case 0x73: {
        put({kAck});
        uint8_t again;
        // the host repeats the complement; the second ACK ends the command
        if (get(&again, kFrameTimeoutMs) && again == (code ^ 0xFF)) {
            record(code == 0x92 ? "readout-unprotect" : "write-unprotect");
            put({kAck});
        } else {
            record("bad " + hex32(code));
        }
        break;
    }
    default:
        record("bad " + hex32(code));
        put({kNack});
        break;
    }
}

void Stm32Bootloader::erase()
{
    if (options_.mode == Mode::NackErase) {
        record("erase-nack");
        put({kNack});
        return;
    }
    put({kAck});
    uint8_t f[3];
    // Only the frame FF FF 00 is accepted; its last byte is the XOR of the first two.
    if (!getN(f, 3, kFrameTimeoutMs) || f[0] != 0xFF || f[1] != 0xFF || f[2] != 0x00) {
        record("bad erase");
        put({kNack});
        return;
    }
    {
        // The block releases the lock before record(), which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(lock_);
        memory_.clear();
    }
    // Recording comes before the ACK, so a host that has seen the ACK finds the event already
    // listed.
    record("erase");
    put({kAck});
}

void Stm32Bootloader::writeMemory()
{
    put({kAck});
    uint8_t a[5];
    // The fifth byte is the XOR of the address bytes, which arrive high byte first: 08 00 10 00
    // needs 18.
    if (!getN(a, 5, kFrameTimeoutMs) || (a[0] ^ a[1] ^ a[2] ^ a[3]) != a[4]) {
        record("bad address");
        put({kNack});
        return;
    }
    uint32_t address = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                       static_cast<uint32_t>(a[2]) << 8 | a[3];
    put({kAck});
    uint8_t n;
    uint8_t data[256];
    uint8_t sum;
    // The count byte is one less than the data length, so 0xFF means 256 bytes and exactly fills
    // data.
    if (!get(&n, kFrameTimeoutMs) || !getN(data, n + 1u, kFrameTimeoutMs) || !get(&sum, kFrameTimeoutMs)) {
        record("bad data");
        put({kNack});
        return;
    }
    // The checksum covers the count byte as well: count 01 with data 12 34 gives 27.
    uint8_t check = n;
    for (unsigned i = 0; i <= n; ++i)
        check ^= data[i];
    // Indexes start at 0 and a complete frame uses one up even when refused, so a repeat of the
    // write refused through nackWriteAt gets the next index and can succeed.
    int index = writes_++;
    std::string what = hex32(address) + " " + std::to_string(n + 1);
    if (check != sum || (options_.mode == Mode::NackWrite && index == options_.nackWriteAt)) {
        record((check != sum ? "bad checksum " : "write-nack ") + what);
        put({kNack});
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        for (unsigned i = 0; i <= n; ++i)
            memory_[address + i] = data[i];
    }
    record("write " + what);
    put({kAck});
}

} // namespace zeltest
