// FileUploader on libcurl's easy interface.
#include "cargosvc/FileUploader.h"

#include "cargosvc/CargoLog.h"

#include <curl/curl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

namespace {

// Moves one local file to or from an http, https or ftp URL with libcurl and hands back the byte
// count. A transfer passes through Begin for the scheme check and the handle, opens the local
// file, copies the shared settings into a Transfer, applies SetCommon and ends in Perform. While
// curl runs, it calls TraceFn, HeaderFn and ProgressFn with that Transfer as their state. The
// settings sit behind a mutex and the encryption switch is atomic; both are read before the
// transfer runs, so a later change reaches the next transfer and not the current one.
std::mutex gSettingsLock;
// Guarded by gSettingsLock, which is held just for a copy in or out, so a slow transfer does not
// block SetSettings.
TransferSettings gSettings;
std::atomic<int> gEncryption{FileUploader::EncryptionOff};
// Megabytes and kilobytes done before the current file (one upload at a
// time).
std::atomic<int32_t> gBaseMB{0};
// ProgressFn takes both bases while filePercent is 0 and then adds the current file's count to
// them. With a base of 10 MB and 3 MB sent, the record shows 13.
std::atomic<int32_t> gBaseKB{0};

const char kHidden[] = "<hidden>";

// curl's global setup has to be finished before the first handle is made. With call_once, a second
// thread starting its first transfer waits here for the setup to end.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(const std::string &text, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i]; i++) {
        // Text shorter than the prefix is no match. The casts matter because tolower is undefined
        // for negative char values.
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

void ReplaceAll(std::string &text, const std::string &what, const std::string &with)
{
    // An empty search string matches everywhere and the loop would not end, so an unset token or
    // password is skipped.
    if (what.empty())
        return;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Hides the password of every "scheme://user:password@" in line.
void HideUrlPasswords(std::string &line)
{
    // Edits happen behind position at, so it stays valid for the next search even when the line
    // has changed length.
    for (size_t at = line.find("://"); at != std::string::npos; at = line.find("://", at + 3)) {
        const size_t start = at + 3;
        // The user and host part ends at a slash, query, fragment, blank, quote or angle bracket,
        // since log text may quote the URL.
        size_t end = line.find_first_of("/?# \t\r\n\"'<>", start);
        if (end == std::string::npos)
            end = line.size();
        // Taking the last at sign hides a password that contains one: in u:a@b@h the hidden part
        // is a@b. An at sign before start belongs to earlier text.
        const size_t atSign = line.rfind('@', end);
        if (atSign == std::string::npos || atSign < start)
            continue;
        // A colon behind the at sign introduces a port, not a password, so user@host:21 is left as
        // it is.
        const size_t colon = line.find(':', start);
        if (colon == std::string::npos || colon > atSign)
            continue;
        line.replace(colon + 1, atSign - colon - 1, kHidden);
    }
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    // A copy, so Redact and the curl options see one consistent set for the whole transfer.
    TransferSettings settings;
    KavroUploadProgress *progress = nullptr;
    std::mutex *progressLock = nullptr; // held while progress is written
    // Set by SetCommon. It decides both whether HeaderFn is installed and whether Perform looks at
    // the final status.
    bool checkStatus = false; // HTTP transfer, or any through the proxy
    long lastStatus = -1;
    // Each new status line overwrites the one before, so an interim answer gives way to the final
    // one.
    std::string lastStatusLine;
    bool statusLogged = false;
};

int TraceFn(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0; // bodies are not traced
    }
    const auto *t = static_cast<const Transfer *>(user);
    // curl's data has no terminating zero, so the string is built from the size. Redaction comes
    // before anything is written out.
    const std::string text = FileUploader::Redact(std::string(data, size), t->settings);
    std::string out;
    size_t pos = 0;
    // One call can carry several header lines, and each gets its own prefix: two outgoing lines A
    // and B become "> A" and "> B". Blank lines are dropped.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        out += prefix + line + "\n";
    }
    fwrite(out.data(), 1, out.size(), stderr);
    return 0;
}

