// A lock carried by the object it guards, and a holder through which
// several components reach one such object.
//
// Lockable holds one recursive mutex and satisfies BasicLockable, so that
// std::lock_guard<zel::Lockable> lock(object) guards a call (or a short run
// of calls) into the object. Shareable<T> holds a T and nothing else: the
// owner keeps it as a member and hands it to its components by reference.
#ifndef ZEL_SHAREABLE_H
#define ZEL_SHAREABLE_H

#include <mutex>
#include <utility>

namespace zel {

class Lockable {
public:
    Lockable() = default;
    Lockable(const Lockable &) = delete;
    Lockable &operator=(const Lockable &) = delete;
    virtual ~Lockable() = default;

    void lock() const { mutex.lock(); }
    void unlock() const { mutex.unlock(); }
    bool try_lock() const { return mutex.try_lock(); }

private:
    mutable std::recursive_mutex mutex;
};

template <typename T>
class Shareable {
public:
    template <typename... Args>
    explicit Shareable(Args &&...args) : value(std::forward<Args>(args)...)
    {
    }
    Shareable(const Shareable &) = delete;
    Shareable &operator=(const Shareable &) = delete;

    T &Get() { return value; }
    const T &Get() const { return value; }
    T &operator*() { return value; }
    const T &operator*() const { return value; }
    T *operator->() { return &value; }
    const T *operator->() const { return &value; }

private:
    T value;
};

} // namespace zel

#endif
