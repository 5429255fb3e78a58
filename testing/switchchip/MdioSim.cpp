// MDIO controller and switch-chip simulator (see MdioSim.h).
#include "switchchip_sim/MdioSim.h"

#include "switchchip/PollPause.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace zeltest {

namespace {

// Offset of the register page within the simulated /dev/mem. The file is sparse: ftruncate gives
// it this size without writing data, and it must cover the page, since touching a mapping past the
// file's end raises SIGBUS.
constexpr off_t kBlock = 0x4A101000;
constexpr off_t kFileSize = 0x4A103000; // past the block's page
// Bits of a channel's access word. The driver sets kGo to start a cycle and serve clears it when
// done; kAck in the answer to a read means that something replied.
constexpr uint32_t kGo = 1u << 31;
constexpr uint32_t kWrite = 1u << 30;
constexpr uint32_t kAck = 1u << 29;
// All 48 bits set: both the start value and the end mark of an address table walk.
constexpr uint64_t kBroadcast = 0xFFFFFFFFFFFFull;

constexpr size_t kSharedBytes = switchchip::kSimWords * sizeof(uint32_t);

// A futex call on a word shared with other processes (no private flag);
// a wait has no time-out.
void futex(uint32_t *word, int op, uint32_t value)
{
    syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// Starts past the leading slash: "/r/dev/mem" makes "/r" and "/r/dev". Results are ignored, as a
// directory that can't be made shows up when the file is opened.
void makeParents(const std::string &path)
{
    for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i)
        mkdir(path.substr(0, i).c_str(), 0755);
}

} // namespace

MdioSim::MdioSim()
{
    path_ = zel::RootPath("/dev/mem");
    if (path_ == "/dev/mem")
        throw std::runtime_error("MdioSim needs ZEL_ROOT: it never opens the real /dev/mem");
    makeParents(path_);
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || ftruncate(fd_, kFileSize) != 0)
        throw std::runtime_error("MdioSim: cannot create " + path_);
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, kBlock);
    if (p == MAP_FAILED)
        throw std::runtime_error("MdioSim: cannot map " + path_);
    page_ = static_cast<uint32_t *>(p);
    // the chip after power-up: reset done, polling unit on
    global_[0][0] = 0x0800;
    // Bit 14 enables the polling unit; internalRead derives the state bits of register 0 from it.
    global_[0][4] = 0x4000;
    // the words shared with drivers in other processes (ZEL_POLL_PASSES)
    passesPath_ = path_ + ".passes";
    int pf = open(passesPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (pf < 0 || ftruncate(pf, kSharedBytes) != 0)
        throw std::runtime_error("MdioSim: cannot create " + passesPath_);
    void *w = mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, pf, 0);
    // The mapping stays valid without the descriptor.
    close(pf);
    if (w == MAP_FAILED)
        throw std::runtime_error("MdioSim: cannot map " + passesPath_);
    shared_ = static_cast<uint32_t *>(w);
    // Both mappings must exist before the thread starts, since its passes use them. The pause hook
    // comes last because it runs passes as well.
    thread_ = std::thread([this] { run(); });
    switchchip::SetPollPause(&MdioSim::pause, this);
}

MdioSim::~MdioSim()
{
    // Unhooked first, so that a driver's next pause in this process no longer reaches this object.
    switchchip::SetPollPause(nullptr, nullptr);
    stop_ = true;
    // Changing the count matters as much as the wake: a thread that has loaded the old count but
    // isn't asleep yet finds the word changed and doesn't wait. With a wake alone, it could sleep
    // on and the join would hang.
    __atomic_fetch_add(&shared_[switchchip::kSimAsks], 1, __ATOMIC_SEQ_CST);
    futex(&shared_[switchchip::kSimAsks], FUTEX_WAKE, INT_MAX);
    thread_.join();
    // pauses elsewhere stop waiting
    __atomic_store_n(&shared_[switchchip::kSimStopped], 1, __ATOMIC_SEQ_CST);
    futex(&shared_[switchchip::kSimPasses], FUTEX_WAKE, INT_MAX);
    // Unmapped after the join, as the thread reads and writes both areas.
    munmap(shared_, kSharedBytes);
    munmap(page_, pageSize_);
    close(fd_);
}

void MdioSim::pause(std::chrono::microseconds, void *ctx)
{
    // the register write before this pause is seen by every pass that
    // begins after it: make one on this thread, which a loaded machine
    // cannot hold up
    std::atomic_thread_fence(std::memory_order_seq_cst);
    static_cast<MdioSim *>(ctx)->pass();
}

