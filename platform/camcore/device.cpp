// Device calls: board facts read from files, every output recorded in the
// journal (see camcore.h), sysfs attributes as files under the root.
#include "camcore.h"

#include "board.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Stands in for hardware with files: inputs are read from board and register files, and outputs
// are appended to a journal or written to a file and then journaled. Paths go through
// zel::RootPath just before use, so callers pass them without the root. Facts are not cached. The
// state held in memory is the I2C slot table, shared under g_i2cLock. Success values differ
// between calls, so check each one before testing a result.
constexpr const char *kJournal = "/run/camcore/journal";
constexpr const char *kBoardDir = "/run/camcore/board/";
constexpr const char *kFpgaDir = "/run/camcore/fpga/";
constexpr int kMaxI2c = 16;

// Creates each directory above the last slash but not the final component: "/run/camcore/journal"
// makes "/run" and "/run/camcore". mkdir results are ignored because existing directories are
// normal; a real failure shows when the file is opened.
void makeParents(const std::string &path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// The whole file as text (at most 255 bytes); false when it cannot be read.
bool readText(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

bool writeText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closing can report a delayed write error, so its result counts too. The descriptor is closed
    // even after a short write.
    return close(fd) == 0 && ok;
}

// A decimal board fact; def when the file is missing or not a number.
long boardValue(const char *name, long def)
{
    std::string text;
    if (!readText(zel::RootPath(std::string(kBoardDir) + name), text))
        return def;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    // If no digits were parsed, end stays at the start: "12\n" gives 12, while "off" or an empty
    // file gives def.
    return end == text.c_str() ? def : v;
}

} // namespace

long camcoreBoardValue(const char *name, long def)
{
    return boardValue(name, def);
}

std::string camcoreBoardText(const char *name)
{
    std::string text;
    if (!readText(zel::RootPath(std::string(kBoardDir) + name), text))
        return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

std::mutex g_i2cLock;
int g_i2cAddress[kMaxI2c]; // 0 = free slot

// Gives 0 for both an out-of-range handle and a closed slot, so callers need one test.
int i2cAddress(int h)
{
    std::lock_guard<std::mutex> g(g_i2cLock);
    return h >= 0 && h < kMaxI2c ? g_i2cAddress[h] : 0;
}

int vjournal(const char *format, va_list args)
{
    char text[600];
    int n = snprintf(text, sizeof text, "%s ", getProcessName());
    // Long messages are cut, with one byte held back. The newline then replaces the terminator, so
    // the text is no longer a C string and the write must go by len.
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n) - 1, format, args);
    size_t len = strlen(text);
    text[len++] = '\n';
    std::string path = zel::RootPath(kJournal);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Parent directories are made only after an open fails, so the usual append costs a single
    // open.
    if (fd < 0) {
        makeParents(path);
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return -1;
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len); // one write: lines never interleave
    close(fd);
    return ok ? 0 : -1;
}

// The 0 in the attribute says the arguments arrive as a va_list, so the compiler checks only the
// format string. Text is cut at 255 characters before it is journaled.
__attribute__((format(printf, 3, 0))) int lcdText(const char *call, int layout, const char *format, va_list args)
{
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    return camcoreJournal("%s %d %s", call, layout, text);
}

} // namespace

extern "C" {

int camcoreJournal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = vjournal(format, args);
    va_end(args);
    return rc;
}

int getBoardType(void)
{
    return static_cast<int>(boardValue("type", 0));
}

// True if any bit of the mask is set in the variant: variant 18 matches mask 16 and also mask 2,
// but not mask 4.
int isKavroType(int mask)
{
    return (boardValue("variant", 0) & mask) != 0;
}

int twoPieceSensorType(void)
{
    return static_cast<int>(boardValue("sensor_type", 3));
}

int isSensorRecButtonPressed(void)
{
    return boardValue("rec_button", 0) != 0;
}

int setSensorRecordLed(int level)
{
    return camcoreJournal("setSensorRecordLed %d", level);
}

int setSensorPowerLed(int level)
{
    return camcoreJournal("setSensorPowerLed %d", level);
}

// A missing register file reads as 0, just like a stored 0. File names use bare hex, so register
// 26 is the file "1a".
int readFpgaRegisterVal(int reg)
{
    char name[32];
    snprintf(name, sizeof name, "%s%x", kFpgaDir, static_cast<unsigned>(reg));
    std::string text;
    if (!readText(zel::RootPath(name), text))
        return 0;
    return static_cast<int>(strtol(text.c_str(), nullptr, 0));
}

