// Thread-safe record of values added by commands, read back in order.
#ifndef ZELAO_TESTS_TRACE_H
#define ZELAO_TESTS_TRACE_H

#include <mutex>
#include <vector>

template <typename T>
class Trace {
public:
    void Add(T v)
    {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(v);
    }
    std::vector<T> Get()
    {
        std::lock_guard<std::mutex> lock(m);
        return seen;
    }

private:
    std::mutex m;
    std::vector<T> seen;
};

#endif