// One look at both channels. The lock covers all of it, so a pass made by a pausing driver and one
// made by the simulator's thread can't serve the same request twice.
void MdioSim::pass()
{
    std::lock_guard<std::mutex> g(lock_);
    // the count moves at the start of each pass, in order
    __atomic_store_n(&shared_[switchchip::kSimPasses], ++passes_, __ATOMIC_SEQ_CST);
    futex(&shared_[switchchip::kSimPasses], FUTEX_WAKE, INT_MAX);
    serve(0);
    serve(1);
}

void MdioSim::run()
{
    // passes when a driver in another process asks: two after each ask, so
    // that one whole pass begins after it; asleep otherwise
    uint32_t served = 0;
    while (!stop_.load()) {
        uint32_t asks = __atomic_load_n(&shared_[switchchip::kSimAsks], __ATOMIC_SEQ_CST);
        if (asks != served) {
            // Takes the count loaded before the passes, so an ask that arrives during them still
            // differs and gets its own two.
            served = asks;
            pass();
            pass();
            continue;
        }
        // The kernel sleeps only if the word still equals asks, so an ask made since the load
        // isn't missed.
        futex(&shared_[switchchip::kSimAsks], FUTEX_WAIT, asks);
    }
}

// Carries out the cycle waiting in a channel's word, if there is one. The words lie 8 bytes apart
// from 0x80, so channel 1 is at 0x88, index 34. The caller holds lock_.
void MdioSim::serve(int channel)
{
    uint32_t *r = page_ + (0x80 + 8 * channel) / 4;
    if (controller_ == Controller::AllOnes) {
        __atomic_store_n(r, 0xFFFFFFFFu, __ATOMIC_SEQ_CST);
        return;
    }
    uint32_t v = __atomic_load_n(r, __ATOMIC_SEQ_CST);
    // A stuck controller leaves kGo set, so the driver waits for an end that doesn't come.
    if (!(v & kGo) || controller_ == Controller::StuckBusy)
        return;
    int phy = static_cast<int>((v >> 16) & 31);
    int reg = static_cast<int>((v >> 21) & 31);
    bool write = (v & kWrite) != 0;
    uint16_t data = static_cast<uint16_t>(v);
    // The answer keeps the address fields and, for a write, the data.
    uint32_t answer = v & ~kGo;
    if (write) {
        if (controller_ == Controller::Normal && phy == kChipAddress)
            chipWrite(reg, data);
    } else {
        // A read starts with data and acknowledge cleared; the branches below fill them in.
        answer &= 0xFFFF0000u & ~kAck;
        if (controller_ == Controller::OnesWithAck) {
            data = 0xFFFF;
            answer |= kAck;
        } else if (controller_ == Controller::Normal && phy == kChipAddress && reg == 1 && failNextData_) {
            // Armed by internalRead for a chosen register. It fails one read of the data register,
            // with all ones and no acknowledge.
            failNextData_ = false;
            data = 0xFFFF;
        } else if (controller_ == Controller::Normal && phy == kChipAddress) {
            data = chipRead(reg);
            answer |= kAck;
        } else {
            data = 0xFFFF; // nothing drives the line
        }
        answer |= data;
    }
    cycles_.push_back(Cycle{channel, phy, reg, write, data});
    // Stored last: a driver that sees kGo clear must find the data and the chip's state already in
    // place.
    __atomic_store_n(r, answer, __ATOMIC_SEQ_CST);
}

uint16_t MdioSim::chipRead(int reg)
{
    switch (reg) {
    case 0:
        // With 2 left, two reads show busy and the third is clear. A negative count is never
        // lowered, so the chip stays busy.
        if (smiBusyLeft_ != 0) {
            if (smiBusyLeft_ > 0)
                --smiBusyLeft_;
            return static_cast<uint16_t>(smiCommand_ | 0x8000);
        }
        return static_cast<uint16_t>(smiCommand_ & ~0x8000);
    case 1:
        return dataAllOnes_ ? 0xFFFF : smiData_;
    default:
        return 0;
    }
}

// Register 1 holds data and register 0 takes commands. A command runs as it is written, so data
// for an internal write has to be there beforehand.
void MdioSim::chipWrite(int reg, uint16_t value)
{
    if (reg == 1) {
        smiData_ = value;
        return;
    }
    if (reg != 0)
        return;
    smiCommands_.push_back(value);
    smiCommand_ = value;
    // Without bit 15 the word is kept and logged, but nothing runs.
    if (!(value & 0x8000))
        return;
    // Example: 0x8B64 has op 2 (read), device 0x1B and register 4.
    int op = (value >> 10) & 3;
    int device = (value >> 5) & 31;
    int r = value & 31;
    if (op == 1)
        internalWrite(device, r, smiData_);
    else if (op == 2) {
        smiData_ = internalRead(device, r);
        // Worked out anew at every internal read, so the failure belongs to the latest one.
        failNextData_ = device == failDevice_ && r == failReg_;
    }
    // The work is already done; the busy reads merely delay the report of it.
    smiBusyLeft_ = smiBusyReads_;
}

