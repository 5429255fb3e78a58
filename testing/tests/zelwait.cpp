// A small daemon for the harness tests: tells the service manager it is
// ready (when NOTIFY_SOCKET names one), waits through the process clock and
// says how long that took in real time.
//   zelwait wall|sleep <seconds>
#include "zelsys/clock.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

extern "C" void onTerm(int)
{
    static const char msg[] = "terminated\n";
    ssize_t r = write(1, msg, sizeof msg - 1);
    (void)r;
    _exit(3);
}

void notifyReady()
{
    const char *path = getenv("NOTIFY_SOCKET");
    sockaddr_un addr{};
    if (!path || strlen(path) >= sizeof addr.sun_path)
        return;
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(fd, "READY=1", 7, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "wall") != 0 && strcmp(argv[1], "sleep") != 0)) {
        fprintf(stderr, "usage: zelwait wall|sleep <seconds>\n");
        return 2;
    }
    signal(SIGTERM, onTerm);
    auto d = std::chrono::seconds(atol(argv[2]));
    zel::Clock &clock = zel::GetClock();
    printf("waiting %lds\n", static_cast<long>(d.count()));
    fflush(stdout);
    notifyReady();
    auto start = std::chrono::steady_clock::now();
    if (argv[1][0] == 'w')
        clock.SleepUntilWall(clock.WallNow() + d);
    else
        clock.SleepFor(d);
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("woke after %lld ms\n", static_cast<long long>(real.count()));
    return 0;
}