// Header check: an error status stops the transfer.
size_t HeaderFn(char *buffer, size_t size, size_t count, void *user)
{
    // Returning this length tells curl to go on; a different number makes it fail the transfer.
    const size_t len = size * count;
    auto *t = static_cast<Transfer *>(user);
    std::string line(buffer, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const int code = FileUploader::StatusOfLine(line);
    // Ordinary header fields give -1 and pass through.
    if (code < 0)
        return len;
    t->lastStatus = code;
    t->lastStatusLine = line;
    // For "HTTP/1.1 404 Not Found" the code is 404 and the 0 returned below makes
    // curl_easy_perform fail, so Perform returns false before it reads the response code.
    if (code >= 400) {
        CARGO_LOG(LVL_CRI) << ": Curl HTTP error: " << line;
        t->statusLogged = true;
        return 0;
    }
    return len;
}

// Writes into the progress record (under its lock when it has one).
class ProgressWriter {
public:
    // Locks for the lifetime of the object. Without a record the lock is not touched, and a record
    // without a lock is written unguarded. The destructor tests the same two members, so lock and
    // unlock stay paired.
    ProgressWriter(KavroUploadProgress *p, std::mutex *lock) : p_(p), lock_(lock)
    {
        if (p_ && lock_)
            lock_->lock();
    }
    ~ProgressWriter()
    {
        if (p_ && lock_)
            lock_->unlock();
    }
    // A copy would unlock the same mutex a second time.
    ProgressWriter(const ProgressWriter &) = delete;
    ProgressWriter &operator=(const ProgressWriter &) = delete;
    KavroUploadProgress *get() const { return p_; }

private:
    KavroUploadProgress *p_;
    std::mutex *lock_;
};

int ProgressFn(void *user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow)
{
    const auto *t = static_cast<const Transfer *>(user);
    ProgressWriter w(t->progress, t->progressLock);
    KavroUploadProgress *p = w.get();
    // Returning 0 lets the transfer continue; a nonzero value would abort it.
    if (!p)
        return 0;
    // Zero percent marks the start of a file, when the record still holds the totals of the
    // earlier ones. A caller that reuses the record has to put filePercent back to 0, or the next
    // file counts from the old base.
    if (p->filePercent == 0) {
        gBaseMB = p->transferredMB;
        gBaseKB = p->transferredKB;
    } else {
        // Both fields count the same bytes in different units: 3145728 bytes add 3 to the
        // megabytes and 3072 to the kilobytes.
        p->transferredMB = gBaseMB + static_cast<int32_t>(ulNow / 1048576);
        p->transferredKB = gBaseKB + static_cast<int32_t>(ulNow / 1024);
    }
    // 3145728 of 12582912 bytes gives 25. While the total is still 0 the value is 1, which avoids
    // the division and takes the record out of its start state.
    p->filePercent = ulTotal > 0 ? static_cast<int32_t>(ulNow * 100 / ulTotal) : 1;
    return 0;
}

// unique_ptr does not call its deleter for null, so a failed curl_easy_init or fopen needs no
// check in these three deleters.
struct CurlCleanup {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct ListCleanup {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct FileCleanup {
    void operator()(FILE *f) const { fclose(f); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using ListPtr = std::unique_ptr<curl_slist, ListCleanup>;
using FilePtr = std::unique_ptr<FILE, FileCleanup>;

// Appends a header line; false when the list could not grow.
bool AddHeader(ListPtr &list, const std::string &line)
{
    // On failure curl returns null and leaves the old list intact, so list still owns it. The text
    // is copied, so a temporary line will do.
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    // For a list with entries curl returns the same head again. Calling reset without the release
    // would free the list it is about to hold.
    list.release();
    list.reset(grown);
    return true;
}

// Options common to uploads and downloads, set after the file is open.
// CURLE_OK, or the first failing option's code.
CURLcode SetCommon(CURL *c, Transfer &t, bool http, bool upload, ListPtr &headers)
{
    // Read once, so the proxy setting and the status check agree even if another thread changes
    // the switch meanwhile.
    const bool proxied = FileUploader::GetEncryptionState() == FileUploader::EncryptionOn;
    t.checkStatus = http || proxied;
    CURLcode r = CURLE_OK;
    // Keeps the first failure. Later options are still applied, but their success cannot hide the
    // earlier error.
    auto set = [&r](CURLcode rc) {
        if (r == CURLE_OK)
            r = rc;
    };
    set(curl_easy_setopt(c, CURLOPT_VERBOSE, t.settings.verbose ? 1L : 0L));
    set(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, TraceFn));
    set(curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t));
    set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ProgressFn));
    set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
    set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, t.settings.lowSpeedLimit));
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, t.settings.lowSpeedTime));
    // an empty proxy also keeps the environment's proxy variables out
    set(curl_easy_setopt(c, CURLOPT_PROXY, proxied ? t.settings.proxy.c_str() : ""));
    if (t.checkStatus) {
        set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderFn));
        set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
    }
    // curl keeps a pointer to the header list and does not copy it, so the caller owns headers and
    // holds it until the transfer is over. For ftp the list stays empty.
    if (http) {
        bool ok = AddHeader(headers, "Authorization: " + t.settings.authorizationToken);
        if (upload)
            ok = ok && AddHeader(headers, "Accept: application/xml");
        ok = ok && AddHeader(headers, "Content-Type: multipart/form-data");
        if (!ok)
            set(CURLE_OUT_OF_MEMORY);
        set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
    }
    return r;
}

