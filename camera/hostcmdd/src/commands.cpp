// The command functions: each looks for its command in the command file
// and carries it out, hands it to another process, or answers an error.
// Nothing read from the file reaches a shell: programs run with argument
// vectors, and paths from the file must stay inside their directories.
#include "hostcmdd.h"

#include "camcore.h"
#include "ezxml.h"
#include "stash.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// Carries out the commands of the command file through a table of functions. Most find their line
// with findCommandLine, read its attributes with commandAttribute, and answer an unusable value
// with an error response. Time and serial number are set here and confirmed, while state capture,
// configuration and event requests go out as messages and put hostcmd.state into a waiting value.
// processMfd works from a file name held in hostcmd, and processUpgrade unpacks or refuses a
// package. The presence flags in hostcmd must be set beforehand, or the functions return without
// doing anything.
const CommandFunction protocolCommandFunctions[8] = {
    processTimeAndDate, processSerialNumber, processStateCapture, processConfigUpdate,
    processRatf,        processMfd,          processUpgrade,      nullptr,
};

namespace {

std::string rooted(const std::string &devicePath)
{
    return zel::RootPath(devicePath);
}

void publishText(uint8_t id, const std::string &text)
{
    // The length includes the closing NUL, so the receiver gets a complete C string. It is a
    // 16-bit count, which limits the text to 65534 characters.
    send_msg_to_subsc(id, text.c_str(), static_cast<uint16_t>(text.size() + 1));
}

// "%FT%TZ" as UTC seconds.
bool parseUtc(const std::string &text, time_t &out)
{
    struct tm tm = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0')
        return false;
    // timegm reads the fields as UTC whatever the local zone is. Its error value -1 is also the
    // second before 1970, which is therefore refused.
    out = timegm(&tm);
    return out != static_cast<time_t>(-1);
}

} // namespace

