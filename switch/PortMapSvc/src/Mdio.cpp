// MDIO cycles through a mapped user-access register of the MDIO controller.
#include "switchchip/Mdio.h"

#include "switchchip/PollPause.h"
#include "zelsys/root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs read and write cycles on PHY registers by mapping one page of /dev/mem and driving a single
// command register in it. A cycle waits for the go bit to clear, writes the command word with that
// bit set, and waits again for the outcome. The mapping made by the constructor is the state the
// rest depends on, so each operation asks Usable() first and returns its failure value if the
// answer is no.
constexpr std::chrono::microseconds kPollPause{10};

void printErrno(const char *what, int err)
{
    printf("%s: (%d) - %s\n", what, err, strerror(err));
    fflush(stdout);
}

} // namespace

Mdio::Mdio() : Mdio(0)
{
}

Mdio::Mdio(int channel) : userAccessChannel(channel)
{
    SetupMdioMemMap();
}

Mdio::~Mdio()
{
    unmap();
}

// Can run repeatedly, since it resets both handles; SetupMdioMemMap and the destructor rely on
// that.
void Mdio::unmap()
{
    if (regs) {
        if (munmap(const_cast<uint32_t *>(regs), mapLength) != 0)
            printErrno("failed to return mapped MDIO register space", errno);
        regs = nullptr;
    }
    if (memFd >= 0) {
        close(memFd);
        memFd = -1;
    }
}

void Mdio::SetupMdioMemMap()
{
    // a second set-up replaces the first mapping instead of leaking it
    unmap();
    if (userAccessChannel != 0 && userAccessChannel != 1) {
        // any other channel would address memory outside the mapped page
        printf("invalid MDIO user access channel %d\n", userAccessChannel);
        fflush(stdout);
        return;
    }
    memFd = open(zel::RootPath("/dev/mem").c_str(), O_RDWR | O_SYNC | O_CLOEXEC, 0666);
    if (memFd < 0) {
        printErrno("failed to open /dev/mem", errno);
        memFd = -1;
        return;
    }
    mapLength = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // a plain file standing in for the device must hold the whole page, or
    // the first access would fault
    struct stat st;
    if (fstat(memFd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size < kRegisterBlock + static_cast<off_t>(mapLength)) {
        printErrno("failed to map MDIO register space", ENXIO);
        return;
    }
    void *p = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, kRegisterBlock);
    if (p == MAP_FAILED) {
        printErrno("failed to map MDIO register space", errno);
        regs = nullptr;
        return;
    }
    regs = static_cast<volatile uint32_t *>(p);
}

// The channels' registers lie 8 bytes apart; the byte offset is divided by 4 because regs counts
// 32-bit words.
volatile uint32_t *Mdio::userAccessRegister() const
{
    return regs + (kUserAccessOffset + 8 * static_cast<size_t>(userAccessChannel)) / sizeof(uint32_t);
}

// Returns the register content once the go bit is clear, or -1 if the registers are not usable or
// kWaitReads reads all found it set.
int Mdio::WaitForUserAccess()
{
    if (!Usable())
        return -1;
    volatile uint32_t *r = userAccessRegister();
    for (int reads = 1;; ++reads) {
        uint32_t v = *r;
        if ((v & kGo) == 0)
            return static_cast<int>(v);
        if (reads == kWaitReads)
            break;
        switchchip::PollPause(kPollPause);
    }
    printf("timeout waiting for user access\n");
    fflush(stdout);
    return -1;
}

// Gives the 16-bit data when the PHY acknowledged, -1 when it did not, and 0xFFFF when no cycle
// could be completed.
int Mdio::DoReadOperation(int phyAddr, int reg)
{
    if (!Usable())
        return 0xFFFF;
    WaitForUserAccess(); // a busy controller is only reported; the cycle goes on
    *userAccessRegister() = kGo | static_cast<uint32_t>(reg) << 21 | static_cast<uint32_t>(phyAddr) << 16;
    int v = WaitForUserAccess();
    if (v < 0)
        return 0xFFFF;
    if (static_cast<uint32_t>(v) & kAck)
        return v & 0xFFFF;
    return -1;
}

int Mdio::DoWriteOperation(int phyAddr, int reg, uint16_t data)
{
    if (!Usable())
        return -1;
    WaitForUserAccess();
    *userAccessRegister() =
        kGo | kWrite | static_cast<uint32_t>(reg) << 21 | static_cast<uint32_t>(phyAddr) << 16 | data;
    // 0 tells that the cycle ended in time; unlike in a read, the acknowledge bit plays no part.
    if (WaitForUserAccess() < 0)
        return -1;
    return 0;
}