// Runs the transfer; true when it succeeded with an acceptable status.
bool Perform(CURL *c, Transfer &t)
{
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        CARGO_LOG(LVL_ERR) << "CURL error " << rc << " (" << curl_easy_strerror(rc) << ")";
        return false;
    }
    // A direct ftp transfer has no HTTP status, so curl's own result decides.
    if (!t.checkStatus)
        return true;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // Redirects are not followed, as no option asks for it, so a 302 counts as a failure here.
    if (code >= 200 && code < 300)
        return true;
    if (!t.statusLogged)
        CARGO_LOG(LVL_CRI) << ": Curl HTTP error: "
                           << (t.lastStatusLine.empty() ? "status " + std::to_string(code) : t.lastStatusLine);
    return false;
}

// The start of a transfer: scheme check, handle and URL. Null on failure
// (logged).
CurlPtr Begin(const std::string &url)
{
    // The log gets no more than the first 16 characters of the scheme, so the user, password and
    // path of a refused URL do not reach it.
    if (!FileUploader::AllowedScheme(url)) {
        const size_t colon = url.find(':');
        CARGO_LOG(LVL_ERR) << "Refusing a transfer URL of scheme ["
                           << (colon == std::string::npos ? std::string() : url.substr(0, std::min<size_t>(colon, 16)))
                           << "]";
        return nullptr;
    }
    GlobalInit();
    CurlPtr c(curl_easy_init());
    if (!c) {
        CARGO_LOG(LVL_ERR) << "CURL error " << CURLE_FAILED_INIT;
        return nullptr;
    }
    CURLcode rc = curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    // Gives curl the same three protocols that AllowedScheme accepts.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    if (rc != CURLE_OK) {
        CARGO_LOG(LVL_ERR) << "CURL error " << rc;
        return nullptr;
    }
    return c;
}

} // namespace

// The result keeps its initial values until a step sets them: status 1 means the local file could
// not be used, and 0 with the byte count means success.
TransferResult FileUploader::UploadFile(const std::string &url, const std::string &localPath,
                                        KavroUploadProgress *progress, std::mutex *progressLock)
{
    TransferResult result;
    const bool http = url.find("http") != std::string::npos;
    {
        // The inner block frees the lock before the transfer starts. ProgressFn takes the same
        // mutex on this thread, so holding it through Perform would deadlock.
        ProgressWriter w(progress, progressLock);
        if (w.get())
            w.get()->uploadType = http ? 2 : 1;
    }

    CurlPtr c = Begin(url);
    if (!c || curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L) != CURLE_OK)
        return result;

    FilePtr file(fopen(localPath.c_str(), "rb"));
    if (!file) {
        CARGO_LOG(LVL_ERR) << "Could not open file [" << localPath << "]";
        result.status = 1;
        return result;
    }
    struct stat st;
    // fopen can open a directory for reading, and the size of a pipe says nothing about its
    // length, so anything but a regular file is turned away. Asking the open handle ties the size
    // to the file being read.
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        CARGO_LOG(LVL_ERR) << "Could not open file [" << localPath << "]";
        result.status = 1;
        return result;
    }

    Transfer t;
    t.settings = Settings();
    t.progress = progress;
    t.progressLock = progressLock;
    ListPtr headers;
    CURLcode rc = curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    // No read function is set, so curl reads from this FILE itself.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c.get(), CURLOPT_READDATA, file.get());
    if (rc == CURLE_OK)
        rc = SetCommon(c.get(), t, http, true, headers);
    if (rc != CURLE_OK) {
        CARGO_LOG(LVL_ERR) << "CURL error " << rc;
        return result;
    }
    if (!Perform(c.get(), t))
        return result;

    double seconds = 0;
    curl_off_t bytes = 0;
    curl_easy_getinfo(c.get(), CURLINFO_TOTAL_TIME, &seconds);
    curl_easy_getinfo(c.get(), CURLINFO_SIZE_UPLOAD_T, &bytes);
    CARGO_LOG(LVL_DBG) << "Uploaded [" << localPath << "] in " << seconds;
    result.status = 0;
    result.bytes = static_cast<double>(bytes);
    return result;
}

