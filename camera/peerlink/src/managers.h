// The two protocol managers peerlink hosts: DRP (group peers, in-car
// recorder, switch) and the companion app (DEP). Their protocol work comes
// with their own changes; here they keep what the loop and the shell hand
// them and report it.
#ifndef PEERLINK_MANAGERS_H
#define PEERLINK_MANAGERS_H

#include "cam_common.h"
#include "dcp/MessageSetTypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class DrpMgr {
public:
    bool init(configParams_t *cfg);
    void cleanup();
    void setDeviceUid(uint64_t uid) { uid_.store(uid); }
    uint64_t getDeviceUid() const { return uid_.load(); }
    void sendRecStart(const grpMemberEventInfo_t *info);
    void sendRecStop(const grpMemberEventInfo_t *info);

private:
    std::atomic<uint64_t> uid_{0};
    std::atomic<bool> running_{false};
};

extern DrpMgr drpMgr;

#endif
