// Metrics files: the part of the metadata log not yet exported, read record
// by record and written as deviceMetrics documents of logEntry elements.
#include "factlog.h"

#include "camcore.h"
#include "stash.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

namespace {

// Bytes of the metadata file, read front to back: a stream or a memory image.
class ByteSource {
public:
    // The stream is borrowed: there is no destructor, so whoever opened it closes it after the
    // last read.
    explicit ByteSource(FILE *f) : file_(f) {}
    // The image is not copied and must outlive this object.
    ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    // Reads n bytes: how many arrived.
    size_t read(uint8_t *out, size_t n)
    {
        size_t got;
        if (file_) {
            got = fread(out, 1, n, file_);
        } else {
            // A count below n means the data has ended; callers treat a short read that way for
            // the stream as well as for the image.
            got = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
            memcpy(out, data_ + pos_, got);
        }
        pos_ += got;
        return got;
    }
    // Bytes consumed so far. The record loop uses it to tell whether an unrecognised byte still
    // lies within the leading magic number.
    size_t position() const { return pos_; }

private:
    FILE *file_ = nullptr;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

// Counts entries over all files of a run, while fileEntries in the context restarts with each
// file.
std::atomic<int> g_metricsEntries{0};

// Escapes an attribute value the way the XML writer of libcamcore does.
void appendEscaped(std::string &out, const std::string &v)
{
    if (v.find_first_of("&<>\"\r\n\t") == std::string::npos) {
        out += v;
        return;
    }
    // Each source character is replaced once, so the ampersand of an inserted entity is not
    // escaped again. Line breaks and tabs become character references because an XML parser would
    // turn literal ones in an attribute into spaces.
    for (char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#xD;"; break;
        case '\n': out += "&#xA;"; break;
        case '\t': out += "&#x9;"; break;
        default: out += c; break;
        }
    }
}

void appendAttr(std::string &out, const char *name, const std::string &value)
{
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift, since p[3] << 24 on a promoted int could run into the
    // sign bit. The bytes 10 27 00 00 (hex) give 10000. Reading by bytes also spares item pointers
    // any alignment.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::string utcText(time_t t)
{
    struct tm tm;
    char buf[40];
    // The _r variant keeps its result in the local tm, as this runs beside the main loop. Time 0
    // gives 1970-01-01T00:00:00Z.
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%FT%TZ", &tm) == 0)
        return "invalid";
    return buf;
}

// Text item codes with their entry names and last-value slots.
struct TextItem {
    uint8_t code;
    const char *name;
};
// A row's position is also its slot in metricsCtx_t::lastText, which is sized from this table.
// ParseItem reads these items with a two-byte header, the code and the text length, so a code with
// another layout does not belong here.
const TextItem kTextItems[] = {
    {0x04, "time zone"}, {0x05, "officer"}, {0x07, "vehicle"}, {0x08, "badgeId"}, {0x0C, "ap mac"},
    {0x0D, "ap ssid"},   {0x0E, "deviceIp"}, {0x10, "system serial num"}, {0x14, "transferStationId"},
    {0x22, "backendServer"}, {0x2E, "transferStationLoc"},
};
constexpr int kTextItemCount = sizeof kTextItems / sizeof kTextItems[0];

} // namespace

// State of one run, kept across its files. The ticks, the time base and the flags carry over from
// file to file, while the last-value fields are reset by clearFile, so each document states its
// values afresh.
struct metricsCtx_t {
    // Both entry texts are made once per record or time item and shared by the entries that
    // follow.
    std::string entryTimestamp;
    std::string entryTick;
    // Wall time in seconds from the latest time item, paired with baseTick, the tick of the record
    // that held it. The two must change together.
    uint32_t baseWallTime = 0;
    uint32_t baseTick = 0;
    // Tick of the latest first-type record; continuation records carry none and inherit it.
    uint32_t recordTick = 0;
    // Records below this tick are walked but not exported. After a file with entries it holds that
    // file's end tick, which both callers read as their result.
    uint32_t startTick = 0;
    // Upper limit, fixed for the run, so records appended meanwhile do not prolong it.
    uint32_t currentTick = 0;
    uint32_t lastIncludedTick = 0; // last record taken into the run
    bool done = false;
    bool skip = false;
    // per file
    bool tempDescReported = false;
    // These numeric fields start at 0, so a first reading of 0 in a file produces no entry.
    int8_t lastTemp = 0;
    uint8_t lastBatteryPercent = 0;
    uint16_t lastBatteryMv = 0;
    uint8_t lastSlotId = 0;
    uint8_t states[kStateCount] = {};
    // Separates "not seen yet" from "off", so the first item of a state is reported even when it
    // says off.
    bool stateSeen[kStateCount] = {};
    std::string lastVersion;
    std::string lastText[kTextItemCount];
    int fileEntries = 0;

