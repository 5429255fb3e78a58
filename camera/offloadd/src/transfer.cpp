// The transfer threads on libcurl: the long-lived export thread (event
// files by FTP under a temporary name or by HTTP, metrics files by HTTP),
// the upload thread (state capture, file list) and the download thread
// (software package, checked and unpacked).
//
// Credentials are settings in "/etc/offloadd.conf" under the root, one
// "name=value" a line: ftp_user, ftp_password, http_authorization. They
// go to libcurl apart from the URL, so no logged URL carries them.
#include "offloadd.h"

#include "camcore.h"
#include "stash.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Set by cancelTxrThreads: every transfer and thread loop ends at once.
volatile bool g_stop;

// The acquire load pairs with the release store in stopTxrThreads, the one place that sets and
// clears the flag.
bool stopRequested()
{
    return __atomic_load_n(&g_stop, __ATOMIC_ACQUIRE);
}

// libcurl progress: a stop request aborts the transfer.
int stopProgress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl end the transfer with an error, which transferResult then
    // reports as a failure.
    return stopRequested() ? 1 : 0;
}

constexpr const char *kSettingsFile = "/etc/offloadd.conf";
constexpr const char *kFirmwareDir = "/var/zel/firmware/";
// The image is unpacked here first and then renamed into kFirmwareDir, so a half-extracted file
// does not appear there. rename needs both directories on one filesystem.
constexpr const char *kFirmwareTmpDir = "/var/zel/tmp_firmware/";

struct Settings {
    std::string ftpUser, ftpPassword, httpAuthorization;
};

// Read again for each transfer, so an edited file takes effect without a restart. A missing file
// or name gives empty strings, and the last of duplicate names wins.
Settings readSettings()
{
    Settings s;
    std::ifstream in(zel::RootPath(kSettingsFile));
    for (std::string line; std::getline(in, line);) {
        // The split is at the first equals sign, so a value may contain more of them:
        // "ftp_password=a=b" gives "a=b". Spaces are kept on both sides.
        size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ftp_user")
            s.ftpUser = value;
        else if (key == "ftp_password")
            s.ftpPassword = value;
        else if (key == "http_authorization")
            s.httpAuthorization = value;
    }
    return s;
}

int loadState(volatile int *state)
{
    return __atomic_load_n(state, __ATOMIC_ACQUIRE);
}

void storeState(volatile int *state, int value)
{
    // The release store makes the job fields written before it visible to a thread that sees the
    // new state through the acquire load. Fill the fields first, then store the state.
    __atomic_store_n(state, value, __ATOMIC_RELEASE);
}

template <size_t N> void setText(char (&dst)[N], const char *text)
{
    // Text longer than the array is cut and still terminated, and percent signs in it are copied
    // as they are.
    snprintf(dst, N, "%s", text);
}

// Options every transfer shares: 0, or -1.
int commonOptions(CURL *c, bool upload)
{
    // NOSIGNAL is needed because libcurl's timeouts could otherwise use signals, which do not suit
    // several threads. NOPROGRESS must be 0 or libcurl would not call stopProgress, and a stop
    // could not break off a stalled transfer. A whole transfer may take 367 seconds, including the
    // connection.
    bool ok = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              (upload ? curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) : curl_easy_setopt(c, CURLOPT_HTTPGET, 1L)) ==
                  CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, 367L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FTP_RESPONSE_TIMEOUT, 360L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopProgress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    return ok ? 0 : -1;
}

// The FTP URL of name in directory on the server (credentials go apart).
std::string ftpUrl(const char *server, const std::string &directory, const std::string &name)
{
    // The parts are joined as they stand, with no escaping.
    return std::string("ftp://") + server + "/" + directory + "/" + name;
}

void setFtpCredentials(CURL *c, const Settings &s)
{
    // libcurl copies these strings, so the caller's Settings need not outlive the call.
    curl_easy_setopt(c, CURLOPT_USERNAME, s.ftpUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.ftpPassword.c_str());
}

