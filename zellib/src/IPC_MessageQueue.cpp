// POSIX message queues by process name; see IPC_MessageQueue.h.
#include "zellib/IPC_MessageQueue.h"

#include "LibLog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

constexpr mqd_t kNone = static_cast<mqd_t>(-1); // no descriptor (0 is a valid one)
constexpr long kNanosPerSecond = 1000000000L;

// An existing queue of that name is opened as it is: the attributes apply only when mq_open really
// creates one. Both a process's own queue and the reply queues of Request() are made here.
mqd_t createQueue(const std::string &name, int flags)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = kQueueMaxMessages;
    attr.mq_msgsize = kQueueMessageSize;
    return mq_open(name.c_str(), flags | O_CREAT, 0644, &attr);
}

// Requester and responder build this name separately, so both must arrive at the same three parts.
// Requester "a" asking "b" with type 5 gives "/a_respQeue_b__5".
std::string replyQueueName(const std::string &requester, const std::string &target, uint16_t type)
{
    return "/" + requester + "_respQeue_" + target + "__" + std::to_string(type);
}

// "(<errno>) : <system text>"
std::string errnoText(int e)
{
    // Takes the error number as an argument because the calls made while logging may change errno;
    // callers copy errno first.
    return "(" + std::to_string(e) + ") : " + strerror(e);
}

// Whether msg's length is 6..134; a WRN line under op otherwise.
bool validLength(const ZelMsgBase &msg, const std::string &destination, const char *op)
{
    // The limits are cast to a signed type so that a negative length compares as negative and is
    // refused, instead of turning into a huge unsigned value.
    if (msg.length >= static_cast<int32_t>(kZelMsgHeaderSize) && msg.length <= static_cast<int32_t>(kZelMsgMaxSize))
        return true;
    ZLIB_LOG_OP(LVL_WRN, op) << "message of type " << msg.type << " has length " << msg.length << ", outside 6.."
                             << kZelMsgMaxSize << "; not sent to " << destination;
    return false;
}

// Takes a received message of n bytes into msg. Messages shorter than the
// header are dropped (0).
int takeMessage(const uint8_t *buf, ssize_t n, ZelMsgBase &msg)
{
    if (n < static_cast<ssize_t>(kZelMsgHeaderSize))
        return 0;
    // n must not exceed kZelMsgMaxSize; callers ensure it by receiving into a buffer of that size.
    // The length is then set from the count the kernel delivered, whatever the sender wrote there.
    memcpy(msg.Bytes(), buf, static_cast<size_t>(n));
    msg.length = static_cast<int32_t>(n);
    return static_cast<int>(n);
}

} // namespace

// A command line "/usr/bin/foo" followed by the argument "-d" splits into "", "usr", "bin" and
// "foo" with the argument behind a zero byte, which gives "foo". On failure name keeps its old
// value.
bool getProcessNameByPID(int pid, std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) {
        ZLIB_LOG(LVL_WRN) << "failed to extract command line for pid " << pid;
        return false;
    }
    // Pieces between '/' of at most 254 characters; the name is the last
    // piece up to its first zero byte (arguments are separated by zeros).
    char piece[255];
    std::string last;
    for (;;) {
        in.getline(piece, sizeof piece, '/');
        // End of file has to be tested before fail(): an empty last piece sets both flags and
        // should reach the check for an empty name below. A failure without end of file means a
        // piece did not fit the buffer.
        if (in.eof()) {
            last.assign(piece, strnlen(piece, sizeof piece));
            break;
        }
        if (in.fail())
            return false;
    }
    if (last.empty()) {
        ZLIB_LOG(LVL_WRN) << "failed to extract command line for pid " << pid;
        return false;
    }
    name = last;
    return true;
}

IPC_MessageQueue::IPC_MessageQueue() = default;

