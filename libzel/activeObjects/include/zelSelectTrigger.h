// Wake-up descriptor: an eventfd that a waiting thread polls for reading.
// Set adds 42 to the count (readable), Clear reads the count back to zero.
// The descriptor never blocks: reading it while unset fails with EAGAIN. A trigger whose eventfd could not be made (fd -1)
// is neither set nor cleared.
#ifndef ZEL_SELECT_TRIGGER_H
#define ZEL_SELECT_TRIGGER_H

#include <memory>

namespace zel {

class SelectTrigger {
public:
    SelectTrigger();
    SelectTrigger(const SelectTrigger &) = delete;
    SelectTrigger &operator=(const SelectTrigger &) = delete;
    // Closes the descriptor unless it is -1.
    virtual ~SelectTrigger();

    // Returns false when there is no descriptor or the write failed.
    bool Set();
    // Returns false when there is no descriptor or nothing was set.
    bool Clear();
    // True while the trigger is set (does not clear it).
    bool IsSet() const;
    // The eventfd to poll or select on, -1 when none.
    int GetFd() const { return fd; }

private:
    int fd;
};

using SharedSelectTrigger_t = std::shared_ptr<SelectTrigger>;

} // namespace zel

#endif