// The HTTP headers of an upload or download; false when libcurl refused them.
bool setHttpHeaders(CURL *c, curl_slist **list, const Settings &s, bool accept)
{
    // libcurl does not copy the header list. The caller owns it through *list, must keep it until
    // the transfer ends, and must take it off the handle before freeing it.
    std::string auth = "Authorization: " + s.httpAuthorization;
    curl_slist *l = curl_slist_append(nullptr, auth.c_str());
    if (l && accept)
        l = curl_slist_append(l, "Accept: application/xml");
    if (l)
        l = curl_slist_append(l, "Content-Type: multipart/form-data");
    *list = l;
    return l && curl_easy_setopt(c, CURLOPT_HTTPHEADER, l) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, httpHeaderCallback) == CURLE_OK;
}

// Result of a transfer: true on success. A partial file is a failure.
bool transferResult(CURL *c, CURLcode rc, const char *verb, char *error, size_t errorSize)
{
    // An HTTP status of 400 or above arrives here as a libcurl error too, because
    // httpHeaderCallback breaks off the transfer. The error text is then libcurl's, and the status
    // itself is just in the log.
    if (rc != CURLE_OK) {
        zlog_error(cat, "curl result = %d - %s", rc, curl_easy_strerror(rc));
        snprintf(error, errorSize, "%s", curl_easy_strerror(rc));
        return false;
    }
    curl_off_t size = 0, speed = 0;
    double total = 0;
    // The verb is both the word in the log and the choice of counters: exactly "uploaded" reads
    // the upload figures, other words the download figures.
    bool up = strcmp(verb, "uploaded") == 0;
    // Missing statistics cost just the log line; the transfer still counts as successful.
    if (curl_easy_getinfo(c, up ? CURLINFO_SIZE_UPLOAD_T : CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK &&
        curl_easy_getinfo(c, up ? CURLINFO_SPEED_UPLOAD_T : CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK &&
        curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &total) == CURLE_OK)
        zlog_info(cat, "%s %ld bytes at %3.6f MBytes/second in %4.7f seconds", verb, static_cast<long>(size),
                  static_cast<double>(speed) / 1000000.0, total);
    return true;
}

bool fileExists(const std::string &devicePath)
{
    struct stat sb;
    return stat(zel::RootPath(devicePath).c_str(), &sb) == 0;
}

/* ---- export thread ---- */

struct ExportJob {
    // A copy, so the caller's node may change or go away during the export.
    txrFileNode_t node;
    // False means a metrics file: metricsPath names the local file and the upload goes by HTTP
    // whatever the channel.
    bool hasNode = false;
    bool rehash = false;
    // For an event file on channel 0 this is the FTP directory; in the other cases it is the
    // complete URL.
    std::string destination;
    std::string metricsPath;
    uint32_t metricsTick = 0;
    char error[256] = {};
};
ExportJob g_job;

// What the export thread holds while it works. The file and temporary name live here rather than
// in ExportFile so that exportThreadCleanup can release them as well.
struct ExportThreadState {
    const char *server; // the thread's own copy of the server's address
    CURL *curl;
    FILE *file;
    std::string *tempName;
    volatile bool running;
};
ExportThreadState g_export;

// Releases what a stopped export thread holds; the state becomes 7.
void exportThreadCleanup(ExportThreadState *t)
{
    // The flag drops first, so exportReadCallback refuses to read before the file is closed.
    __atomic_store_n(&t->running, false, __ATOMIC_RELEASE);
    storeState(&g_FileExportState, 7);
    delete t->tempName;
    t->tempName = nullptr;
    if (t->file)
        fclose(t->file);
    t->file = nullptr;
    if (t->curl)
        curl_easy_cleanup(t->curl);
    t->curl = nullptr;
    SetXferStationActivityLED(0);
}

size_t exportReadCallback(char *buffer, size_t size, size_t count, void *file)
{
    // Checked for each block, so a stop also takes effect between reads and not just at the next
    // progress call.
    if (!__atomic_load_n(&g_export.running, __ATOMIC_ACQUIRE) || stopRequested())
        return CURL_READFUNC_ABORT;
    // fread counts items while libcurl expects bytes, hence the multiplication. Zero at the end of
    // the file ends the upload.
    return fread(buffer, size, count, static_cast<FILE *>(file)) * size;
}

// "temp_<name up to its last dot>.<microseconds>.<extension or tmp>"
std::string temporaryName(const std::string &file)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  zel::GetClock().WallNow().time_since_epoch())
                  .count() %
              1000000;
    // At microsecond 42, "ev.12.xml" becomes "temp_ev.12.42.xml" and "log" becomes
    // "temp_log.42.tmp".
    size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? "tmp" : file.substr(dot + 1);
    return "temp_" + stem + "." + std::to_string(us) + "." + ext;
}

