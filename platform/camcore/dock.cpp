// Low-battery, dock and backlight facts (see camcore_dock.h).
#include "camcore.h"

#include "board.h"

#include <cctype>

extern "C" {

// Reads each fact anew, defaulting to battery not low, no dock and backlight allowed. A dock type
// must be one letter and is returned in upper case: "b" gives 66, while "AB" gives 0.
int getLowBatteryState(void)
{
    return camcoreBoardValue("low_battery", 0) != 0;
}

int getDockType(void)
{
    std::string w = camcoreBoardText("dock_type");
    while (!w.empty() && isspace(static_cast<unsigned char>(w.back())))
        w.pop_back();
    if (w.size() != 1 || !isalpha(static_cast<unsigned char>(w[0])))
        return 0;
    return toupper(static_cast<unsigned char>(w[0]));
}

int isBacklightAllowed(void)
{
    return camcoreBoardValue("backlight_allowed", 1) != 0;
}

} // extern "C"