// Devices 0 to 4 are paged PHYs, 0x10 to 0x16 ports, 0x1B and 0x1C the two global sets. Others
// read as 0. Some reads change state, so tests look through Reg instead.
uint16_t MdioSim::internalRead(int device, int reg)
{
    uint16_t value = 0;
    int page = 0;
    if (device < 5) {
        // Register 22 selects the page and reads the same on every page. Its low two bits count,
        // so 5 selects page 1.
        page = phyPage_[device] & 3;
        if (reg == 22) {
            value = phyPage_[device];
        } else {
            value = phy_[device][page][reg];
            if (reg == 19 && page == 0)
                phy_[device][0][19] = 0; // interrupt status clears on read
        }
    } else if (device >= 0x10 && device <= 0x16) {
        value = port_[device - 0x10][reg];
    } else if (device == 0x1B) {
        if (reg == 0) {
            bool polling = ppuStuck_ || (global_[0][4] & 0x4000);
            // The top two bits report the polling unit and are never taken from storage: stored
            // 0x0800 reads as 0xC800 while polling is on.
            value = static_cast<uint16_t>((global_[0][0] & ~0xC000) | (polling ? 0xC000 : 0));
        } else if (reg == 11) {
            value = global_[0][11];
            // Bit 15 follows the countdown, not the stored word, and a negative count again means
            // busy for good.
            if (atuBusyLeft_ != 0) {
                if (atuBusyLeft_ > 0)
                    --atuBusyLeft_;
                value |= 0x8000;
            } else {
                value &= 0x7FFF;
            }
        } else {
            value = global_[0][reg];
        }
    } else if (device == 0x1C) {
        value = global_[1][reg];
    }
    // Runs with lock_ held, so the hook must not call this object's locking methods: the mutex
    // isn't recursive.
    if (hook_)
        hook_(device, page, reg, value);
    accesses_.push_back(Access{device, page, reg, false, value});
    return value;
}

void MdioSim::internalWrite(int device, int reg, uint16_t value)
{
    int page = 0;
    if (device < 5) {
        page = phyPage_[device] & 3;
        if (reg == 22)
            phyPage_[device] = value;
        else
            phy_[device][page][reg] = value;
    } else if (device >= 0x10 && device <= 0x16) {
        port_[device - 0x10][reg] = value;
    } else if (device == 0x1B) {
        if (reg == 4) {
            global_[0][4] = value & 0x7FFF; // software reset is self-clearing
        } else if (reg == 11) {
            // Stored before the operation runs, because fetching a violation writes its result
            // into the same register.
            global_[0][11] = value;
            if (value & 0x8000) {
                atuOperation(value);
                // The table has already changed by now; reads of register 11 just show busy for a
                // while.
                atuBusyLeft_ = atuBusyReads_;
            }
        } else if (reg == 0x1D) {
            statsOperation(value);
        } else {
            global_[0][reg] = value;
        }
    } else if (device == 0x1C) {
        global_[1][reg] = value;
    }
    accesses_.push_back(Access{device, page, reg, true, value});
}

// Bits 14-12: 1 flush all, 2 flush port, 4 read counter, 5 capture port;
// the port in bits 4-0 (flush, capture), or port + 1 in bits 9-5 for an
// instant read (0 reads the captured set); the counter in bits 4-0. The
// unit is done at once: the busy bit reads clear.
void MdioSim::statsOperation(uint16_t word)
{
    uint16_t *g1 = global_[0];
    g1[0x1D] = static_cast<uint16_t>(word & 0x7FFF);
    if (!(word & 0x8000))
        return;
    int low = word & 0x1F;
    switch ((word >> 12) & 7) {
    case 1:
        memset(counters_, 0, sizeof counters_);
        break;
    case 2:
        if (low < 7)
            memset(counters_[low], 0, sizeof counters_[low]);
        break;
    case 4: {
        int port = (word >> 5) & 0x1F;
        // Example: 0xC065 is an instant read with 3 in the port field and counter 5, so it takes
        // counters_[2][5]. A value of 0x12345678 is returned as 0x1234 and 0x5678. Port fields
        // above 7 give 0.
        uint32_t v = port == 0 ? captured_[low] : port <= 7 ? counters_[port - 1][low] : 0;
        g1[0x1E] = static_cast<uint16_t>(v >> 16);
        g1[0x1F] = static_cast<uint16_t>(v);
        break;
    }
    case 5:
        // The copy freezes one port's counters, so later reads with port field 0 all show the same
        // moment.
        if (low < 7)
            memcpy(captured_, counters_[low], sizeof captured_);
        break;
    default:
        break;
    }
}

