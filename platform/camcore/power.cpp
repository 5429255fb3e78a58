// Battery, dock and backlight facts (see camcore_power.h).
#include "camcore.h"

#include "zelsys/root.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The first word of a board fact file, or "" when it is missing.
std::string fact(const char *name)
{
    std::ifstream in(zel::RootPath(std::string("/run/camcore/board/") + name));
    std::string word;
    in >> word;
    return word;
}

long numberFact(const char *name, long def)
{
    std::string w = fact(name);
    char *end = nullptr;
    long v = strtol(w.c_str(), &end, 10);
    return w.empty() || *end != '\0' ? def : v;
}

} // namespace

extern "C" {

int getLowBatteryState(void)
{
    return numberFact("low_battery", 0) != 0;
}

int getDockType(void)
{
    std::string w = fact("dock_type");
    if (w.size() != 1 || !isalpha(static_cast<unsigned char>(w[0])))
        return 0;
    return toupper(static_cast<unsigned char>(w[0]));
}

int getBatteryVolts(void)
{
    return static_cast<int>(numberFact("battery_mv", 4000));
}

int isBacklightAllowed(void)
{
    return numberFact("backlight_allowed", 1) != 0;
}

} // extern "C"