// Returns 1 on success and 0 on failure. The value is stored in decimal, which the base 0 parse in
// readFpgaRegisterVal reads back, and the journal line is written only after the store succeeds.
int writeFpgaRegister(int reg, int value)
{
    char name[32];
    snprintf(name, sizeof name, "%s%x", kFpgaDir, static_cast<unsigned>(reg));
    std::string path = zel::RootPath(name);
    makeParents(path);
    if (!writeText(path, std::to_string(value)))
        return 0;
    camcoreJournal("writeFpgaRegister 0x%x 0x%x", static_cast<unsigned>(reg), static_cast<unsigned>(value));
    return 1;
}

int i2cOpen(int address)
{
    // Addresses beyond this range are reserved on a 7-bit bus. Refusing 0 also keeps it usable as
    // the free-slot mark.
    if (address < 0x03 || address > 0x77)
        return -1;
    std::lock_guard<std::mutex> g(g_i2cLock);
    // The lowest free slot becomes the handle. The same address may be opened twice and gets two
    // handles; with all 16 slots taken the call returns -1.
    for (int h = 0; h < kMaxI2c; ++h) {
        if (g_i2cAddress[h] == 0) {
            g_i2cAddress[h] = address;
            return h;
        }
    }
    return -1;
}

int i2cWrite8(int h, int reg, int value)
{
    int addr = i2cAddress(h);
    if (!addr)
        return -1;
    // Masking keeps the low byte, so a value of -1 is journaled as 0xff and 0x1ff also as 0xff.
    return camcoreJournal("i2cWrite8 0x%02x 0x%02x 0x%02x", addr, reg & 0xff, value & 0xff);
}

int i2cWrite16(int h, int reg, int value)
{
    int addr = i2cAddress(h);
    if (!addr)
        return -1;
    return camcoreJournal("i2cWrite16 0x%02x 0x%04x 0x%04x", addr, reg & 0xffff, value & 0xffff);
}

int i2cClose(int h)
{
    std::lock_guard<std::mutex> g(g_i2cLock);
    if (h < 0 || h >= kMaxI2c || g_i2cAddress[h] == 0)
        return -1;
    // The slot can be handed out by the next i2cOpen, so a handle must not be used after closing.
    g_i2cAddress[h] = 0;
    return 0;
}

// The file is written first and journaled after, so a failed write leaves an error in the log but
// no journal line. The journal shows the caller's path without the root.
int setStrValue(const char *path, const char *text)
{
    if (!path || !text || !writeText(zel::RootPath(path), text)) {
        zlog_error(cat, "cannot write %s", path ? path : "(null)");
        return -1;
    }
    return camcoreJournal("setStrValue %s %s", path, text);
}

int setValue(const char *path, long value)
{
    if (!path || !writeText(zel::RootPath(path), std::to_string(value))) {
        zlog_error(cat, "cannot write %s", path ? path : "(null)");
        return -1;
    }
    return camcoreJournal("setValue %s %ld", path, value);
}

// Base 16 applies with or without a prefix: "10" gives 16 and "0xff" gives 255. A result of -1
// means a null path, an unreadable file or no digits.
long getHexValue(const char *path)
{
    std::string text;
    if (!path || !readText(zel::RootPath(path), text))
        return -1;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 16);
    return end == text.c_str() ? -1 : v;
}

int zelSendSystemCommand(int command, int value, const char *text)
{
    // A nonzero mcu_fail fact makes the command fail before anything is journaled. The result is 1
    // for failure and 0 for success.
    if (boardValue("mcu_fail", 0))
        return 1;
    if (text)
        return camcoreJournal("zelSendSystemCommand %d %d %s", command, value, text) ? 1 : 0;
    return camcoreJournal("zelSendSystemCommand %d %d", command, value) ? 1 : 0;
}

int zelGetSystemBinary(int index, int *out)
{
    if (!out || index < 0)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "%sbinary%d", kBoardDir, index);
    std::string text;
    if (!readText(zel::RootPath(name), text)) {
        *out = 0; // no such state on this board: not set
        return 0;
    }
    char *end = nullptr;
    // Base 10 only, and any nonzero number is reduced to 1, so "5" sets *out to 1. When no digits
    // are found, *out is left as it was.
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        return -1; // unreadable state
    *out = v != 0;
    return 0;
}

// The variadic front ends only gather their arguments, and lcdText does the shared formatting. The
// call name it is given is what tells the two apart in the journal.
int sendLcdChars(int layout, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = lcdText("sendLcdChars", layout, format, args);
    va_end(args);
    return rc;
}

int formatLcdChars(int layout, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = lcdText("formatLcdChars", layout, format, args);
    va_end(args);
    return rc;
}

int sendLcdMode(int mode)
{
    return camcoreJournal("sendLcdMode %d", mode);
}

} // extern "C"
