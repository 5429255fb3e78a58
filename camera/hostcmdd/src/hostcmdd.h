/*
 * hostcmdd: carries out the base's command file on a docked camera and
 * answers each command in the response file the base reads back.
 *
 * One thread. `hostcmd` holds the daemon's state; the loop pass takes one
 * message, runs at most one command function and sleeps 500 ms. Device
 * paths below are device paths: every file access roots them through
 * zel::RootPath, and messages carry them unrooted.
 */
#ifndef HOSTCMDD_H
#define HOSTCMDD_H

#include "cam_common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

constexpr const char *kCommandFile = "/var/zel/protocol/commands.xml";
constexpr const char *kResponseDir = "/var/zel/protocol/";
constexpr const char *kResponseFile = "/var/zel/protocol/responses.xml";
constexpr const char *kMfdDir = "/var/zel/mfd/";
constexpr const char *kFirmwareDir = "/var/zel/firmware/";
constexpr const char *kFirmwareTmpDir = "/var/zel/tmp_firmware/";

enum HostCmdState : uint8_t {
    HOSTCMD_IDLE = 1,
    HOSTCMD_PARSING = 2,
    HOSTCMD_WAIT_STATE_CAPTURE = 3,
    HOSTCMD_WAIT_CONFIG = 4,
    HOSTCMD_WAIT_MFD = 5,
    HOSTCMD_WAIT_RATF = 6,
};

struct HostCmd {
    configParams_t *cfg = nullptr;
    int queue = -1;
    uint8_t state = HOSTCMD_IDLE;
    uint8_t restartNeeded = 0;
    bool powerDownPending = false;
    int nextFunction = 0;
    bool cmdFilePresent = false;
    bool mfdFilePresent = false;
    std::string mfdFileName;
    bool ended = false; // the loop ends after this pass
};

extern HostCmd hostcmd;

// A configuration text field, bounded by its size.
template <size_t N> std::string cfgText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

/* ---- daemon (hostcmdd.cpp) ---- */

struct HostCmdOptions {
    bool background = false;
};

// 0, or -1 after printing the usage.
int parseOptions(int argc, char **argv, HostCmdOptions *opts);
// Logging, daemonising, queue, segment, subscriptions, ready message.
void startUp(const HostCmdOptions &opts);
// Handles one received message (count bytes) in the current state.
void handleMessage(const CamIpcMsg *msg);
// One pass of the loop without its sleep: false once the loop ends.
bool loopPass();
// The exit steps: 0, or -1.
int shutDown();

/* ---- command file (commands.cpp) ---- */

typedef void (*CommandFunction)(configParams_t *cfg);
// The seven command functions in the order they run, then an empty slot.
extern const CommandFunction protocolCommandFunctions[8];

// The first piece (at most 255 characters, as fgets reads them) of the
// command file that contains name: true with it in line.
bool findCommandLine(const char *name, std::string &line);
// Reads one attribute of a command line parsed as one XML element; false
// when the line does not parse or lacks it.
bool commandAttribute(const std::string &line, const char *attr, std::string &value);
// Whether a configuration file holds valid critical recording settings.
bool checkConfigFile(const char *path);

void processTimeAndDate(configParams_t *cfg);
void processSerialNumber(configParams_t *cfg);
void processStateCapture(configParams_t *cfg);
void processConfigUpdate(configParams_t *cfg);
void processRatf(configParams_t *cfg);
void processMfd(configParams_t *cfg);
void processUpgrade(configParams_t *cfg);

// A relative path whose components stay below its directory ("" and
// absolute paths, "." or ".." components are refused).
bool isContainedPath(const std::string &path);
// A plain file name: no '/', not "." or "..", not empty.
bool isPlainName(const std::string &name);

/* ---- response file (responses.cpp) ---- */

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Appends one msg answer (req, source, time, then extra) to the response
// file, creating it when missing. 0, or -1.
int writeResponse(const char *req, const Attributes &extra = {});
// The identity answer "OK".
int writeOkResponse();
// An error answer with its message.
int writeErrorResponse(const char *req, const std::string &message);
// Removes the response file.
void deleteResponseFile();

#endif
