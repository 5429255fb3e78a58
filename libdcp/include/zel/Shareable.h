// A lock carried by the object it guards, and a holder through which
// several components reach one such object.
//
// Lockable holds one recursive mutex and satisfies BasicLockable. A
// Shareable<T> holds a Lockable T: the owner keeps it as a member and hands
// it to its components (threads of their own) by reference, and every use
// goes through Lock(), whose handle holds the lock while it lives:
//   auto locked = data.Lock(); locked->a = 1; locked->b = 2;
//   data.Lock()->Call(); // one statement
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

// A use of a Shareable's object: holds the object's lock from Lock() until
// the handle goes (the end of the statement for a temporary).
template <typename T>
class Locked {
public:
    explicit Locked(T &v) : value(&v) { value->lock(); }
    Locked(Locked &&other) noexcept : value(other.value) { other.value = nullptr; }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    Locked &operator=(Locked &&) = delete;
    ~Locked()
    {
        if (value)
            value->unlock();
    }

    T *operator->() const { return value; }
    T &operator*() const { return *value; }

private:
    T *value;
};

// T is Lockable: the one way in is Lock(), so that no use goes unlocked.
template <typename T>
class Shareable {
public:
    template <typename... Args>
    explicit Shareable(Args &&...args) : value(std::forward<Args>(args)...)
    {
    }
    Shareable(const Shareable &) = delete;
    Shareable &operator=(const Shareable &) = delete;

    Locked<T> Lock() { return Locked<T>(value); }

private:
    T value;
};

} // namespace zel

#endif
