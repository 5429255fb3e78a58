// Helpers the camera's command-line tools share: usage and leftover-word
// printing, text messages, and files created for other daemons.
#ifndef CAMTOOLS_TOOLKIT_H
#define CAMTOOLS_TOOLKIT_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace camtool {

// Prints "Usage %s: \n" with the program name, then each line of lines
// (ended by nullptr) with a line end.
void PrintUsage(const char *program, const char *const lines[]);
// Prints each line of lines (ended by nullptr) with a line end.
void PrintLines(const char *const lines[]);
// "non-option ARGV-elements: " and each word from argv[first] on followed
// by a space, then a line end; nothing when there is no such word.
// Returns whether something was printed.
bool PrintNonOptions(int argc, char *const argv[], int first);
// send_msg with text and its terminating NUL (result ignored).
void SendText(const char *process, uint8_t id, const char *text);
// Opens the device path (under the root) for writing without following a
// link in its last component: O_CREAT with mode, plus extraFlags. The
// descriptor, or -1 with errno set.
int OpenForDaemon(const std::string &devicePath, int extraFlags, mode_t mode);
// Sleeps through the clock seam.
void SleepSeconds(unsigned seconds);

} // namespace camtool

#endif
