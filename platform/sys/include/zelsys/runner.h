// Program runner seam: external programs start with an argument vector, never
// through a shell. The child gets only descriptors 0-2 (plus the output pipe
// as its standard output when asked), default SIGPIPE and an empty signal
// mask.
//
// Tests put recording stubs first: when ZEL_STUB_DIR is set and holds an
// executable named like the program's last path component, that stub runs
// instead (with the same argument vector, argv[0] unchanged).
#ifndef ZELSYS_RUNNER_H
#define ZELSYS_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zel {

// The path that would be executed for program (the stub, or program itself).
std::string ResolveProgram(const std::string &program);

// Starts argv[0] with argv. When stdoutFd is non-null the child's standard
// output goes into a pipe whose read end (close-on-exec) is stored there.
// Returns the child's pid, or -1 when argv is empty or no child could be
// created. A program that cannot be executed ends with exit status 127.
pid_t StartProgram(const std::vector<std::string> &argv, int *stdoutFd = nullptr);

// Waits for the child and returns its wait status, or -1 on error.
int WaitProgram(pid_t pid);

// Runs argv to completion. When out is non-null it receives the standard
// output. Returns the wait status (0 for exit status 0), or -1 when the child
// could not be created.
int RunProgram(const std::vector<std::string> &argv, std::string *out = nullptr);

} // namespace zel

#endif
