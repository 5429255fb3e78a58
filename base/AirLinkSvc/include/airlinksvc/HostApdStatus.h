// The station monitor: a thread that counts the stations associated with
// hostapd over its control interface every 2 s and sends each change of the
// count, as WIRELESS_CLIENTS_CONNECTED, to the daemon's own queue. A count
// of 0 at start is not reported.
#ifndef AIRLINKSVC_HOSTAPDSTATUS_H
#define AIRLINKSVC_HOSTAPDSTATUS_H

#include "zellib/IPC_MessageQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct wpa_ctrl;

namespace airlink {

// One control request: sends cmd, stores at most *len reply bytes in reply
// and their count in *len. False when the request failed.
using StationRequest = std::function<bool(const std::string &cmd, char *reply, size_t *len)>;

// Counts stations by "STA-FIRST" and "STA-NEXT <previous>" requests, each
// reply read into 31 bytes: a reply's first line is one station; counting
// ends at a failed or empty reply, a reply without a line feed, a "FAIL"
// line, or when stop (optional) turns true.
int CountStations(const StationRequest &request, const std::function<bool()> &stop = nullptr);
// CountStations over an open control connection.
int getNumConnectedClients(wpa_ctrl *ctrl, const std::function<bool()> &stop = nullptr);

class HostApdStatus {
public:
    // Starts the thread over queue and the control interface at ctrlPath
    // (default: hostapd's under the device root).
    explicit HostApdStatus(std::shared_ptr<IPC_MessageQueue> queue, std::string ctrlPath = std::string());
    // Stops and joins the thread.
    virtual ~HostApdStatus();
    HostApdStatus(const HostApdStatus &) = delete;
    HostApdStatus &operator=(const HostApdStatus &) = delete;

private:
    void backgroundMonitor();

    std::shared_ptr<IPC_MessageQueue> queue_;
    std::string ctrlPath_;
    std::atomic<bool> stopRequested{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace airlink

#endif
