// Boot configuration, process waits, sensor FPGA and the device-status
// segment (see camcore_services.h).
#include "camcore_services.h"

#include "board.h"
#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// ---- FPGA ----

constexpr const char *kFpgaVersionFact = "/run/camcore/board/fpga_version";

// out must have room for CAM_FPGA_VERSION_LEN characters and the terminator; longer text is cut.
void copyVersion(char *out, const std::string &text)
{
    snprintf(out, CAM_FPGA_VERSION_LEN + 1, "%s", text.c_str());
}

// The user code of a JEDEC file ("UH<hex>*" at a line start) as "0x%08X".
bool jedecVersion(const std::string &path, std::string &out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "UH") != 0)
            continue;
        unsigned long code = 0;
        size_t digits = 0;
        // Stops at the first character that is not a hex digit, shifting four bits per digit:
        // UH1a2B* goes through 0x1, 0x1a and 0x1a2 to 0x1a2b and is returned as 0x00001A2B.
        for (size_t i = 2; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
            code = (code << 4) | static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // The first UH line decides the result. More than eight digits would not fit the 32-bit
        // user code, so the file is rejected instead of the value being cut.
        if (digits == 0 || digits > 8)
            return false;
        char text[16];
        snprintf(text, sizeof text, "0x%08lX", code);
        out = text;
        return true;
    }
    return false;
}

// ---- processes ----

// The last path component of /proc/<pid>/cmdline's first word.
std::string commandName(const char *pid)
{
    std::string path = std::string("/proc/") + pid + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // Kernel threads have an empty cmdline, and a process may exit between the directory scan and
    // this read; both end up without a name.
    if (n <= 0)
        return "";
    buf[n] = '\0';
    // Arguments in cmdline are separated by NUL bytes, so the search stops at the end of the first
    // word and slashes in later arguments do not count.
    const char *base = strrchr(buf, '/');
    return base ? base + 1 : buf;
}

// Checks up to tries times and sleeps only between checks, so 3 tries at 100 ms sleep for at most
// 200 ms. Returns true as soon as the process state equals running.
bool waitFor(const char *name, uint32_t intervalMs, int tries, bool running)
{
    for (int i = 0; i < tries; ++i) {
        if ((isProcRunning(name) != 0) == running)
            return true;
        if (i + 1 < tries)
            zel::GetClock().SleepFor(std::chrono::milliseconds(intervalMs));
    }
    // With tries of 0 or less the loop never runs, and the answer is a single check without
    // sleeping.
    return tries > 0 ? false : (isProcRunning(name) != 0) == running;
}

// ---- device-status segment ----

constexpr size_t kDevStatusBytes = 64;
// Guards the pointer g_dev, not the words it points to.
std::mutex g_devLock;
uint32_t *g_dev;

// Word `at` of the mapped segment, or nullptr. Callers hold no lock: the
// words are read and written with atomic operations.
uint32_t *devWord(size_t at)
{
    std::lock_guard<std::mutex> g(g_devLock);
    return g_dev ? g_dev + at : nullptr;
}

int setDevWord(size_t at, uint32_t value)
{
    uint32_t *w = devWord(at);
    if (!w)
        return -1;
    __atomic_store_n(w, value, __ATOMIC_RELEASE);
    return 0;
}

// Returns 0 when the segment is not open, which a caller cannot tell from a stored 0.
uint32_t getDevWord(size_t at)
{
    uint32_t *w = devWord(at);
    return w ? __atomic_load_n(w, __ATOMIC_ACQUIRE) : 0;
}

// Writes a board fact (creating the board directory).
bool writeBoardFact(const std::string &devicePath, const std::string &text)
{
    std::string path = zel::RootPath(devicePath);
    // Creates each parent directory in turn, starting after the leading slash. Results of mkdir
    // are ignored because the directories often exist already; a real failure shows up when the
    // file is opened and flushed.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushing here brings a failed open or write into the return value, which the destructor
    // could not report.
    return static_cast<bool>(out.flush());
}

} // namespace

