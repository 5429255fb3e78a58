// The device event monitor on the real libudev: enumeration of the present
// devices from sysfs, and the event path (action words, filter) through the
// receive seam, since no udev daemon sends events on the build machines.
#include "zellib/UdevMonitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These tests render events as one "action|subsystem|sysname|..." line through the stream
// operator, so a whole batch can be compared as strings. FakeSocket replaces the monitor's receive
// step with a queue that a test fills beforehand and getEvents then drains. Devices found by
// startMonitoring come out of the first getEvents call, so a test that wants only queued events
// has to flush those first.
std::string Text(const UdevEvent &e)
{
    std::ostringstream s;
    s << e;
    return s.str();
}

std::vector<std::string> Texts(const std::vector<UdevEvent> &events)
{
    std::vector<std::string> out;
    for (const auto &e : events)
        out.push_back(Text(e));
    return out;
}

// Devices handed to the monitor in place of the udev socket.
class FakeSocket {
public:
    explicit FakeSocket(UdevMonitor &m)
    {
        // The hook captures this, so the FakeSocket must stay in place for as long as getEvents
        // may be called on the monitor. Returning false tells the monitor that nothing is waiting;
        // that call is counted too.
        m.setReceiveHook([this](UdevRawDevice &raw) {
            ++calls;
            if (pending.empty())
                return false;
            raw = pending.front();
            pending.pop_front();
            return true;
        });
    }
    std::deque<UdevRawDevice> pending;
    int calls = 0;
};

TEST(UdevMonitor, PresentDevicesAreReportedOnce)
{
    UdevMonitor m;
    EXPECT_FALSE(m.isConnected());
    ASSERT_TRUE(m.connect());
    EXPECT_TRUE(m.isConnected());
    EXPECT_TRUE(m.addFilter("net", "lo"));
    EXPECT_TRUE(m.startMonitoring());

    std::vector<UdevEvent> events;
    ASSERT_TRUE(m.getEvents(events));
    size_t lo = 0;
    for (const auto &e : events) {
        EXPECT_EQ(e.action, UdevActionType::present);
        EXPECT_EQ(e.subsystem, "net");
        EXPECT_NE(e.sysname.find("lo"), std::string::npos) << e.sysname;
        // The filter matches fragments, so another interface whose name contains "lo" may be
        // reported as well; only the exact name is counted.
        lo += e.sysname == "lo";
    }
    EXPECT_EQ(lo, 1u);
    // rfind from position 0 can match only at the start, which makes this a prefix test; the rest
    // depends on the interface listed first.
    EXPECT_EQ(Text(events.front()).rfind("present|net|", 0), 0u);

    std::vector<UdevEvent> again;
    EXPECT_FALSE(m.getEvents(again));
    EXPECT_TRUE(again.empty());
}

TEST(UdevMonitor, NothingWithoutFiltersOrBeforeConnect)
{
    UdevMonitor idle;
    std::vector<UdevEvent> events;
    EXPECT_FALSE(idle.startMonitoring());
    FakeSocket early(idle);
    early.pending.push_back({"add", "usb", "1-1", "", ""});
    // This filter would admit the queued device, so the missing connection alone explains the
    // false below, and the zero calls show the queue was never asked.
    idle.addFilter("usb", "");
    EXPECT_FALSE(idle.getEvents(events));
    EXPECT_EQ(early.calls, 0);

    UdevMonitor m;
    ASSERT_TRUE(m.connect());
    FakeSocket socket(m);
    socket.pending.push_back({"add", "usb", "1-1", "1", "ABC"});
    socket.pending.push_back({"add", "", "", "", ""});
    EXPECT_FALSE(m.getEvents(events));
    EXPECT_TRUE(events.empty());
    // Without filters both devices are dropped, yet they are still taken off the queue.
    EXPECT_TRUE(socket.pending.empty());
}

TEST(UdevMonitor, FilterKeepsNamesHoldingAFragment)
{
    UdevMonitor m;
    ASSERT_TRUE(m.connect());
    m.addFilter("usb", "1-1");
    m.addFilter("usb", "1-1");
    m.addFilter("usb", "3-");
    m.addFilter("tty", "");
    // The repeated "1-1" is stored once, and fragments keep the order in which they were added.
    EXPECT_EQ(m.filters().at("usb"), (std::vector<std::string>{"1-1", "3-"}));
    EXPECT_EQ(m.filters().size(), 2u);
    ASSERT_TRUE(m.startMonitoring());
    FakeSocket socket(m);
    std::vector<UdevEvent> events;
    m.getEvents(events); // the present devices of this machine
    events.clear();

    struct Row {
        UdevRawDevice device;
        const char *reported; // nullptr: dropped
    };
    // A fragment may sit anywhere in the name: "1-1.2" holds "1-1", while "2-1" holds neither
    // "1-1" nor "3-". The empty tty fragment admits even an empty name, and net has no filter at
    // all. Action words are case-sensitive, and an unrecognised one is reported as unknown rather
    // than dropped.
    static const Row kRows[] = {
        {{"add", "usb", "1-1", "", "ABC"}, "add|usb|1-1||ABC"},
        {{"remove", "usb", "1-1.2", "1", ""}, "remove|usb|1-1.2|1|"},
        {{"add", "usb", "2-1", "1", "X"}, nullptr},
        {{"bind", "usb", "1-1:1.0", "", ""}, "unknown|usb|1-1:1.0||"},
        {{"change", "usb", "3-4", "", ""}, "unknown|usb|3-4||"},
        {{"", "usb", "1-1", "", ""}, "unknown|usb|1-1||"},
        {{"add", "net", "1-1", "", ""}, nullptr},
        {{"add", "tty", "ttyACM0", "", "CAM7"}, "add|tty|ttyACM0||CAM7"},
        {{"add", "tty", "", "", ""}, "add|tty|||"},
        {{"ADD", "usb", "1-1", "", ""}, "unknown|usb|1-1||"},
    };
    std::vector<std::string> want;
    for (const auto &row : kRows) {
        socket.pending.push_back(row.device);
        if (row.reported)
            want.push_back(row.reported);
    }
    // One call drains all ten devices and returns the eight admitted ones in queue order.
    EXPECT_TRUE(m.getEvents(events));
    EXPECT_EQ(Texts(events), want);

    // only dropped events: false, nothing appended
    socket.pending.push_back({"add", "usb", "2-1", "", ""});
    events.clear();
    EXPECT_FALSE(m.getEvents(events));
    EXPECT_TRUE(events.empty());
}

TEST(UdevMonitor, StreamOutput)
{
    UdevEvent e{UdevActionType::add, "usb", "1-1", "", "ABC"};
    EXPECT_EQ(Text(e), "add|usb|1-1||ABC");
    struct Row {
        int action;
        const char *text;
    };
    // The numbers pin the enumerators' values; anything outside 0 to 3 prints as invalid.
    static const Row kRows[] = {{0, "present"}, {1, "add"}, {2, "remove"}, {3, "unknown"}, {4, "invalid"},
                                {-1, "invalid"}};
    for (const auto &row : kRows) {
        std::ostringstream s;
        s << static_cast<UdevActionType>(row.action);
        EXPECT_EQ(s.str(), row.text);
    }
}

} // namespace
