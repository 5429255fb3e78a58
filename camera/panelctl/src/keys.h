// The key table shared by the key handlers and the power-saving step, the
// input record of the key device, and the screens the screen thread runs.
#ifndef PANELCTL_KEYS_H
#define PANELCTL_KEYS_H

#include <cstddef>
#include <cstdint>
#include <mutex>

// One key device record: 16 bytes, little-endian u32 seconds, u32
// microseconds, u16 type, u16 code, s32 value.
struct KeyEvent {
    uint32_t seconds;
    uint32_t micros;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
constexpr size_t kKeyRecordSize = 16;
KeyEvent decodeKeyEvent(const unsigned char *record);

struct KeyEntry;
using KeyHandler = bool (*)(const KeyEvent &, KeyEntry &);
using KeyHoldHandler = int (*)(KeyEntry &);

struct KeyEntry {
    uint16_t code;
    uint16_t holdCount;
    uint32_t pressTick;
    uint32_t releaseTick;
    KeyHandler handler;
    KeyHoldHandler holdHandler;
};

constexpr int kKeyCount = 13;
// The table (the order of its rows matters only for the debug listing).
KeyEntry *keyTable();
// The key table's recursive mutex: held while stamping and running a
// handler, and by the readers of the ticks on the key thread.
std::recursive_mutex &keyTableLock();
uint8_t uiDockedNow();

// Stamps one event and, unless stampOnly, runs its handler.
uint8_t processButtonEvent(const KeyEvent &ev, bool stampOnly);
void debug_show_key_stats();

// ---- power saving (power_saving.cpp) ----
void powerSavingReset();
void powerSavingStep();
void resetKeyTimestamps();
void ageKeyTimestamps(KeyEntry &e, uint32_t t);
int uiSleepState();
uint32_t uiButtonIdleSeconds();
uint32_t uiMotionIdleSeconds();
void uiResetChargeComplete();

#endif