int ExportFile(ExportThreadState &t)
{
    ExportJob &job = g_job;
    // Both failures in this block return before the LED is lit or the file is opened, so they have
    // nothing else to undo.
    if (job.hasNode && job.rehash) {
        uint8_t *buffer = static_cast<uint8_t *>(malloc(TXR_MD5_BUFFER));
        if (!buffer) {
            zlog_error(cat, "failed to allocate memory for internal memory buffer: %d - %s", errno, strerror(errno));
            setText(job.error, "Error allocating internal buffer to recalculate MD5 checksum");
            return -1;
        }
        // Cleared before the calculation, so running the same job again does not hash the file a
        // second time, even if this attempt fails.
        job.rehash = false;
        int rc = Txr_CalculateMd5CSum(&job.node, "/mnt/zel/", buffer);
        free(buffer);
        if (rc != 0) {
            setText(job.error, "Error recalculating MD5 checksum");
            return -1;
        }
    }
    SetXferStationActivityLED(1);
    std::string local;
    // The copy under /mnt/zel/ is preferred. The /var/zel/ path is not checked here; the stat
    // below catches a file missing from both places.
    if (job.hasNode)
        local = fileExists(std::string("/mnt/zel/") + job.node.file) ? std::string("/mnt/zel/") + job.node.file
                                                                      : std::string("/var/zel/") + job.node.file;
    else
        local = job.metricsPath.substr(0, 255);
    int rc = -1;
    Settings settings = readSettings();
    curl_slist *headers = nullptr, *postquote = nullptr;
    struct stat sb;
    if (stat(zel::RootPath(local).c_str(), &sb) != 0) {
        zlog_error(cat, "failed to find file %s: %d - %s", local.c_str(), errno, strerror(errno));
        setText(job.error, "Internal Error");
    } else if (!(t.file = fopen(zel::RootPath(local).c_str(), "rb"))) {
        zlog_error(cat, "failed to open %s: %d - %s", local.c_str(), errno, strerror(errno));
        setText(job.error, "Internal Error");
    } else {
        std::string url;
        if (job.hasNode) {
            // Made for event files on both channels, since the rename commands below are built
            // from it either way.
            t.tempName = new std::string(temporaryName(job.node.file));
        }
        // A metrics job fails the first test, so it goes by HTTP even when channel 0 selects FTP
        // for event files.
        if (job.hasNode && transferChannel() == 0) {
            url = ftpUrl(t.server, job.destination, *t.tempName);
            setFtpCredentials(t.curl, settings);
        } else {
            url = job.destination;
            if (!setHttpHeaders(t.curl, &headers, settings, true)) {
                zlog_error(cat, "failed to program curl HTTP header");
                setText(job.error, "curl setopt HTTP headers error");
            }
        }
        zlog_info(cat, "URL: %s", url.c_str());
        // The size from stat is announced in advance, so the file should not change during the
        // upload. FORBID_REUSE closes the connection afterwards, so each export opens a new one.
        bool ok = curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(t.curl, CURLOPT_READFUNCTION, exportReadCallback) == CURLE_OK &&
                  curl_easy_setopt(t.curl, CURLOPT_READDATA, t.file) == CURLE_OK &&
                  curl_easy_setopt(t.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sb.st_size)) ==
                      CURLE_OK &&
                  curl_easy_setopt(t.curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
        // For event files, three FTP commands follow a successful upload: delete an older file of
        // the final name, then rename the temporary file to it. The final name thus stands for a
        // complete upload. The asterisk lets libcurl go on when the delete fails, as it does when
        // there is no older file.
        if (!ok) {
            zlog_error(cat, "failed to program curl to read %s", local.c_str());
            setText(job.error, "Internal Error");
        } else if (job.hasNode &&
                   (!(postquote = curl_slist_append(nullptr, (std::string("*DELE ") + job.node.file).c_str())) ||
                    !(postquote = curl_slist_append(postquote, ("RNFR " + *t.tempName).c_str())) ||
                    !(postquote = curl_slist_append(postquote, (std::string("RNTO ") + job.node.file).c_str())) ||
                    curl_easy_setopt(t.curl, CURLOPT_POSTQUOTE, postquote) != CURLE_OK)) {
            zlog_error(cat, "failed to add rename postquote to curl operations");
            setText(job.error, "Internal Error");
        } else {
            CURLcode res = curl_easy_perform(t.curl);
            rc = transferResult(t.curl, res, "uploaded", job.error, sizeof job.error) ? 0 : -1;
        }
    }
    // Reached from each branch after the file lookup. The pointers are nulled after release
    // because exportThreadCleanup looks at the same fields and would otherwise release them twice.
    delete t.tempName;
    t.tempName = nullptr;
    if (t.file)
        fclose(t.file);
    t.file = nullptr;
    // The handle lives on for the next export, so both options are taken off before their lists
    // are freed; otherwise it would keep pointers to freed memory.
    curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(t.curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(postquote);
    SetXferStationActivityLED(0);
    return rc;
}

void *FileExportThread(void *arg)
{
    // Takes over the string that startThread allocated. t.server points into it, so it has to live
    // as long as the thread's loop.
    std::unique_ptr<std::string> serverText(static_cast<std::string *>(arg));
    ExportThreadState &t = g_export;
    t.server = serverText->c_str();
    t.curl = curl_easy_init();
    if (!t.curl) {
        zlog_error(cat, "curl_easy_init() failed");
        return nullptr;
    }
    __atomic_store_n(&t.running, true, __ATOMIC_RELEASE);
    if (commonOptions(t.curl, true) != 0) {
        zlog_error(cat, "failed to setup common curl options");
    } else {
        zlog_info(cat, "upload thread started with backend server IP address = %s", t.server);
        // ready: unless a job was set meanwhile, which is then run at once
        int stopped = 7;
        __atomic_compare_exchange_n(&g_FileExportState, &stopped, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        // States in this loop: 1 is a job to run, 2 and 3 are success and failure of an event
        // file, 4 and 5 the same for a metrics file. 6 says the result was taken and leads back to
        // 0.
        while (!stopRequested()) {
            int state = loadState(&g_FileExportState);
            if (state == 1) {
                zlog_info(cat, "Exporting file");
                bool metrics = !g_job.hasNode;
                int rc = ExportFile(t);
                // A stopped export reports no result: the cleanup sets state 7, and a metrics file
                // stays on disk with its tick unsaved.
                if (stopRequested())
                    break;
                if (metrics) {
                    if (rc == 0) {
                        zlog_info(cat, "Writing new Metrics Systick %u", g_job.metricsTick);
                        // The tick is stored least significant byte first: 0x01020304 becomes 04
                        // 03 02 01. Bytes after the fourth stay zero.
                        uint8_t record[STASH_METRICS_SYSTICK_LEN] = {};
                        for (int i = 0; i < 4; ++i)
                            record[i] = static_cast<uint8_t>(g_job.metricsTick >> (8 * i));
                        PersistSaveMetricsSysTick(record);
                    }
                    // Deleted after a failure as well, so a metrics file gets one attempt.
                    unlink(zel::RootPath(g_job.metricsPath).c_str());
                    g_job.metricsPath.clear();
                    // The result is stored last, because from then on the main thread may fill the
                    // job again.
                    storeState(&g_FileExportState, rc == 0 ? 4 : 5);
                } else {
                    storeState(&g_FileExportState, rc == 0 ? 2 : 3);
                }
            } else if (state == 6) {
                exportResultTaken();
            }
            zel::GetClock().SleepFor(std::chrono::milliseconds(100));
        }
    }
    // Also reached when the common options failed, so a thread that could not start working leaves
    // state 7 behind.
    exportThreadCleanup(&t);
    return nullptr;
}

/* ---- upload thread ---- */

void uploadCleanup(CURL *curl)
{
    // Shared with the download thread, which lights the same LED.
    curl_easy_cleanup(curl);
    SetXferStationActivityLED(0);
}

// Runs one job and ends, unlike the export thread. The job must be filled in and its state set
// before the start: at the end state 3 becomes 4, and another state becomes 2.
void *FileUploadThread(void *arg)
{
    std::unique_ptr<std::string> serverText(static_cast<std::string *>(arg));
    const char *server = serverText->c_str();
    FileUploadParams &job = fileUploadParams;
    CURL *c = curl_easy_init();
    if (!c) {
        zlog_error(cat, "curl_easy_init() failed");
        return nullptr;
    }
    if (commonOptions(c, true) != 0)
        zlog_error(cat, "failed to setup common curl options");
    zlog_info(cat, "upload thread started with backend server IP address = %s", server);
    SetXferStationActivityLED(1);
    // A directory that already ends in a slash, as startUnsolicitedStateCapture sets it, gives two
    // in a row, which a path treats as one.
    std::string local = job.localDir + "/" + job.localName;
    Settings settings = readSettings();
    curl_slist *headers = nullptr;
    FILE *f = fopen(zel::RootPath(local).c_str(), "rb");
    if (!f) {
        zlog_error(cat, "failed to open %s: %d - %s", local.c_str(), errno, strerror(errno));
        setText(job.errorText, "Internal Error");
    } else {
        std::string url;
        if (transferChannel() == 0) {
            url = ftpUrl(server, job.url, job.remoteName);
            setFtpCredentials(c, settings);
        } else {
            url = job.url;
            if (!setHttpHeaders(c, &headers, settings, true)) {
                zlog_error(cat, "failed to program curl HTTP header");
                setText(job.errorText, "curl setopt HTTP headers error");
            }
        }
        zlog_info(cat, "URL: %s", url.c_str());
        struct stat sb;
        // The size is taken from the open file, so it belongs to the file being sent even if the
        // name is replaced. No read callback is set, so libcurl reads the FILE itself and a stop
        // works through stopProgress.
        bool ok = fstat(fileno(f), &sb) == 0 && curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_READDATA, f) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sb.st_size)) == CURLE_OK;
        if (!ok) {
            zlog_error(cat, "failed to program curl to read %s", local.c_str());
            setText(job.errorText, "Internal Error");
        } else {
            curl_easy_setopt(c, CURLOPT_POSTQUOTE, nullptr);
            CURLcode res = curl_easy_perform(c);
            // The return value is not needed: a failure reaches the main thread through errorText,
            // while the state moves on in both cases.
            transferResult(c, res, "uploaded", job.errorText, sizeof job.errorText);
        }
        fclose(f);
    }
    // The list comes off the handle before it is freed, since libcurl holds just a pointer to it.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // a stopped job stays where it was until the next OK clears it
    if (!stopRequested())
        storeState(&job.state, loadState(&job.state) == 3 ? 4 : 2);
    uploadCleanup(c);
    return nullptr;
}

