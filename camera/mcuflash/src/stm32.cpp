// Bootloader protocol, GPIO control and the update sequence (see stm32.h).
#include "stm32.h"

#include "camcore.h"
#include "camcore_services.h"
#include "sdcard/sdcard.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// Puts the microcontroller into its serial bootloader through GPIO lines, identifies it, erases
// its flash and writes an image in blocks of up to 256 bytes. STM32_Upgrade() drives the whole
// sequence: it stops other users of the line, starts the bootloader, opens the port and hands over
// to update(), then releases the chip and closes the port. The protocol functions share the
// descriptor g_port, so they work only between openPort() and closePort(). Each command must be
// acknowledged before its data goes out.
constexpr uint8_t kAck = 0x79, kNack = 0x1F, kSync = 0x7F;
constexpr uint8_t kGetVersion = 0x01, kGetId = 0x02, kWriteMemory = 0x31, kExtendedErase = 0x44,
                  kWriteUnprotect = 0x73, kReadoutUnprotect = 0x92;
constexpr const char *kPort = "/dev/ttyS1";
constexpr const char *kCard = "/dev/mmcblk0";
constexpr int kBlock = 256;

struct ChipImage {
    uint16_t id;
    const char *name;
};
const ChipImage kImages[] = {
    {0x0440, "/one_piece_main.bin"},
    {0x0448, "/two_piece_main.bin"},
};

// -1 means closed; sendBytes() and readByte() then fail at once.
int g_port = -1;

void sleepMs(int ms)
{
    zel::GetClock().SleepFor(std::chrono::milliseconds(ms));
}

// Writes a sysfs or GPIO value directly to its file under the root.
void writeValue(const std::string &devicePath, const char *text)
{
    int fd = open(zel::RootPath(devicePath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A failure is only logged: callers get no result and go on with their next step.
        zlog_error(cat, "cannot write %s: %s", devicePath.c_str(), strerror(errno));
        return;
    }
    if (write(fd, text, strlen(text)) < 0)
        zlog_error(cat, "cannot write %s: %s", devicePath.c_str(), strerror(errno));
    close(fd);
}

void gpio(int line, int value)
{
    writeValue("/sys/class/gpio/gpio" + std::to_string(line) + "/value", value ? "1" : "0");
}

bool sendBytes(const uint8_t *b, size_t n)
{
    // A short write counts as a failure, since the chip would still be waiting for the rest of the
    // frame.
    return g_port >= 0 && write(g_port, b, n) == static_cast<ssize_t>(n);
}

bool sendByte(uint8_t b)
{
    return sendBytes(&b, 1);
}

// One byte, or false after the line's 0.5 s read time-out (VTIME: the
// serial line's own timing, kept in real time for the peer at its end).
bool readByte(uint8_t *b)
{
    return g_port >= 0 && read(g_port, b, 1) == 1;
}

bool openPort()
{
    std::string path = zel::RootPath(kPort);
    // O_NOCTTY keeps the serial line from becoming the daemon's controlling terminal.
    g_port = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_port < 0) {
        zlog_error(cat, "open_port: Unable to open %s - %s", kPort, strerror(errno));
        return false;
    }
    struct termios t;
    memset(&t, 0, sizeof t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag = CS8 | PARENB | CLOCAL | CREAD; // 8 data bits, even parity, one stop bit
    // Raw mode: no newline translation, flow control, echo or line editing, so every byte value of
    // an image or an answer passes unchanged.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VTIME] = 5;
    // With VMIN at 0 a read on a quiet line gives 0 when the timer ends, which readByte() turns
    // into false. A VMIN of 1 would block for as long as the chip stays silent.
    t.c_cc[VMIN] = 0;
    // Drops input that came in before this session, so that an old byte is not taken for an
    // answer.
    tcflush(g_port, TCIFLUSH);
    tcsetattr(g_port, TCSANOW, &t);
    return true;
}

void closePort()
{
    if (g_port >= 0)
        close(g_port);
    g_port = -1;
}

// Big-endian address followed by the XOR of its four bytes: 0x08000100 becomes 08 00 01 00 09.
void encode(uint32_t address, uint8_t out[5])
{
    out[0] = static_cast<uint8_t>(address >> 24);
    out[1] = static_cast<uint8_t>(address >> 16);
    out[2] = static_cast<uint8_t>(address >> 8);
    out[3] = static_cast<uint8_t>(address);
    out[4] = out[0] ^ out[1] ^ out[2] ^ out[3];
}

// The image to program: STM32_OK with image set, or a failure result.
int chooseImage(const char *path, uint16_t id, std::string *image)
{
    struct stat st;
    if (stat(zel::RootPath(path).c_str(), &st) != 0) {
        if (errno == ENOENT)
            zlog_error(cat, "%s doesn not exist", path);
        else
            zlog_error(cat, "problem reading %s", path);
        return STM32_FAILED;
    }
    if (S_ISDIR(st.st_mode)) {
        const ChipImage *found = nullptr;
        for (const ChipImage &c : kImages)
            if (c.id == id)
                found = &c;
        // STM32_NO_ID matches no table entry, so a directory request also ends here when the chip
        // could not be identified.
        if (!found) {
            zlog_error(cat, "This STM is not supported 0x%04x", id);
            return STM32_FAILED;
        }
        *image = std::string(path) + found->name;
    } else {
        *image = path;
    }
    // Checked before update() erases the flash, so a missing or unreadable image leaves the old
    // program in place.
    if (access(zel::RootPath(*image).c_str(), R_OK) != 0) {
        zlog_error(cat, "%s doesn not exist", image->c_str());
        return STM32_FAILED;
    }
    return STM32_OK;
}

int programImage(const std::string &image)
{
    int fd = open(zel::RootPath(image).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "Could not open %s", image.c_str());
        return STM32_IMAGE_FAILED;
    }
    int result = STM32_OK;
    uint32_t address = STM32_FLASH_BASE;
    uint8_t block[kBlock];
    ssize_t n;
    // The address moves on by the bytes read: a 1000-byte image gives blocks of 256, 256, 256 and
    // 232 bytes at 0x08000000, 0x08000100, 0x08000200 and 0x08000300.
    while ((n = read(fd, block, sizeof block)) > 0) {
        if (STM32_Program(address, block, static_cast<int>(n)) != 0) {
            zlog_error(cat, "Programming failed");
            result = STM32_BLOCK_FAILED;
            break;
        }
        address += static_cast<uint32_t>(n);
    }
    close(fd);
    return result;
}

