// Keys, screens, the screen thread, alert playback, the battery log and
// power saving. Only their names and the few steps the core relies on live
// here for now; the key, screen, alert and battery work replaces them.
#include "panelctl.h"
#include "ui_log.h"

namespace {

std::atomic<bool> g_sleepAllowed{true};
std::atomic<bool> g_repairFatMode{false};
std::atomic<uint32_t> g_recStartTick{0};
std::atomic<uint32_t> g_autostopTick{0};
std::atomic<bool> g_waitForCharge{false};
std::atomic<bool> g_displayForceBreak{false};

} // namespace

// ---- keys ----

void newButtonThread(void *)
{
    while (workerSleepMs(1000)) {
    }
}

void uiBtnExtRecButton(bool run)
{
    UI_DEBUG("record key (handler %s)", run ? "runs" : "skipped");
}

void uiBtnExtDock(bool docked)
{
    UI_DEBUG("dock event %d", docked ? 1 : 0);
}

void uiPwrCliButton()
{
    UI_NOTICE("CLI Power button pressed");
    UI_NOTICE("CLI Power button released");
}

void uiExtBtnCovert()
{
    UI_NOTICE("%s", "uiExtBtnCovert");
}

void uiExtBtnResetBacklight() {}

void uiSetSleepAllowed(bool allowed)
{
    g_sleepAllowed.store(allowed, std::memory_order_relaxed);
}

bool uiIsSleepAllowed()
{
    return g_sleepAllowed.load(std::memory_order_relaxed);
}

void uiSetRepairFATMode(bool on)
{
    g_repairFatMode.store(on, std::memory_order_relaxed);
}

bool uiGetRepairFATMode()
{
    return g_repairFatMode.load(std::memory_order_relaxed);
}

bool uiInCovertMode()
{
    return uiConfig()->covertMode != 0;
}

void setCovertOn()
{
    UI_NOTICE("Setting COVERT ON");
}

void setCovertOff()
{
    UI_NOTICE("Setting COVERT OFF");
}

// ---- screens ----

// The state changes the screens make without drawing: the docked check at
// power-up, a recording moving on, and the ends of the timed notices.
void uiFunctions(void *)
{
    for (;;) {
        run_state top = run_states.get();
        if (top == SHUT_DOWN)
            return;
        int docked = 0;
        switch (top) {
        case PRE_RUNNING:
            if (zelGetSystemBinary(0, &docked) == 0)
                uiSetState(docked ? PRE_RUNNING_DOCKED : PRE_RUNNING_NOT_DOCKED);
            break;
        case PRE_RECORDING:
            uiSetState(RECORDING);
            break;
        case RECORDING_PERIODIC_ALERT:
            if (!workerSleepMs(500))
                return;
            run_states.clear(RECORDING_PERIODIC_ALERT);
            break;
        case RECORDING_MAX_EVENT_TIME_WARNING_CANCELED:
            if (!workerSleepMs(1250))
                return;
            run_states.clear(RECORDING_MAX_EVENT_TIME_WARNING_CANCELED);
            break;
        default:
            break;
        }
        if (!workerSleepMs(100))
            return;
    }
}

uint32_t uiGetRecStartTime()
{
    return g_recStartTick.load(std::memory_order_relaxed);
}

void uiDisplaySetRecStartTime(uint32_t seconds)
{
    g_recStartTick.store(getSysTick() + toSysTicks(seconds), std::memory_order_relaxed);
}

void uiDisplaySetMaxEventTime(uint32_t tick)
{
    UI_NOTICE("%s %d", "uiDisplaySetMaxEventTime", static_cast<int>(tick));
    g_autostopTick.store(tick, std::memory_order_relaxed);
}

void uiDisplaySetWaitForCharge()
{
    g_waitForCharge.store(true, std::memory_order_relaxed);
}

void uiDisplayClearInfoCycle() {}

void uiDisplaySetMode(int mode)
{
    zelSendSystemCommand(0, mode >= 1 && mode <= 22 ? mode : 1, nullptr);
}

void uiDisplayForceBreak()
{
    g_displayForceBreak.store(true, std::memory_order_relaxed);
}

// ---- alerts ----

int ProcessActions(const char *path)
{
    UI_DEBUG("actions file %s not read yet", path);
    return 0;
}

void DeleteActions() {}

void uiPlayAlerts(int action)
{
    UI_INFO("alert %d", action);
}

// ---- battery log and mobile charger ----

void uiStartBatteryLogging() {}

void uiStopBatteryLogging() {}

void handleMobileCharger() {}

int getDockedBatteryAbnormalCount()
{
    return 0;
}