    void clearFile()
    {
        tempDescReported = false;
        lastTemp = 0;
        lastBatteryPercent = 0;
        lastBatteryMv = 0;
        lastSlotId = 0;
        memset(states, 0, sizeof states);
        memset(stateSeen, 0, sizeof stateSeen);
        lastVersion.clear();
        for (auto &t : lastText)
            t.clear();
        fileEntries = 0;
    }
};

// Code 0x05 gives "officer", 0x06 has no row and gives "NeedToAddTag", and 0x2F (47) lies past the
// range and gives null, a name addMetricsEntry refuses.
const char *getXmlName(uint8_t code)
{
    for (const auto &t : kTextItems) {
        if (t.code == code)
            return t.name;
    }
    return code >= 4 && code <= 46 ? "NeedToAddTag" : nullptr;
}

void updateMetricsTimeStamp(metricsCtx_t *ctx)
{
    // Two ticks make one second: with base time 1000 at tick 100, a record at tick 107 gets 1000 +
    // 7 / 2 = 1003. Until a time item has been met both bases are 0, so the text counts from 1970.
    uint32_t t = ctx->baseWallTime;
    if (ctx->recordTick > ctx->baseTick)
        t += (ctx->recordTick - ctx->baseTick) / 2;
    ctx->entryTimestamp = utcText(static_cast<time_t>(t));
    ctx->entryTick = std::to_string(ctx->recordTick);
}

void updateMetricsBaseTime(metricsCtx_t *ctx, uint32_t wallTime)
{
    // The timestamp is refreshed at once, so items behind the time item in the same record already
    // use the new base, while entries made before it keep the old one.
    ctx->baseWallTime = wallTime;
    ctx->baseTick = ctx->recordTick;
    updateMetricsTimeStamp(ctx);
}

// The entries of a document are written as text, indented two spaces as
// the library's pretty printer does it, in one pass: building them as a
// tree costs a walk of every earlier entry per entry.
int addMetricsEntry(std::string *doc, const char *name, const std::string &value, metricsCtx_t *ctx)
{
    if (!doc || !name || !ctx)
        return -1;
    *doc += "\n  <logEntry";
    appendAttr(*doc, "sysTick", ctx->entryTick);
    appendAttr(*doc, "timestamp", ctx->entryTimestamp);
    appendAttr(*doc, "name", name);
    appendAttr(*doc, "value", value);
    *doc += "></logEntry>";
    // This count is what ends a file at the configured limit, so anything that adds an entry has
    // to come through here.
    ++ctx->fileEntries;
    ++g_metricsEntries;
    return 0;
}

namespace {

// The item's length from its header, or 0 when the header itself is cut.
size_t itemLength(const uint8_t *item, size_t remaining, uint8_t size)
{
    // A size byte below 0x80 is the whole item length, code byte included. Otherwise its low seven
    // bits give the header length, and the last header byte holds the text length: 0x82 with the
    // bytes 05 03 and three letters gives 2 + 3 = 5.
    if (size < 0x80)
        return size;
    // With a cut header the header length is returned. It exceeds remaining, so the bounds check
    // in ParseItem rejects the item.
    size_t header = size & 0x7F;
    if (remaining < header)
        return header;
    return header + item[header - 1];
}

std::string itemText(const uint8_t *item, size_t header)
{
    // The text is counted, not terminated, and its length byte sits just before it. Call this only
    // after ParseItem has checked the item's full length.
    return std::string(reinterpret_cast<const char *>(item + header), item[header - 1]);
}

} // namespace

// Returns the item's length so that parsePayload can step to the next one, -1 for a code outside
// the dictionary, or a length above remaining for a cut item. The caller must test for both
// failures before advancing.
int ParseItem(const uint8_t *item, size_t remaining, std::string *doc, metricsCtx_t *ctx)
{
    uint8_t code = item[0];
    uint8_t size = mtdItemSize(code);
    // Without a size the start of the next item is unknown, so the caller gives up the rest of
    // this payload.
    if (size == 0) {
        if (!ctx->skip)
            zlog_error(cat, "TAG_UNKNOWN %u %u", code, ctx->currentTick);
        return -1;
    }
    size_t len = itemLength(item, remaining, size);
    // This check comes before any field is read. The fixed offsets used below rely on the
    // dictionary size covering them.
    if (len > remaining) {
        zlog_error(cat, "Invalid Metadata %d:%u:%u:%u", code, ctx->currentTick, static_cast<unsigned>(len),
                   static_cast<unsigned>(remaining));
        return static_cast<int>(len);
    }
    // Handled ahead of the skip test: records before startTick still supply the time base for the
    // first exported entries.
    if (code == 0x03) {
        updateMetricsBaseTime(ctx, le32(item + 1));
        return static_cast<int>(len);
    }
    if (ctx->skip)
        return static_cast<int>(len);

    char buf[600];
    for (int i = 0; i < kTextItemCount; ++i) {
        if (kTextItems[i].code == code) {
            std::string text = itemText(item, 2);
            // Written only on change. lastText is empty at the start of a file, so an empty first
            // text gives no entry either.
            if (text != ctx->lastText[i]) {
                ctx->lastText[i] = text;
                addMetricsEntry(doc, kTextItems[i].name, text, ctx);
            }
            return static_cast<int>(len);
        }
    }
    for (const auto &d : stateListDesc) {
        // A state has two codes and no value byte; which code arrived is the value.
        if (code == d.onCode || code == d.offCode) {
            uint8_t on = code == d.onCode;
            if (!ctx->stateSeen[d.index] || ctx->states[d.index] != on) {
                ctx->stateSeen[d.index] = true;
                ctx->states[d.index] = on;
                addMetricsEntry(doc, d.name, on ? "on" : "off", ctx);
            }
            return static_cast<int>(len);
        }
    }
    // Items reported by comparison with a remembered value appear only on change; the plain events
    // appear each time they occur.
    switch (code) {
    case 0x0B:
        addMetricsEntry(doc, "eventCategorization", itemText(item, 2), ctx);
        break;
    case 0x29:
        addMetricsEntry(doc, "systemShutdown", itemText(item, 2), ctx);
        break;
    case 0x2B:
        addMetricsEntry(doc, "updateConfig", itemText(item, 2), ctx);
        break;
    case 0x09: {
        // The header here is three bytes: code, a number, then the text length. Numbers 0 and 1
        // share lastVersion, so a text equal to the one before is left out even if the number
        // differs.
        std::string text = itemText(item, 3);
        if (item[1] <= 1 && text != ctx->lastVersion) {
            ctx->lastVersion = text;
            snprintf(buf, sizeof buf, "%d;%s", item[1], text.c_str());
            addMetricsEntry(doc, "version", buf, ctx);
        }
        break;
    }
    case 0x0A:
        // Only the second 32-bit value, at bytes 5 to 8, is exported per entry; the capacity
        // attribute of the document comes from the state record.
        addMetricsEntry(doc, "storageProtected_kB", std::to_string(le32(item + 5)), ctx);
        break;
    case 0x12: {
        // Low byte first: 34 12 (hex) is 4660. The message text follows a seven-byte header, and
        // the third of the five fields stays empty.
        unsigned errorCode = static_cast<unsigned>(item[2] | item[3] << 8);
        snprintf(buf, sizeof buf, "%u;%s;;%s;%s", errorCode, getErrorCodeString(static_cast<int>(errorCode)),
                 getErrorSeverity(static_cast<int>(errorCode)), itemText(item, 7).c_str());
        addMetricsEntry(doc, "error", buf, ctx);
        break;
    }
    case 0x13:
        if (item[1] != ctx->lastSlotId) {
            ctx->lastSlotId = item[1];
            addMetricsEntry(doc, "slotId", std::to_string(item[1]), ctx);
        }
        break;
    case 0x15:
        addMetricsEntry(doc, "ratf",
                        utcText(static_cast<time_t>(le32(item + 1))) + ";" + utcText(static_cast<time_t>(le32(item + 5))),
                        ctx);
        break;
    case 0x1F:
        addMetricsEntry(doc, "wifiPaired", "1", ctx);
        break;
    case 0x25:
        // The cast to int16_t restores the sign: C4 FF (hex) is 65476 unsigned and becomes -60.
        addMetricsEntry(doc, "signalStrength", std::to_string(static_cast<int16_t>(item[1] | item[2] << 8)), ctx);
        break;
    case 0x27:
        addMetricsEntry(doc, "notifyBatteryLow", "1", ctx);
        break;
    case 0x28:
        addMetricsEntry(doc, "notifyBatteryFull", "1", ctx);
        break;
    case 0x2A:
        addMetricsEntry(doc, "secureSDCard", item[1] ? "true" : "false", ctx);
        break;
    case 0x2C:
        addMetricsEntry(doc, "checkoutAlert", "1", ctx);
        break;
    case 0x2D: {
        uint16_t mv = static_cast<uint16_t>(item[1] | item[2] << 8);
        if (mv != ctx->lastBatteryMv) {
            ctx->lastBatteryMv = mv;
            addMetricsEntry(doc, "batteryVoltage_mV", std::to_string(mv), ctx);
        }
        break;
    }
    case 0x2F:
        addMetricsEntry(doc, "notifyBatteryAbnormal", item[1] ? "1" : "0", ctx);
        break;
    case 0x94:
        addMetricsEntry(doc, "gpsState", std::to_string(item[1]), ctx);
        break;
    case 0xD1:
        if (item[1] != ctx->lastBatteryPercent) {
            ctx->lastBatteryPercent = item[1];
            addMetricsEntry(doc, "batteryPercent", std::to_string(item[1]), ctx);
        }
        break;
    case 0xE0:
        // A flag and not a comparison: one description per file, even if later ones differ.
        if (!ctx->tempDescReported) {
            ctx->tempDescReported = true;
            snprintf(buf, sizeof buf, "%u;%s", item[1], itemText(item, 3).c_str());
            addMetricsEntry(doc, "temperatureDescription", buf, ctx);
        }
        break;
    case 0xE1: {
        // The byte is signed, so F6 (hex) is reported as -10.
        int8_t t = static_cast<int8_t>(item[1]);
        if (t != ctx->lastTemp) {
            ctx->lastTemp = t;
            addMetricsEntry(doc, "temperature", "0;" + std::to_string(t), ctx);
        }
        break;
    }
    default: // 0x02, 0x54, 0x59, 0x91, 0xC0: no entry
        break;
    }
    return static_cast<int>(len);
}

namespace {

void parsePayload(const uint8_t *payload, size_t n, std::string *doc, metricsCtx_t *ctx)
{
    size_t off = 0;
    while (off < n) {
        int len = ParseItem(payload + off, n - off, doc, ctx);
        // A length beyond the payload was already logged by ParseItem. In either failure only the
        // rest of this payload is dropped, because the position of the next record follows from
        // the record header and not from the items.
        if (len <= 0 || static_cast<size_t>(len) > n - off) {
            if (len <= 0 && !ctx->skip)
                zlog_error(cat, "Problem parsing %x", payload[off]);
            return;
        }
        off += static_cast<size_t>(len);
    }
}

// Reads one record after its kind byte; false at the end of the file.
bool readRecord(ByteSource &src, uint8_t kind, uint8_t *rec, size_t *payloadAt, size_t *n)
{
    rec[0] = kind;
    // Index of the payload length byte: a first-type record has four tick bytes ahead of it, a
    // continuation has none. With a payload of 3, a first-type record has its length at 5, payload
    // at 6 to 8 and checksum at 9.
    size_t head = kind == MTD_RECORD_FIRST ? 5 : 1;
    if (src.read(rec + 1, head) != head)
        return false;
    *n = rec[head];
    *payloadAt = head + 1;
    // The extra byte is the checksum.
    if (src.read(rec + head + 1, *n + 1) != *n + 1)
        return false;
    // The checksum covers the kind, tick and length bytes as well as the payload. A mismatch is
    // logged and the record is still handed to the caller.
    uint8_t crc = Crc8Metrics(rec, head + 1 + *n);
    if (crc != rec[head + 1 + *n])
        zlog_warn(cat, "Corrupt Metadata %x %x", crc, rec[head + 1 + *n]);
    return true;
}

} // namespace

// One file's document text from the records that follow; "" when the file
// got no entries.
std::string createDeviceMetricsElement(metricsCtx_t *ctx, ByteSource &src, const mtdState_t &state)
{
    // May be null; the attributes taken from it then become "0" or empty.
    const configParams_t *cfg = cfgSharedMemory;
    // The opening tag is kept apart from the entries because its end_sysTick is known only after
    // the records have been read.
    std::string head = "<deviceMetrics";
    std::string body;
    // one growth for a typical file: entries are about 110 bytes
    body.reserve(std::min<size_t>(g_metricsEntriesPerFile.load(), 40000) * 128);
    std::string *doc = &body;
    char mac[32];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", state.wifiMac[0], state.wifiMac[1], state.wifiMac[2],
             state.wifiMac[3], state.wifiMac[4], state.wifiMac[5]);
    // Bounded by the field size, so a field filled to its last byte without a terminator is not
    // overrun.
    auto cfgText = [](const char *field, size_t size) { return std::string(field, strnlen(field, size)); };
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    // The order here is the attribute order in the document.
    const std::pair<const char *, std::string> attrs[] = {
        {"deviceType", cfg ? std::to_string(static_cast<int>(cfg->deviceType)) : "0"},
        {"start_sysTick", std::to_string(ctx->startTick)},
        {"current_sysTick", std::to_string(ctx->currentTick)},
        {"timestamp", utcText(now)},
        {"timezone", state.timeZone},
        {"deviceIp", state.cameraIp},
        {"version", cfg ? cfgText(cfg->softwareVersion, sizeof cfg->softwareVersion) : ""},
        {"configVersion", cfg ? cfgText(cfg->configVersion, sizeof cfg->configVersion) : ""},
        {"serial", state.serialNumber},
        {"deviceUid", mac},
        {"vehicle", cfg ? cfgText(cfg->deviceId, sizeof cfg->deviceId) : ""},
        {"officer", state.officerId},
        {"badgeId", state.badgeId},
        {"storageCapacity_kB", std::to_string(state.storageCapacityKb)},
        {"transferStationId", state.stationId},
        {"transferStationLoc", state.room},
        {"slotId", state.slotId ? std::to_string(state.slotId) : ""},
        {"batteryId", state.serialNumber},
        {"batteryInfo", cfg ? cfgText(cfg->batteryInfo, sizeof cfg->batteryInfo) : ""},
    };
    for (const auto &a : attrs) {
        // These four are left out when empty, and slot 0 was turned into an empty text for that
        // purpose. The other attributes are written even when empty.
        bool optional = !strcmp(a.first, "badgeId") || !strcmp(a.first, "transferStationId") ||
                        !strcmp(a.first, "transferStationLoc") || !strcmp(a.first, "slotId");
        if (!optional || !a.second.empty())
            appendAttr(head, a.first, a.second);
    }
    zlog_notice(cat, "Looping through file");
    // The remembered values are cleared while the time base and ticks stay, since this file
    // continues where the previous one stopped reading.
    ctx->clearFile();