/* ---- download thread ---- */

uint32_t g_lastProgress; // the last percentage sent, carried between downloads

int downloadProgressCallback(void *, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    // This callback replaces stopProgress for downloads, so it must do the stop check itself.
    if (stopRequested())
        return 1;
    // libcurl reports a total of 0 until the size is known, and no percentage can be formed from
    // that.
    if (total <= 0)
        return 0;
    // a package under 100 bytes would divide by zero in total / 100
    uint32_t pct = static_cast<uint32_t>(total >= 100 ? now / (total / 100) : now * 100 / total);
    // libcurl calls this far more often than the value changes, so just a new percentage is sent
    // to panelctl.
    if (pct != g_lastProgress) {
        send_int_msg("panelctl", MSG_KAVRO_DOWNLOAD, static_cast<int32_t>(pct));
        g_lastProgress = pct;
    }
    return 0;
}

bool isPlainFileName(const std::string &name)
{
    // Keeps the package directly inside /var/zel/: a slash or a dot name could lead elsewhere, and
    // an empty name would mean the directory itself.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." && name[0] != '-';
}

void makeDir(const char *devicePath)
{
    std::string d = zel::RootPath(devicePath);
    // The result is ignored because the directory usually exists already. A real failure shows up
    // when tar or rename needs it.
    mkdir(d.c_str(), 0777);
}