void MdioSim::SetCounter(int port, int counter, uint32_t value)
{
    std::lock_guard<std::mutex> l(lock_);
    // Values out of range are ignored.
    if (port >= 0 && port < 7 && counter >= 0 && counter < 32)
        counters_[port][counter] = value;
}

void MdioSim::atuOperation(uint16_t word)
{
    uint16_t *g1 = global_[0];
    // The address spans registers 13 to 15, high part first: 02:11:22:33:44:55 is 0x0211, 0x2233,
    // 0x4455. The map sorts by this number, which sets the order of a walk.
    uint64_t mac = static_cast<uint64_t>(g1[13]) << 32 | static_cast<uint64_t>(g1[14]) << 16 | g1[15];
    auto setMac = [g1](uint64_t m) {
        g1[13] = static_cast<uint16_t>(m >> 32);
        g1[14] = static_cast<uint16_t>(m >> 16);
        g1[15] = static_cast<uint16_t>(m);
    };
    switch ((word >> 12) & 7) {
    case 3: { // load or purge
        // State 0 purges the address. Otherwise the entry is added or replaced: 0x0027 in register
        // 12 means state 7 and port vector 2, which is port 1.
        uint8_t state = g1[12] & 0xF;
        if (state == 0)
            atu_.erase(mac);
        else
            atu_[mac] = AtuEntry{static_cast<uint8_t>((g1[12] >> 4) & 0x7F), state};
        break;
    }
    case 4: { // get next
        // Finds the first address above the one given, so feeding each answer back visits the
        // table in ascending order. Starting from broadcast gives the lowest entry. At the end, or
        // with an empty table, the answer is broadcast with state 0. With brokenGetNext_ the first
        // entry returns each time and a walk doesn't advance.
        auto it = brokenGetNext_ || mac == kBroadcast ? atu_.begin() : atu_.upper_bound(mac);
        if (it == atu_.end()) {
            setMac(kBroadcast);
            g1[12] = 0;
        } else {
            setMac(it->first);
            g1[12] = static_cast<uint16_t>(it->second.portVector << 4 | it->second.state);
        }
        break;
    }
    case 1: { // move all entries of one port to another
        // Example: 0x0520 in register 12 moves port 2 to port 5, turning vector 0x04 into 0x20.
        // Entries without the old port keep theirs, and a port number of 7 or more changes
        // nothing.
        unsigned from = (g1[12] >> 4) & 0xF;
        unsigned to = (g1[12] >> 8) & 0xF;
        for (auto &e : atu_)
            if (from < 7 && to < 7 && (e.second.portVector & (1u << from)))
                e.second.portVector = static_cast<uint8_t>((e.second.portVector & ~(1u << from)) | (1u << to));
        break;
    }
    case 7: // get and clear violation
        // The source goes into bits 7-4 of the command register. Clearing it afterwards makes a
        // second fetch report source 0, though port and address remain.
        g1[11] = static_cast<uint16_t>((word & ~0x00F0) | violationSource_ << 4);
        g1[12] = static_cast<uint16_t>((g1[12] & ~0xF) | violationPort_);
        setMac(violationMac_);
        violationSource_ = 0;
        break;
    default:
        break;
    }
}

void MdioSim::SetController(Controller c)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        controller_ = c;
    }
    // Called after the lock is released, since the pass takes it again. That pass puts all ones
    // into the channel words at once when that mode is chosen.
    pause(std::chrono::microseconds(0), this); // in effect on return
}

// n is the number of busy reads after each later command. A negative n makes the chip busy from
// now on; zero or more ends any current busy state.
void MdioSim::SetSmiBusyReads(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    smiBusyReads_ = n;
    smiBusyLeft_ = n < 0 ? n : 0;
}

void MdioSim::SetAtuBusyReads(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    atuBusyReads_ = n;
    atuBusyLeft_ = n < 0 ? n : 0;
}

void MdioSim::SetDataAllOnes(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    dataAllOnes_ = on;
}

void MdioSim::SetPpuStuck(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    ppuStuck_ = on;
}

void MdioSim::SetBrokenGetNext(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    brokenGetNext_ = on;
}