// segment.cpp
void *camcoreMapSegment(const char *name, size_t size);
void camcoreUnmapSegment(void *base, size_t size);

extern "C" {

// Returns the first line of the boot configuration without trailing carriage returns and spaces,
// cut to 63 characters. A missing file gives empty text, not null. The buffer belongs to the
// calling thread and is overwritten by that thread's next call.
const char *getBootConfig(void)
{
    static thread_local char text[64];
    text[0] = '\0';
    std::ifstream in(zel::RootPath(CAM_BOOT_CONFIG_PATH));
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        snprintf(text, sizeof text, "%s", line.c_str());
    }
    return text;
}

// Compares the whole base name of each process's first command word, so a partial name does not
// match. Returns 0 as well when /proc cannot be opened.
int isProcRunning(const char *name)
{
    if (!name || !*name)
        return 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int found = 0;
    pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        // Only entries starting with a digit are processes. The caller itself is skipped, so a
        // program can look for another instance of its own name.
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])) || atoi(e->d_name) == self)
            continue;
        if (commandName(e->d_name) == name) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// Returns 1 once no such process is found, 0 if one is still there after the last check.
int waitForProcToStop(const char *name, uint32_t intervalMs, int tries)
{
    return waitFor(name, intervalMs, tries, false) ? 1 : 0;
}

int waitForProcToStart(const char *name, uint32_t intervalMs, int tries)
{
    return waitFor(name, intervalMs, tries, true) ? 1 : 0;
}

int getProgrammedFpgaVersion(char *version)
{
    if (!version)
        return 0;
    // Cleared before the checks, so every later failure leaves an empty string in the caller's
    // buffer.
    version[0] = '\0';
    if (camcoreBoardValue("fpga_absent", 0))
        return 0;
    std::string text = camcoreBoardText("fpga_version");
    if (text.empty())
        return 0;
    copyVersion(version, text);
    return 1;
}

int getFileFpgaVersion(const char *path, char *version)
{
    if (!path || !version)
        return 0;
    version[0] = '\0';
    std::string text;
    if (!jedecVersion(zel::RootPath(path), text))
        return 0;
    copyVersion(version, text);
    return 1;
}

// Simulates programming by storing the file's user code under fpga_version, the fact name that
// getProgrammedFpgaVersion asks for. The call is journalled before the checks, so failed attempts
// are recorded too.
int programFpga(const char *path)
{
    if (!path)
        return -1;
    camcoreJournal("programFpga %s", path);
    std::string text;
    if (camcoreBoardValue("fpga_program_fails", 0) || !jedecVersion(zel::RootPath(path), text))
        return -1;
    return writeBoardFact(kFpgaVersionFact, text) ? 0 : -1;
}

void *open_dev_status_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_devLock);
    if (!g_dev)
        g_dev = static_cast<uint32_t *>(camcoreMapSegment("/dev_status", kDevStatusBytes));
    return g_dev;
}

// Once the pointer is null, the setters return -1 and the getters 0 until the segment is opened
// again.
void close_dev_status_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_devLock);
    if (g_dev) {
        camcoreUnmapSegment(g_dev, kDevStatusBytes);
        g_dev = nullptr;
    }
}

int setSdAgeShm(uint32_t age)
{
    return setDevWord(0, age);
}

int setBatteryAgeShm(uint32_t age)
{
    return setDevWord(1, age);
}

// A single atomic addition, so increments made at the same time from several threads or processes
// are all counted; a get followed by a set could lose some.
int incrBatteryAgeShm(void)
{
    uint32_t *w = devWord(1);
    if (!w)
        return -1;
    __atomic_add_fetch(w, 1u, __ATOMIC_ACQ_REL);
    return 0;
}

uint32_t getSdAgeShm(void)
{
    return getDevWord(0);
}

uint32_t getBatteryAgeShm(void)
{
    return getDevWord(1);
}

} // extern "C"
