// Message queues by process name, and subscriptions.
#include "camcore.h"

#include "cam_common.h"

#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char *kLifecycle = "lifecycled";

// "/<process>", or "" when the name cannot name a queue.
std::string queueName(const char *process)
{
    // A POSIX queue name has one leading slash and no other. The length limit keeps it below the
    // system's maximum of 255.
    if (!process || !*process || strchr(process, '/') || strlen(process) > 250)
        return {};
    return std::string("/") + process;
}

// The depth and message size take effect only when this call creates the queue; an existing one
// keeps its own. O_NONBLOCK lets receive_msg return at once when nothing is waiting.
mqd_t openOwn(const std::string &name)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = CAM_QUEUE_DEPTH;
    attr.mq_msgsize = CAM_IPC_MSG_SIZE;
    return mq_open(name.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666, &attr);
}

// Maps each message id to the names of its receivers in the order they subscribed. The lock guards
// the map and its lists.
struct Subscriptions {
    std::mutex lock;
    std::map<uint8_t, std::vector<std::string>> byId;
};

Subscriptions &subscriptions()
{
    static Subscriptions *s = new Subscriptions; // used until the process ends
    return *s;
}

struct Le32 {
    uint8_t b[4];
};

// Fixes the byte order to lowest byte first, whatever the processor uses: 258 becomes 02 01 00 00.
// The unsigned copy keeps the shifts well defined for negative values.
Le32 le32(int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    return {{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

int sendOwnName(uint8_t id)
{
    const char *self = getProcessName();
    // The length includes the NUL, so the receiver gets a terminated name.
    return send_msg(kLifecycle, id, self, static_cast<uint16_t>(strlen(self) + 1));
}

} // namespace

extern "C" {

int create_msg_q(void)
{
    std::string name = queueName(getProcessName());
    if (name.empty()) {
        zlog_error(cat, "no process name for the queue");
        return -1;
    }
    mqd_t q = openOwn(name);
    if (q != static_cast<mqd_t>(-1)) {
        // A queue left behind with another message size cannot be read
        // into a 520-byte buffer: start it afresh.
        struct mq_attr attr;
        if (mq_getattr(q, &attr) == 0 && attr.mq_msgsize != CAM_IPC_MSG_SIZE) {
            mq_close(q);
            // Unlinking removes the name, so the next open creates a new queue with the right size
            // instead of finding the old one.
            mq_unlink(name.c_str());
            q = openOwn(name);
        }
    }
    if (q == static_cast<mqd_t>(-1)) {
        zlog_error(cat, "mq_open %s: %s", name.c_str(), strerror(errno));
        return -1;
    }
    return static_cast<int>(q);
}

// Returns the number of bytes received, 0 when the queue is empty and -1 on an error. The buffer
// must hold CAM_IPC_MSG_SIZE bytes, since mq_receive refuses one smaller than the queue's message
// size.
int receive_msg(int q, void *buf)
{
    if (!buf)
        return -1;
    ssize_t n = mq_receive(static_cast<mqd_t>(q), static_cast<char *>(buf), CAM_IPC_MSG_SIZE, nullptr);
    if (n < 0) {
        if (errno == EAGAIN)
            return 0;
        zlog_error(cat, "mq_receive: %s", strerror(errno));
        return -1;
    }
    // Clears the rest of the buffer so that nothing from an earlier, longer message remains.
    memset(static_cast<char *>(buf) + n, 0, CAM_IPC_MSG_SIZE - static_cast<size_t>(n));
    return static_cast<int>(n);
}

int send_msg(const char *process, uint8_t id, const void *data, uint16_t length)
{
    std::string name = queueName(process);
    if (name.empty() || length > CAM_IPC_PAYLOAD_MAX || (length > 0 && !data)) {
        zlog_error(cat, "send of message %u refused: bad receiver or length %u", id, length);
        return -1;
    }
    CamIpcMsg m;
    memset(&m, 0, sizeof m);
    m.id = id;
    // The payload length is stored low byte first: 300 gives 0x2c and 0x01.
    m.header[0] = static_cast<uint8_t>(length & 0xff);
    m.header[1] = static_cast<uint8_t>(length >> 8);
    if (length)
        memcpy(m.payload, data, length);
    // Opened without O_CREAT, so sending fails until the receiver has created its queue.
    // O_NONBLOCK makes a full queue an error rather than a wait.
    mqd_t q = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) {
        zlog_warn(cat, "cannot open queue of %s for message %u: %s", process, id, strerror(errno));
        return -1;
    }
    // Only the header and the used part of the payload are sent.
    int rc = mq_send(q, reinterpret_cast<const char *>(&m), CAM_IPC_HEADER_SIZE + length, 0);
    // Kept before mq_close, which may change errno.
    int err = errno;
    mq_close(q);
    if (rc != 0) {
        zlog_warn(cat, "message %u to %s not sent: %s", id, process,
                  err == EAGAIN ? "queue full" : strerror(err));
        return -1;
    }
    return 0;
}

int send_int_msg(const char *process, uint8_t id, int32_t value)
{
    Le32 v = le32(value);
    return send_msg(process, id, v.b, sizeof v.b);
}

int add_subscriber(uint8_t id, const char *process)
{
    // This also turns away a null name before it is compared and stored below.
    if (queueName(process).empty())
        return -1;
    Subscriptions &s = subscriptions();
    std::lock_guard<std::mutex> g(s.lock);
    auto &list = s.byId[id];
    for (const auto &p : list) {
        // Subscribing twice succeeds without a second entry, so the process gets each message
        // once.
        if (p == process)
            return 0;
    }
    list.emplace_back(process);
    return 0;
}

int send_msg_to_subsc(uint8_t id, const void *data, uint16_t length)
{
    // The list is copied so that the lock is not held while messages are sent.
    std::vector<std::string> receivers;
    {
        Subscriptions &s = subscriptions();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.byId.find(id);
        if (it != s.byId.end())
            receivers = it->second;
    }
    int rc = 0;
    // A failed receiver does not stop the others; the result is -1 if at least one failed, and 0
    // when nobody has subscribed.
    for (const auto &p : receivers) {
        if (send_msg(p.c_str(), id, data, length) != 0)
            rc = -1;
    }
    return rc;
}

int send_int_msg_to_subsc(uint8_t id, int32_t value)
{
    Le32 v = le32(value);
    return send_msg_to_subsc(id, v.b, sizeof v.b);
}

int send_proc_ready_msg(void)
{
    return sendOwnName(MSG_PROC_RDY);
}

int send_proc_done_msg(void)
{
    return sendOwnName(MSG_PROC_DONE);
}

int send_ping_resp_msg(void)
{
    return sendOwnName(MSG_PING_RESP);
}

// The name to remove comes from the process name and not from q, so q must be the queue that
// create_msg_q returned. A name that is already gone is no error.
int delete_msg_q(int q)
{
    int rc = mq_close(static_cast<mqd_t>(q));
    std::string name = queueName(getProcessName());
    if (!name.empty() && mq_unlink(name.c_str()) != 0 && errno != ENOENT)
        rc = -1;
    return rc == 0 ? 0 : -1;
}

void cleanSubscriptionList(void)
{
    Subscriptions &s = subscriptions();
    std::lock_guard<std::mutex> g(s.lock);
    s.byId.clear();
}

} // extern "C"
