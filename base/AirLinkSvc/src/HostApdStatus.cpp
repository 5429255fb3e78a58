// Station monitor over hostapd's control interface.
#include "airlinksvc/HostApdStatus.h"

#include "airlinksvc/AirLinkLog.h"
#include "airlinksvc/AirLinkPaths.h"

#include "basecommon/KavroBaseIpc.h"
#include "zellib/ZelMsg.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <wpa_ctrl.h>

#include <chrono>
#include <cstring>

namespace airlink {

namespace {

// Counts hostapd's stations from a background thread and posts the number to a queue when it
// changes. Each round walks the station list by asking for the first entry and then for the one
// after each address received, with every reply bounded by a small buffer. The walk takes its
// request as a function, so it can run without a control connection. The destructor sets the stop
// flag, wakes the thread and joins it.
constexpr size_t kReplyBuffer = 32;
constexpr auto kPollPeriod = std::chrono::seconds(2);

// One request into a zeroed buffer; the reply is text ended by a zero.
bool ask(const StationRequest &request, const std::string &cmd, char (&buf)[kReplyBuffer], size_t &len)
{
    memset(buf, 0, sizeof buf);
    // One byte is held back for the closing zero. An address line of 17 characters and a line feed
    // takes 18 of the 31 bytes.
    len = kReplyBuffer - 1;
    if (!request(cmd, buf, &len) || len == 0)
        return false;
    // Keeps the write of the closing zero inside buf even if the request reports more than it was
    // offered.
    if (len > kReplyBuffer - 1)
        len = kReplyBuffer - 1;
    buf[len] = '\0';
    return true;
}

} // namespace

// With two stations, "STA-FIRST" yields the first address, "STA-NEXT" with it the second, and
// "STA-NEXT" with that an empty reply, so ask returns false and the count is 2. A request failing
// midway returns the stations counted so far.
int CountStations(const StationRequest &request, const std::function<bool()> &stop)
{
    char buf[kReplyBuffer];
    size_t len = 0;
    int count = 0;
    if (!ask(request, "STA-FIRST", buf, len))
        return 0;
    for (;;) {
        const char *end = static_cast<const char *>(memchr(buf, '\n', len));
        if (!end)
            break;
        std::string line(buf, static_cast<size_t>(end - buf));
        if (line == "FAIL")
            break;
        AIRLINK_LOG(LVL_DBG) << "Found a client [" << line << "]";
        ++count;
        // Stopping here returns a partial count, which backgroundMonitor discards.
        if (stop && stop())
            break;
        if (!ask(request, "STA-NEXT " + line, buf, len))
            break;
    }
    return count;
}

int getNumConnectedClients(wpa_ctrl *ctrl, const std::function<bool()> &stop)
{
    return CountStations(
        [ctrl](const std::string &cmd, char *reply, size_t *len) {
            // wpa_ctrl_request returns 0 on success and negative values for errors and timeouts,
            // which all end the count.
            return wpa_ctrl_request(ctrl, cmd.c_str(), cmd.size(), reply, len, nullptr) == 0;
        },
        stop);
}

HostApdStatus::HostApdStatus(std::shared_ptr<IPC_MessageQueue> queue, std::string ctrlPath)
    : queue_(std::move(queue)), ctrlPath_(ctrlPath.empty() ? zel::RootPath(kHostapdControl) : std::move(ctrlPath))
{
    // Started in the body, when every member the thread uses has been built.
    thread_ = std::thread(&HostApdStatus::backgroundMonitor, this);
}

HostApdStatus::~HostApdStatus()
{
    AIRLINK_LOG(LVL_INF) << "Destructing host apd status";
    {
        // Under the lock, the flag cannot change between the waiting thread's test of it and its
        // going to sleep. Otherwise the wake-up could be missed and the join would last until the
        // poll period ran out.
        std::lock_guard<std::mutex> g(lock_);
        stopRequested = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    queue_.reset();
}

void HostApdStatus::backgroundMonitor()
{
    AIRLINK_LOG(LVL_INF) << "Starting up hostapd monitor";
    wpa_ctrl *ctrl = wpa_ctrl_open(ctrlPath_.c_str());
    if (!ctrl) {
        AIRLINK_LOG(LVL_ERR) << "Unable to open hostapd api connection";
        return;
    }
    AIRLINK_LOG(LVL_INF) << "Attached and ready to poll";
    auto stop = [this] { return stopRequested.load(); };
    int reported = 0;
    while (!stop()) {
        int count = getNumConnectedClients(ctrl, stop);
        // A count cut short by the stop would look like a change and be posted.
        if (stop())
            break;
        // Counts of 0, 1, 1, 0 in successive rounds send two messages, 1 and then 0.
        if (count != reported) {
            ZelMsgInt msg(WIRELESS_CLIENTS_CONNECTED, count);
            if (queue_)
                queue_->SendMsg(msg, SEND_NONE);
            reported = count;
        }
        AIRLINK_LOG(LVL_DBG) << "Have [" << count << "] connected to hotspot";
        std::unique_lock<std::mutex> lk(lock_);
        zel::GetClock().WaitFor(wake_, lk, kPollPeriod, stop);
    }
    wpa_ctrl_close(ctrl);
    AIRLINK_LOG(LVL_INF) << "Shutting down hostapd monitor";
}

} // namespace airlink
