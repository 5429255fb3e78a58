// Counting stations from hostapd's "STA-FIRST"/"STA-NEXT" replies, each read
// into 31 bytes.
#include "airlinksvc/HostApdStatus.h"

#include "log_capture.h"

#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace airlink;

namespace {

// Replies by command; a command without a row fails the request.
struct Script {
    std::map<std::string, std::string> replies;
    std::vector<std::string> asked;

    StationRequest Request()
    {
        // The returned function holds a pointer to this Script, which must therefore stay in place
        // for as long as the function is used.
        return [this](const std::string &cmd, char *reply, size_t *len) {
            asked.push_back(cmd);
            auto it = replies.find(cmd);
            if (it == replies.end())
                return false;
            // On entry *len is the room in the caller's buffer, on return the bytes placed there.
            // A longer reply is cut without an error, as a short read would be.
            size_t n = std::min(*len, it->second.size());
            memcpy(reply, it->second.data(), n);
            *len = n;
            return true;
        };
    }
};

// The MAC and its line feed take 18 bytes, so they fit in a 31-byte read, while the flags line is
// cut after 13 bytes.
std::string Station(const std::string &mac)
{
    return mac + "\nflags=[AUTH][ASSOC][AUTHORIZED]\naid=1\ncapability=0x0\n";
}

TEST(StationCount, EndsWhereTheRepliesSay)
{
    const std::string a = "02:00:00:00:00:0a", b = "02:00:00:00:00:0b", c = "02:00:00:00:00:0c";
    struct Case {
        const char *name;
        std::map<std::string, std::string> replies;
        int count;
        // Includes the request that ended the count, so each row has one more request than
        // stations: three stations take four.
        size_t requests;
    } cases[] = {
        {"three then empty",
         {{"STA-FIRST", Station(a)}, {"STA-NEXT " + a, Station(b)}, {"STA-NEXT " + b, Station(c)},
          {"STA-NEXT " + c, ""}},
         3, 4},
        {"three then a failed request",
         {{"STA-FIRST", Station(a)}, {"STA-NEXT " + a, Station(b)}, {"STA-NEXT " + b, Station(c)}},
         3, 4},
        {"first request fails", {}, 0, 1},
        {"empty first reply", {{"STA-FIRST", ""}}, 0, 1},
        {"FAIL", {{"STA-FIRST", "FAIL\n"}}, 0, 1},
        {"FAIL without a line feed", {{"STA-FIRST", "FAIL"}}, 0, 1},
        {"FAIL after one", {{"STA-FIRST", Station(a)}, {"STA-NEXT " + a, "FAIL\n"}}, 1, 2},
        // 31 bytes without a line feed end the count
        {"31 bytes without a line feed",
         {{"STA-FIRST", Station(a)}, {"STA-NEXT " + a, std::string(31, 'x') + "\n"}}, 1, 2},
        {"first reply without a line feed", {{"STA-FIRST", a}}, 0, 1},
        // a line of 30 bytes still fits with its line feed
        {"30-byte line", {{"STA-FIRST", std::string(30, 'y') + "\n"}, {"STA-NEXT " + std::string(30, 'y'), ""}}, 1,
         2},
        {"zero byte before the line feed", {{"STA-FIRST", std::string("ab\0c\n", 5)}}, 1, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.replies = c.replies;
        EXPECT_EQ(CountStations(s.Request()), c.count);
        EXPECT_EQ(s.asked.size(), c.requests);
        // Stops here if nothing was asked, since the next line reads the first element.
        ASSERT_FALSE(s.asked.empty());
        EXPECT_EQ(s.asked[0], "STA-FIRST");
    }
}

TEST(StationCount, EachStationIsLoggedAndAskedAfterByItsLine)
{
    LogClient::Instance()->Level(kDefaultLogMask | LVL_DBG);
    SyslogCapture log;
    Script s;
    // The second station has no row of its own, so asking after it fails. That third request ends
    // the count at 2 and still appears among the commands asked.
    s.replies = {{"STA-FIRST", Station("02:00:00:00:00:01")},
                 {"STA-NEXT 02:00:00:00:00:01", Station("02:00:00:00:00:02")}};
    EXPECT_EQ(CountStations(s.Request()), 2);
    EXPECT_EQ(s.asked, (std::vector<std::string>{"STA-FIRST", "STA-NEXT 02:00:00:00:00:01",
                                                 "STA-NEXT 02:00:00:00:00:02"}));
    EXPECT_EQ(log.count("Found a client [02:00:00:00:00:01]"), 1u);
    EXPECT_EQ(log.count("Found a client [02:00:00:00:00:02]"), 1u);
    // The log client is one instance for the whole process, so the changed level is put back for
    // the tests that follow.
    LogClient::Instance()->Level(kDefaultLogMask);
}

TEST(StationCount, AHostapdThatNeverEndsIsLeftWhenStopIsAsked)
{
    Script s;
    // The station names itself as its own successor, so the replies alone would never end the
    // count.
    s.replies = {{"STA-FIRST", Station("02:00:00:00:00:01")},
                 {"STA-NEXT 02:00:00:00:00:01", Station("02:00:00:00:00:01")}};
    int asked = 0;
    // The callback is true on its 1000th call only. A result of 1000 means it is asked once for
    // each station, after that station has been counted; a loop that missed this one answer would
    // run on.
    EXPECT_EQ(CountStations(s.Request(), [&] { return ++asked == 1000; }), 1000);
}

} // namespace
