// Trace filter of the programs that filter their log lines (camcore_trace.h).
#include "camcore.h"

#include <atomic>
#include <mutex>
#include <string>

// Weak: most programs do not filter and define no threshold.
extern "C" int _hierarchicalLevel __attribute__((weak));

namespace {

constexpr int kMaxLevel = 15;

struct Level {
    std::string name;
    bool enabled = false;
    bool filtered = true;
};

std::mutex g_lock; // guards g_pending during registration
Level g_pending[kMaxLevel + 1];
std::atomic<bool> g_unfiltered[kMaxLevel + 1];
std::string g_names[kMaxLevel + 1]; // written by tf_init only

} // namespace

extern "C" {

int tf_addLevel(const char *name, int level, int enabled, int filtered)
{
    if (!name || level < 1 || level > kMaxLevel)
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    g_pending[level].name = name;
    g_pending[level].enabled = enabled != 0;
    g_pending[level].filtered = filtered != 0;
    return 0;
}

int tf_init(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (int i = 1; i <= kMaxLevel; ++i) {
        g_names[i] = g_pending[i].name;
        g_unfiltered[i].store(!g_pending[i].name.empty() && !g_pending[i].filtered, std::memory_order_relaxed);
    }
    return 0;
}

int tf_isFilterPassed(const char *file, int line, const char *func, int level)
{
    if (&_hierarchicalLevel == nullptr)
        return 1;
    if (level >= 1 && level <= kMaxLevel && g_unfiltered[level].load(std::memory_order_relaxed))
        return 1;
    return level <= __atomic_load_n(&_hierarchicalLevel, __ATOMIC_RELAXED);
}

const char *tf_levelName(int level)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (level < 1 || level > kMaxLevel || g_names[level].empty())
        return nullptr;
    return g_names[level].c_str();
}

} // extern "C"
