// Owning-pointer helpers used with data elements.
#ifndef ZEL_UNIQUEPTR_H
#define ZEL_UNIQUEPTR_H

#include <memory>
#include <utility>

namespace zel {

template <typename T, typename... Args>
std::unique_ptr<T> make_unique(Args &&...args)
{
    return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

// Moves p's object into a unique_ptr<To> when it is a To; otherwise returns
// an empty pointer and p keeps its object.
template <typename To, typename From>
std::unique_ptr<To> dynamic_unique_pointer_cast(std::unique_ptr<From> &&p)
{
    if (To *cast = dynamic_cast<To *>(p.get())) {
        p.release();
        return std::unique_ptr<To>(cast);
    }
    return std::unique_ptr<To>();
}

} // namespace zel

#endif
