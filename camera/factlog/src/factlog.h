/*
 * factlog: the camera's metadata daemon. It turns the messages other
 * daemons publish to it into coded items, collects them in the current
 * packet and appends the packet as checksummed records to the main
 * metadata file (and to the open event file) once per loop pass.
 *
 * Threads: the main loop owns the current state, the packet, the event-name
 * queue and the file descriptors. The metrics thread reads its own copy of
 * the state (g_currStateSnapShot, written before the thread starts), the
 * configuration segment and the main file through its own descriptor;
 * g_metricsRunning and g_metricsEntriesPerFile are atomics.
 *
 * Device paths are rooted with zel::RootPath at each file access.
 */
#ifndef FACTLOG_H
#define FACTLOG_H

#include "cam_common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char *kMetadataDir = "/var/zel/metadata/";
constexpr const char *kMetadataFile = "/var/zel/metadata/metadata.mtd";
constexpr const char *kMetricsDir = "/var/zel/metadata/metrics/";

/* ---- file format (mtd_format.cpp) ---- */

enum : uint8_t {
    MTD_RECORD_FIRST = 0x80,
    MTD_RECORD_DEPRECATED = 0x81,
    MTD_RECORD_CONT = 0x82,
    MTD_RECORD_DICT = 0x83,
    MTD_RECORD_SPARE = 0x84,
};

extern const uint8_t magicNumber[4];
// The dictionary packet: 0x83, the entry count, the (code, size) pairs, 0x00.
extern const uint8_t mtdDictionary[141];
constexpr size_t kMtdHeaderLen = sizeof magicNumber + sizeof mtdDictionary; // 145

// CRC-8, Dallas/Maxim polynomial reflected (0x8C), seed 0xFF, no final XOR.
uint8_t Crc8Metrics(const uint8_t *bytes, size_t length);
// The dictionary's size byte of an item code; 0 for a code outside it.
uint8_t mtdItemSize(uint8_t code);

struct StateDesc {
    int index;
    uint8_t onCode;
    uint8_t offCode;
    const char *name;
};
constexpr int kStateCount = 16;
extern const StateDesc stateListDesc[kStateCount];
enum StateIndex {
    ST_SYSTEM_POWER, ST_RECORDING, ST_COVERT, ST_DOCK, ST_CONNECTED, ST_ENCODE, ST_MUTE, ST_WIFI_CONNECTED,
    ST_SYSTEM_SLEEP, ST_EMERGENCY_LIGHTS, ST_SIREN, ST_BRAKE, ST_AUX_INPUT, ST_DOOR, ST_IGNITION, ST_CRASH,
};

// The current state record.
struct mtdState_t {
    uint32_t sysTick = 0;
    char timeZone[128] = {};
    char tempDescription[128] = {};
    int8_t temperature = 0;
    uint8_t batteryPercent = 0;
    uint16_t batteryMv = 0;
    uint32_t storageCapacityKb = 0;
    uint32_t storageTakenKb = 0;
    char softwareVersion[128] = {};
    char serialNumber[128] = {};
    uint8_t wifiMac[6] = {};
    uint8_t states[kStateCount] = {};
    char apBssid[128] = {};
    char apSsid[128] = {};
    char cameraIp[128] = {};
    char serverAddress[128] = {};
    uint8_t slotId = 0;
    char stationId[128] = {};
    char room[128] = {};
    uint8_t secureSd = 0;
    char deviceId[128] = {};
    char officerId[128] = {};
    char badgeId[128] = {};
    uint32_t recordingQuality = 0;
    uint8_t initialised = 0;
    uint8_t batteryAbnormal = 0;
};

// The current packet: 16 slots of up to 255 item bytes each.
constexpr int kPacketSlots = 16;
struct MtdPacket {
    uint8_t used[kPacketSlots] = {};
    uint8_t data[kPacketSlots][256];
    void clear();
    bool empty() const { return used[0] == 0; }
};