// Checks and unpacks a downloaded package; the package is deleted after.
void installPackage(const std::string &package)
{
    FileDownloadParams &job = fileDownloadParams;
    // The runner, rename and unlink work on real paths, so they get the rooted form, while the log
    // shows the device path.
    const std::string rooted = zel::RootPath(package);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Results 0 and 1 both lead to the unpacking; 1 just adds a log line about the forced upgrade.
    // 4 to 8 refuse the package with a text for the server.
    int result = IsUpgradePackageSuitable(rooted.c_str(), &a, &b, &c, &d);
    switch (result) {
    case 1:
        zlog_notice(cat, "Forcing upgrade due to manifest.xml");
        [[fallthrough]];
    case 0: {
        zlog_notice(cat, "Version string is [%u.%u.%u.%u]", a, b, c, d);
        // Parents come before children, because mkdir creates one level at a time.
        makeDir("/var/zel/");
        makeDir(kFirmwareDir);
        makeDir(kFirmwareTmpDir);
        const std::string tmpDir = zel::RootPath(kFirmwareTmpDir);
        zlog_info(cat, "tar xf %s -C %s %s", package.c_str(), kFirmwareTmpDir, "rootfs.tar");
        const std::string extracted = tmpDir + "rootfs.tar";
        // Just rootfs.tar is taken from the package. If tar fails, a partly written image is
        // removed so that the rmdir below can work.
        if (zel::RunProgram({"tar", "xf", rooted, "-C", tmpDir, "rootfs.tar"}) != 0) {
            zlog_error(cat, "Unable to untar %s", package.c_str());
            setText(job.errorText, "cannot extract image");
            unlink(extracted.c_str());
        } else if (rename(extracted.c_str(), zel::RootPath(std::string(kFirmwareDir) + "rootfs.tar").c_str()) != 0) {
            zlog_error(cat, "could not rename upgrade file %s", strerror(errno));
            setText(job.errorText, "cannot rename image");
            unlink(extracted.c_str());
        }
        // rmdir removes only an empty directory, which this one is once the image was moved out or
        // deleted, unless something else was left in it.
        rmdir(tmpDir.c_str());
        send_msg("panelctl", MSG_KAVRO_DOWNLOAD_DONE, nullptr, 0);
        break;
    }
    case 4:
        zlog_error(cat, "Could not extract %s from %s", "manifest.xml", package.c_str());
        setText(job.errorText, "Valid manifest not found in package");
        break;
    case 5:
        zlog_error(cat, "Could not open manifest.xml");
        setText(job.errorText, "Error verifying manifest version");
        break;
    case 6:
        zlog_error(cat, "Bad camera version");
        setText(job.errorText, "Bad camera version attribute");
        break;
    case 7:
        snprintf(job.errorText, sizeof job.errorText, "Upgrade version is unsupported ( < %d.%d.%d )", 3, 0, 0);
        break;
    case 8:
        zlog_error(cat, "Bad upgrade tarball, bad CRC");
        setText(job.errorText, "Bad upgrade tarball, bad CRC");
        break;
    default:
        zlog_error(cat, "Return enum not handled here: %d", result);
        break;
    }
    // Runs after each outcome, so neither a refused nor an unpacked package stays in /var/zel/.
    unlink(rooted.c_str());
}

