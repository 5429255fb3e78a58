// Logging start and stop, and the process name every queue is named after.
#include "camcore.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

extern "C" {

zlog_category_t *cat = nullptr;

int zel_start_logging(const char *process)
{
    if (zlog_init(zel::RootPath("/etc/zlog.conf").c_str()) != 0)
        return -1;
    cat = zlog_get_category(process);
    return cat ? 0 : -1;
}

void zel_stop_logging(void)
{
    cat = nullptr;
}

const char *getProcessName(void)
{
    static char name[256];
    static std::once_flag once;
    std::call_once(once, [] {
        int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            return;
        buf[n] = '\0'; // argv[0] ends at the first NUL
        const char *base = strrchr(buf, '/');
        base = base ? base + 1 : buf;
        size_t len = strnlen(base, sizeof name - 1);
        memcpy(name, base, len);
        name[len] = '\0';
    });
    return name;
}

} // extern "C"
