// Helpers the camera's command-line tools share (see toolkit.h).
#include "toolkit.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace camtool {

// Prints usage and leftover arguments, sends texts as messages, and opens files and sleeps through
// the zelsys root and clock; the line arrays must end with a null pointer.
void PrintUsage(const char *program, const char *const lines[])
{
    printf("Usage %s: \n", program);
    PrintLines(lines);
}

void PrintLines(const char *const lines[])
{
    for (size_t i = 0; lines[i]; ++i)
        puts(lines[i]);
}

bool PrintNonOptions(int argc, char *const argv[], int first)
{
    if (first >= argc)
        return false;
    printf("non-option ARGV-elements: ");
    for (int i = first; i < argc; ++i)
        printf("%s ", argv[i]);
    printf("\n");
    return true;
}

void SendText(const char *process, uint8_t id, const char *text)
{
    // The count includes the NUL, so an empty text still sends one byte.
    size_t n = strlen(text) + 1;
    if (n > 0xffff)
        n = 0xffff; // send_msg refuses it: too long for a message
    (void)send_msg(process, id, text, static_cast<uint16_t>(n));
}

int OpenForDaemon(const std::string &devicePath, int extraFlags, mode_t mode)
{
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    return open(zel::RootPath(devicePath).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, mode);
}

void SleepSeconds(unsigned seconds)
{
    // The ull factor widens the product, which would overflow 32 bits from 4294968 seconds on.
    zel::GetClock().SleepFor(std::chrono::milliseconds(1000ull * seconds));
}

} // namespace camtool
