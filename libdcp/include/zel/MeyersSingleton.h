// One instance of T per process, made on first use and destroyed at exit.
// Base names the interface the instance is used through.
#ifndef ZEL_MEYERSSINGLETON_H
#define ZEL_MEYERSSINGLETON_H

namespace zel {

template <typename T, typename Base>
class MeyersSingleton {
public:
    static T &Instance()
    {
        static T instance;
        return instance;
    }
    virtual ~MeyersSingleton() = default;

protected:
    MeyersSingleton() = default;
    MeyersSingleton(const MeyersSingleton &) = delete;
    MeyersSingleton &operator=(const MeyersSingleton &) = delete;
};

} // namespace zel

#endif