void *FileDownloadThread(void *arg)
{
    std::unique_ptr<std::string> serverText(static_cast<std::string *>(arg));
    const char *server = serverText->c_str();
    FileDownloadParams &job = fileDownloadParams;
    CURL *c = curl_easy_init();
    if (!c) {
        zlog_error(cat, "curl_easy_init() failed");
        return nullptr;
    }
    // Must follow commonOptions, which installs stopProgress; the later setting wins.
    bool ok = commonOptions(c, false) == 0 &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, downloadProgressCallback) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (!ok)
        zlog_error(cat, "failed to setup common curl options");
    zlog_info(cat, "download thread started with backend server IP address = %s", server);
    SetXferStationActivityLED(1);
    const std::string local = std::string("/var/zel/") + job.file;
    Settings settings = readSettings();
    curl_slist *headers = nullptr;
    bool downloaded = false;
    FILE *f = nullptr;
    // The name is checked before fopen, so a refused one creates or overwrites nothing.
    if (!isPlainFileName(job.file)) {
        zlog_error(cat, "package name %s refused", job.file.c_str());
        setText(job.errorText, "Internal Error");
    } else if (!(f = fopen(zel::RootPath(local).c_str(), "wb"))) {
        zlog_error(cat, "failed to open %s: %d - %s", local.c_str(), errno, strerror(errno));
        setText(job.errorText, "Internal Error");
    } else {
        std::string url;
        if (transferChannel() == 0) {
            url = ftpUrl(server, job.path, job.file);
            setFtpCredentials(c, settings);
        } else {
            url = job.path;
            if (!setHttpHeaders(c, &headers, settings, false)) {
                zlog_error(cat, "failed to program curl HTTP header");
                setText(job.errorText, "curl setopt HTTP headers error");
            }
        }
        zlog_info(cat, "URL: %s", url.c_str());
        if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_WRITEDATA, f) != CURLE_OK) {
            zlog_error(cat, "failed to program curl to read %s", local.c_str());
            setText(job.errorText, "Internal Error");
        } else {
            send_int_msg("panelctl", MSG_KAVRO_DOWNLOAD, static_cast<int32_t>(g_lastProgress));
            CURLcode res = curl_easy_perform(c);
            if (transferResult(c, res, "downloaded", job.errorText, sizeof job.errorText)) {
                curl_off_t size = 0;
                curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size);
                // libcurl counts an empty body as success, so it is turned into a failure here and
                // the empty file is deleted below.
                if (size == 0) {
                    zlog_error(cat, "0 byte file!");
                    setText(job.errorText, "0 byte file");
                } else {
                    downloaded = true;
                }
            }
        }
        // Closed before installPackage runs, because the last data may still sit in the stdio
        // buffer and the package check reads the file by name.
        fclose(f);
        if (!downloaded)
            unlink(zel::RootPath(local).c_str());
    }
    // A stop that arrives after the last byte still prevents the installation; the package is then
    // deleted.
    if (downloaded && !stopRequested())
        installPackage(local);
    else if (downloaded)
        unlink(zel::RootPath(local).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // After a stop the state stays as it was, so the main thread does not take the broken-off job
    // for a finished one.
    if (!stopRequested())
        storeState(&job.state, 2);
    uploadCleanup(c);
    return nullptr;
}

