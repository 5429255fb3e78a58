// Peer endpoints over libzellib queues, or the installed stand-in.
#include "poehubsvc/PeerQueue.h"

#include "poehub/IpcMsgType.h"
#include "zellib/IPC_MessageQueue.h"

#include <mutex>

namespace {

// Hands out write endpoints by process name: an installed opener, kept under openerLock, makes
// them; with none installed, a libzellib queue is wrapped to fit PeerQueue. It also builds the
// two-byte port power message.
class IpcPeerQueue : public PeerQueue {
public:
    explicit IpcPeerQueue(const std::string &process) : queue_(process, true) {}
    bool SendMsg(const ZelMsgBase &msg, unsigned flags) override { return queue_.SendMsg(msg, flags); }
    int Request(ZelMsgBase &msg, timespec *timeout) override { return queue_.Request(msg, timeout); }

private:
    IPC_MessageQueue queue_;
};

std::mutex openerLock;
PeerOpener installed;

} // namespace

std::unique_ptr<PeerQueue> OpenPeer(const std::string &process)
{
    // The opener is copied under the lock and called after its release, so an opener that itself
    // calls OpenPeer or SetPeerOpener does not deadlock on the non-recursive mutex.
    PeerOpener opener;
    {
        std::lock_guard<std::mutex> g(openerLock);
        opener = installed;
    }
    if (opener)
        return opener(process);
    return std::make_unique<IpcPeerQueue>(process);
}

void SetPeerOpener(PeerOpener opener)
{
    std::lock_guard<std::mutex> g(openerLock);
    installed = std::move(opener);
}

ZelMsgBase MakePortPowerMsg(int port, int on)
{
    ZelMsgBase msg(MsgType(IpcMsgType::POE_PORT_POWER));
    msg.payload[0] = static_cast<uint8_t>(port);
    msg.payload[1] = static_cast<uint8_t>(on);
    msg.length = static_cast<int32_t>(kZelMsgHeaderSize + 2);
    return msg;
}
