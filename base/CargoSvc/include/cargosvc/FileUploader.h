// File transfers of the upload manager on libcurl's easy interface: the
// upload of one local file to a URL (HTTP PUT of the raw file, or FTP), and
// the download of a URL into a local file.
//
// Only http://, https:// and ftp:// URLs are used; any other scheme fails
// before a connection is made. An HTTP transfer succeeds only on a final
// 2xx status (an interim 100 Continue is not the answer). When encryption
// is on every transfer goes through the local tunnel's HTTP port as a
// proxy.
//
// The settings (token, FTP login, proxy, low-speed limit) are process-wide;
// the daemon sets them from its configuration, the defaults are the
// device's. The verbose trace goes to standard error with the token, the
// password and every authorization value hidden; no log line carries them.
//
// Threads: transfers may run on any thread, one upload at a time (the
// progress base values are process-wide). The settings and the encryption
// state are read when a transfer starts.
#ifndef CARGOSVC_FILEUPLOADER_H
#define CARGOSVC_FILEUPLOADER_H

#include "basecommon/KavroBaseIpc.h"

#include <stdint.h>

#include <mutex>
#include <string>

struct TransferSettings {
    std::string authorizationToken = "pX7rTq2LmN9vWc4ZkH8sJd3FgB6yAe1UoI5tRw0QzVxMnCbPl2KjHs8GfDa4YuEi";
    std::string ftpUser = "ftp";
    std::string ftpPassword = "wnx";
    std::string proxy = "localhost:9045";
    long lowSpeedLimit = 10; // bytes per second ...
    long lowSpeedTime = 300; // ... for this many seconds aborts the transfer
    bool verbose = true;     // transfer trace on standard error
};

// Result of an upload: status 0 success, 1 the local file could not be
// opened, 3 the transfer failed; bytes uploaded on success, else -1.0.
struct TransferResult {
    uint8_t status = 3;
    double bytes = -1.0;
};

class FileUploader {
public:
    enum Encryption : int { EncryptionOff = 0, EncryptionOn = 1 };

    virtual ~FileUploader() = default;

    // Uploads localPath to url. A URL containing "http" is an HTTP PUT with
    // the authorization, accept and content-type headers; any other is an
    // FTP upload. progress (optional) gets the upload type, megabytes and
    // kilobytes done and the file's percent, written with progressLock
    // (optional) held: the lock its reader takes.
    static TransferResult UploadFile(const std::string &url, const std::string &localPath,
                                     KavroUploadProgress *progress, std::mutex *progressLock = nullptr);
    // Downloads url into localPath (truncated first). Bytes downloaded, or
    // -1.0 on any failure (an HTTP error status included).
    static double DownloadFile(const std::string &url, const std::string &localPath);

    static void SetEncryptionState(Encryption state);
    static Encryption GetEncryptionState();

    static void SetSettings(const TransferSettings &settings);
    static TransferSettings Settings();

    // "ftp://" user ":" password "@" server "/" path "/" file, with the
    // login of the settings.
    static std::string FtpUrl(const std::string &server, const std::string &path, const std::string &file);

    // Whether the URL is http://, https:// or ftp:// (scheme in any case).
    static bool AllowedScheme(const std::string &url);
    // The status code of an HTTP status line ("HTTP/x.y NNN ..."), or -1
    // when the line is none.
    static int StatusOfLine(const std::string &line);
    // The trace text with authorization values, FTP passwords, URL
    // passwords and the secrets of settings replaced by "<hidden>".
    static std::string Redact(const std::string &text, const TransferSettings &settings);
};

#endif
