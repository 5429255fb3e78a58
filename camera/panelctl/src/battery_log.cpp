// The battery log ("zel_bat": one line a minute and at docking, undocking
// and battery-full events), the docked abnormal count, the overheat count
// and mobile-charger detection.
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Builds one comma-separated status line from the battery, memory and CPU readings, and updates
// the overheat and docked-abnormal counters while doing so. A timer callback drives uiLogBattery
// and rearms itself until uiStopBatteryLogging takes the timer handle away. The line, the start
// time and the CPU shares are handled under one lock, the timer handle under another. Separately,
// handleMobileCharger debounces the dock type once per call and announces a charger's arrival and
// removal with an alert and a message.
std::atomic<uint8_t> overheat_state{0};

namespace {

std::mutex g_batLogFileLock;
std::mutex g_timerLock; // guards g_batLogTimer
camTimer_t g_batLogTimer = nullptr;
zlog_category_t *g_batCategory = nullptr;
// Zero means that no interval is running; elapsed is then logged as 0.
int64_t g_batLogStart = 0; // wall seconds; under g_batLogFileLock
std::atomic<int> g_dockedAbnormalCount{0};
// Remembers that the current abnormal spell was already warned about, so the warning appears once
// per spell and not on each line.
bool g_abnormalReported = false; // under g_batLogFileLock
// Whole percentages, kept between calls: if /proc/stat cannot be read, the next line repeats the
// previous shares.
uint32_t g_jiffyColumn[7] = {};  // under g_batLogFileLock
uint64_t g_jiffyTotal = 0;

// Main thread only.
int g_mobileChargerState = 0;
// Calls since the state last changed; handleMobileCharger increments it at its end, in each state.
int g_mobileChargerCount = 0;

int64_t wallSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(zel::GetClock().WallNow().time_since_epoch()).count();
}

void zel_start_bat_logging(const char *name)
{
    g_batCategory = zlog_get_category(name);
    if (!g_batCategory)
        printf("Could not get category for %s\n", name);
}

// Logs kind 1 while docked and kind 3 otherwise. A failed read skips the line but still rearms the
// timer, so logging resumes at the next expiry.
void batLogTimerExpired(void *)
{
    int docked = 0;
    if (zelGetSystemBinary(0, &docked) == 0)
        uiLogBattery(docked ? 1 : 3);
    else
        UI_ERROR("Could not read sysfs for docked");
    // uiStopBatteryLogging clears the handle under this lock, so an expiry running at the same
    // time finds null and does not restart a timer about to be deleted.
    std::lock_guard<std::mutex> g(g_timerLock);
    if (g_batLogTimer)
        startTimer(g_batLogTimer, 60);
}

// Appends to buf (size n) at *at; never past the end.
__attribute__((format(printf, 4, 5))) void add(char *buf, size_t n, size_t &at, const char *format, ...)
{
    // The last byte is kept for the terminator, so at == n - 1 means full.
    if (at >= n - 1)
        return;
    va_list args;
    va_start(args, format);
    int w = vsnprintf(buf + at, n - at, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what fitted. With n = 512 and at = 500, a
    // 20-character text moves at to 511 and not to 520; otherwise n - at would wrap on the next
    // call.
    if (w > 0)
        at += static_cast<size_t>(w) < n - at ? static_cast<size_t>(w) : n - at - 1;
}

void publish(uint8_t id)
{
    if (send_msg_to_subsc(id, nullptr, 0) < 0)
        UI_ERROR("write_msg_queue");
}

} // namespace

// Takes no lock itself although it writes the shared columns; uiLogBattery calls it with
// g_batLogFileLock held.
void uiReadStats()
{
    FILE *f = fopen(zel::RootPath("/proc/stat").c_str(), "re");
    if (!f)
        return;
    char line[80];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok || line[0] != 'c')
        return;
    unsigned long long v[7] = {};
    int n = sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    // At least five columns must be read; those missing after that stay 0 from the initialiser.
    if (n <= 4)
        return;
    uint64_t sum = 0;
    for (unsigned long long x : v)
        sum += x;
    if (sum == 0)
        return; // nothing to divide by: keep the previous shares
    g_jiffyTotal = sum;
    // The division truncates, so the shares can add up to less than 100: three equal counts give
    // 33 each.
    for (int i = 0; i < 7; ++i)
        g_jiffyColumn[i] = static_cast<uint32_t>(100 * static_cast<uint64_t>(v[i]) / sum);
}

