// Battery, temperature and boot facts, and the texts of shutdown reasons
// and error codes (see camcore.h).
#include "camcore.h"

#include "board.h"

#include <cstdio>

extern "C" {

// The array is sized by CAM_SHUTDOWN_REASONS, so the texts must keep in step with it: a missing
// one would leave a null pointer at the end.
const char *const shutDownCodes_strings[CAM_SHUTDOWN_REASONS] = {
    "User shutdown",         "Battery critically low", "Temperature too high", "Inactivity timeout",
    "Software upgrade",      "Docked power off",       "Watchdog restart",
};

// Passes 100, a full battery, as the default for the board fact.
int getBatteryPercent(void)
{
    return static_cast<int>(camcoreBoardValue("battery_percent", 100));
}

unsigned getBatteryVolts(void)
{
    return static_cast<unsigned>(camcoreBoardValue("battery_mv", 4100));
}

int getTemperature(void)
{
    return static_cast<int>(camcoreBoardValue("temperature", 25));
}

int getBatteryAbnormal(void)
{
    // Turns whatever non-zero value is stored into 1.
    return camcoreBoardValue("battery_abnormal", 0) != 0;
}

const char *getBootStatus(void)
{
    // Each thread has its own buffer, so the returned pointer stays usable until the same thread
    // calls again. Longer texts are cut to 63 characters, and an empty one is replaced by "sd".
    static thread_local char text[64];
    std::string s = camcoreBoardText("boot_status");
    snprintf(text, sizeof text, "%s", s.empty() ? "sd" : s.c_str());
    return text;
}

namespace {

struct ErrorText {
    int code;
    const char *text;
    const char *severity;
};

// Text and severity share one row per code, so a new error is added here once. Codes must stay
// unique because the search stops at the first match.
const ErrorText kErrors[] = {
    {1, "Record location cannot be opened", "critical"},
    {30, "Boot flash not in use", "warning"},
    {35, "Sensor configuration failed", "critical"},
    {36, "No microphone input", "warning"},
    {37, "No transfer station network", "warning"},
    {38, "Card repair timed out", "warning"},
    {100, "IPC could not start", "critical"},
    {120, "Software upgrade failed", "warning"},
    {302, "No video frames", "critical"},
    {402, "No audio frames", "critical"},
    {502, "Transfer station configuration failed", "warning"},
    {503, "Transfer station link failed", "warning"},
};

const ErrorText *findError(int code)
{
    for (const auto &e : kErrors) {
        if (e.code == code)
            return &e;
    }
    return nullptr;
}

} // namespace

// Codes missing from the table still give a printable text, never a null pointer.
const char *getErrorCodeString(int code)
{
    const ErrorText *e = findError(code);
    return e ? e->text : "Unknown error";
}

const char *getErrorSeverity(int code)
{
    const ErrorText *e = findError(code);
    return e ? e->severity : "unknown";
}

} // extern "C"
