// The log mask of a switch process, asked and set over message 44
// (LOG_LEVEL_REQ, answered with 0x802C): 0xB0000000 asks for the mask, any
// other value becomes the new mask and is answered with 0.
#ifndef POEHUB_LOGLEVEL_H
#define POEHUB_LOGLEVEL_H

#include "zellib/IPC_MessageQueue.h"

#include <stdint.h>

#include <iosfwd>
#include <string>

constexpr uint32_t kLogLevelQuery = 0xB0000000;

// The process's mask, or 0 when no answer came within 5 s.
uint32_t GetCurrentLogLevel(const std::string &process);
// True only when an answer came and carried 0.
bool SetLogLevel(const std::string &process, uint32_t mask);
// The interactive mask editor on standard input and output. True only when
// a changed mask was sent and acknowledged.
bool HandleLogLevel(const std::string &process);
// The same editor on the given streams.
bool HandleLogLevel(const std::string &process, std::istream &in, std::ostream &out);
// Daemon side: answers msg (a message 44) through the own queue.
void ProcessLogLevelMessage(ZelMsgBase &msg, IPC_MessageQueue &ownQueue);

#endif
