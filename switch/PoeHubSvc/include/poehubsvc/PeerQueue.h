// PoeHubSvc's write endpoints to its peers ("PortMapSvc", "RailSvc", the
// switch DCP manager "PeerBroker"). Every step opens what it needs by name
// and drops it at its end. The opener is replaceable so that tests and the
// fuzzer stand in for the peers without queues.
#ifndef POEHUBSVC_PEERQUEUE_H
#define POEHUBSVC_PEERQUEUE_H

#include "zellib/ZelMsg.h"

#include <time.h>

#include <functional>
#include <memory>
#include <string>

class PeerQueue {
public:
    virtual ~PeerQueue() = default;
    // True when the message was queued.
    virtual bool SendMsg(const ZelMsgBase &msg, unsigned flags) = 0;
    // The answer replaces msg; its byte count, or 0 without an answer.
    virtual int Request(ZelMsgBase &msg, timespec *timeout) = 0;
};

using PeerOpener = std::function<std::unique_ptr<PeerQueue>(const std::string &process)>;

// A write endpoint to process's queue (non-blocking). With no opener
// installed it is a libzellib queue; a peer that does not exist gives an
// endpoint whose sends fail.
std::unique_ptr<PeerQueue> OpenPeer(const std::string &process);
// Installs opener for every later OpenPeer; an empty one restores queues.
void SetPeerOpener(PeerOpener opener);

// Message 2 to RailSvc: u8 port, u8 1 (on) or 0 (off); length 8.
ZelMsgBase MakePortPowerMsg(int port, int on);

constexpr const char *kPortMapSvc = "PortMapSvc";
constexpr const char *kRailSvc = "RailSvc";
constexpr const char *kPeerBroker = "PeerBroker";

#endif
