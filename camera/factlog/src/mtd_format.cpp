// The metadata file format: magic number, dictionary, 0x80/0x82 records
// with CRC-8, the current packet and its items, the main file and the
// event files (temporary names while recording, renamed or extracted once
// the event is named).
#include "factlog.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/fdio.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

// Encodes camera state and events as tagged items, packs them into a packet, and writes packets as
// CRC-closed records behind a header of magic number and dictionary. Item writers append to a
// caller-owned MtdPacket, then writeMtdFile turns its filled slots into one first record plus
// continuations. A file has to be opened, and its header written, before records go in. Event
// files start under queued temporary names, and createEvtMtdFile later takes the oldest name and
// renames that file, or cuts the wanted tick range out of the main file. That cut relies on state
// snapshots beginning with a time item.
const uint8_t magicNumber[4] = {0x66, 0x5D, 0x53, 0x31};

// Pairs of item code and size follow the record kind and the pair count: 2 + 2 * 69 + 1 = 141
// bytes. For the items written below, a plain size covers the whole item including its code, so
// 0x03 takes 5 bytes. With the high bit set, the low bits count the bytes up to and including a
// length byte: 0x82 means code, length, text. Changing an item's layout means changing its pair
// here, and adding a pair changes both the count and the array size.
const uint8_t mtdDictionary[141] = {
    MTD_RECORD_DICT, 69,
    0x02, 0x08, 0x03, 0x05, 0x04, 0x82, 0x05, 0x82, 0x07, 0x82, 0x08, 0x82,
    0x09, 0x83, 0x0A, 0x09, 0x0B, 0x82, 0x0C, 0x82, 0x0D, 0x82, 0x0E, 0x82,
    0x10, 0x82, 0x12, 0x87, 0x13, 0x02, 0x14, 0x82, 0x15, 0x09, 0x1B, 0x01,
    0x1C, 0x01, 0x1D, 0x01, 0x1E, 0x01, 0x1F, 0x01, 0x22, 0x82, 0x25, 0x03,
    0x27, 0x01, 0x28, 0x01, 0x29, 0x82, 0x2A, 0x02, 0x2B, 0x82, 0x2C, 0x01,
    0x2D, 0x03, 0x2E, 0x82, 0x2F, 0x02, 0x34, 0x01, 0x35, 0x01, 0x36, 0x01,
    0x37, 0x01, 0x38, 0x01, 0x39, 0x01, 0x3A, 0x01, 0x3B, 0x01, 0x3C, 0x01,
    0x3D, 0x01, 0x3E, 0x01, 0x3F, 0x01, 0x40, 0x01, 0x41, 0x01, 0x42, 0x01,
    0x43, 0x01, 0x44, 0x01, 0x45, 0x01, 0x46, 0x01, 0x47, 0x01, 0x4A, 0x01,
    0x4B, 0x01, 0x4C, 0x01, 0x4D, 0x01, 0x4E, 0x01, 0x4F, 0x01, 0x54, 0x02,
    0x59, 0x04, 0x5A, 0x01, 0x5B, 0x01, 0x91, 0x0A, 0x94, 0x02, 0xC0, 0x03,
    0xD1, 0x02, 0xE0, 0x83, 0xE1, 0x02,
    0x00,
};

// Columns are the index into mtdState_t::states, the on code, the off code and a label. The codes
// are written as bare one-byte items, so each needs a dictionary entry of size 1.
const StateDesc stateListDesc[kStateCount] = {
    {0, 0x40, 0x41, "system power"},    {1, 0x46, 0x47, "recording"},        {2, 0x3A, 0x3B, "covert"},
    {3, 0x4A, 0x4B, "dock"},            {4, 0x4C, 0x4D, "connected"},        {5, 0x4E, 0x4F, "encode"},
    {6, 0x1B, 0x1C, "mute"},            {7, 0x1D, 0x1E, "wifiConnected"},    {8, 0x5A, 0x5B, "system sleep"},
    {9, 0x34, 0x35, "emergency lights"}, {10, 0x36, 0x37, "siren"},           {11, 0x38, 0x39, "brake"},
    {12, 0x3C, 0x3D, "auxiliary input"}, {13, 0x3E, 0x3F, "door"},            {14, 0x44, 0x45, "ignition"},
    {15, 0x42, 0x43, "crash detect"},
};

