// Blocking first-in, first-out hand-over of owned mail between threads.
//
// PutMail takes ownership and wakes every waiting getter. GetMail hands out
// the oldest mail (Success), E_Timeout when a timed wait expires, or
// Shutdown when the mailbox is released and empty; out is untouched unless
// a mail is handed out. Timed waits follow the steady clock, so a change of
// the system time neither shortens nor stretches them. Release is final:
// getters never wait again, queued mail can still be taken.
#ifndef DCP_MAILBOX_H
#define DCP_MAILBOX_H

#include "dcp/DcpTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace dcp {

template <typename T>
class Mailbox {
public:
    Mailbox() = default;
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    Status PutMail(T mail)
    {
        return PutMail(std::move(mail), [] {});
    }

    // The same, calling then() once the mail is in and before the getters
    // are woken (outside the mailbox's lock): work a woken getter should
    // find done.
    template <typename Then>
    Status PutMail(T mail, Then &&then)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(mail));
        }
        then();
        ready_.notify_all();
        return Status::Success;
    }

    // timeoutMs 0 waits without limit.
    Status GetMail(T &out, u32 timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] { return !queue_.empty() || released_.load(); };
        if (timeoutMs == 0) {
            ready_.wait(lock, ready);
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            ready_.wait_until(lock, deadline, ready);
        }
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Status::Success;
        }
        return released_.load() ? Status::Shutdown : Status::E_Timeout;
    }

    bool HasMail() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !queue_.empty();
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        ready_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    std::atomic<bool> released_{false};
};

} // namespace dcp

#endif
