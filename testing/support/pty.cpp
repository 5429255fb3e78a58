/*
 * Opens a raw pseudo-terminal and relays bytes between two descriptors on a background thread,
 * keeping a copy of what each side sent. The copies are guarded by a lock, so a test can read them
 * while the relay runs. The descriptors stay the caller's and must outlive the pump.
 */
#include "zeltest/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zeltest {

int OpenRawPty()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return -1;
    }
    termios tio;
    tcgetattr(m, &tio);
    // Raw mode turns off echo, line buffering and character translation, so bytes pass unchanged.
    cfmakeraw(&tio);
    tcsetattr(m, TCSANOW, &tio);
    return m;
}

BytePump::BytePump(int a, int b) : fd_{a, b}
{
    thread_ = std::thread([this] { Run(); });
}

BytePump::~BytePump()
{
    stop_ = true;
    thread_.join();
}

std::string BytePump::FromA() const
{
    std::lock_guard<std::mutex> g(lock_);
    return seen_[0];
}

std::string BytePump::FromB() const
{
    std::lock_guard<std::mutex> g(lock_);
    return seen_[1];
}

void BytePump::Run()
{
    char buf[512];
    while (!stop_) {
        pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
        // The 20 ms limit lets the loop notice stop_ on quiet lines, so the destructor's join
        // returns soon.
        if (poll(p, 2, 20) <= 0)
            continue;
        bool idle = true;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            ssize_t n = read(fd_[i], buf, sizeof buf);
            if (n <= 0)
                continue;
            idle = false;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Recorded before forwarding: whoever receives the bytes can already find them
                // here.
                seen_[i].append(buf, static_cast<size_t>(n));
            }
            ssize_t w = write(fd_[1 - i], buf, static_cast<size_t>(n));
            if (w != n)
                ++failures_;
        }
        // a hung-up side polls ready at once: do not spin on it
        if (idle)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace zeltest