    // Room for the longest record: 6 bytes up to the length, at most 255 of payload and the
    // checksum.
    uint8_t rec[6 + 256 + 1];
    bool ended = false;
    while (!ended) {
        uint8_t kind;
        if (src.read(&kind, 1) != 1) {
            ctx->done = true;
            break;
        }
        size_t payloadAt = 0, n = 0;
        switch (kind) {
        case MTD_RECORD_FIRST:
        case MTD_RECORD_CONT: {
            uint32_t tick = ctx->recordTick;
            if (!readRecord(src, kind, rec, &payloadAt, &n)) {
                ctx->done = true; // a half-written last record: the next run reads it
                ended = true;
                break;
            }
            if (kind == MTD_RECORD_FIRST) {
                tick = le32(rec + 1);
                // Records newer than the start of the run are left for the next one. recordTick is
                // not touched, so the end tick stays that of the last record taken.
                if (tick > ctx->currentTick) {
                    ctx->done = true;
                    ended = true;
                    break;
                }
                ctx->recordTick = tick;
                // Must precede parsePayload, whose entries copy the prepared texts.
                updateMetricsTimeStamp(ctx);
            }
            // Skipped records still go through parsePayload for their time items.
            ctx->skip = ctx->recordTick < ctx->startTick;
            parsePayload(rec + payloadAt, n, doc, ctx);
            if (!ctx->skip)
                ctx->lastIncludedTick = ctx->recordTick;
            // Tested after a whole record, so a record is not split between files and the limit
            // can be passed: at a limit of 100, 98 entries plus a record with 5 give 103.
            if (static_cast<uint32_t>(ctx->fileEntries) >= g_metricsEntriesPerFile.load())
                ended = true;
            break;
        }
        case MTD_RECORD_DICT: {
            uint8_t count;
            if (src.read(&count, 1) != 1) {
                zlog_error(cat, "Unable to read complete dictionary packet!");
                break;
            }
            // A code and a size per entry plus the closing zero. The 141-byte dictionary holds 69
            // entries, so 139 bytes remain after its kind and count. The largest count, 255, needs
            // 511 and fits skipBuf.
            size_t want = 2 * static_cast<size_t>(count) + 1;
            uint8_t skipBuf[600];
            size_t got = src.read(skipBuf, want);
            if (got != want)
                zlog_error(cat, "Unable to read complete dictionary packet, read %d / %d", static_cast<int>(got + 2),
                           static_cast<int>(want + 2));
            break;
        }
        case MTD_RECORD_DEPRECATED:
            zlog_error(cat, "packet type %d has been deprecated, please check...", kind);
            break;
        case MTD_RECORD_SPARE:
            break;
        default:
            // Unrecognised bytes are stepped over one at a time until a known kind turns up. Up to
            // the fourth byte of the file that is the magic number, hence no warning there.
            if (src.position() > sizeof magicNumber)
                zlog_warn(cat, "unknown packet type: %d", kind);
            break;
        }
    }
    std::string text;
    // With a limit of at least 1, no entries means the log or the tick range is used up. Setting
    // done ends the caller's loop, and the empty text tells it to discard the file.
    if (ctx->fileEntries == 0) {
        ctx->done = true;
    } else {
        // the next file (or run) starts behind the last record taken
        ctx->startTick = ctx->lastIncludedTick;
        appendAttr(head, "end_sysTick", std::to_string(ctx->lastIncludedTick));
        static const char kClose[] = "\n</deviceMetrics>";
        text.reserve(head.size() + 1 + body.size() + sizeof kClose);
        text.append(head).append(">").append(body).append(kClose);
    }
    return text;
}