// Kind 0 starts an interval and resets the docked abnormal count, kind 3 ends the interval, and
// other kinds report the time since its start. The counters below change on each call, even when
// no log category was obtained.
void uiLogBattery(int kind)
{
    int percent = getBatteryPercent();
    unsigned mv = getBatteryVolts();
    int fault = getBatteryFault();
    int status = getBatteryStatus();
    std::lock_guard<std::mutex> g(g_batLogFileLock);
    int64_t now = wallSeconds();
    char m1 = ' ', m2 = ' ';
    double elapsed = 0;
    switch (kind) {
    case 0:
        g_batLogStart = now;
        g_dockedAbnormalCount.store(0);
        m2 = 'S';
        break;
    case 1:
        m2 = 'D';
        break;
    case 2:
        m1 = '*';
        m2 = 'D';
        break;
    case 3:
        // The length is taken before the start is cleared, so a second kind 3 in a row reports 0.
        elapsed = g_batLogStart ? static_cast<double>(now - g_batLogStart) : 0;
        g_batLogStart = 0;
        m2 = 'E';
        break;
    default:
        break;
    }
    if (kind != 3 && g_batLogStart)
        elapsed = static_cast<double>(now - g_batLogStart);
    struct sysinfo si;
    // Zeroed first so that a failing sysinfo logs 0 for memory and not stack contents.
    memset(&si, 0, sizeof si);
    sysinfo(&si);
    uiReadStats();

    char buf[512];
    size_t at = 0;
    add(buf, sizeof buf, at, "%c%c,%d,%d,%f,", m1, m2, percent, static_cast<int>(mv), elapsed);
    for (uint32_t c : g_jiffyColumn)
        add(buf, sizeof buf, at, "%u,", c);
    // freeram counts units of mem_unit bytes; the product shifted by 10 is KiB.
    add(buf, sizeof buf, at, "%lu,", static_cast<unsigned long>(si.freeram * si.mem_unit) >> 10);
    add(buf, sizeof buf, at, "%lu", static_cast<unsigned long>(si.bufferram * si.mem_unit) >> 10);
    static const char *const kSupply[] = {",ukwn VBUS", ",USB VBUS", ",Adpt VBUS", ",OTG VBUS"};
    // Bits 7-6 pick the supply and bits 5-4 the charge phase. Status 0x64 gives ",USB VBUS", ",Fst
    // chrg" and, from bit 2 further down, ",PG".
    add(buf, sizeof buf, at, "%s", kSupply[(status >> 6) & 3]);
    static const char *const kCharge[] = {",No chrg", ",Pr chrg", ",Fst chrg", ",Chrg Dne"};
    add(buf, sizeof buf, at, "%s", kCharge[(status >> 4) & 3]);
    if (status & 2)
        add(buf, sizeof buf, at, ",Thrm reg");
    if (status & 1)
        add(buf, sizeof buf, at, ",VSYS reg");
    // With fault 0 the whole block is left out, so the two "Nrm" texts show up only beside some
    // other fault bit. Fault 0x16 gives ",In Flt" and ",Hot NTC".
    if (fault) {
        if (fault & 0x80)
            add(buf, sizeof buf, at, ",Wdog exp");
        if (fault & 0x40)
            add(buf, sizeof buf, at, ",Bst Flt");
        static const char *const kChargeFault[] = {",Nrm chrg", ",In Flt", ",Thrm sdown", ",Sfty Time Exp"};
        add(buf, sizeof buf, at, "%s", kChargeFault[(fault >> 4) & 3]);
        if (fault & 0x08)
            add(buf, sizeof buf, at, ",BATOVP");
        int ntc = fault & 7;
        add(buf, sizeof buf, at, "%s", ntc == 0 ? ",Nrm NTC" : ntc == 5 ? ",Cld NTC" : ntc == 6 ? ",Hot NTC" : ",Inval NTC");
    }
    int abnormal = getBatteryAbnormal();
    if (abnormal) {
        add(buf, sizeof buf, at, ",Abnrml");
        if (!g_abnormalReported)
            UI_WARN("Battery entered abnormal state: %X %X %X %X", static_cast<unsigned>(fault),
                    static_cast<unsigned>(abnormal), static_cast<unsigned>(status),
                    static_cast<unsigned>(getBatteryRate()));
        g_abnormalReported = true;
        if (kind == 1)
            g_dockedAbnormalCount.fetch_add(1);
    } else {
        g_abnormalReported = false;
    }
    // Counts consecutive log lines with the hot code and stops at 5. One line with another code
    // sets it back to 0.
    if ((fault & 7) == 6) {
        uint8_t o = overheat_state.load();
        overheat_state.store(o < 5 ? static_cast<uint8_t>(o + 1) : 5);
    } else {
        overheat_state.store(0);
    }
    // Cleared once it has been put in the line, so the same occurrence is not reported again.
    if (getAdcStuckState()) {
        add(buf, sizeof buf, at, ",ADC Stuck");
        clearAdcStuckState();
    }
    add(buf, sizeof buf, at, ",%c", static_cast<char>(getDockType() & 0xff));
    add(buf, sizeof buf, at, ",%d", getTemperature());
    add(buf, sizeof buf, at, "%s", (status & 4) ? ",PG" : ",NPG");
    add(buf, sizeof buf, at, ",%d", getPChrg());
    if (g_batCategory)
        zlog_info(g_batCategory, "%s", buf);
}