void MdioSim::SetReadHook(ReadHook hook)
{
    std::lock_guard<std::mutex> g(lock_);
    hook_ = std::move(hook);
}

// Every internal read of this register then fails on the bus until another pair is set.
void MdioSim::SetFailingRead(int device, int reg)
{
    std::lock_guard<std::mutex> g(lock_);
    failDevice_ = device;
    failReg_ = reg;
}

uint64_t MdioSim::Cycles() const
{
    std::lock_guard<std::mutex> g(lock_);
    return cycles_.size();
}

// Returns a copy, so the caller can walk it while cycles go on.
std::vector<MdioSim::Cycle> MdioSim::CycleLog() const
{
    std::lock_guard<std::mutex> g(lock_);
    return cycles_;
}

std::vector<MdioSim::Access> MdioSim::Accesses() const
{
    std::lock_guard<std::mutex> g(lock_);
    return accesses_;
}

std::vector<uint16_t> MdioSim::SmiCommands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return smiCommands_;
}

void MdioSim::ClearLogs()
{
    std::lock_guard<std::mutex> g(lock_);
    cycles_.clear();
    accesses_.clear();
    smiCommands_.clear();
}

uint32_t MdioSim::UserAccess(int channel) const
{
    // Read without the lock, straight from the mapped page, so a request not yet served shows with
    // its go bit set.
    return __atomic_load_n(page_ + (0x80 + 8 * channel) / 4, __ATOMIC_SEQ_CST);
}

// Looks at stored values without the effects of a bus read: nothing clears, no busy or polling
// bits are added, and neither hook nor log sees it. PHY registers other than 22 come from page 0,
// whatever page is selected.
uint16_t MdioSim::Reg(int device, int reg) const
{
    std::lock_guard<std::mutex> g(lock_);
    if (device < 5)
        return reg == 22 ? phyPage_[device] : phy_[device][0][reg];
    if (device >= 0x10 && device <= 0x16)
        return port_[device - 0x10][reg];
    if (device == 0x1B || device == 0x1C)
        return global_[device - 0x1B][reg];
    return 0;
}

// Stores the value alone: setting register 11 of device 0x1B starts no table operation. Unknown
// devices are ignored.
void MdioSim::SetReg(int device, int reg, uint16_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    if (device < 5) {
        if (reg == 22)
            phyPage_[device] = value;
        else
            phy_[device][0][reg] = value;
    } else if (device >= 0x10 && device <= 0x16) {
        port_[device - 0x10][reg] = value;
    } else if (device == 0x1B || device == 0x1C) {
        global_[device - 0x1B][reg] = value;
    }
}

// Takes the page directly and leaves the selected one alone. phy must be 0 to 4 and page 0 to 3.
uint16_t MdioSim::PhyReg(int phy, int page, int reg) const
{
    std::lock_guard<std::mutex> g(lock_);
    return phy_[phy][page][reg];
}

void MdioSim::SetPhyReg(int phy, int page, int reg, uint16_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    phy_[phy][page][reg] = value;
}

// First byte highest, the same number atuOperation builds from its registers. Expects six bytes.
uint64_t MdioSim::MacKey(const std::vector<uint8_t> &mac)
{
    uint64_t k = 0;
    for (uint8_t b : mac)
        k = k << 8 | b;
    return k;
}

std::vector<uint8_t> MdioSim::MacBytes(uint64_t key)
{
    std::vector<uint8_t> mac(6);
    // Fills from the last byte backwards, undoing MacKey; bits above 48 are dropped.
    for (int i = 5; i >= 0; --i, key >>= 8)
        mac[static_cast<size_t>(i)] = static_cast<uint8_t>(key);
    return mac;
}

void MdioSim::AddAtu(const std::vector<uint8_t> &mac, uint8_t portVector, uint8_t state)
{
    std::lock_guard<std::mutex> g(lock_);
    // Replaces an entry with the same address. State 0 is stored as given here, whereas a load
    // with state 0 purges.
    atu_[MacKey(mac)] = AtuEntry{portVector, state};
}

std::map<uint64_t, MdioSim::AtuEntry> MdioSim::Atu() const
{
    std::lock_guard<std::mutex> g(lock_);
    return atu_;
}

// Kept until operation 7 fetches it; a later call replaces it.
void MdioSim::SetViolation(uint8_t source, uint8_t port, const std::vector<uint8_t> &mac)
{
    std::lock_guard<std::mutex> g(lock_);
    violationSource_ = source;
    violationPort_ = port;
    violationMac_ = MacKey(mac);
}

} // namespace zeltest