namespace {

constexpr const char *kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The first file number not taken by a file still waiting for its upload.
int firstFreeMetricsNumber(const std::string &dir)
{
    // One above the highest number found, not the first gap: with files 0 and 4 present the result
    // is 5.
    int next = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        int n;
        char tail;
        // The trailing %c catches names that go on after ".xml": they convert two values and are
        // passed over. The INT_MAX test keeps n + 1 from overflowing.
        if (sscanf(e->d_name, "metrics_%d.xml%c", &n, &tail) == 1 && n >= next && n < INT_MAX)
            next = n + 1;
    }
    closedir(d);
    return next;
}

bool writeText(int fd, const std::string &s)
{
    // write may take only part of the text, so the loop goes on from what was accepted. An
    // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
    // spinning.
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void *metricsThreadMain(void *)
{
    GenerateMetrics();
    // Cleared whatever the run returned, so a failed run does not leave the flag set.
    g_metricsRunning = false;
    return nullptr;
}

} // namespace

std::vector<MetricsFileText> metricsFromImage(const uint8_t *data, size_t size, uint32_t startTick,
                                              uint32_t currentTick, const mtdState_t &state, uint32_t perFile)
{
    // The limit is a shared global that is swapped for this call and put back at the end, so this
    // must not overlap a metrics run.
    uint32_t saved = g_metricsEntriesPerFile;
    g_metricsEntriesPerFile = perFile;
    metricsCtx_t ctx;
    ctx.startTick = startTick;
    ctx.currentTick = currentTick;
    ByteSource src(data, size);
    std::vector<MetricsFileText> out;
    // Same loop as in GenerateMetrics, without the files and messages.
    while (!ctx.done) {
        std::string xml = createDeviceMetricsElement(&ctx, src, state);
        if (!xml.empty())
            out.push_back({std::move(xml), ctx.startTick});
    }
    g_metricsEntriesPerFile = saved;
    return out;
}