// Creates the reading end for the process pid. own_ marks it: ReceiveMsg() works only on such an
// object, while Open(), Close() and sending are refused, and the destructor removes the queue.
IPC_MessageQueue::IPC_MessageQueue(int pid) : own_(true)
{
    if (!getProcessNameByPID(pid, name_)) {
        ZLIB_LOG(LVL_CRI) << "no process name for pid " << pid << ": no message queue";
        return;
    }
    queueName_ = "/" + name_ + "_queue";
    fd_ = createQueue(queueName_, O_RDONLY | O_NONBLOCK);
    failed_ = fd_ == kNone;
    if (failed_)
        ZLIB_LOG(LVL_CRI) << "failed to create message queue " << queueName_ << " : " << strerror(errno);
}

IPC_MessageQueue::IPC_MessageQueue(const std::string &program, bool nonBlocking)
{
    Open(program, nonBlocking);
}

IPC_MessageQueue::~IPC_MessageQueue()
{
    if (!isOpen(fd_))
        return;
    if (mq_close(fd_) != 0) {
        ZLIB_LOG(LVL_WRN) << "failed to close open message queue " << queueName_ << " : " << strerror(errno);
        return;
    }
    // Only the owner removes the name; a writer just closes its descriptor and leaves the queue to
    // the reader.
    if (own_ && mq_unlink(queueName_.c_str()) != 0)
        ZLIB_LOG(LVL_WRN) << "failed to delete message queue " << queueName_ << " : " << strerror(errno);
}

// Opens the writing end and never creates the queue, so the reader must exist first. An object
// that is owned, already open or marked failed is refused with its name unchanged. After a failed
// attempt name_ stays set, which lets SendMsg() try again.
bool IPC_MessageQueue::Open(const std::string &program, bool nonBlocking)
{
    if (own_ || fd_ != kNone || failed_)
        return false;
    name_ = program;
    queueName_ = "/" + name_ + "_queue";
    fd_ = mq_open(queueName_.c_str(), O_WRONLY | (nonBlocking ? O_NONBLOCK : 0));
    failed_ = fd_ == kNone;
    return !failed_;
}

bool IPC_MessageQueue::Close()
{
    if (own_ || !isOpen(fd_))
        return false;
    bool ok = mq_close(fd_) == 0;
    if (!ok)
        ZLIB_LOG(LVL_WRN) << "failed to close the message queue for process " << name_;
    // The descriptor is forgotten even when mq_close failed. name_ is kept on purpose: a later
    // SendMsg() with SEND_REOPEN opens the queue from it.
    fd_ = kNone;
    failed_ = false;
    queueName_.clear();
    return ok;
}

bool IPC_MessageQueue::setNonBlocking(bool on)
{
    struct mq_attr attr;
    if (mq_getattr(fd_, &attr) != 0) {
        ZLIB_LOG(LVL_WRN) << "failed to get attributes for " << queueName_ << " message queue";
        return false;
    }
    bool isNonBlocking = (attr.mq_flags & O_NONBLOCK) != 0;
    if (isNonBlocking == on)
        return true;
    // mq_setattr takes only the O_NONBLOCK flag from attr; the size fields read by mq_getattr have
    // no effect.
    attr.mq_flags = on ? O_NONBLOCK : 0;
    if (mq_setattr(fd_, &attr, nullptr) != 0) {
        ZLIB_LOG(LVL_WRN) << "failed to change blocking attribute on " << queueName_ << " message queue";
        return false;
    }
    return true;
}

// Works on an owned queue too, after which ReceiveMsg() waits for a message instead of returning 0
// at once.
bool IPC_MessageQueue::Blocking()
{
    if (!isOpen(fd_))
        return false;
    return setNonBlocking(false);
}

bool IPC_MessageQueue::NonBlocking()
{
    if (own_ || !isOpen(fd_))
        return false;
    return setNonBlocking(true);
}