// Splits at the slashes and refuses an absolute path or a part that is "." or "..": "a/../b" fails
// at its second part, while "a/..b" and "a//b" pass. It works on the text alone, so the path need
// not exist yet, as with a state capture directory still to be made.
bool isContainedPath(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Scans the file from its start on each call, so the order of commands in it does not matter, and
// the first line containing the name anywhere wins. Lines are read in pieces of up to 255
// characters, and the piece with the name is returned, newline included. On false, line keeps its
// old content.
bool findCommandLine(const char *name, std::string &line)
{
    if (!hostcmd.cmdFilePresent)
        return false;
    FILE *f = fopen(rooted(kCommandFile).c_str(), "r");
    if (!f)
        return false;
    char buf[256];
    bool found = false;
    while (fgets(buf, sizeof buf, f)) {
        if (strstr(buf, name)) {
            line = buf;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

bool commandAttribute(const std::string &line, const char *attr, std::string &value)
{
    // ezxml parses in place and keeps pointers into the buffer, so the copy protects the caller's
    // line for further calls and has to outlive xml.
    std::string copy = line;
    ezxml_t xml = ezxml_parse_str(&copy[0], copy.size());
    if (!xml)
        return false;
    // ezxml returns a tree even for malformed text, with the message in ezxml_error, and one
    // without a name when there was no tag; both count as a missing attribute.
    const char *v = *ezxml_error(xml) || !xml->name ? nullptr : ezxml_attr(xml, attr);
    if (v)
        value = v;
    ezxml_free(xml);
    return v != nullptr;
}

void processTimeAndDate(configParams_t *cfg)
{
    (void)cfg;
    const char *kName = "UPDATE_DATETIME";
    std::string line, time;
    if (!findCommandLine(kName, line))
        return;
    if (!commandAttribute(line, "time", time)) {
        zlog_error(cat, "%s missing time attribute", kName);
        writeErrorResponse("DATETIME_UPDATE_ERROR", "missing time attribute");
        return;
    }
    size_t t = time.find('T');
    std::string date = time.substr(0, t);
    // For "2024-05-06T07:08:09Z" t is 10 and the Z is at 19, so 19 - 10 - 1 = 8 characters give
    // "07:08:09". Without a closing Z the count is huge and substr takes the rest. Without a T the
    // clock stays empty and strptime fails below.
    std::string clock = t == std::string::npos ? "" : time.substr(t + 1, time.find_first_of("TZ", t + 1) - t - 1);
    zlog_notice(cat, "%s to %s", date.c_str(), clock.c_str());
    struct tm tm = {};
    const std::string both = date + " " + clock;
    const char *end = strptime(both.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    time_t when = end && *end == '\0' ? timegm(&tm) : static_cast<time_t>(-1);
    if (when == static_cast<time_t>(-1)) {
        zlog_error(cat, "%s bad time attribute %s", kName, time.c_str());
        writeErrorResponse("DATETIME_UPDATE_ERROR", "bad time attribute");
        return;
    }
    int rc = zel::GetClock().SetWallTime(std::chrono::system_clock::from_time_t(when));
    if (rc != 0) {
        zlog_error(cat, "%s cannot set the clock: %s", kName, strerror(-rc));
        writeErrorResponse("DATETIME_UPDATE_ERROR", "cannot set the clock");
        return;
    }
    // Copies the system clock to the hardware clock in UTC, so it has to come after SetWallTime.
    // The confirmation rests on the system clock alone.
    zel::RunProgram({"hwclock", "-w", "-u", "--adjfile=/var/log/gpsd.adjtime"});
    writeResponse("DATETIME_UPDATE_CONFIRM");
}

void processSerialNumber(configParams_t *cfg)
{
    const char *kName = "SET_SERIAL_NUM";
    std::string line, serial;
    if (!findCommandLine(kName, line))
        return;
    if (!commandAttribute(line, "serial", serial)) {
        zlog_error(cat, "%s missing serial attribute", kName);
        writeErrorResponse("SERIAL_NUM_SET_ERROR", "missing serial attribute");
        return;
    }
    uint32_t code = 0;
    if (!isSerialNumberFormatValid(serial.c_str(), &code)) {
        zlog_error(cat, "%s wrong serial format", kName);
        writeErrorResponse("SERIAL_NUM_SET_ERROR", "wrong serial format");
        return;
    }
    zlog_notice(cat, "%s New serial number %s", kName, serial.c_str());
    send_msg("panelctl", MSG_DISPLAY_SERIAL, nullptr, 0);
    uint8_t mfg[STASH_MFGDATA_LEN] = {};
    PersistGetMfgData(mfg);
    // The record was read first, so its other fields keep their content. Clearing the 16 bytes
    // leaves no tail of a longer old serial; a serial of 16 characters fills the field without a
    // closing NUL.
    memset(mfg + MFG_SERIAL_NUMBER, 0, 16);
    memcpy(mfg + MFG_SERIAL_NUMBER, serial.data(), std::min<size_t>(serial.size(), 16));
    memcpy(mfg + MFG_SERIAL_CHECK, &code, sizeof code);
    PersistSaveMfgData(mfg);
    if (cfg) {
        memset(cfg->serialNumber, 0, 16);
        memcpy(cfg->serialNumber, serial.data(), std::min<size_t>(serial.size(), 16));
    }
    // an attribute name cannot hold a blank: "new serial" would make the
    // whole response file malformed
    writeResponse("SERIAL_NUM_SET_CONFIRM", {{"new_serial", serial.substr(0, 16)}});
    hostcmd.restartNeeded = 1;
}

void processStateCapture(configParams_t *cfg)
{
    (void)cfg;
    const char *kName = "REQUEST_STATECAPTURE";
    std::string line, path;
    if (!findCommandLine(kName, line))
        return;
    if (!commandAttribute(line, "path", path)) {
        zlog_error(cat, "%s path missing", kName);
        writeErrorResponse("REQUEST_STATECAPTURE_ERROR", "path missing");
        return;
    }
    if (!isContainedPath(path)) {
        zlog_error(cat, "%s invalid path %s", kName, path.c_str());
        writeErrorResponse("REQUEST_STATECAPTURE_ERROR", "invalid path");
        return;
    }
    std::string dir = "/mnt/" + path + "/";
    zlog_notice(cat, "%s path %s", kName, dir.c_str());
    struct stat st;
    if (stat(rooted(dir).c_str(), &st) != 0) {
        // A missing directory is the one stat failure that goes on. mkdir then makes a single
        // level, so "a/b" needs an existing "a".
        if (errno != ENOENT) {
            zlog_error(cat, "stat() Error %s", strerror(errno));
            writeErrorResponse("REQUEST_STATECAPTURE_ERROR", "stat() Error");
            return;
        }
        if (mkdir(rooted(dir).c_str(), 0777) != 0) {
            zlog_error(cat, "Error creating state capture directory %s", strerror(errno));
            writeErrorResponse("REQUEST_STATECAPTURE_ERROR", "Error creating state capture directory");
            return;
        }
    }
    // The receiver gets the path relative to "/mnt/" with a closing slash. The waiting state is
    // set after sending, and the error exits above leave the state as it was.
    publishText(MSG_STATE_CAPTURE, path + "/");
    hostcmd.state = HOSTCMD_WAIT_STATE_CAPTURE;
}

bool checkConfigFile(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        zlog_error(cat, "Could not open %s (%s)", path, strerror(errno));
        return false;
    }
    // The parser reads the whole stream into its own memory, so the file can be closed before the
    // tree is used.
    ezxml_t doc = ezxml_parse_fp(f);
    fclose(f);
    bool ok = false;
    // Each lookup yields null once an outer element is missing, so the chain of checks below logs
    // the first thing that is wrong and stops there.
    ezxml_t settings = doc ? ezxml_child(doc, "VideoRecordingSettings") : nullptr;
    ezxml_t camera = settings ? ezxml_child(settings, "VideoRecordingCameraSettings") : nullptr;
    const char *quality = camera ? ezxml_attr(camera, "CriticalQuality") : nullptr;
    const char *rate = camera ? ezxml_attr(camera, "CriticalFrameRate") : nullptr;
    ezxml_t always = settings ? ezxml_child(settings, "AlwaysRecordToStorage") : nullptr;
    // a decimal number and nothing else; -1 otherwise
    auto decimal = [](const char *s) {
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        // Gives -1 for "", "2x", a negative number and 1000 or more. Neither accepted set contains
        // -1, so such text is reported as out of range; the upper limit also makes the value fit
        // an int.
        return end != s && *end == '\0' && v >= 0 && v < 1000 ? static_cast<int>(v) : -1;
    };
    if (!settings) {
        zlog_error(cat, "VideoRecordingSettings not found");
    } else if (!camera) {
        zlog_error(cat, "VideoRecordingCameraSettings not found");
    } else if (!quality) {
        zlog_error(cat, "CriticalQuality not found");
    } else if (decimal(quality) < 2 || decimal(quality) > 7) {
        zlog_error(cat, "CriticalQuality out of range (%d)", decimal(quality));
    } else if (!rate) {
        zlog_error(cat, "CriticalFrameRate not found");
    } else if (int r = decimal(rate); r != 0 && r != 1 && r != 3 && r != 4) {
        zlog_error(cat, "CriticalFrameRate out of range (%d)", r);
    } else if (!always) {
        zlog_error(cat, "AlwaysRecordToStorage not found");
    } else if (strcmp(always->text, "true") != 0 && strcmp(always->text, "false") != 0) {
        zlog_error(cat, "AlwaysRecordToStorage out of range (%s)", always->text);
    } else {
        ok = true;
    }
    ezxml_free(doc);
    return ok;
}

void processConfigUpdate(configParams_t *cfg)
{
    (void)cfg;
    const char *kName = "UPDATE_CONFIGURATION";
    const char *kError = "CONFIGURATION_UPDATE_ERROR";
    std::string line, path, file;
    if (!findCommandLine(kName, line))
        return;
    zlog_notice(cat, "cmd: %s", line.c_str());
    // A missing path is answered but does not return yet, so a missing file is reported too, and a
    // line lacking both gets two error responses. The havePath check further down then ends the
    // call before dir is used for file access.
    bool havePath = commandAttribute(line, "path", path);
    std::string dir = "/var/" + path + "/";
    if (havePath) {
        zlog_notice(cat, "%s path %s", kName, dir.c_str());
    } else {
        zlog_error(cat, "%s path missing", kName);
        writeErrorResponse(kError, "path missing");
    }
    if (!commandAttribute(line, "file", file)) {
        zlog_error(cat, "%s file missing", kName);
        writeErrorResponse(kError, "file missing");
        return;
    }
    std::string devicePath = dir + file;
    zlog_notice(cat, "%s file %s", kName, devicePath.c_str());
    if (!havePath)
        return;
    if (!isContainedPath(path) || !isPlainName(file)) {
        zlog_error(cat, "%s invalid path %s", kName, devicePath.c_str());
        writeErrorResponse(kError, "invalid path");
        return;
    }
    struct stat st;
    if (stat(rooted(devicePath).c_str(), &st) != 0) {
        zlog_error(cat, "%s stat() Error %s", kName, strerror(errno));
        writeErrorResponse(kError, "stat() Error");
        return;
    }
    if (st.st_size == 0) {
        zlog_error(cat, "%s empty file", kName);
        writeErrorResponse(kError, "empty file");
        return;
    }
    if (!checkConfigFile(rooted(devicePath).c_str())) {
        zlog_error(cat, "%s invalid file", kName);
        writeErrorResponse(kError, "invalid file");
        return;
    }
    publishText(MSG_CFG_REQUEST, devicePath);
    hostcmd.state = HOSTCMD_WAIT_CONFIG;
}

// Both times are looked up before deciding, so the log shows each missing one, but a single
// response is written.
void processRatf(configParams_t *cfg)
{
    (void)cfg;
    const char *kName = "CREATE_EVENT";
    std::string line, start, stop;
    if (!findCommandLine(kName, line))
        return;
    bool haveStart = commandAttribute(line, "start-time", start);
    if (haveStart)
        zlog_notice(cat, "%s start-time %s", kName, start.c_str());
    else
        zlog_error(cat, "%s start-time missing", kName);
    bool haveStop = commandAttribute(line, "stop-time", stop);
    if (haveStop)
        zlog_notice(cat, "%s stop-time %s", kName, stop.c_str());
    else
        zlog_error(cat, "%s stop-time missing", kName);
    if (!haveStart || !haveStop) {
        zlog_error(cat, "%s field missing", kName);
        writeErrorResponse("CREATE_EVENT_ERROR", "field(s) missing");
        return;
    }
    time_t from = 0, to = 0;
    // Times travel as 32-bit seconds, so dates before 1970 or after 4294967295
    // (2106-02-07T06:28:15Z) are refused. "1970-01-01T00:01:40Z" becomes 100.
    if (!parseUtc(start, from) || !parseUtc(stop, to) || from < 0 || to < 0 || from > UINT32_MAX ||
        to > UINT32_MAX) {
        zlog_error(cat, "%s bad time format", kName);
        writeErrorResponse("CREATE_EVENT_ERROR", "bad time format");
        return;
    }
    ratfTimes_t times = {static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
    send_msg_to_subsc(MSG_RATF, &times, sizeof times);
    hostcmd.state = HOSTCMD_WAIT_RATF;
}

void processMfd(configParams_t *cfg)
{
    (void)cfg;
    // Both values come from hostcmd, as this function reads no command line; without them nothing
    // is logged or answered.
    if (!hostcmd.mfdFilePresent || hostcmd.mfdFileName.empty())
        return;
    struct stat st;
    if (stat(rooted(hostcmd.mfdFileName).c_str(), &st) != 0) {
        if (errno != ENOENT)
            zlog_error(cat, "stat() Error %s", strerror(errno));
        return;
    }
    if (st.st_size > 0) {
        zlog_notice(cat, "MFD file detected, notifying cardkeeper...");
        publishText(MSG_MFD, hostcmd.mfdFileName);
        hostcmd.state = HOSTCMD_WAIT_MFD;
    } else {
        zlog_notice(cat, "MFD file empty");
    }
}

namespace {

// Extracts "rootfs.tar" into a scratch directory and renames it into the
// firmware directory, so a failed extraction leaves no partial image.
bool extractImage(const std::string &package)
{
    const std::string tmp = rooted(kFirmwareTmpDir), fw = rooted(kFirmwareDir);
    mkdir(fw.c_str(), 0777);
    mkdir(tmp.c_str(), 0777);
    const std::string extracted = tmp + "rootfs.tar";
    // Removes a leftover of an interrupted run, so the rename below moves what this tar wrote.
    unlink(extracted.c_str());
    int rc = zel::RunProgram({"tar", "xf", package, "-C", tmp, "rootfs.tar"});
    zlog_notice(cat, "tar xf %s -C %s %s: status %d", package.c_str(), kFirmwareTmpDir, "rootfs.tar", rc);
    // rename runs when tar returned 0 and replaces an older image in one step; it needs both
    // directories on the same file system.
    bool ok = rc == 0 && rename(extracted.c_str(), (fw + "rootfs.tar").c_str()) == 0;
    if (!ok) {
        zlog_error(cat, "Unable to untar %s", package.c_str());
        unlink(extracted.c_str());
    }
    rmdir(tmp.c_str());
    return ok;
}

// The common end for a refused package: it answers the error, tells lifecycled and deletes the
// package, so another try needs a new copy. package is the device path; the root is added here.
void refuseUpgrade(const std::string &package, const std::string &message)
{
    zlog_error(cat, "%s", message.c_str());
    writeErrorResponse("SOFTWARE_UPDATE_ERROR", message);
    send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_UPGRADE_FAILED);
    unlink(rooted(package).c_str());
}

} // namespace

void processUpgrade(configParams_t *cfg)
{
    (void)cfg;
    const char *kName = "UPDATE_SOFTWARE";
    std::string line, path, file;
    if (!findCommandLine(kName, line))
        return;
    bool havePath = commandAttribute(line, "path", path);
    if (havePath)
        zlog_notice(cat, "%s path %s", kName, path.c_str());
    else
        zlog_error(cat, "%s path missing", kName);
    bool haveFile = commandAttribute(line, "file", file);
    if (haveFile)
        zlog_notice(cat, "%s file %s", kName, file.c_str());
    else
        zlog_error(cat, "%s file missing", kName);
    if (!havePath || !haveFile) {
        zlog_error(cat, "%s field missing", kName);
        writeErrorResponse("SOFTWARE_UPDATE_ERROR", "field(s) missing");
        return;
    }
    const std::string package = "/var/" + path + "/" + file;
    // refuseUpgrade is not used for this case because it would unlink the package, and this path
    // may lead outside "/var/".
    if (!isContainedPath(path) || !isPlainName(file)) {
        zlog_error(cat, "%s invalid path %s", kName, package.c_str());
        writeErrorResponse("SOFTWARE_UPDATE_ERROR", "invalid path");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_UPGRADE_FAILED);
        return;
    }
    struct stat st;
    if (stat(rooted(package).c_str(), &st) != 0) {
        char text[512];
        snprintf(text, sizeof text, "%s stat() Error %s", package.c_str(), strerror(errno));
        zlog_error(cat, "%s", text);
        writeErrorResponse("SOFTWARE_UPDATE_ERROR", text);
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_UPGRADE_FAILED);
        return;
    }
    uint32_t a = 0, b = 0, c = 0, d = 0;
    int result = IsUpgradePackageSuitable(rooted(package).c_str(), &a, &b, &c, &d);
    char text[256];
    // 0 unpacks the image here. 2 and 3 leave the package in place and write no response. 4 to 8
    // refuse it, which deletes it. Other values answer an error but keep the package and send
    // lifecycled nothing.
    switch (result) {
    case 0:
        zlog_notice(cat, "Version string is [%u.%u.%u.%u]", a, b, c, d);
        if (!extractImage(rooted(package))) {
            refuseUpgrade(package, "Unable to extract rootfs.tar");
            return;
        }
        zlog_notice(cat, "extracted rootfs.tar of %s into %s", package.c_str(), kFirmwareDir);
        // The package is removed once the image is in place; after a failed extraction
        // refuseUpgrade has already deleted it.
        unlink(rooted(package).c_str());
        break;
    case 3:
        zlog_warn(cat, "Forcing upgrade due to manifest.xml");
        /* fall through */
    case 2:
        zlog_notice(cat, "Upgrading via rootfs.tar and manifest.xml");
        zlog_notice(cat, "Version string is [%u.%u.%u.%u]", a, b, c, d);
        break;
    case 4:
        snprintf(text, sizeof text, "Could not find %s", "manifest.xml");
        refuseUpgrade(package, text);
        break;
    case 5:
        refuseUpgrade(package, "Could not open manifest.xml");
        break;
    case 6:
        refuseUpgrade(package, "Bad camera version");
        break;
    case 7:
        refuseUpgrade(package, "Upgrade version is too old");
        break;
    case 8:
        refuseUpgrade(package, "Bad upgrade tarball, bad CRC");
        break;
    default:
        // answered as a failure, so the base is not left waiting
        zlog_warn(cat, "Return enum not handled here: %d", result);
        snprintf(text, sizeof text, "Return enum not handled here: %d", result);
        writeErrorResponse("SOFTWARE_UPDATE_ERROR", text);
        break;
    }
}
