// agekeeper's start-up, hourly saver thread, message loop and exit.
#include "agekeeper.h"

#include "cam_common.h"
#include "cam_daemon.h"
#include "camcore.h"
#include "camcore_services.h"
#include "stash.h"
#include "zelsys/clock.h"


#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

namespace {

// The battery age advances once per period, so this length is also the unit that age counts in.
constexpr auto kSavePeriod = std::chrono::seconds(3600);

int g_queue = -1;
bool g_mapped = false; // set before the saver starts, cleared after it ended
std::mutex g_saverLock;
std::condition_variable g_saverWake;
bool g_stopSaver = false; // guarded by g_saverLock
std::thread g_saver;

uint32_t get32(const uint8_t *b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put32(uint8_t *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sleeps one save period of clock time; false when told to stop first.
bool sleepPeriod()
{
    std::unique_lock<std::mutex> lk(g_saverLock);
    // The predicate reads the flag under the lock, so a stop set before the wait begins is still
    // seen.
    return !zel::GetClock().WaitFor(g_saverWake, lk, kSavePeriod, [] { return g_stopSaver; });
}

void stopSaver()
{
    {
        std::lock_guard<std::mutex> g(g_saverLock);
        g_stopSaver = true;
    }
    g_saverWake.notify_all();
    // The lock is released by now, as the saver needs it to wake and leave. Without a started
    // saver there is nothing to join.
    if (g_saver.joinable())
        g_saver.join();
}

void saveDevStatusToEepromThread()
{
    while (sleepPeriod()) {
        // Saving comes first, so the record trails the segment by one: from 100, two periods leave
        // 101 stored and 102 in the segment.
        saveDevStatusToEeprom();
        incrBatteryAgeShm();
    }
}

} // namespace

void saveDevStatusToEeprom()
{
    if (!g_mapped)
        return;
    // The record is read before it is written so that bytes 8 to 11, not set here, go back
    // unchanged; the save fills bytes 12 to 15 with the CRC.
    uint8_t rec[STASH_DEVSTATUS_LEN] = {};
    PersistGetDevStatus(rec); // an invalid record keeps its reserved word as read
    uint32_t sd = getSdAgeShm();
    uint32_t battery = getBatteryAgeShm();
    put32(rec, 0, sd);
    put32(rec, 4, battery);
    zlog_debug(cat, "Writing SD Age to EEPROM %u, battery age %u", sd, battery);
    PersistSaveDevStatus(rec);
}

int ageStartUp(int argc, char **argv)
{
    zel_start_logging("agekeeper");
    g_mapped = open_dev_status_shared_mem() != nullptr;

    int background = 0;
    if (camParseBackgroundOption(argc, argv, "agekeeper", &background) != 0)
        return -1;
    camDaemonise(background);

    zlog_notice(cat, "Reading Device Status out of EEPROM");
    uint8_t rec[STASH_DEVSTATUS_LEN] = {};
    if (PersistGetDevStatus(rec) != 1) {
        zlog_warn(cat, "No valid device status struct found in persistent storage");
        // A failed read can leave erased 0xFF bytes in rec, which would load as ages of
        // 4294967295.
        memset(rec, 0, sizeof rec);
        PersistSaveDevStatus(rec);
    }
    setSdAgeShm(get32(rec, 0));
    setBatteryAgeShm(get32(rec, 4));

    g_stopSaver = false;
    // Started only after both ages are loaded, so a save cannot put older segment values over the
    // record.
    g_saver = std::thread(saveDevStatusToEepromThread);

    int ok = 0;
    g_queue = camStartIpc(nullptr, 0, "write_msg_queue ", &ok);
    return 0;
}

bool ageLoopPass()
{
    CamIpcMsg msg;
    // No queue and no message both count as an ordinary pass.
    if (g_queue < 0 || receive_msg(g_queue, &msg) <= 0)
        return true;
    if (msg.id == MSG_PWR_DOWN)
        return false;
    camHandleCommonMessage(msg.id); // other ids are ignored
    return true;
}

int ageShutDown(const char *program)
{
    zlog_notice(cat, "Terminating %s process...", program);
    // The saver is joined first so that two saves cannot overlap, and the segment stays mapped
    // until the last save has read it.
    stopSaver();
    saveDevStatusToEeprom();
    close_dev_status_shared_mem();
    g_mapped = false;
    int status = camStopIpc(g_queue, nullptr, "write_msg_queue ");
    zel_stop_logging();
    return status;
}