namespace {

// CRCTABL8: reflected 0x8C, one entry per byte value.
struct Crc8Table {
    uint8_t t[256];
    constexpr Crc8Table() : t()
    {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            // Eight shift steps per byte, low bit first. Entry 1 runs 0x8C, 0x46, 0x23, 0x9D,
            // 0xC2, 0x61, 0xBC and ends at 0x5E.
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint8_t>(c & 1 ? (c >> 1) ^ 0x8C : c >> 1);
            t[i] = c;
        }
    }
};
constexpr Crc8Table CRCTABL8;
constexpr uint8_t SEED_8 = 0xFF;
// Longest text stored in an item. It sizes the item buffers and keeps a text item, at most 131
// bytes with its prefix, small enough for one 255-byte slot and a one-byte length.
constexpr size_t kMaxText = 128;

std::deque<std::string> g_tmpMtd; // pTmpMtdHead: oldest first
// Tick of the previous packet write. It feeds the log line in writeMtdFile and decides nothing.
uint32_t g_lastWriteTick = 0;

std::string rooted(const std::string &p)
{
    return zel::RootPath(p);
}

void putLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Shifting byte by byte fixes the file's order whatever the CPU's: 0x12345678 is stored as 78 56
// 34 12.
void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Creates each missing level in turn: "/a/b" gives mkdir on "/a", then "/a/b". Starting at 1 skips
// the leading slash. Results are ignored because existing levels fail with EEXIST, so the caller
// has to check that the directory is there afterwards.
void makeDirs(const std::string &dir, mode_t mode)
{
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), mode);
    }
}