// Returns the bytes taken, or 0 for an empty queue, an error or a message that was too short. An
// empty non-blocking queue gives EAGAIN, which is a normal result and not logged.
int IPC_MessageQueue::ReceiveMsg(ZelMsgBase &msg)
{
    if (!own_ || !isOpen(fd_))
        return 0;
    // mq_receive fails with EMSGSIZE if this buffer is smaller than the message size the queue was
    // created with.
    uint8_t buf[kZelMsgMaxSize];
    ssize_t n = mq_receive(fd_, reinterpret_cast<char *>(buf), sizeof buf, nullptr);
    if (n < 0) {
        if (errno != EAGAIN)
            ZLIB_LOG(LVL_WRN) << "failed to read message : " << strerror(errno);
        return 0;
    }
    int taken = takeMessage(buf, n, msg);
    if (!taken)
        ZLIB_LOG(LVL_WRN) << "dropped a message of " << n << " bytes on " << queueName_ << ": shorter than its header";
    return taken;
}

bool IPC_MessageQueue::SendMsg(const ZelMsgBase &msg, unsigned flags)
{
    if (failed_) {
        if (!(flags & SEND_REOPEN)) {
            ZLIB_LOG(LVL_WRN) << queueName_ << " could not be opened!";
            return false;
        }
        // Open() refuses while failed_ is set, so it is cleared first; a failing mq_open sets it
        // again. The reopened queue is non-blocking, whatever mode it had before.
        failed_ = false;
        if (!Open(name_, true))
            return false;
    }

    bool result = false;
    if (fd_ == kNone) {
        ZLIB_LOG(LVL_WRN) << queueName_ << " does not exist!";
    } else if (own_) {
        ZLIB_LOG(LVL_WRN) << queueName_ << " was not opened for write";
    } else if (validLength(msg, queueName_, __func__)) {
        ZLIB_LOG(LVL_IPC) << "Send " << msg.length << " bytes to " << queueName_;
        if (mq_send(fd_, reinterpret_cast<const char *>(msg.Bytes()), static_cast<size_t>(msg.length), 0) == 0)
            result = true;
        else if (errno == EAGAIN)
            ZLIB_LOG(LVL_WRN) << queueName_ << " message queue is full!";
    }

    // Closing is done even when the send above failed. The name is copied because Close() clears
    // it, and failed_ is set so that the next SendMsg() with SEND_REOPEN opens the queue again.
    if (flags & SEND_CLOSE) {
        std::string queueName = queueName_;
        if (!Close())
            ZLIB_LOG(LVL_WRN) << "Error closing IPC queue " << queueName << " " << name_;
        failed_ = true;
    }
    return result;
}

// Turns a relative time-out into an absolute deadline in place. With 2 s 700000000 ns at the time
// 10 s 600000000 ns, the nanoseconds add up to 1300000000, one second is carried, and the result
// is 13 s 300000000 ns. One carry is enough while both parts are below a second.
bool IPC_MessageQueue::determineTimeOut(timespec *timeout)
{
    struct timespec now;
    // mq_timedreceive measures its deadline on CLOCK_REALTIME, so the time must come from the same
    // clock.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "Failed to get the current time: " << errnoText(e);
        return false;
    }
    timeout->tv_nsec += now.tv_nsec;
    if (timeout->tv_nsec >= kNanosPerSecond) {
        timeout->tv_nsec -= kNanosPerSecond;
        timeout->tv_sec += 1;
    }
    timeout->tv_sec += now.tv_sec;
    return true;
}

// Closes nothing; the descriptor has to be closed before this call or it is lost.
void IPC_MessageQueue::forgetReply()
{
    replyFd_ = kNone;
    replyName_.clear();
}