int GenerateMetrics()
{
    g_metricsEntries = 0;
    metricsCtx_t ctx;
    uint8_t saved[STASH_METRICS_SYSTICK_LEN] = {};
    PersistGetMetricsSysTick(saved);
    // The stored value is the last tick already exported, so with 500 saved the run begins at 501.
    ctx.startTick = le32(saved) + 1;
    zlog_notice(cat, "Starting Systick %u", ctx.startTick);
    ctx.currentTick = g_currStateSnapShot.sysTick;
    zlog_notice(cat, "Ending Systick %u", ctx.currentTick);

    FILE *mtd = fopen(zel::RootPath(kMetadataFile).c_str(), "rbe");
    if (!mtd) {
        zlog_error(cat, "Could not open metadata file %s : %s", kMetadataFile, strerror(errno));
        return -1;
    }
    zlog_notice(cat, "Opened Metadata file");
    const std::string dir = zel::RootPath(kMetricsDir);
    struct stat st;
    // Only a missing directory is created. Another stat error is logged, and the run goes on to
    // the open below, which decides.
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            if (mkdir(dir.c_str(), 0777) != 0) {
                zlog_error(cat, "Error creating metadata directory %s", strerror(errno));
                fclose(mtd);
                return -1;
            }
        } else {
            zlog_error(cat, "stat() Error %s", strerror(errno));
        }
    }
    ByteSource src(mtd);
    // The directory is scanned once; later files of the run take the following numbers.
    for (int n = firstFreeMetricsNumber(dir); !ctx.done; ++n) {
        zlog_notice(cat, "creating device metrics file");
        char path[256];
        snprintf(path, sizeof path, "%smetrics_%d.xml", kMetricsDir, n);
        zlog_notice(cat, "Opening metrics file for writing %s", path);
        int fd = open(zel::RootPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // Ends the whole run; files announced before this point stay valid.
        if (fd < 0) {
            zlog_error(cat, "Could not create metrics file %s : %s", path, strerror(errno));
            fclose(mtd);
            return -1;
        }
        zlog_notice(cat, "Writing header and deviceMetrics element");
        bool ok = writeText(fd, kDeclaration);
        std::string xml = createDeviceMetricsElement(&ctx, src, g_currStateSnapShot);
        if (!xml.empty()) {
            // writeText stands first so that it runs even if the declaration failed, and ok keeps
            // either failure.
            ok = writeText(fd, xml) && ok;
            // Flushed before the announcement, so a receiver is not told of a file whose data has
            // not been synced.
            fsync(fd);
            close(fd);
            if (!ok) {
                zlog_error(cat, "Could not write metrics file %s : %s", path, strerror(errno));
                continue;
            }
            metricsFileReady_t ready = {};
            // startTick was moved to this file's end tick when its text was built. The run does
            // not store the tick itself; it only reports it here.
            ready.lastSysTick = ctx.startTick;
            // The device path is sent without the root prefix that the file calls here add.
            snprintf(ready.path, sizeof ready.path, "%s", path);
            send_msg_to_subsc(MSG_METRICS_FILE_READY, &ready, sizeof ready);
        } else {
            // nothing new: never announced, so nothing would remove it
            close(fd);
            unlink(zel::RootPath(path).c_str());
        }
    }
    zlog_notice(cat, "Cleaning everything up");
    fclose(mtd);
    return 0;
}

int Mtd_GenerateMetrics()
{
    // The thread is detached, so there is nothing to join and its end shows only in
    // g_metricsRunning. If it fails to start, metricsThreadMain never runs to clear that flag, and
    // the caller must act on the returned error.
    int rc = startDetachedThread(metricsThreadMain, nullptr);
    if (rc != 0)
        zlog_error(cat, "failed to start the thread to build the file list");
    return rc;
}