// A name below "/var/zel/": relative, with no "." or ".." component.
bool isContainedName(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part means a doubled or trailing slash, so "a//b" and "a/" are refused along
        // with "../a", while "a/b" passes.
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

// Starts from the seed, so zero bytes of input give 0xFF rather than 0.
uint8_t Crc8Metrics(const uint8_t *bytes, size_t length)
{
    uint8_t crc = SEED_8;
    for (size_t i = 0; i < length; ++i)
        crc = CRCTABL8.t[crc ^ bytes[i]];
    return crc;
}

uint8_t mtdItemSize(uint8_t code)
{
    // Starts after the record kind and pair count and steps pair by pair. The bound leaves out the
    // closing byte, which has no partner. A result of 0 means the code is unknown.
    for (size_t i = 2; i + 1 < sizeof mtdDictionary; i += 2) {
        if (mtdDictionary[i] == code)
            return mtdDictionary[i + 1];
    }
    return 0;
}

void MtdPacket::clear()
{
    // Resetting the fill counts is enough, since bytes beyond a slot's count are not read.
    memset(used, 0, sizeof used);
}

// First fit: an item goes whole into the first slot with room and is not split. With 200 bytes in
// slot 0, a 60-byte item opens slot 1, yet a later 50-byte item still lands in slot 0, so item
// order can change across slots. Slots are opened in sequence, which lets writeMtdFile stop at the
// first empty one. An item that fits nowhere is logged and dropped.
void addToCurrentPacket(MtdPacket *packet, const uint8_t *item, int size)
{
    zlog_info(cat, "Add to Current packet size (%d)", size);
    for (int s = 0; s < kPacketSlots; ++s) {
        if (packet->used[s] + size <= 255) {
            memcpy(packet->data[s] + packet->used[s], item, static_cast<size_t>(size));
            packet->used[s] = static_cast<uint8_t>(packet->used[s] + size);
            return;
        }
    }
    zlog_error(cat, "metadata %d bytes ", size);
}

void writeSimpleItem(MtdPacket *packet, uint8_t code)
{
    addToCurrentPacket(packet, &code, 1);
}

void writeU8Item(MtdPacket *packet, uint8_t code, uint8_t value)
{
    uint8_t item[2] = {code, value};
    addToCurrentPacket(packet, item, sizeof item);
}

void writeTextItem(MtdPacket *packet, uint8_t code, const char *text)
{
    uint8_t item[2 + kMaxText];
    // Longer text is cut at 128 bytes. The length byte marks the end, so no terminator is stored.
    size_t len = strnlen(text, kMaxText);
    item[0] = code;
    item[1] = static_cast<uint8_t>(len);
    memcpy(item + 2, text, len);
    addToCurrentPacket(packet, item, static_cast<int>(2 + len));
}

void writeVersion(MtdPacket *packet, const char *version)
{
    uint8_t item[3 + kMaxText];
    size_t len = strnlen(version, kMaxText);
    item[0] = 0x09;
    item[1] = 1; // camera software version
    item[2] = static_cast<uint8_t>(len);
    memcpy(item + 3, version, len);
    addToCurrentPacket(packet, item, static_cast<int>(3 + len));
}

void writeMacItem(MtdPacket *packet, const uint8_t mac[6])
{
    uint8_t item[8] = {0x02, 0x00};
    memcpy(item + 2, mac, 6);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeTimeItem(MtdPacket *packet, uint32_t seconds)
{
    uint8_t item[5] = {0x03};
    putLe32(item + 1, seconds);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeStorageItem(MtdPacket *packet, uint32_t capacityKb, uint32_t takenKb)
{
    uint8_t item[9] = {0x0A};
    putLe32(item + 1, capacityKb);
    putLe32(item + 5, takenKb);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeErrorItem(MtdPacket *packet, uint16_t code)
{
    // The last byte is the length of an empty text, matching the 0x87 dictionary entry: seven
    // bytes up to and including the length.
    uint8_t item[7] = {0x12, 0x00, 0, 0, 0x00, 0x00, 0};
    putLe16(item + 2, code);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeRatfItem(MtdPacket *packet, uint32_t start, uint32_t stop)
{
    uint8_t item[9] = {0x15};
    putLe32(item + 1, start);
    putLe32(item + 5, stop);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeBatteryLevel(MtdPacket *packet, uint8_t percent)
{
    writeU8Item(packet, 0xD1, percent);
}

void writeBatteryVoltItem(MtdPacket *packet, uint16_t mv)
{
    uint8_t item[3] = {0x2D};
    putLe16(item + 1, mv);
    addToCurrentPacket(packet, item, sizeof item);
}

void writeTemp(MtdPacket *packet, int8_t degrees)
{
    // The sign survives as two's complement, so -5 degrees is stored as 0xFB and a reader must
    // treat the byte as signed.
    writeU8Item(packet, 0xE1, static_cast<uint8_t>(degrees));
}

void writeTempDescription(MtdPacket *packet, const char *text)
{
    uint8_t item[3 + kMaxText];
    size_t len = strnlen(text, kMaxText);
    item[0] = 0xE0;
    item[1] = 0; // sensor index
    item[2] = static_cast<uint8_t>(len);
    memcpy(item + 3, text, len);
    addToCurrentPacket(packet, item, static_cast<int>(3 + len));
}

void writeMicItem(MtdPacket *packet, uint8_t on)
{
    uint8_t item[4] = {0x59, 0x00, 0x02, static_cast<uint8_t>(on ? 1 : 0)};
    addToCurrentPacket(packet, item, sizeof item);
}

void writeGpsPosition(MtdPacket *packet, const uint8_t *gps)
{
    uint8_t item[10] = {0x91};
    // Bit 1 is set when the latitude letter is not 'N', bit 0 when the longitude letter is not
    // 'E'; 'S' with 'W' gives 3. The input must hold at least 12 bytes, as index 11 is read below.
    item[1] = static_cast<uint8_t>((gps[2] != 'N' ? 2 : 0) | (gps[7] != 'E' ? 1 : 0));
    item[2] = gps[3];
    item[3] = gps[4];
    item[4] = gps[5]; // ten-thousandths, little-endian as received
    item[5] = gps[6];
    item[6] = gps[8];
    item[7] = gps[9];
    item[8] = gps[10];
    item[9] = gps[11];
    addToCurrentPacket(packet, item, sizeof item);
}

void reportButtonActivity(MtdPacket *packet, uint8_t button, uint8_t action)
{
    uint8_t item[3] = {0xC0, button, action};
    addToCurrentPacket(packet, item, sizeof item);
}

// Writes an item only when the state changes. With recording off, code 0x46 sets states[1] and
// adds the item; a second 0x46 finds the state already 1 and adds nothing. A code outside the
// table is logged and leaves state and packet alone.
void reportStateData(uint8_t code, mtdState_t *state, MtdPacket *packet)
{
    for (const auto &d : stateListDesc) {
        if (code != d.onCode && code != d.offCode)
            continue;
        uint8_t want = code == d.onCode;
        if (state->states[d.index] == want)
            return;
        state->states[d.index] = want;
        writeSimpleItem(packet, code);
        return;
    }
    zlog_error(cat, "internal error, invalid tag");
}

// Writes the full state whether or not it changed, so a reader can start from here without earlier
// records.
void writeStateSnapshot(MtdPacket *packet, const mtdState_t *state)
{
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    // The time item must come first, and the packet must be empty on entry: mtdExtractRange
    // recognises a snapshot by code 0x03 as the first item of a first record.
    writeTimeItem(packet, static_cast<uint32_t>(now));
    writeMacItem(packet, state->wifiMac);
    writeTextItem(packet, 0x04, state->timeZone);
    writeTextItem(packet, 0x10, state->serialNumber);
    writeTextItem(packet, 0x07, state->deviceId);
    writeTextItem(packet, 0x05, state->officerId);
    writeTextItem(packet, 0x08, state->badgeId);
    writeTempDescription(packet, state->tempDescription);
    writeVersion(packet, state->softwareVersion);
    for (const auto &d : stateListDesc)
        writeSimpleItem(packet, state->states[d.index] ? d.onCode : d.offCode);
    writeTemp(packet, state->temperature);
    writeBatteryLevel(packet, state->batteryPercent);
}

bool writeMtdHeader(int fd)
{
    return zel::WriteAll(fd, magicNumber, sizeof magicNumber) && zel::WriteAll(fd, mtdDictionary, sizeof mtdDictionary);
}

// Does nothing if the descriptor is already open; 0 and negative values count as closed. On
// failure *fd keeps its old value, so a later call can try again.
void openMtdFile(int *fd)
{
    if (*fd > 0)
        return;
    const std::string dir = rooted(kMetadataDir);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            makeDirs(dir, 0777);
            if (stat(dir.c_str(), &st) != 0) {
                zlog_error(cat, "Error creating metadata directory %s", strerror(errno));
                return;
            }
        } else {
            zlog_error(cat, "stat() Error %s", strerror(errno));
        }
    }
    const std::string path = rooted(kMetadataFile);
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) {
        zlog_error(cat, "Could not open metadata file %s : %s", kMetadataFile, strerror(errno));
        return;
    }
    // The file is opened without O_APPEND, so this seek is what makes new records follow the old
    // ones. Its result also tells a new, empty file, which needs the header, from an existing one.
    off_t end = lseek(f, 0, SEEK_END);
    if (end < 0) {
        zlog_error(cat, "Error seeking to end of metadata file %s %s", kMetadataFile, strerror(errno));
        close(f);
        return;
    }
    if (end == 0) {
        if (!writeMtdHeader(f))
            zlog_error(cat, "could not write the header of %s: %s", kMetadataFile, strerror(errno));
    } else {
        zlog_notice(cat, "Not writing to the beginning of file %s but instead at pos %d", kMetadataFile,
                    static_cast<int>(end));
    }
    *fd = f;
}

// Writes one record per filled slot. The packet is const and stays filled, so the caller must
// clear it before reusing it.
void writeMtdFile(int fd, const MtdPacket *packet, const mtdState_t *state)
{
    if (fd <= 0 || packet->empty())
        return;
    zlog_notice(cat, "last tick %d, curr tick %d", static_cast<int>(g_lastWriteTick), static_cast<int>(state->sysTick));
    // Sized for the larger first record: 6 prefix bytes, up to 255 of payload and the CRC.
    uint8_t rec[6 + 255 + 1];
    bool ok = true;
    for (int s = 0; s < kPacketSlots && packet->used[s] > 0 && ok; ++s) {
        uint8_t n = packet->used[s];
        size_t len;
        // Only the first slot's record carries the tick; continuations belong to the first record
        // before them. A 5-byte payload here gives len 11, and 12 bytes are written with the CRC.
        if (s == 0) {
            rec[0] = MTD_RECORD_FIRST;
            putLe32(rec + 1, state->sysTick);
            rec[5] = n;
            memcpy(rec + 6, packet->data[s], n);
            len = 6 + n;
        } else {
            rec[0] = MTD_RECORD_CONT;
            rec[1] = n;
            memcpy(rec + 2, packet->data[s], n);
            len = 2 + n;
        }
        // The CRC covers the kind, tick and length bytes as well as the payload, so it must be
        // computed after all of them are set.
        rec[len] = Crc8Metrics(rec, len);
        ok = zel::WriteAll(fd, rec, len + 1);
    }
    if (!ok)
        zlog_error(cat, "could not write metadata: %s", strerror(errno));
    g_lastWriteTick = state->sysTick;
    fsync(fd);
}

void closeMtdFile(int *fd)
{
    if (*fd <= 0)
        return;
    if (close(*fd) != 0)
        zlog_error(cat, "could not close file %s", strerror(errno));
    *fd = -1;
}

std::string createTmpMtd()
{
    // two recordings within one tick must not share a name
    static uint32_t last = 0;
    static bool any = false;
    uint32_t tick = getSysTick();
    // The signed difference keeps the comparison right when the tick counter wraps. With last at
    // 100, two more calls at tick 100 yield 101 and then 102.
    if (any && static_cast<int32_t>(tick - last) <= 0)
        tick = last + 1;
    last = tick;
    any = true;
    char name[64];
    snprintf(name, sizeof name, "/var/zel/tmp%d.mtd", static_cast<int>(tick));
    if (!g_tmpMtd.empty())
        zlog_notice(cat, "Pushed onto the queue, %d deep", static_cast<int>(g_tmpMtd.size()));
    g_tmpMtd.push_back(name);
    // The returned path is not rooted; it has to go through rooted() before it reaches the file
    // system, as createEvtMtdFile does.
    return name;
}

// Hands names out in recording order, so events must be named in the order they were started. An
// empty string means nothing was queued.
std::string popTmpMtd()
{
    if (g_tmpMtd.empty()) {
        zlog_warn(cat, "No temporary event XML in flight");
        return "";
    }
    std::string name = g_tmpMtd.front();
    g_tmpMtd.pop_front();
    return name;
}

size_t tmpMtdDepth()
{
    return g_tmpMtd.size();
}

// Finds the byte range [*start, *end) for an event. It starts at the last snapshot at or before
// startTick and ends just after the first other record past stopTick; a stopTick of 0 means up to
// the end of the data. With snapshots at 100 and 500 and events at 300, 600 and 900, asking for
// 550 to 700 gives the snapshot at 500 through the event at 900.
void mtdExtractRange(const uint8_t *data, size_t size, uint32_t startTick, uint32_t stopTick, size_t *start,
                     size_t *end)
{
    bool haveStart = false, haveFirst = false;
    size_t first = 0;
    *start = 0;
    *end = size;
    size_t pos = 0;
    while (pos < size) {
        uint8_t kind = data[pos];
        if (kind == MTD_RECORD_FIRST && pos + 6 <= size) {
            uint32_t tick = static_cast<uint32_t>(data[pos + 1]) | static_cast<uint32_t>(data[pos + 2]) << 8 |
                            static_cast<uint32_t>(data[pos + 3]) << 16 | static_cast<uint32_t>(data[pos + 4]) << 24;
            size_t n = data[pos + 5];
            // Prefix, payload and CRC byte together.
            size_t next = pos + 6 + n + 1;
            if (next > size)
                break; // a half-written last record
            uint8_t code = n > 0 ? data[pos + 6] : 0;
            if (!haveFirst) {
                haveFirst = true;
                first = pos;
            }
            if (code == 0x03 && tick <= startTick) {
                *start = pos;
                haveStart = true;
            } else if (code != 0x03 && stopTick != 0 && tick > stopTick) {
                *end = next;
                break;
            }
            pos = next;
        } else if (kind == MTD_RECORD_CONT && pos + 2 <= size) {
            pos += 2 + data[pos + 1] + 1;
        } else if (kind == MTD_RECORD_DICT && pos + 2 <= size) {
            pos += 2 + 2 * static_cast<size_t>(data[pos + 1]) + 1;
        } else {
            // No complete record prefix here, so move on one byte and look for the next.
            ++pos;
        }
    }
    // no snapshot at or before the start: from the first record
    if (!haveStart)
        *start = haveFirst ? first : size;
    if (*end > size)
        *end = size;
    // The caller subtracts the two as unsigned values, so the start must not pass the end.
    if (*start > *end)
        *start = *end;
}

// Gives the event its final name and returns the descriptor to use from then on. If the temporary
// file exists it is renamed and currentEvtFd is returned unchanged, since an open descriptor
// survives a rename. Otherwise the event is rebuilt from the main file, and -1 means there is
// nothing left open to write to.
int createEvtMtdFile(uint32_t startTick, uint32_t stopTick, const char *name, int currentEvtFd)
{
    // The prefix is 9 characters, so a name may have at most 118.
    if (!isContainedName(name) || strlen(name) + strlen("/var/zel/") > 127) {
        zlog_error(cat, "bad event name %s", name);
        // The name is dropped from the queue even for a refused event; otherwise the next event
        // would pick up this one's file.
        popTmpMtd();
        return currentEvtFd;
    }
    const std::string evtPath = std::string("/var/zel/") + name;
    zlog_notice(cat, "Evt MTD file %s, startTick %d, stopTick %d", evtPath.c_str(), static_cast<int>(startTick),
                static_cast<int>(stopTick));
    std::string tmp = popTmpMtd();
    struct stat st;
    if (!tmp.empty() && stat(rooted(tmp).c_str(), &st) == 0) {
        zlog_notice(cat, "renaming event mtd file from %s to %s", tmp.c_str(), evtPath.c_str());
        if (rename(rooted(tmp).c_str(), rooted(evtPath).c_str()) != 0)
            zlog_error(cat, "could not rename event mtd file %s", strerror(errno));
        return currentEvtFd;
    }
    if (!tmp.empty())
        zlog_warn(cat, "Temp MTD file could not be found");

    int mainFd = open(rooted(kMetadataFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (mainFd < 0) {
        zlog_error(cat, "Could not open metadata file %s : %s", kMetadataFile, strerror(errno));
        return -1;
    }
    struct stat ms;
    size_t size = fstat(mainFd, &ms) == 0 ? static_cast<size_t>(ms.st_size) : 0;
    const uint8_t *data = nullptr;
    // mmap refuses a zero length, so an empty file is treated like a failed mapping: the range
    // stays 0 to 0 and the event file gets just a header.
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, mainFd, 0) : MAP_FAILED;
    if (map != MAP_FAILED)
        data = static_cast<const uint8_t *>(map);
    size_t from = 0, to = 0;
    if (data)
        mtdExtractRange(data, size, startTick, stopTick, &from, &to);
    zlog_notice(cat, "start offset: %u stop offset: %u", static_cast<unsigned>(from), static_cast<unsigned>(to));
    int evtFd = open(rooted(evtPath).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (evtFd < 0) {
        zlog_error(cat, "Could not open evt metadata file %s : %s", evtPath.c_str(), strerror(errno));
    } else if (!writeMtdHeader(evtFd) || (to > from && !zel::WriteAll(evtFd, data + from, to - from))) {
        zlog_error(cat, "could not write evt metadata file %s : %s", evtPath.c_str(), strerror(errno));
    }
    // Must wait until the copy is done, as data points into the mapping.
    if (map != MAP_FAILED)
        munmap(map, size);
    close(mainFd);
    if (evtFd < 0)
        return -1;
    fsync(evtFd);
    // A known stop tick means the event is complete and the file can be closed. With 0 it is still
    // running, so the open descriptor goes back, positioned after the copied records.
    if (stopTick != 0) {
        close(evtFd);
        return -1;
    }
    return evtFd;
}
