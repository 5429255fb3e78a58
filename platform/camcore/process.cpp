// Process queries (see camcore.h): processes are found by name in /proc
// (the caller's PID namespace).
#include "camcore.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {

// Compares at most 15 characters, since the kernel keeps no more: "lifecycle_manager" is found as
// "lifecycle_manag". Names that share their first 15 characters cannot be told apart.
int isProcRunning(const char *name)
{
    if (!name || !*name)
        return 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        // Process directories are named by their number; the other entries of /proc are skipped.
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        char path[300], comm[64] = {};
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        // A process may end between the directory read and this open, so a failure only skips it.
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f)) {
            comm[strcspn(comm, "\n")] = '\0';
            // comm holds at most 15 characters of the name
            found = strncmp(comm, name, 15) == 0 && strlen(comm) == std::min<size_t>(strlen(name), 15);
        }
        fclose(f);
        if (found)
            break;
    }
    closedir(d);
    return found;
}

// Checks before each sleep and once more after the last: 3 tries at 100 ms make four checks over
// about 300 ms. With no tries it still checks once.
int waitForProcToStart(const char *name, int tries, int intervalMs)
{
    for (int i = 0; i < tries; ++i) {
        if (isProcRunning(name))
            return 0;
        zel::GetClock().SleepFor(std::chrono::milliseconds(intervalMs));
    }
    return isProcRunning(name) ? 0 : -1;
}

int waitForProcToStop(const char *name, int tries, int intervalMs)
{
    for (int i = 0; i < tries; ++i) {
        if (!isProcRunning(name))
            return 0;
        zel::GetClock().SleepFor(std::chrono::milliseconds(intervalMs));
    }
    return isProcRunning(name) ? -1 : 0;
}


} // extern "C"
