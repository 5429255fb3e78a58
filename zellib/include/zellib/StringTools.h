// Timestamps, MAC texts and splitting. Timestamp texts are local time
// "%Y-%m-%d %T"; "now" stands for a time before the clock was set (a year
// before 2016), "Unknown" for one that cannot be converted.
#ifndef ZELLIB_STRINGTOOLS_H
#define ZELLIB_STRINGTOOLS_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

class StringTools {
public:
    static std::string BuildTimestamp(time_t t);
    // Now (from the process clock), or "now" while the local year is < 2016.
    static std::string BuildTimestamp();
    // Like BuildTimestamp(), the year tested in UTC; the text is local time.
    static std::string BuildUTCTimestamp();
    // The local zone's current offset from UTC, east positive.
    static int utcOffsetSeconds();
    // Epoch second of a UTC "%F %T" text; -1 when it does not parse.
    static time_t utcToEpoc(std::string utc);
    // Local timestamp text of a UTC text, "now" passed through as
    // BuildUTCTimestamp(); "Unknown" when the text does not parse.
    static std::string BuildTimestampFromUTC(const std::string &utc);
    // Twelve hex digits once ":" are removed, else 0.
    static uint64_t mac2uint64(std::string mac);
    // "aa:bb:cc:dd:ee:ff" of the low 48 bits.
    static std::string mac2str(uint64_t mac);
    // Fields between separators; adjacent separators give empty fields, a
    // trailing separator none, an empty text no field.
    static std::vector<std::string> tokenizer(std::string text, char separator);
};

#endif