// Returns the byte count, or -1 on failure. An empty file gives 0, so callers have to test for a
// negative value.
double FileUploader::DownloadFile(const std::string &url, const std::string &localPath)
{
    const bool http = url.find("http") != std::string::npos;
    CurlPtr c = Begin(url);
    if (!c)
        return -1.0;

    // Opening for writing empties an existing file, so this comes after Begin: a refused URL
    // leaves the old file as it was.
    FilePtr file(fopen(localPath.c_str(), "wb"));
    if (!file) {
        CARGO_LOG(LVL_ERR) << "Could not open file [" << localPath << "]";
        return -1.0;
    }

    Transfer t;
    t.settings = Settings();
    ListPtr headers;
    CURLcode rc = curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, file.get());
    // Makes curl fail on HTTP codes from 400 up, so an error page is not stored as the file.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
    if (rc == CURLE_OK)
        rc = SetCommon(c.get(), t, http, false, headers);
    if (rc != CURLE_OK) {
        CARGO_LOG(LVL_ERR) << "CURL error " << rc;
        return -1.0;
    }
    if (!Perform(c.get(), t))
        return -1.0;
    // Written bytes may still be in the stdio buffer, and a full disk can show up only here, so
    // the flush comes before the count is reported.
    if (fflush(file.get()) != 0) {
        CARGO_LOG(LVL_ERR) << "Could not write file [" << localPath << "]";
        return -1.0;
    }

    double seconds = 0;
    curl_off_t bytes = 0;
    curl_easy_getinfo(c.get(), CURLINFO_TOTAL_TIME, &seconds);
    curl_easy_getinfo(c.get(), CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    CARGO_LOG(LVL_DBG) << "Downloaded [" << localPath << "] in " << seconds;
    return static_cast<double>(bytes);
}

void FileUploader::SetEncryptionState(Encryption state)
{
    gEncryption = state;
}

FileUploader::Encryption FileUploader::GetEncryptionState()
{
    // A stored value other than EncryptionOn reads as off.
    return gEncryption.load() == EncryptionOn ? EncryptionOn : EncryptionOff;
}

void FileUploader::SetSettings(const TransferSettings &settings)
{
    std::lock_guard<std::mutex> g(gSettingsLock);
    gSettings = settings;
}

TransferSettings FileUploader::Settings()
{
    std::lock_guard<std::mutex> g(gSettingsLock);
    return gSettings;
}

std::string FileUploader::FtpUrl(const std::string &server, const std::string &path, const std::string &file)
{
    // One copy, so user and password come from the same settings.
    const TransferSettings s = Settings();
    return "ftp://" + s.ftpUser + ":" + s.ftpPassword + "@" + server + "/" + path + "/" + file;
}

bool FileUploader::AllowedScheme(const std::string &url)
{
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "ftp://");
}

// "HTTP/1.1 404 Not Found" gives 404 and "HTTP/2 200" gives 200; a line of another form gives -1.
int FileUploader::StatusOfLine(const std::string &line)
{
    if (line.compare(0, 5, "HTTP/") != 0)
        return -1;
    size_t pos = line.find(' ', 5);
    if (pos == std::string::npos || pos == 5)
        return -1;
    pos++;
    // Three characters have to follow the blank, which also keeps the loop below inside the line.
    if (pos + 3 > line.size())
        return -1;
    int code = 0;
    for (size_t i = pos; i < pos + 3; i++) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    // Rejects a longer number such as 2000. A line that ends right after the digits is accepted.
    if (pos + 3 < line.size() && line[pos + 3] != ' ' && line[pos + 3] != '\r')
        return -1;
    return code;
}

// Works line by line, since headers are recognised by how a line starts, and puts the original
// line ends back.
std::string FileUploader::Redact(const std::string &text, const TransferSettings &settings)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        std::string eol;
        // The line end is set aside so that hiding a value does not swallow it. Inserting at the
        // front restores the order of carriage return and newline.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            eol.insert(eol.begin(), line.back());
            line.pop_back();
        }
        // The whole value goes, because a header can carry credentials in an encoded form that the
        // plain search further down would not find.
        if (StartsWithNoCase(line, "authorization:") || StartsWithNoCase(line, "proxy-authorization:"))
            line = line.substr(0, line.find(':') + 1) + " " + kHidden;
        else if (StartsWithNoCase(line, "pass "))
            line = line.substr(0, 5) + kHidden;
        HideUrlPasswords(line);
        // Catches the token and the password wherever else they appear in the line.
        ReplaceAll(line, settings.authorizationToken, kHidden);
        ReplaceAll(line, settings.ftpPassword, kHidden);
        out += line + eol;
    }
    return out;
}