// Releases the slot's earlier thread: joined when it has ended, else
// detached, so that it is released when it ends (its job was dropped).
void releaseSlot(pthread_t *tid)
{
    // Zero marks an empty slot throughout this file.
    if (*tid == 0)
        return;
    // The try-join does not wait, so starting a new job does not hold up the main thread behind an
    // old transfer. A detached thread is no longer in the slot, so stopTxrThreads cannot wait for
    // it.
    if (pthread_tryjoin_np(*tid, nullptr) != 0)
        pthread_detach(*tid);
    *tid = 0;
}

// Starts body in the slot tid with its own copy of the server's address
// (the station's configuration may change while it runs); the thread frees
// it.
int startThread(pthread_t *tid, void *(*body)(void *), const char *server, const char *failure)
{
    releaseSlot(tid);
    // On success the new thread owns this string and frees it. If pthread_create fails, no thread
    // will, so it is deleted below.
    auto *serverText = new std::string(server ? server : "");
    int rc = pthread_create(tid, nullptr, body, serverText);
    // The slot is zeroed on failure because its content is undefined then, and stopTxrThreads
    // would try to join it.
    if (rc != 0) {
        zlog_error(cat, "%s", failure);
        *tid = 0;
        delete serverText;
    }
    return rc;
}

} // namespace