// On return timeout holds the deadline, not the duration, so a caller must fill it again before
// using it for another wait.
int IPC_MessageQueue::ReceiveRespMsgWithTimeout(ZelMsgBase &msg, timespec *timeout)
{
    if (!isOpen(replyFd_)) {
        ZLIB_LOG(LVL_WRN) << "Message queue is in the wrong state";
        return 0;
    }
    if (!timeout || timeout->tv_nsec < 0 || timeout->tv_nsec >= kNanosPerSecond) {
        ZLIB_LOG(LVL_WRN) << "invalid time-out for the response on " << replyName_;
        return 0;
    }
    if (!determineTimeOut(timeout))
        return 0;

    uint8_t buf[kZelMsgMaxSize];
    ssize_t n;
    do {
        // the deadline is absolute, so a signal only restarts the wait
        n = mq_timedreceive(replyFd_, reinterpret_cast<char *>(buf), sizeof buf, nullptr, timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        if (e == ETIMEDOUT)
            ZLIB_LOG(LVL_WRN) << queueName_ << " timeout while waiting on response";
        else
            ZLIB_LOG(LVL_WRN) << "failed to read message : " << errnoText(e);
        return 0;
    }
    int taken = takeMessage(buf, n, msg);
    if (taken)
        ZLIB_LOG(LVL_IPC) << "received " << n << " bytes from " << replyName_;
    else
        ZLIB_LOG(LVL_WRN) << "dropped a response of " << n << " bytes on " << replyName_ << ": shorter than its header";
    return taken;
}

// msg is both input and output: the response overwrites the request. msg.pid is sent as given, and
// the responder derives the name of the reply queue from it.
int IPC_MessageQueue::Request(ZelMsgBase &msg, timespec *timeout)
{
    std::string own;
    if (!getProcessNameByPID(static_cast<int>(getpid()), own))
        return 0;

    replyName_ = replyQueueName(own, name_, msg.type);
    // The reply queue must exist before the request goes out, since SendResponse() opens it
    // without creating it.
    replyFd_ = createQueue(replyName_, O_RDONLY);
    if (replyFd_ == kNone) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to open response message queue " << replyName_ << ": " << errnoText(e);
        forgetReply();
        return 0;
    }

    int result = 0;
    if (!SendMsg(msg, SEND_NONE)) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to send request message: " << errnoText(e);
    } else {
        ZLIB_LOG(LVL_IPC) << "message sent, waiting on response";
        result = ReceiveRespMsgWithTimeout(msg, timeout);
    }

    // Reached whether or not the exchange succeeded, so the reply queue does not outlive the
    // request. Removing it is left to this side; SendResponse() only closes its end.
    if (mq_close(replyFd_) != 0) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to close open response message queue " << replyName_ << " : " << errnoText(e);
    } else if (mq_unlink(replyName_.c_str()) != 0) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to delete response message queue " << replyName_ << " : " << errnoText(e);
    }
    forgetReply();
    return result;
}

bool IPC_MessageQueue::SendResponse(ZelMsgBase &msg)
{
    std::string requester;
    if (!getProcessNameByPID(msg.pid, requester))
        return false;

    // msg.type must already be the response type, the request type with its top bit flipped:
    // 0x8005 becomes 5 here, which matches the name Request() built for a request of type 5.
    replyName_ = replyQueueName(requester, name_, static_cast<uint16_t>(msg.type ^ 0x8000));
    // Non-blocking, so a full reply queue makes the send fail instead of holding up the responder.
    replyFd_ = mq_open(replyName_.c_str(), O_WRONLY | O_NONBLOCK);
    if (replyFd_ == kNone) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to open response message queue " << replyName_ << " : " << errnoText(e);
        forgetReply();
        return false;
    }

    bool queued = false;
    // Replaces the requester's pid, so it must come after the lookup of the requester's name
    // above.
    msg.pid = static_cast<int32_t>(getpid());
    if (validLength(msg, replyName_, __func__)) {
        ZLIB_LOG(LVL_IPC) << "Send " << msg.length << " response bytes to " << replyName_;
        if (mq_send(replyFd_, reinterpret_cast<const char *>(msg.Bytes()), static_cast<size_t>(msg.length), 0) == 0) {
            queued = true;
        } else {
            int e = errno;
            if (e == EAGAIN)
                ZLIB_LOG(LVL_WRN) << replyName_ << " response message queue is full!";
            else
                ZLIB_LOG(LVL_WRN) << "failed to send response to " << replyName_ << ": " << errnoText(e);
        }
    }

    if (mq_close(replyFd_) != 0) {
        int e = errno;
        ZLIB_LOG(LVL_WRN) << "failed to close open response message queue " << replyName_ << " : " << errnoText(e);
    }
    forgetReply();
    return queued;
}