void addToCurrentPacket(MtdPacket *packet, const uint8_t *item, int size);
// Item writers: each builds one item and appends it.
void writeSimpleItem(MtdPacket *packet, uint8_t code);
void writeU8Item(MtdPacket *packet, uint8_t code, uint8_t value);
void writeTextItem(MtdPacket *packet, uint8_t code, const char *text);
void writeVersion(MtdPacket *packet, const char *version);
void writeMacItem(MtdPacket *packet, const uint8_t mac[6]);
void writeTimeItem(MtdPacket *packet, uint32_t seconds);
void writeStorageItem(MtdPacket *packet, uint32_t capacityKb, uint32_t takenKb);
void writeErrorItem(MtdPacket *packet, uint16_t code);
void writeRatfItem(MtdPacket *packet, uint32_t start, uint32_t stop);
void writeBatteryLevel(MtdPacket *packet, uint8_t percent);
void writeBatteryVoltItem(MtdPacket *packet, uint16_t mv);
void writeTemp(MtdPacket *packet, int8_t degrees);
void writeTempDescription(MtdPacket *packet, const char *text);
void writeMicItem(MtdPacket *packet, uint8_t on);
void writeGpsPosition(MtdPacket *packet, const uint8_t *gps);
void reportButtonActivity(MtdPacket *packet, uint8_t button, uint8_t action);
// Sets or clears a state flag; appends the code only when the flag changes.
void reportStateData(uint8_t code, mtdState_t *state, MtdPacket *packet);
// The full state: time, MAC, texts, version, every state, temperature, battery.
void writeStateSnapshot(MtdPacket *packet, const mtdState_t *state);

// Opens (creating it with the header) the main file when fd is not open.
void openMtdFile(int *fd);
// Writes the packet as records stamped with state->sysTick.
void writeMtdFile(int fd, const MtdPacket *packet, const mtdState_t *state);
void closeMtdFile(int *fd);
// Writes the magic number and the dictionary; true when all was written.
bool writeMtdHeader(int fd);

// Event-file names: "/var/zel/tmp<tick>.mtd" while recording.
std::string createTmpMtd();
// The oldest queued name, or "" when none.
std::string popTmpMtd();
size_t tmpMtdDepth();
// Renames the oldest temporary file to "/var/zel/<name>" or extracts the
// event from the main file. Returns the descriptor to keep writing to.
int createEvtMtdFile(uint32_t startTick, uint32_t stopTick, const char *name, int currentEvtFd);

// The byte range [*start, *end) of the main file an event covers.
void mtdExtractRange(const uint8_t *data, size_t size, uint32_t startTick, uint32_t stopTick, size_t *start,
                     size_t *end);

/* ---- daemon (factlog.cpp) ---- */

struct FactlogOptions {
    bool background = false;
};

extern mtdState_t g_currState;
extern mtdState_t g_currStateSnapShot;
extern std::atomic<bool> g_metricsRunning;
extern std::atomic<uint32_t> g_metricsEntriesPerFile;
extern configParams_t *cfgSharedMemory;

int parseOptions(int argc, char **argv, FactlogOptions *opts);
void startUp(const FactlogOptions &opts);
// One loop pass with its sleep: false once the loop ends.
bool loopPass();
int shutDown();

/* ---- metrics (metrics.cpp) ---- */

// Starts the metrics thread: 0, or the thread-creation error.
int Mtd_GenerateMetrics();
// One run: 0 when done, -1 when a file fails to open.
int GenerateMetrics();

// Reader context of one run.
struct metricsCtx_t;
// Parses a whole metadata image and returns the XML texts of the files a
// run would write, with their end ticks (for tests and the fuzzer).
struct MetricsFileText {
    std::string xml;
    uint32_t endTick;
};
std::vector<MetricsFileText> metricsFromImage(const uint8_t *data, size_t size, uint32_t startTick,
                                              uint32_t currentTick, const mtdState_t &state, uint32_t perFile);

#endif
