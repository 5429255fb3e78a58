// Sensor FPGA register reads (see camcore_tools.h; versions and programming
// are in services.cpp). Every call leaves a journal line.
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

bool fpgaAnswers() { return camcoreBoardValue("fpga_absent", 0) == 0; }

} // namespace

extern "C" {

int readFpgaRegister(int reg, char *value)
{
    if (!value)
        return 0;
    value[0] = '\0';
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
    memcpy(value, buf, static_cast<size_t>(n) + 1);
    return 1;
}

}
