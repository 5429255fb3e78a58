// The base side of an upload session: its log lines and the server's side
// requests. UPDATE_SOFTWARE downloads the camera's package into "/tmp",
// checks and unpacks its two members into the camera's storage (mounted
// read-write for the purpose) and leaves the install command in the
// camera's command file. Configuration updates are refused, date-time
// updates only logged.
//
// Threads: runs on the session's step thread; reads the mount state the
// main thread keeps in the context.
#ifndef CARGOSVC_UPLOADMANAGERBASEIMPL_H
#define CARGOSVC_UPLOADMANAGERBASEIMPL_H

#include "uploadproto/ProtoClient.h"

#include <string>

class CargoSvcContext;

// Asks DockLinkSvc for a read-write mount while in scope, releases it at
// the end.
class MassStorageHelper {
public:
    MassStorageHelper();
    ~MassStorageHelper();
    MassStorageHelper(const MassStorageHelper &) = delete;
    MassStorageHelper &operator=(const MassStorageHelper &) = delete;
};

class UploadManagerBaseImpl : public ProtoClientBaseInterface {
public:
    static constexpr int64_t kMinPackageBytes = 1048576;
    static constexpr int kMountWaitSeconds = 10;
    static const char kCommandLine[];

    explicit UploadManagerBaseImpl(CargoSvcContext *context);

    void log(Error_t code, const std::string &text) override;
    std::string updateSoftware(const std::string &path, const std::string &file) override;
    std::string updateConfig(const std::string &message) override;
    void updateDateTime(const std::string &time) override;

    // The download's name: the last component of file; "" when that is
    // empty, "." or "..".
    static std::string DownloadName(const std::string &file);

private:
    CargoSvcContext *context_;
};

#endif