void exportResultTaken()
{
    int taken = 6;
    // A plain store of 0 could wipe out a 1 set since the loop read 6, and that job would be lost.
    // The exchange writes 0 only while the state is still 6.
    __atomic_compare_exchange_n(&g_FileExportState, &taken, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void stopTxrThreads(pthread_t *threads, int count)
{
    // Set before the first join, so the threads wind down together and the wait is about that of
    // the slowest one.
    __atomic_store_n(&g_stop, true, __ATOMIC_RELEASE);
    for (int i = 0; i < count; ++i) {
        if (threads[i]) {
            pthread_join(threads[i], nullptr);
            threads[i] = 0;
        }
    }
    // Cleared after the last join. Left set, it would make threads started later end at once;
    // cleared earlier, a thread still running could miss it.
    __atomic_store_n(&g_stop, false, __ATOMIC_RELEASE);
}

size_t httpHeaderCallback(char *data, size_t size, size_t count, void *)
{
    size_t n = size * count;
    // libcurl passes one header line without a terminating NUL, so the length has to come from n.
    std::string line(data, n);
    // "HTTP/<version> <status>": any 4xx or 5xx ends the transfer
    if (line.compare(0, 5, "HTTP/") == 0) {
        // "HTTP/1.1 404 Not Found" gives 404 from the text after the first space. A line without a
        // space gives 0 and passes.
        size_t sp = line.find(' ');
        int status = sp == std::string::npos ? 0 : atoi(line.c_str() + sp + 1);
        if (status >= 400) {
            zlog_error(cat, "Curl HTTP: %s", line.substr(0, line.find_first_of("\r\n")).c_str());
            // A count other than n tells libcurl to abort, which ends the transfer before an error
            // page is taken for content.
            return 0;
        }
    }
    return n;
}

void Txr_SetFileExportParameters(const txrFileNode_t *node, const char *path, bool rehash)
{
    // This fills the job but does not start it; the export thread picks it up when the state
    // becomes 1. Calling it during an export would change the job under that thread.
    g_job.node = node ? *node : txrFileNode_t{};
    g_job.hasNode = node != nullptr;
    g_job.rehash = rehash;
    g_job.destination = path ? path : "";
    g_job.metricsPath.clear();
    g_job.error[0] = '\0';
    zlog_info(cat, "%s %p, %s, %d", __func__, static_cast<const void *>(node), g_job.destination.c_str(), rehash);
}

void Txr_SetMetricsFileExportParameters(uint32_t tick, const char *path)
{
    g_job.hasNode = false;
    g_job.rehash = false;
    // The address comes from the configuration and is empty when none is loaded.
    g_job.destination = offload.cfg ? cfgText(offload.cfg->metricsUploadUrl) : "";
    g_job.metricsPath = path ? path : "";
    g_job.metricsTick = tick;
    g_job.error[0] = '\0';
    zlog_info(cat, "%s %p, %s, %d %s %u", __func__, static_cast<const void *>(nullptr), g_job.destination.c_str(), 0,
              g_job.metricsPath.c_str(), tick);
}

const txrFileNode_t *exportedFileNode()
{
    // Points into the job itself, so it is valid until the next setter call and must not be freed.
    return g_job.hasNode ? &g_job.node : nullptr;
}

const char *exportErrorText()
{
    return g_job.error;
}

int Txr_ExportThread(pthread_t *tid, const char *server)
{
    // no job is handed over before the thread reports itself ready (0)
    storeState(&g_FileExportState, 7);
    // The thread turns 7 into 0 once it is ready. If it could not be started, the state stays 7.
    return startThread(tid, FileExportThread, server, "failed to start the file upload thread");
}

int Txr_UploadThread(pthread_t *tid, const char *server)
{
    return startThread(tid, FileUploadThread, server, "failed to start the file upload thread");
}

int Txr_DownloadThread(pthread_t *tid, const char *server)
{
    // The thread reads the job as soon as it runs, so Txr_SetFileDownloadParameters has to be
    // called first.
    return startThread(tid, FileDownloadThread, server, "failed to start the file download thread");
}

void Txr_SetFileDownloadParameters(const char *path, const char *file)
{
    // Sets neither the state nor the version; the caller handles those.
    fileDownloadParams.file = file ? file : "";
    fileDownloadParams.path = path ? path : "";
    fileDownloadParams.errorText[0] = '\0';
    zlog_info(cat, "%s %s/%s", __func__, fileDownloadParams.path.c_str(), fileDownloadParams.file.c_str());
}

void startUnsolicitedStateCapture()
{
    FileUploadParams &job = fileUploadParams;
    std::string serial = offload.cfg ? cfgText(offload.cfg->serialNumber) : "";
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    // The stamp is in UTC, so it does not depend on the camera's time zone.
    gmtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    char url[256];
    snprintf(url, sizeof url, "http://%s:9045/import/events/StateCapture/file/%s_%s-tar",
             xferStationCfg.serverAddress, serial.c_str(), stamp);
    job.url = url;
    job.remoteName = job.localName = serial + ".tar";
    job.localDir = "/mnt/zel/StateCapture/";
    job.errorText[0] = '\0';
    // Stored after the fields and before the thread starts, since the thread turns 3 into 4 at the
    // end and would report 2, a finished file list, for another value.
    storeState(&job.state, 3);
    zlog_info(cat, "State capture is available.  Initiating upload to %s", url);
    Txr_UploadThread(&txrTids[2], xferStationCfg.serverAddress);
}