// Steps 7-11 on the open port.
int update(const char *path)
{
    // The bootloader takes its baud rate from this byte, so it goes out alone before any command.
    if (!sendByte(kSync) || _waitForAck(2) != 0)
        return STM32_FAILED;
    uint16_t id = STM32_GetID();
    zlog_info(cat, "STM32 ID      = 0x%04x", id);
    zlog_info(cat, "STM32 Version = 0x%02x", STM32_GetVersion());
    std::string image;
    int rc = chooseImage(path, id, &image);
    if (rc != STM32_OK)
        return rc;
    if (STM32_MassErase() != 0) {
        zlog_error(cat, "Could not mass erase");
        return STM32_ERASE_FAILED;
    }
    return programImage(image);
}

} // namespace

int _waitForAck(int tries)
{
    for (int i = 0; i < tries; ++i) {
        uint8_t b;
        if (!readByte(&b))
            continue;
        if (b == kAck)
            return 0;
        if (b == kNack) {
            zlog_notice(cat, "NACK");
            return 1;
        }
    }
    zlog_error(cat, "N/ACK timed out");
    return -1;
}

int stm32_command(uint8_t code)
{
    // The complement lets the chip check the code: 0x02 goes out as 02 FD.
    uint8_t frame[2] = {code, static_cast<uint8_t>(code ^ 0xFF)};
    if (!sendBytes(frame, 2))
        return -1;
    return _waitForAck(200);
}

// Gives 0 when the command is not acknowledged. The two option bytes and the closing ACK are read
// although unused, so that they are not taken for the answer to the next command.
uint8_t STM32_GetVersion()
{
    if (stm32_command(kGetVersion) != 0)
        return 0;
    uint8_t version = 0, option;
    readByte(&version);
    readByte(&option);
    readByte(&option);
    _waitForAck(2);
    return version;
}

uint16_t STM32_GetID()
{
    if (stm32_command(kGetId) != 0)
        return STM32_NO_ID;
    uint8_t count = 0, high = 0, low = 0;
    if (!readByte(&count))
        return STM32_NO_ID;
    // The count is one less than the number of ID bytes, so 1 means two. With high at 0x04, a low
    // byte of 0x40 gives 0x0440.
    if (count != 1 || !readByte(&high) || high != 0x04) {
        zlog_error(cat, "This chip is not supported at this time");
        return STM32_NO_ID;
    }
    readByte(&low);
    _waitForAck(2);
    return static_cast<uint16_t>(0x04 * 256 + low);
}

// Runs in three acknowledged stages: command, address, data. Gives 0 on success, 1 when the chip
// refuses the data, and -1 for a bad size, a failed send, a time-out or an earlier refusal.
int stm32_writeMemory(uint32_t address, const uint8_t *data, int n)
{
    zlog_info(cat, "%s", "stm32_writeMemory");
    if (n < 1 || n > kBlock)
        return -1;
    if (stm32_command(kWriteMemory) != 0) {
        zlog_error(cat, "WriteMemory command failed");
        return -1;
    }
    uint8_t a[5];
    encode(address, a);
    if (!sendBytes(a, sizeof a) || _waitForAck(2) != 0) {
        zlog_error(cat, "Set addr of %d failed", static_cast<int>(address));
        return -1;
    }
    uint8_t frame[kBlock + 2];
    // Sending n - 1 lets 1 to 256 fit in one byte: 256 goes out as 0xFF. The checksum covers this
    // byte too, so it starts from it.
    frame[0] = static_cast<uint8_t>(n - 1);
    uint8_t sum = frame[0];
    for (int i = 0; i < n; ++i) {
        frame[i + 1] = data[i];
        sum ^= data[i];
    }
    frame[n + 1] = sum;
    if (!sendBytes(frame, static_cast<size_t>(n) + 2))
        return -1;
    return _waitForAck(2);
}

