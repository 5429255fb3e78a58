/*
 * Installs a camera software package offered by a server: it downloads the package, checks it and
 * places it on the camera's storage, where a command file then asks for the update. updateSoftware
 * runs the whole path in a fixed order, from the package name through the read/write mount,
 * download, listing, unpacking into a stage directory and the move into the firmware directory,
 * with the command file last. A failure after the download started deletes the download and the
 * files already moved, and returns an empty string. Configuration and date requests are only
 * logged.
 */
#include "cargosvc/UploadManagerBaseImpl.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/FilesystemUtils.h"
#include "basecommon/KavroBaseIpc.h"
#include "cargosvc/CardFile.h"
#include "cargosvc/CargoLog.h"
#include "cargosvc/CargoSvcContext.h"
#include "cargosvc/FileUploader.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/Process.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <vector>

const char UploadManagerBaseImpl::kCommandLine[] =
    "<msg req=\"UPDATE_SOFTWARE\" protocolVersion=\"2.1\" path=\"zel/firmware\" file=\"rootfs.tar\"/>";

namespace {

// Only sends the request and does not wait for the mount to change, so a caller that needs the
// storage must watch the mount state itself. The value is a mount state to ask for, or 0 to end
// the request.
void SendMassStorageReq(int value)
{
    IPC_MessageQueue dockLink(kavro::kDockLinkSvc, true);
    dockLink.SendMsg(ZelMsgInt(KAVRO_MASS_STORAGE_REQ, value), 0);
}

// The download's path, fixed by the first valid request of the process.
std::mutex g_downloadLock;
std::string g_downloadPath;

std::string DownloadPathFor(const std::string &name)
{
    // The lock covers the test and the assignment together, so two first callers cannot both set
    // the path. The result is a copy, which the caller can read after the lock is gone.
    std::lock_guard<std::mutex> g(g_downloadLock);
    if (g_downloadPath.empty())
        g_downloadPath = zel::RootPath("/tmp/" + name);
    return g_downloadPath;
}

// Joined with blanks for the log line only. The process is started from the vector, so the joined
// text is not split again.
std::string CommandText(const std::vector<std::string> &argv)
{
    std::string text;
    for (const auto &a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Runs tar with argv after "tar"; false (output in out) on a non-zero status.
bool RunTar(const std::vector<std::string> &args, std::string &out)
{
    std::vector<std::string> argv{"tar"};
    argv.insert(argv.end(), args.begin(), args.end());
    CARGO_LOG(LVL_INF) << "Executing tar [" << CommandText(argv) << "]";
    out.clear();
    return Process::SpawnProcess(argv, out) == 0;
}

// Goes one level deep. The entries are deleted before the directory, since a directory that still
// has files in it cannot be removed.
void RemoveDirectoryAndFiles(const std::string &dir)
{
    std::vector<std::string> names;
    FilesystemUtils::ListFilesInDirectory(dir, names);
    for (const auto &n : names)
        if (n != "." && n != "..")
            FilesystemUtils::DeleteFile(dir + "/" + n);
    FilesystemUtils::DeleteFile(dir);
}

// Moves every file of stage into firmware under its name; the paths moved
// are added to moved. False (logged) at the first that cannot be moved.
bool MoveMembers(const std::string &stage, const std::string &firmware, std::vector<std::string> &moved)
{
    std::vector<std::string> names;
    if (!FilesystemUtils::ListFilesInDirectory(stage, names)) {
        // errno is taken at once, because the log statement below may change it before strerror
        // reads it.
        const int err = errno;
        CARGO_LOG(LVL_ERR) << "Unable to list [" << stage << "]: " << strerror(err);
        return false;
    }
    for (const auto &n : names) {
        if (n == "." || n == "..")
            continue;
        const std::string from = stage + "/" + n, to = firmware + "/" + n;
        if (!FilesystemUtils::Rename(from, to)) {
            const int err = errno;
            CARGO_LOG(LVL_ERR) << "Unable to move [" << from << "] to [" << to << "]: " << strerror(err);
            return false;
        }
        // Recorded only after the rename succeeded, so the list names exactly the files that a
        // later failure has to take back.
        moved.push_back(to);
    }
    return true;
}

void RemoveFiles(const std::vector<std::string> &paths)
{
    for (const auto &p : paths)
        FilesystemUtils::DeleteFile(p);
}

} // namespace

// Ties the mount request to a scope: the constructor asks for read/write and the destructor sends
// 0, so each return path of the caller ends the request.
MassStorageHelper::MassStorageHelper()
{
    SendMassStorageReq(static_cast<int>(KavroMountState::MountedReadWrite));
}

MassStorageHelper::~MassStorageHelper()
{
    SendMassStorageReq(0);
}

UploadManagerBaseImpl::UploadManagerBaseImpl(CargoSvcContext *context) : context_(context) {}

void UploadManagerBaseImpl::log(Error_t code, const std::string &text)
{
    if (code == ERROR_NONE)
        CARGO_LOG(LVL_INF) << "LOG: " << text;
    else
        CARGO_LOG(LVL_INF) << error_string(code) << " with " << text;
}

// Keeps only what follows the last slash, so "zel/firmware/rootfs.tar" gives "rootfs.tar". A name
// ending in a slash, "." and ".." give the empty string, which updateSoftware takes as a refusal.
std::string UploadManagerBaseImpl::DownloadName(const std::string &file)
{
    size_t slash = file.find_last_of('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return "";
    return name;
}

std::string UploadManagerBaseImpl::updateSoftware(const std::string &path, const std::string &file)
{
    CARGO_LOG(LVL_INF) << "UpdateSoftware base: " << path << " : " << file;
    // A last component that names a directory would make the download
    // overwrite or fail on one: refuse before anything is written.
    std::string name = DownloadName(file);
    if (name.empty()) {
        CARGO_LOG(LVL_ERR) << "Invalid package name [" << file << "]";
        return "";
    }

    MassStorageHelper mount;
    auto &clock = zel::GetClock();
    auto start = clock.Now();
    // Polls once a second. A null context counts as not mounted, so it ends in the same timeout.
    while (!context_ || context_->mountState() != KavroMountState::MountedReadWrite) {
        if (clock.Now() - start > std::chrono::seconds(kMountWaitSeconds)) {
            CARGO_LOG(LVL_ERR) << "KAVRO did not mount read/write.  Update aborted";
            return "";
        }
        clock.SleepFor(std::chrono::seconds(1));
    }

    const std::string download = DownloadPathFor(name);
    double bytes = FileUploader::DownloadFile(path, download);
    // A size equal to the minimum is refused too.
    if (bytes <= static_cast<double>(kMinPackageBytes)) {
        CARGO_LOG(LVL_ERR) << "Unable to download [" << path << "]";
        FilesystemUtils::DeleteFile(download);
        return "";
    }

    std::string out;
    // tar returns a non-zero status when a named member is not in the archive, so a package
    // lacking either file is turned away before the stage directory is made.
    if (!RunTar({"tf", download, "rootfs.tar", "manifest.xml"}, out)) {
        CARGO_LOG(LVL_ERR) << "Provided upgrade tarball only has [" << out << "]";
        FilesystemUtils::DeleteFile(download);
        return "";
    }

    const std::string stage = zel::RootPath(kavro::kKavroFirmwareStage);
    const std::string firmware = zel::RootPath(kavro::kKavroFirmwareDir);
    FilesystemUtils::MakeDirectory(stage);
    // Naming the two members keeps other content of the archive out of the stage directory, and so
    // out of the firmware directory, since MoveMembers takes whatever it finds there.
    if (!RunTar({"xf", download, "-C", stage, "rootfs.tar", "manifest.xml"}, out)) {
        CARGO_LOG(LVL_ERR) << "Untar command failed [" << out << "]";
        FilesystemUtils::DeleteFile(download);
        RemoveDirectoryAndFiles(stage);
        return "";
    }

    // The camera is told to install only a package that is all in place.
    std::vector<std::string> moved;
    if (!MoveMembers(stage, firmware, moved)) {
        RemoveFiles(moved);
        FilesystemUtils::DeleteFile(download);
        RemoveDirectoryAndFiles(stage);
        return "";
    }
    FilesystemUtils::DeleteFile(download);
    // The stage directory is empty once MoveMembers has succeeded, so no file-by-file removal is
    // needed here.
    FilesystemUtils::DeleteFile(stage);
    const std::string commands = zel::RootPath(kavro::kKavroCommands);
    if (ReplaceCardFile(commands + ".tmp", commands, kCommandLine) != CardWrite::Done) {
        const int err = errno;
        CARGO_LOG(LVL_ERR) << "Unable to write [" << commands << "]: " << strerror(err);
        RemoveFiles(moved);
        return "";
    }
    return "OK";
}

std::string UploadManagerBaseImpl::updateConfig(const std::string &message)
{
    CARGO_LOG(LVL_INF) << "UpdateConfig [" << message << "]";
    return "";
}

void UploadManagerBaseImpl::updateDateTime(const std::string &time)
{
    CARGO_LOG(LVL_INF) << "UpdateDateTime " << time;
}