void uiStartBatteryLogging()
{
    UI_NOTICE("%s", "uiStartBatteryLogging");
    zel_start_bat_logging("zel_bat");
    camTimer_t t = createTimer(batLogTimerExpired);
    // Storing the handle and starting the timer under one lock keeps a concurrent stop from
    // falling between the two.
    std::lock_guard<std::mutex> g(g_timerLock);
    g_batLogTimer = t;
    if (t)
        startTimer(t, 60);
}

void uiStopBatteryLogging()
{
    UI_NOTICE("%s", "uiStopBatteryLogging");
    camTimer_t t;
    {
        // The handle is taken out under the lock but deleted outside it, so a callback waiting for
        // g_timerLock can go on while deleteTimer runs.
        std::lock_guard<std::mutex> g(g_timerLock);
        t = g_batLogTimer;
        g_batLogTimer = nullptr;
    }
    if (!t || deleteTimer(t) != 0)
        UI_ERROR("Problem deleting battery log timer");
}

int getDockedBatteryAbnormalCount()
{
    return g_dockedAbnormalCount.load();
}

// Goes back to the start without alert or message. A charger still present is then confirmed and
// announced anew.
void clearMobileChargerState()
{
    g_mobileChargerState = 0;
    g_mobileChargerCount = 0;
}

// The fifth reading of 'M' in a row confirms a charger: the first enters state 1 and leaves the
// count at 1, the next three raise it to 4, and the fifth finds it above 3. Another dock type in
// between starts over silently.
void handleMobileCharger()
{
    int d = getDockType();
    switch (g_mobileChargerState) {
    case 1:
        if (d != 'M') {
            g_mobileChargerState = 0;
            g_mobileChargerCount = 0;
        } else if (g_mobileChargerCount > 3) {
            g_mobileChargerState = 2;
            g_mobileChargerCount = 0;
            uiResetChargeComplete();
            uiPlayAlerts(29);
            publish(MSG_MOBILE_CHARGER_CONNECTED);
        }
        break;
    case 2:
        // Removal is not debounced: one other reading ends the state and announces it.
        if (d != 'M') {
            g_mobileChargerState = 0;
            g_mobileChargerCount = 0;
            uiPlayAlerts(30);
            publish(MSG_MOBILE_CHARGER_DISCONNECTED);
        }
        break;
    default:
        if (d == 'M') {
            g_mobileChargerState = 1;
            g_mobileChargerCount = 0;
        }
        break;
    }
    g_mobileChargerCount++;
}
