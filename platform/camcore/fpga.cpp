// Sensor FPGA: versions, programming and register reads (see
// camcore_tools.h). Every call leaves a journal line.
#include "camcore_tools.h"

#include "board.h"
#include "camcore.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Models the sensor FPGA with files: programFpga takes the user code from a JEDEC file and stores
// it as the version fact, which getProgrammedFpgaVersion later returns. Both version getters
// therefore yield the same text after a successful programming. A nonzero fpga_absent fact makes
// programming, register reads and the programmed version fail, but not reading a file's version.
// Output buffers are emptied before the work starts, so a failed call leaves an empty string.
constexpr const char *kVersionFact = "/run/camcore/board/fpga_version";

void copyText(char *out, size_t size, const std::string &text)
{
    snprintf(out, size, "%s", text.c_str());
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
        // Each digit shifts the code by four bits, and the first character that is not hex ends
        // it. "UH1A2B*" gives "0x00001A2B".
        for (size_t i = 2; i < line.size() && isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
            int c = tolower(static_cast<unsigned char>(line[i]));
            code = (code << 4) | static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // Over eight digits would not fit the 32-bit form. The first "UH" line decides, so a bad
        // one fails the file even if another follows.
        if (digits == 0 || digits > 8)
            return false;
        char text[16];
        snprintf(text, sizeof text, "0x%08lX", code);
        out = text;
        return true;
    }
    return false;
}

bool fpgaAnswers() { return camcoreBoardValue("fpga_absent", 0) == 0; }

bool storeVersion(const std::string &version)
{
    std::string path = zel::RootPath(kVersionFact);
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    // O_NOFOLLOW makes the open fail if the version file itself is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
    return close(fd) == 0 && ok;
}

} // namespace

extern "C" {

int getProgrammedFpgaVersion(char *version)
{
    if (!version)
        return 0;
    version[0] = '\0';
    // An absent FPGA and a missing version are treated alike: both are journaled as "-" and return
    // 0.
    std::string text = fpgaAnswers() ? camcoreBoardText("fpga_version") : std::string();
    camcoreJournal("getProgrammedFpgaVersion %s", text.empty() ? "-" : text.c_str());
    if (text.empty())
        return 0;
    // The caller's buffer needs CAM_FPGA_VERSION_LEN + 1 bytes; longer text is cut to fit.
    copyText(version, CAM_FPGA_VERSION_LEN + 1, text);
    return 1;
}

int getFileFpgaVersion(const char *path, char *version)
{
    if (!path || !version)
        return 0;
    version[0] = '\0';
    std::string text;
    bool ok = jedecVersion(zel::RootPath(path), text);
    camcoreJournal("getFileFpgaVersion %s %s", path, ok ? text.c_str() : "-");
    if (!ok)
        return 0;
    copyText(version, CAM_FPGA_VERSION_LEN + 1, text);
    return 1;
}

int programFpga(const char *path)
{
    camcoreJournal("programFpga %s", path ? path : "-");
    std::string text;
    // The checks run left to right, so the file is parsed only if the FPGA answers and no failure
    // is set. Storing comes last, so a failed check keeps the old version.
    if (!path || !fpgaAnswers() || camcoreBoardValue("fpga_program_fails", 0) != 0 ||
        !jedecVersion(zel::RootPath(path), text))
        return -1;
    return storeVersion(text) ? 0 : -1;
}

int readFpgaRegister(int reg, char *value)
{
    if (!value)
        return 0;
    value[0] = '\0';
    // Journaled before the range and board checks, so refused reads are recorded too.
    camcoreJournal("readFpgaRegister %d", reg);
    if (reg < 0 || reg > 4 || !isKavroType(16) || !fpgaAnswers())
        return 0;
    char name[96];
    snprintf(name, sizeof name, CAM_FPGA_REGISTER_PATH, reg);
    int fd = open(zel::RootPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0)
        return 0;
    buf[n] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    // Copies what was read plus its terminator, at most 16 bytes, so value needs that much room.
    // The text already ends at the first line break.
    memcpy(value, buf, static_cast<size_t>(n) + 1);
    return 1;
}

}
