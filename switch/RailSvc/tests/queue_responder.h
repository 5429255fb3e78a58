// A switch process played by a thread of the test: it owns the queue
// "/" + name + "_queue", records the type of every message and answers
// requests through the handler (the reply goes to the requester's private
// reply queue, type | 0x8000). A handler that returns false sends nothing.
#ifndef RAILSVC_TESTS_QUEUE_RESPONDER_H
#define RAILSVC_TESTS_QUEUE_RESPONDER_H

#include "zellib/IPC_MessageQueue.h"

#include <fcntl.h>
#include <mqueue.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QueueResponder {
public:
    using Handler = std::function<bool(ZelMsgBase &msg)>;

    QueueResponder(const std::string &name, Handler handler) : name_(name), handler_(std::move(handler))
    {
        // The message size matches the buffer size passed in run; a receive with a buffer smaller
        // than the queue's message size fails.
        mq_attr attr{};
        attr.mq_maxmsg = kQueueMaxMessages;
        attr.mq_msgsize = kQueueMessageSize;
        queue_ = "/" + name + "_queue";
        fd_ = mq_open(queue_.c_str(), O_CREAT | O_RDONLY, 0644, &attr);
        // Started last, because run uses the descriptor, name and handler at once.
        thread_ = std::thread([this] { run(); });
    }
    ~QueueResponder()
    {
        // The thread must end before its queue is closed. It sees the flag after at most one
        // receive timeout, about 20 ms, plus any message in hand.
        stop_ = true;
        thread_.join();
        mq_close(fd_);
        // Removes the name, so a later test can count on the process being absent.
        mq_unlink(queue_.c_str());
    }
    bool Open() const { return fd_ != static_cast<mqd_t>(-1); }
    std::vector<uint16_t> Types() const
    {
        std::lock_guard<std::mutex> l(lock_);
        return types_;
    }

private:
    void run()
    {
        while (!stop_) {
            ZelMsgBase msg;
            timespec t;
            // mq_timedreceive takes an absolute real-time deadline, here 20 ms from now.
            clock_gettime(CLOCK_REALTIME, &t);
            t.tv_nsec += 20000000;
            // Nanoseconds must stay below one second: 990000000 + 20000000 becomes one more second
            // and 10000000.
            if (t.tv_nsec >= 1000000000) {
                t.tv_sec += 1;
                t.tv_nsec -= 1000000000;
            }
            ssize_t n = mq_timedreceive(fd_, reinterpret_cast<char *>(msg.Bytes()), kQueueMessageSize, nullptr, &t);
            // Also catches the -1 of a timeout; the signed cast keeps it from comparing as a huge
            // number.
            if (n < static_cast<ssize_t>(kZelMsgHeaderSize))
                continue;
            msg.length = static_cast<int32_t>(n);
            // Kept before the handler can alter the message, since the reply queue's name is built
            // from it.
            uint16_t type = msg.type;
            {
                std::lock_guard<std::mutex> l(lock_);
                // Recorded before the reply goes out, so a requester that has its answer finds its
                // type in Types.
                types_.push_back(type);
            }
            std::string requester;
            if (!handler_(msg) || !getProcessNameByPID(msg.pid, requester))
                continue;
            std::string reply = "/" + requester + "_respQeue_" + name_ + "__" + std::to_string(type);
            // Non-blocking, so a full reply queue cannot hang this thread and the destructor's
            // join.
            mqd_t r = mq_open(reply.c_str(), O_WRONLY | O_NONBLOCK);
            if (r == static_cast<mqd_t>(-1))
                continue;
            msg.type = static_cast<uint16_t>(type | 0x8000);
            mq_send(r, reinterpret_cast<const char *>(msg.Bytes()), static_cast<size_t>(msg.length), 0);
            mq_close(r);
        }
    }

    std::string name_;
    std::string queue_;
    Handler handler_;
    mqd_t fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<uint16_t> types_;
    std::thread thread_;
};

#endif
