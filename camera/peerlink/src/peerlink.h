// peerlink: the camera's DCP peer protocol manager daemon.
#ifndef PEERLINK_PEERLINK_H
#define PEERLINK_PEERLINK_H

#include "zelLogger.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int _hierarchicalLevel;

// ---- logging bridge, level command, shell (logbridge.cpp) ----

// Registers the six trace levels and starts the filter.
void zel_register_log_filters();
// zlog level for a DCP record's level: one listed bit 31..37, else 30.
int dcpZlogLevel(uint16_t level);
// Sink of the DCP library's logger: one zlog line per record.
void zlogSink(std::unique_ptr<zel::LogData> record);
// MSG_LOG_LEVEL: "zel <level>" or "dcp <level>".
void setLogLevel(const std::string &text);
// The shell's "dep" command.
void depCommand(int argc, char *argv[]);
// The shell host setting: PEERLINK_SHELL_HOST, else the loopback address.
std::string shellHost();
// Registers "dep" and starts the shell server on port (9191).
void startDebugShell(unsigned port = 9191);

// ---- identity (identity.cpp) ----

// The identity of a MAC text "xx:xx:xx:xx:xx:xx"; a malformed text is
// warned and gives a random identity drawn from the system.
uint64_t mac2uint64(const char *text, size_t bufferSize);

// ---- daemon (daemon.cpp) ----

int peerlinkMain();

#endif