int STM32_MassErase()
{
    zlog_info(cat, "%s", "STM32_MassErase");
    if (stm32_command(kExtendedErase) == 0) {
        // 0xFFFF asks for a global erase; the third byte is the checksum, 0xFF ^ 0xFF = 0x00.
        const uint8_t all[3] = {0xFF, 0xFF, 0x00};
        if (!sendBytes(all, sizeof all))
            return -1;
        // The ACK comes only when the erase is done; 100 tries allow about 50 s for it.
        return _waitForAck(100);
    }
    zlog_error(cat, "MassErase failed: Sending readout unprotect");
    if (stm32_command(kReadoutUnprotect) == 0) {
        sendByte(kReadoutUnprotect ^ 0xFF);
        zlog_warn(cat, "Readout unprotect returned %d", _waitForAck(100));
    }
    zlog_warn(cat, "Sending write unprotect");
    if (stm32_command(kWriteUnprotect) == 0) {
        sendByte(kWriteUnprotect ^ 0xFF);
        zlog_warn(cat, "Write unprotect returned %d", _waitForAck(100));
    }
    return -1; // a new update request tries the erase again
}

int STM32_Program(uint32_t address, const uint8_t *data, int count)
{
    zlog_info(cat, "%s", "STM32_Program");
    while (count > kBlock) {
        zlog_info(cat, "Programming @ 0x%08x from %p for %d bytes", address, static_cast<const void *>(data), kBlock);
        stm32_writeMemory(address, data, kBlock);
        sleepMs(80);
        address += kBlock;
        data += kBlock;
        count -= kBlock;
    }
    // Nothing to write counts as success.
    if (count <= 0)
        return 0;
    zlog_info(cat, "Programming @ 0x%08x from %p for %d bytes", address, static_cast<const void *>(data), count);
    return stm32_writeMemory(address, data, count);
}

int STM32_Log()
{
    return 0;
}

void STM32_Init()
{
    gpio(28, 1);
    gpio(26, 1);
    gpio(28, 0);
}

void stm32_release()
{
    gpio(28, 1);
    gpio(26, 0);
    gpio(34, 1);
    gpio(28, 0);
}

void stm32_reset(int v)
{
    gpio(28, v == 1);
}

void stm32_program(int v)
{
    gpio(26, v == 1);
}

bool needToUnlockLockCard()
{
    // The whole text must match: with "spi_try" the card is left alone.
    return strcmp(getBootConfig(), "spi_enabled") == 0;
}

int STM32_Upgrade(const char *path)
{
    // Decided once, so that removing and setting the password go together even if the boot setting
    // reads differently after the update.
    bool unlock = needToUnlockLockCard();
    zlog_notice(cat, "STM32_Upgrade");

    // nothing else may use the line or the pulse device meanwhile
    zel::RunProgram({"ppsctl", "-B", "-F", "/dev/pps0"});
    zel::RunProgram({"killall", "fixprobe"});
    waitForProcToStop("gpsd", 500, 6);
    waitForProcToStop("ntpd", 500, 6);

    writeValue("/sys/bus/i2c/devices/1-0042/program", "1");
    writeValue("/sys/class/gpio/export", "26");
    writeValue("/sys/class/gpio/export", "27");
    writeValue("/sys/class/gpio/gpio26/direction", "out");
    writeValue("/sys/class/gpio/gpio27/direction", "out");

    // Only SD_FATAL stops the update. The check comes before STM32_Init(), so the chip has not
    // been restarted when this returns.
    if (unlock && removeSdCardAutoPassword(kCard) == SD_FATAL) {
        // the card cannot be reached: leave the microcontroller alone
        zlog_error(cat, "Could not remove the SD card password");
        return STM32_FAILED;
    }

    STM32_Init();
    sleepMs(2);
    gpio(27, 1);

    // A port that does not open still leads to the release below; returning here would leave the
    // chip in its bootloader.
    int result = openPort() ? update(path) : STM32_PORT_FAILED;

    stm32_release();
    closePort();
    // Runs after success and failure alike. An error here is logged but does not change the
    // update's result.
    if (unlock && addSdCardAutoPassword(kCard) != 1)
        zlog_error(cat, "Could not set the SD card password");
    return result;
}
