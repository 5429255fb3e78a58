// Timestamp, MAC and splitting helpers.
#include "HexDigit.h"
#include "zellib/StringTools.h"

#include "zelsys/clock.h"

#include <string.h>

#include <sstream>

namespace {

time_t wallNow()
{
    return std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
}

// utcYear picks the zone for the year test alone; the text comes from BuildTimestamp and is local
// time either way. A clock before 2016 gives "now".
std::string nowOrTimestamp(bool utcYear)
{
    time_t now = wallNow();
    struct tm tm;
    bool ok = utcYear ? gmtime_r(&now, &tm) != nullptr : localtime_r(&now, &tm) != nullptr;
    if (!ok || tm.tm_year + 1900 < 2016)
        return "now";
    return StringTools::BuildTimestamp(now);
}

// Epoch second of a UTC "%F %T" text. The text is UTC: no local zone and
// no offset of some other date take part.
bool parseUtc(const std::string &utc, time_t &t)
{
    struct tm tm;
    // strptime leaves fields outside its format untouched, so they must start as zero.
    memset(&tm, 0, sizeof tm);
    if (!strptime(utc.c_str(), "%F %T", &tm))
        return false;
    t = timegm(&tm);
    return true;
}

} // namespace

std::string StringTools::BuildTimestamp(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return "Unknown";
    char buf[50];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %T", &tm) == 0)
        return "Unknown";
    return buf;
}

std::string StringTools::BuildTimestamp()
{
    return nowOrTimestamp(false);
}

std::string StringTools::BuildUTCTimestamp()
{
    return nowOrTimestamp(true);
}

// The offset in force at the present moment, positive east of UTC: 3600 for one hour ahead.
// Another date may have a different one.
int StringTools::utcOffsetSeconds()
{
    time_t now = wallNow();
    struct tm tm;
    if (!localtime_r(&now, &tm))
        return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

time_t StringTools::utcToEpoc(std::string utc)
{
    time_t t;
    return parseUtc(utc, t) ? t : static_cast<time_t>(-1);
}

std::string StringTools::BuildTimestampFromUTC(const std::string &utc)
{
    // "now" is what the timestamp builders give for an early clock, so it is resolved afresh here
    // instead of being parsed.
    if (utc == "now")
        return BuildUTCTimestamp();
    time_t t;
    if (!parseUtc(utc, t))
        return "Unknown";
    return BuildTimestamp(t);
}

uint64_t StringTools::mac2uint64(std::string mac)
{
    std::string digits;
    for (char c : mac)
        if (c != ':')
            digits += c;
    // Colons are gone by now, so a MAC joined by "-" has 17 characters left and gives 0. Final
    // octets 01:0a after zeros give 266.
    if (digits.size() != 12)
        return 0;
    uint64_t value = 0;
    for (char c : digits) {
        int v = HexDigitValue(c);
        if (v < 0)
            break;
        value = value * 16 + static_cast<uint64_t>(v);
    }
    return value;
}

std::string StringTools::mac2str(uint64_t mac)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int octet = 5; octet >= 0; --octet) {
        // The highest octet comes first and bits above the lower 48 are ignored; 266 ends in 01:0a
        // again.
        unsigned b = static_cast<unsigned>((mac >> (8 * octet)) & 0xFF);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        if (octet)
            out += ':';
    }
    return out;
}

std::vector<std::string> StringTools::tokenizer(std::string text, char separator)
{
    std::vector<std::string> fields;
    std::istringstream in(text);
    std::string field;
    // Empty fields between separators are kept, but a closing separator adds none: "a,,b," split
    // at ',' gives "a", "" and "b".
    while (std::getline(in, field, separator))
        fields.push_back(field);
    return fields;
}
