// The recording side of an upload session over the docked camera's
// mounted storage ("/var/zel/kavro" on the base; the camera's "/var/zel/"
// is its "zel" directory): the events of the camera's contents list, their
// description files, the files the server asks for (FTP below protocol
// version 203, the server's URL from 203 to 299) and the deletion marks of
// acknowledged events.
//
// Critical events are offered first. Names read from the camera's files or
// asked for by the server never lead out of the storage: a name with a
// ".." component is not read.
//
// Threads: parseRecordedEvents, getEventIdByIndex, getEventXmlById and
// deleteEvent run on the session's step thread; uploadFile on the transfer
// thread. Both reach the progress record through the weak reference and
// write it only with the context's progress lock held.
#ifndef CARGOSVC_DOCKEDKAVROUPLOAD_H
#define CARGOSVC_DOCKEDKAVROUPLOAD_H

#include "basecommon/KavroBaseIpc.h"
#include "uploadproto/ProtoClient.h"

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// What the recording side needs of the upload manager's context.
class DockedUploadContext {
public:
    virtual ~DockedUploadContext() = default;
    virtual void updateCompletedByteCount(int64_t done, int64_t total) = 0;
    // KAVRO_MARK_FOR_DELETION with the REID (MarkForDeletionMsg) to DockLinkSvc.
    virtual void sendKavroMfdMessage(const std::string &reid) = 0;
    // KAVRO_UPLOAD_CRIT_DONE to DockLinkSvc.
    virtual void sendKavroCriticalDone() = 0;
    // True when the REID was already acknowledged during this dock.
    virtual bool markReidAcked(const std::string &reid) = 0;
    // 0 running (or none yet), 1 completed, 2 ended otherwise.
    virtual int sessionResult() const = 0;
    // The lock under which the progress record is written and read. A leaf:
    // nothing else is taken while it is held.
    virtual std::mutex &progressLock() = 0;
};

using MarkForDeletionMsg = ZelMsgString<KAVRO_MARK_FOR_DELETION, 65>;

// One event of the contents list.
class KavroRecordingEvent {
public:
    virtual ~KavroRecordingEvent() = default;

    // The six attributes of a recording-event element (missing ones empty).
    static KavroRecordingEvent parseXml(xmldoc *element);
    // Reads the description file below the storage's "zel" directory: the
    // critical flag, the file count (the description included) and the sum
    // of the positive file sizes. False when it cannot be parsed or has no
    // video/streams/stream.
    bool generateFileInfo(const std::string &zelDir);

    bool critical = false;
    std::string reid, name, groupId, part, totalParts, dvr;
    int fileCount = 0;
    int64_t totalSize = 0;
};

class DockedKavroUpload : public ProtoClientDvrInterface {
public:
    DockedKavroUpload(DockedUploadContext *context, const std::string &serverAddress);
    ~DockedKavroUpload() override = default;

    bool parseRecordedEvents(const std::set<std::string> &acked, std::weak_ptr<KavroUploadProgress> progress);
    int64_t getTotalBytesToUpload() const { return totalBytes; }
    bool isEventUploadNecessary() const { return !events.empty(); }

    void destroySession() override {}
    std::string getEventIdByIndex(int index) override;
    std::string getEventXmlById(const std::string &reid) override;
    int64_t uploadFile(ProtoVersion_t serverVersion, const std::string &file, const std::string &path) override;
    std::string deleteEvent(const std::string &reid) override;

    void deleteEventSerialCmd(const std::string &reid);
    // Adds the REID to the camera's deletion list "zel/mfd/mfd-<id>.xml".
    void deleteEventMfdFile(const std::string &reid);

    // The storage's mount directory and its "zel" directory, rooted.
    static std::string MountDir();
    static std::string ZelDir();
    // Whether a name read from the camera or the server stays inside its
    // directory (no ".." component).
    static bool NameStaysInside(const std::string &name);
    // The whole file, "" (logged) when it cannot be opened.
    static std::string ReadFullFile(const std::string &path);

    std::deque<KavroRecordingEvent> events;
    int64_t bytesCompleted = 0;
    int64_t totalBytes = 0;
    int totalFiles = 0;
    std::string lastCriticalReid;

private:
    void initializeUploadProgress();
    std::deque<KavroRecordingEvent>::iterator find(const std::string &reid);
    std::mutex &progressLock();
    // Applies change to the progress record under its lock; logs when the
    // record is gone.
    void updateProgress(const std::function<void(KavroUploadProgress &)> &change);

    DockedUploadContext *context_;
    std::string serverAddress_;
    std::weak_ptr<KavroUploadProgress> progress_;
    std::mutex ownProgressLock_; // without a context
};

#endif
