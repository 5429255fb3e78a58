// A child process that counts the SIGHUPs it receives: the test names it in
// hostapd's pid file and reads the count back.
#ifndef AIRLINKSVC_TESTS_HUP_WATCHER_H
#define AIRLINKSVC_TESTS_HUP_WATCHER_H

#include <sys/types.h>

namespace airlinktest {

class HupWatcher {
public:
    HupWatcher();
    ~HupWatcher();
    HupWatcher(const HupWatcher &) = delete;
    HupWatcher &operator=(const HupWatcher &) = delete;

    // The watcher's pid, or -1 when it did not start.
    pid_t pid() const { return fd_ >= 0 ? pid_ : -1; }
    // SIGHUPs received so far (waits briefly for ones in flight).
    int Count();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int count_ = 0;
};

} // namespace airlinktest

#endif
