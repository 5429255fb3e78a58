// Control of runit services through their supervise files under
// "/var/service/<name>/supervise/" (under the device root): "stat" holds the
// state ("run" while running), "pid" the process id, and "control" takes
// runit's control characters ("u" up, "kd" kill and down, one character
// per signal).
//
// The control FIFO is opened without blocking: with no supervisor reading
// it, the open fails at once and counts as "cannot be opened".
#ifndef POEHUB_PROCESSHELPER_H
#define POEHUB_PROCESSHELPER_H

#include <string>
#include <unordered_map>

class ProcessHelper {
public:
    static bool IsProcessRunning(const std::string &service);
    // The pid, 0 when the file cannot be read as a number.
    static int GetProcessPid(const std::string &service);
    // True when stopped or already down; false when the control file
    // cannot be opened.
    static bool StopProcess(const std::string &service);
    static void StartProcess(const std::string &service);
    // Stops, waits up to about 1 s, starts, waits up to about 1 s (100 ms
    // polls on the clock seam); whether the service runs at the end. A
    // service still running after the first wait is asked up again, so that
    // runit starts it anew once the old process ends.
    static bool RestartProcess(const std::string &service);
    // Writes the signal's control character; false for a signal without one
    // (the control file is left truncated) or when it cannot be opened.
    static bool SendProcessSignal(const std::string &service, int signal);

    // Signal number to runit control character.
    static const std::unordered_map<int, char> signalMap;
};

#endif
