// POSIX message queues between the base and switch processes.
//
// Each process owns one queue, "/" + process name + "_queue", created by the
// own-queue constructor and read without blocking; it sends to another
// process by opening that process's queue for writing by program name.
// Queues the library creates hold 30 messages of at most 134 bytes, mode
// 0644. A request waits, with a time-out, on a private reply queue
// "/" + requester + "_respQeue_" + target + "__" + request type.
//
// Descriptor -1: none (empty constructor, after Close, a failed open, or
// closed after a send with SEND_CLOSE); any other value, 0 included, is open.
// Nothing throws: failures are a false or 0 result and a WRN line through
// SysLogMsg. An own queue that cannot be created is logged at CRI; the owner
// asks IsOpen() and can stop at start-up.
//
// One object is used by one thread at a time.
#ifndef ZELLIB_IPC_MESSAGEQUEUE_H
#define ZELLIB_IPC_MESSAGEQUEUE_H

#include "zellib/ZelMsg.h"

#include <mqueue.h>
#include <time.h>

#include <string>

enum SendMsgFlags_t : unsigned {
    SEND_NONE = 0,
    SEND_REOPEN = 1, // reopen by name a peer closed after an earlier send
    SEND_CLOSE = 2,  // close the peer after this send
};

constexpr long kQueueMaxMessages = 30;
constexpr long kQueueMessageSize = static_cast<long>(kZelMsgMaxSize);

class IPC_MessageQueue {
public:
    // Empty peer object: names empty, descriptor 0.
    IPC_MessageQueue();
    // The own queue of process pid (normally getpid()): created or opened
    // for reading, non-blocking. Unopened when the name cannot be found.
    explicit IPC_MessageQueue(int pid);
    // A peer queue: opens the existing queue of program for writing. A
    // failed open leaves descriptor -1; the queue is never created.
    IPC_MessageQueue(const std::string &program, bool nonBlocking);
    // Closes an open queue; the own queue is also removed.
    ~IPC_MessageQueue();

    IPC_MessageQueue(const IPC_MessageQueue &) = delete;
    IPC_MessageQueue &operator=(const IPC_MessageQueue &) = delete;

    // Peer object with descriptor 0 only: opens program's queue for writing.
    bool Open(const std::string &program, bool nonBlocking);
    // Closes an open peer queue (descriptor 0, queue name emptied).
    bool Close();
    bool Blocking();
    bool NonBlocking();

    // Own queue: takes the oldest message into msg, sets its length and
    // returns the byte count; 0 when empty, on error, for a message shorter
    // than the 6-byte header (dropped) and for a peer object.
    int ReceiveMsg(ZelMsgBase &msg);
    // Peer queue: sends msg.length bytes, priority 0. True when queued.
    bool SendMsg(const ZelMsgBase &msg, unsigned flags);
    // Sends msg to this peer and waits on a private reply queue until the
    // relative time-out, which is replaced by the absolute deadline on the
    // real-time clock. The first message on the reply queue replaces msg.
    // Returns its byte count, or 0.
    int Request(ZelMsgBase &msg, timespec *timeout);
    // Own queue: sends the answer msg (type = request type + 0x8000) to the
    // reply queue of the requester named by msg.pid.
    bool SendResponse(ZelMsgBase &msg);
    // The wait of Request.
    int ReceiveRespMsgWithTimeout(ZelMsgBase &msg, timespec *timeout);

    const std::string &QueueName() const { return queueName_; }
    const std::string &ProcName() const { return name_; }
    // Whether the queue is open (neither unopened nor failed).
    bool IsOpen() const { return isOpen(fd_); }
    bool IsOwn() const { return own_; }

private:
    static bool isOpen(mqd_t fd) { return fd != static_cast<mqd_t>(-1); }
    bool setNonBlocking(bool on);
    bool determineTimeOut(timespec *timeout);
    void forgetReply();

    std::string queueName_;
    std::string name_;
    mqd_t fd_ = -1;       // -1: none (0 is a valid descriptor)
    bool failed_ = false; // the last open failed, or a send closed it
    bool own_ = false;
    std::string replyName_;
    mqd_t replyFd_ = -1;
};

// The base name of the program that process pid runs, from
// "/proc/<pid>/cmdline".
bool getProcessNameByPID(int pid, std::string &name);

#endif
