// Text files, signals through pid files, the resolver's name servers,
// host-name look-ups with a cache of background look-ups, and notifications
// to the service manager. None of these writes a log line: the result tells
// the outcome.
//
// Paths given by the caller are used as given (callers pass device paths
// through zel::RootPath); the resolver file "/etc/resolv.conf" is the
// library's own and is taken under the device root.
#ifndef BASECOMMON_UTILITYFUNCTIONS_H
#define BASECOMMON_UTILITYFUNCTIONS_H

#include <stdint.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <type_traits>

// Hashes an enumeration-class key by its underlying value.
struct EnumClassHash {
    template <typename T>
    size_t operator()(T t) const
    {
        return static_cast<size_t>(static_cast<typename std::underlying_type<T>::type>(t));
    }
};

class UtilityFunctions {
public:
    enum class SystemdStatus { READY = 0, WATCHDOG = 1, STOPPING = 2 };

    // Creates or truncates path and writes text unchanged; nothing happens
    // when it cannot be opened.
    static void WriteStringToFile(const std::string &path, const std::string &text);
    // The whole file; false (content untouched) when it cannot be opened.
    static bool ReadStringFromFile(const std::string &path, std::string &content);
    // Sends signal to the positive process id the file holds first; false
    // when the file is missing or holds no such id. True whatever kill says.
    static bool SendSignal(const std::string &pidFile, int signal);
    // Writes the resolver file (replaced whole, never seen half-written), or
    // removes it when both servers are empty (the removal's result).
    static bool AddDnsServers(const std::string &primary, const std::string &secondary);
    // First IPv4 address of host in dotted decimal, or "".
    static std::string LookupHostNameBlocking(const std::string &host);
    // The cached address of host, refreshed by background look-ups; waits
    // at most 1 s, and only while no address is known. Not for concurrent
    // callers.
    static std::string LookupHostName(const std::string &host);
    // "READY=1", "WATCHDOG=1" or "STOPPING=1" to the service manager; false
    // for any other value (nothing sent).
    static bool NotifySystemd(SystemdStatus status);

    // False without shared state; otherwise whether the result is ready
    // within seconds (0: no wait). A deferred future is never ready.
    template <typename T>
    static bool IsFutureReady(const std::future<T> &f, uint32_t seconds)
    {
        if (!f.valid())
            return false;
        return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    // Whether f has shared state and its result is not ready; never waits.
    template <typename T>
    static bool IsFuturePending(const std::future<T> &f)
    {
        if (!f.valid())
            return false;
        return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
};

#endif
