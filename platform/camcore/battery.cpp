// Charger and battery facts (see camcore_battery.h).
#include "camcore.h"
#include "camcore_battery.h"

#include "board.h"
#include "zelsys/root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" {

// Facts are re-read from their files on each call, with nothing cached, so a changed file shows at
// the next getter call. The int getters fall back to 0 when a fact is missing, while
// zelGetSystemUnsignedInt reports -1 and leaves *out untouched. clearAdcStuckState writes the same
// fact that getAdcStuckState reads.
int zelGetSystemUnsignedInt(int index, unsigned *out)
{
    if (!out || index < 0)
        return -1;
    char name[32];
    snprintf(name, sizeof name, "uint%d", index);
    std::string text = camcoreBoardText(name);
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x1F" gives 31, "31" gives 31 and "010" gives 8.
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || end == text.c_str())
        return -1;
    *out = static_cast<unsigned>(v);
    return 0;
}

int getBatteryFault(void)
{
    return static_cast<int>(camcoreBoardValue("battery_fault", 0));
}

int getBatteryStatus(void)
{
    return static_cast<int>(camcoreBoardValue("battery_status", 0));
}

int getBatteryRate(void)
{
    return static_cast<int>(camcoreBoardValue("battery_rate", 0));
}

int getAdcStuckState(void)
{
    return static_cast<int>(camcoreBoardValue("adc_stuck", 0));
}

void clearAdcStuckState(void)
{
    std::string path = zel::RootPath("/run/camcore/board/adc_stuck");
    // The temporary stream closes at the end of this statement, so the file is written before the
    // journal line.
    std::ofstream(path, std::ios::trunc) << "0";
    camcoreJournal("clearAdcStuckState");
}

int getPChrg(void)
{
    return static_cast<int>(camcoreBoardValue("pchrg", 0));
}

} // extern "C"
