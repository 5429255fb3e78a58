// What fakeproc and zelproc share: the command files in their directory
// ("ready", "commands", "done", "received") and the word parsers.
#ifndef FAKEPROC_SCRIPT_H
#define FAKEPROC_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakeproc {

// A decimal or 0x-hex number, the whole word.
bool ParseNumber(const std::string &s, long long &out);
// "0a0b" -> bytes; "-" is none.
bool ParseHex(const std::string &s, std::vector<uint8_t> &out);
// bytes -> "0a0b"; "-" for none.
std::string Hex(const uint8_t *p, size_t n);
// The rest of the line after the first n words.
std::string RestAfter(const std::string &line, int n);
std::vector<std::string> Words(const std::string &line);
bool AppendFile(const std::string &path, const void *data, size_t n);
// Appends "<id> <name> <payload length> <payload hex>" to dir/received.
void Record(const std::string &dir, long id, const std::string &name, const uint8_t *payload, size_t len);

// Writes dir/ready, then until *exit: calls poll (take messages), runs each
// complete line the test appended to dir/commands and counts it in dir/done,
// then sleeps until one of fds (the process's queues) is readable or
// dir/commands changes. While busy() is true (poll has work of its own on
// every turn) a turn comes at least every 2 ms.
void RunCommandLoop(const std::string &dir, const std::vector<int> &fds, const std::function<void()> &poll,
                    const std::function<void(const std::string &)> &run, const bool *exit,
                    const std::function<bool()> &busy = nullptr);

} // namespace fakeproc

#endif
