// fixtrack's start-up, messages, loop pass (RTC save, restarts, NMEA
// logging), NTP configuration edits and daemon control.
#include "fixtrack.h"

#include "cam_daemon.h"
#include "camcore.h"
#include "camcore_services.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Daemon {
    int queue = -1;
    configParams_t *cfg = nullptr;
    int ntpState = 0; // 0 waiting for a suitable offset, 1 save to the RTC, 2 saved
    bool started = false;
    bool upgrading = false;
    bool ended = false;
};
Daemon d;

bool gpsVariant()
{
    return isKavroType(8) != 0;
}

void setGpio(const char *value)
{
    setStrValue(kGpioValue, value);
}

std::string payloadText(const CamIpcMsg *m, size_t len)
{
    const char *p = reinterpret_cast<const char *>(m->payload);
    size_t n = strnlen(p, len);
    if (n == len)
        zlog_error(cat, "%s: text without its NUL", camMsgName(m->id));
    return std::string(p, n);
}

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// Writes a whole file under a temporary name and renames it into place.
bool writeFileAtomic(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void powerUp()
{
    if (!gpsVariant()) {
        zlog_notice(cat, "No GPS device!");
        d.started = true;
        return;
    }
    g_gpsDisabled = d.cfg && d.cfg->gpsDisabled;
    reconfigure_ntp(0, nullptr);
    if (g_gpsDisabled) {
        zlog_notice(cat, "Forcing GPS device in low power mode...");
        setGpio("0");
        sendGpsSentence(kSleepSentence);
    } else {
        add_subscriber(MSG_GPS_DATA, "panelctl");
        setGpio("1");
        sendGpsSentence(kWakeSentence);
        if (!gpsThreadExists()) {
            zlog_notice(cat, "Starting GPS thread...");
            startGpsThread();
            gpsColdStart();
        }
    }
    createInCarTimer();
    d.started = true;
}

void powerDown()
{
    if (gpsVariant()) {
        sendGpsSentence(kSleepSentence);
        if (!g_gpsDisabled) {
            if (gpsThreadExists()) {
                zlog_notice(cat, "Stopping GPS thread...");
                stopGpsThread();
            }
        } else {
            deleteInCarTimer();
            stopNtpd();
        }
    }
    d.ended = true;
}

void ntpUpdate(const std::string &address)
{
    if (!gpsVariant())
        return;
    if (!g_gpsDisabled) {
        if (gpsThreadExists()) {
            zlog_notice(cat, "Stopping GPS thread...");
            stopGpsThread();
        }
        stopNtpd();
        stopGpsd();
        zlog_notice(cat, "New ZR8 ntp server: %s", address.c_str());
        if (reconfigure_ntp(1, address.c_str()) != 0)
            zlog_error(cat, "failed to update ntp config");
        zlog_notice(cat, "Restarting GPS thread...");
        startGpsThread();
    } else {
        stopNtpd();
        if (reconfigure_ntp(1, address.c_str()) != 0)
            zlog_error(cat, "failed to update ntp config");
        startNtpd();
    }
}

void handleMessage(const CamIpcMsg *m, size_t len)
{
    switch (m->id) {
    case MSG_PWR_UP:
        powerUp();
        break;
    case MSG_PWR_DOWN:
        powerDown();
        break;
    case MSG_DOCKED:
    case MSG_TXR_STATION_DOCK:
        zlog_notice(cat, "TXR dock, resetting NTP server address to NONE");
        stopNtpd();
        reconfigure_ntp(0, nullptr);
        break;
    case MSG_UNDOCKED:
    case MSG_PARSE_CMD_FILE_DONE:
        gpsColdStart();
        break;
    case MSG_STM_UPGRADE:
    case MSG_STM_UPGRADE_ON_DOCK:
        if (gpsVariant()) {
            if (!g_gpsDisabled) {
                zlog_notice(cat, "ST upgrade, stopping GPS thread...");
                stopGpsThread();
            } else {
                deleteInCarTimer();
            }
        }
        stopGpsd();
        stopNtpd();
        d.upgrading = true;
        break;
    case MSG_TZ_SET:
        tzset();
        break;
    case MSG_PING:
        send_ping_resp_msg();
        break;
    case MSG_SYS_SLEEP:
        if (gpsVariant()) {
            zlog_notice(cat, "Forcing GPS device in low power mode...");
            setGpio("0");
            sendGpsSentence(kSleepSentence);
        }
        break;
    case MSG_SYS_WAKEUP:
        if (gpsVariant() && !g_gpsDisabled) {
            zlog_notice(cat, "Enabling GPS device...");
            setGpio("1");
            sendGpsSentence(kWakeSentence);
        }
        break;
    case MSG_GPS_DATA:
        if (gpsVariant())
            handleInCarText(payloadText(m, len));
        break;
    case MSG_NTP_UPDATE:
        ntpUpdate(payloadText(m, len));
        break;
    case MSG_GPS_SIM_DATA:
        if (gpsVariant())
            handleSimulatedGpsData(m->payload, len);
        break;
    default:
        zlog_error(cat, "IPC message %s not supported ", camMsgName(m->id));
        break;
    }
}

void startIPC()
{
    bool ok = true;
    d.queue = create_msg_q();
    if (d.queue < 0) {
        zlog_error(cat, "cannot create RX Q");
        ok = false;
    }
    d.cfg = open_cfg_shared_mem();
    for (const char *p : {"mediacore", "factlog", "radiolink"})
        add_subscriber(MSG_GPS_DATA, p);
    if (ok && send_proc_ready_msg() != 0) {
        zlog_error(cat, "write_msg_queue ");
        ok = false;
    }
    if (!ok) {
        zlog_error(cat, "Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
}

void ntpPass()
{
    if (d.ntpState == 1) {
        zlog_notice(cat, "Saving NTP derived system time to RTC");
        syncSystemTimeToRtc();
        d.ntpState = 2;
    } else if (d.ntpState == 0 && isProcRunning("ntpd")) {
        uint32_t offset = getNtpOffset();
        if (offset <= 65999) {
            zlog_notice(cat, "NTP time is now suitable.  Offset is %d us", static_cast<int>(offset));
            d.ntpState = 1;
        }
    }
}

} // namespace

bool sendGpsSentence(const char *sentence)
{
    int fd = open(zel::RootPath(kGpsDevice).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    std::string line = std::string(sentence) + "\r\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

void gpsColdStart()
{
    bool a = sendGpsSentence("$PSRF101,0,0,0,0,0,0,12,4*10");
    bool b = sendGpsSentence("$PMTK353,1,0,0,0,0*2A");
    if (a && b)
        zlog_notice(cat, "GPS cold start completed");
    else
        zlog_error(cat, "GPS cold start failed");
}

bool editNtpConfig(std::string &text, bool gpsDisabled, int mode, const char *address)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    bool endsWithNewline = !text.empty() && text.back() == '\n';
    auto commentOut = [&](const char *marker) {
        for (auto &l : lines) {
            size_t at = l.find(marker);
            if (at != std::string::npos)
                l = "#" + std::string(marker) + l.substr(at + strlen(marker));
        }
    };
    if (gpsDisabled) {
        zlog_notice(cat, "disabling GPS clock discipline");
        commentOut("server 127.127.28.0");
        commentOut("fudge 127.127.28.0");
        zlog_notice(cat, "disabling PPS clock discipline");
        commentOut("server 127.127.22.0");
        commentOut("fudge 127.127.22.0");
    }
    if (mode == 0) {
        zlog_notice(cat, "Switch NTP Config to Standalone Mode");
    } else if (mode == 1) {
        zlog_notice(cat, "Switch NTP Config to Paired Mode");
        bool valid = address && *address;
        for (const char *p = address; valid && *p; ++p)
            valid = !isspace(static_cast<unsigned char>(*p)) && !iscntrl(static_cast<unsigned char>(*p));
        if (!valid) {
            zlog_error(cat, "Invalid NTP server address");
            return false;
        }
        for (auto &l : lines) {
            if (l.find("# zr8 server") != std::string::npos) {
                l = std::string("server ") + address + " iburst burst minpoll 3 maxpoll 3 prefer # zr8 server";
            } else if (l.find("server 127.127.22.0") != std::string::npos) {
                l += " noselect";
            } else if (l.find("server 127.127.28.0") != std::string::npos) {
                size_t p = l.rfind("prefer");
                if (p != std::string::npos && p + 6 == l.size())
                    l = l.substr(0, p) + " noselect";
            }
        }
    } else {
        zlog_error(cat, "Invalid NTP mode: %d", mode);
        return false;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || endsWithNewline)
            out += '\n';
    }
    text = out;
    return true;
}

int reconfigure_ntp(int mode, const char *address)
{
    std::string text;
    if (access(zel::RootPath(kNtpDefault).c_str(), F_OK) != 0) {
        zlog_error(cat, "ntp configuration file does not exist!");
    } else if (!readFile(zel::RootPath(kNtpDefault), text) || !writeFileAtomic(zel::RootPath(kNtpConf), text)) {
        zlog_error(cat, "Could not copy /usr/share/ntp.conf to /var/zel/ntp.conf");
    } else {
        zlog_notice(cat, "default config file copied to /var/zel/ntp.conf");
    }
    std::string conf;
    if (!readFile(zel::RootPath(kNtpConf), conf)) {
        zlog_error(cat, "failed to update ntp config");
        return -1;
    }
    if (!editNtpConfig(conf, g_gpsDisabled, mode, address))
        return -1;
    if (!writeFileAtomic(zel::RootPath(kNtpConf), conf)) {
        zlog_error(cat, "failed to update ntp config");
        return -1;
    }
    return 0;
}

namespace {

void control(const char *what, const char *script, const char *arg, const char *failed)
{
    zlog_notice(cat, "%s", what);
    if (zel::RunProgram({script, arg}) != 0)
        zlog_error(cat, "%s", failed);
}

} // namespace

void startNtpd()
{
    control("starting ntpd...", "/etc/start_ntpd", "start", "failed to start ntpd");
    waitForProcToStart("ntpd", 500, 6);
}

void stopNtpd()
{
    control("Stopping ntpd...", "/etc/start_ntpd", "stop", "failed to stop ntpd");
    waitForProcToStop("ntpd", 500, 6);
}

void startGpsd()
{
    control("starting gpsd...", "/etc/start_gpsd", "start", "failed to start gpsd");
    waitForProcToStart("gpsd", 500, 6);
}

void stopGpsd()
{
    control("Stopping gpsd...", "/etc/start_gpsd", "stop", "failed to stop gpsd");
    waitForProcToStop("gpsd", 500, 6);
}

int parseOptions(int argc, char **argv, FixtrackOptions *opts)
{
    int background = 0;
    if (camParseBackgroundOption(argc, argv, "fixtrack", &background) != 0)
        return -1;
    opts->background = background != 0;
    return 0;
}

void startUp(const FixtrackOptions &opts)
{
    zel_start_logging("fixtrack");
    camDaemonise(opts.background);
    startIPC();
}

bool loopPass()
{
    CamIpcMsg msg;
    int n = receive_msg(d.queue, &msg);
    if (n > 0) {
        size_t declared = static_cast<size_t>(msg.header[0]) | static_cast<size_t>(msg.header[1]) << 8;
        size_t arrived = n > 6 ? static_cast<size_t>(n) - 6 : 0;
        handleMessage(&msg, std::min({declared, arrived, sizeof msg.payload}));
    }
    if (!d.ended) {
        ntpPass();
        if (gpsVariant() && d.started && !d.upgrading) {
            if (gpsThreadExists() && !gpsThreadAlive()) {
                zlog_notice(cat, "GPS thread stopped, restarting...");
                startGpsThread();
            }
            if (!isProcRunning("ntpd"))
                startNtpd();
        }
        handleNmeaLogging();
        zel::GetClock().SleepFor(std::chrono::seconds(1));
    }
    return !d.ended;
}

int shutDown()
{
    stopNmeaThread();
    stopGpsThread();
    deleteInCarTimer();
    close_cfg_shared_mem();
    delete_msg_q(d.queue);
    if (send_proc_done_msg() != 0) {
        zlog_error(cat, "write_msg_queue ");
        return -1;
    }
    zel_stop_logging();
    return 0;
}
