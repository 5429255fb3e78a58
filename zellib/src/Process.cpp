// Process::SpawnProcess on the program runner.
#include "zellib/Process.h"

#include "zelsys/runner.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int Process::SpawnProcess(const std::vector<std::string> &argv, std::string &output)
{
    output.clear();
    int fd = -1;
    pid_t pid = zel::StartProgram(argv, &fd);
    if (pid < 0)
        return -1;

    // Output is read to its end before WaitProgram, since waiting first could hang on a child
    // blocked by a full pipe. fclose also closes fd, so close belongs to the other branch alone.
    FILE *pipe = fdopen(fd, "r");
    if (pipe) {
        char piece[512];
        while (fgets(piece, sizeof piece, pipe))
            output.append(piece, strnlen(piece, sizeof piece));
        fclose(pipe);
    } else {
        close(fd);
    }
    return zel::WaitProgram(pid);
}
