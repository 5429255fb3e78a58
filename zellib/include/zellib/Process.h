// Running a program and collecting what it prints.
#ifndef ZELLIB_PROCESS_H
#define ZELLIB_PROCESS_H

#include <string>
#include <vector>

class Process {
public:
    // Runs argv (the program first; a name without "/" is looked up on the
    // search path) without a shell, with standard input and error inherited,
    // and collects its standard output into output, read in pieces of at
    // most 511 bytes up to a line end (a zero byte ends its piece). Returns
    // the wait status (0: exited with 0; a program that cannot be executed
    // exits with 127), or -1 when no child could be created.
    static int SpawnProcess(const std::vector<std::string> &argv, std::string &output);
};

#endif
