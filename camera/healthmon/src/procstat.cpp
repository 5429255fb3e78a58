// Parsers and readers of "/proc" texts (see procstat.h).
#include "procstat.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// strtoll clamps where atoll would overflow; a non-numeric token is 0.
long long toLongLong(const char *token)
{
    return strtoll(token, nullptr, 10);
}

int toInt(const char *token)
{
    // Clamps instead of cutting off high bits: 3000000000 becomes 2147483647.
    long long v = toLongLong(token);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

template <typename T, typename Convert>
int split(const char *delimiters, char *text, T *values, int n, Convert convert)
{
    int count = 0;
    char *save = nullptr;
    // strtok_r overwrites delimiters in text, so callers pass a writable buffer; runs of
    // delimiters count as one.
    for (char *tok = strtok_r(text, delimiters, &save); tok && count < n; tok = strtok_r(nullptr, delimiters, &save))
        values[count++] = convert(tok);
    return count;
}

// Counter changes wrap like the kernel's 32-bit view of them.
int32_t wrapDiff(int32_t now, int32_t before)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(before));
}

int32_t *counters(CpuUse_t *c)
{
    // Lets ParseProcessorUse index the ten counters from user on, so their order in the struct has
    // to match the fields of the cpu line.
    return &c->user;
}

// Fields beyond this are not plausible tick counts: they give share 0.
constexpr long long kMaxTicks = 1LL << 50;

} // namespace

FileFD::~FileFD()
{
    if (fd_ >= 0)
        close(fd_);
}

int SplitCharArrayToIntegers(const char *delimiters, char *text, int *values, int n)
{
    return split(delimiters, text, values, n, toInt);
}

int SplitCharArrayToLongLongs(const char *delimiters, char *text, long long *values, int n)
{
    return split(delimiters, text, values, n, toLongLong);
}

int SplitCharArrayToFloats(const char *delimiters, char *text, float *values, int n)
{
    return split(delimiters, text, values, n, [](const char *tok) { return strtof(tok, nullptr); });
}

bool StringToUInt32(const std::string &text, uint32_t *value)
{
    std::istringstream in(text);
    uint32_t v = 0;
    if (!(in >> v))
        return false;
    *value = v;
    return true;
}

bool GetMeminfoTaggedValue(const char *meminfo, const char *tag, uint32_t *value)
{
    *value = 0;
    // The first match is taken. "Cached:" is also the end of "SwapCached:", which the kernel
    // prints later, so the order of the lines matters.
    const char *at = strstr(meminfo, tag);
    if (!at)
        return false;
    at += strlen(tag);
    while (*at == ' ')
        ++at;
    if (*at == '\0')
        return false;
    // The number has to be followed by a space, as in "MemFree: 1234 kB"; one that ends the text
    // is refused.
    const char *end = strchr(at, ' ');
    if (!end)
        return false;
    uint32_t v = 0;
    if (!StringToUInt32(std::string(at, end), &v))
        return false;
    *value = v;
    return true;
}

int ParseLowMemory(const char *meminfo, size_t length, MemInfo *info)
{
    if (length < 101)
        return 0;
    if (!GetMeminfoTaggedValue(meminfo, "MemFree:", &info->memFree) ||
        !GetMeminfoTaggedValue(meminfo, "Inactive:", &info->inactive) ||
        !GetMeminfoTaggedValue(meminfo, "Cached:", &info->cached) ||
        !GetMeminfoTaggedValue(meminfo, "Buffers:", &info->buffers))
        return 0;
    // Added in 64 bits so that two large values cannot wrap. Free 20000 plus inactive 15999 is
    // 35999 and counts as low; 36000 does not.
    uint64_t available = static_cast<uint64_t>(info->memFree) + info->inactive;
    return available > 35999 ? 0 : 1;
}

bool ParseProcessorUse(char *text, CpuUse_t *last, CpuUse_t *diff)
{
    if (strnlen(text, 5) < 5)
        return false;
    int values[10];
    // Skips "cpu" and its two spaces. The tenth token may run on into the next line, as in
    // "0\ncpu0", where conversion stops at the line break. Nothing is stored until all ten are
    // present, so a failure leaves both records intact.
    if (SplitCharArrayToIntegers(" ", text + 5, values, 10) <= 9)
        return false;
    int32_t total = 0;
    for (int i = 0; i < 10; ++i) {
        counters(diff)[i] = wrapDiff(values[i], counters(last)[i]);
        total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(counters(diff)[i]));
        counters(last)[i] = values[i];
    }
    diff->total = total;
    return true;
}

bool ParseLoadAvg(char *text, LoadAvg_t *avg)
{
    float v[3];
    if (SplitCharArrayToFloats(" ", text, v, 3) < 3)
        return false;
    *avg = {v[0], v[1], v[2]};
    return true;
}

bool ParseStatmResident(char *text, long long *pages)
{
    long long v[2];
    // The second field of statm is the resident size; the first is the total size.
    if (SplitCharArrayToLongLongs(" ", text, v, 2) < 2)
        return false;
    *pages = v[1];
    return true;
}

bool ParseCpuShare(char *text, long long uptimeSeconds, long long *share)
{
    long long f[22];
    if (SplitCharArrayToLongLongs(" ", text, f, 22) < 22)
        return false;
    long long utime = f[13], stime = f[14], start = f[21];
    *share = 0;
    if (utime < 0 || stime < 0 || start < 0 || utime > kMaxTicks || stime > kMaxTicks || uptimeSeconds > kMaxTicks)
        return true;
    // Times are in hundredths of a second. utime 5000, stime 1000 and start 20000 at uptime 500
    // give 300 s elapsed and (50 + 10) * 100 / 300 = 20 percent.
    long long elapsed = uptimeSeconds - start / 100;
    if (elapsed > 0)
        *share = (utime / 100 + stime / 100) * 100 / elapsed;
    return true;
}

bool ReadProcFile(const std::string &devicePath, size_t max, std::string *out)
{
    FileFD fd(open(zel::RootPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::vector<char> buf(max);
    // One read only: a longer file is cut at max bytes, and the caller's string changes only on
    // success.
    ssize_t n = read(fd.get(), buf.data(), max);
    if (n < 0)
        return false;
    out->assign(buf.data(), static_cast<size_t>(n));
    return true;
}

long long GetUptimeInSeconds()
{
    std::string text;
    if (!ReadProcFile("/proc/uptime", 64, &text))
        return 0;
    // Conversion stops at the decimal point: "350.25" gives 350.
    return toLongLong(text.c_str());
}

void CollectLoadAvg(LoadAvg_t *avg)
{
    std::string text;
    if (ReadProcFile("/proc/loadavg", 1024, &text))
        ParseLoadAvg(&text[0], avg);
}

std::string GetCmdlineByPid(const char *pid)
{
    std::string text;
    if (!ReadProcFile(std::string("/proc/") + pid + "/cmdline", 255, &text))
        return "";
    // Arguments are separated by null bytes, so this keeps the program name; a kernel thread has
    // an empty command line.
    return text.substr(0, text.find('\0'));
}

void SaveProcessorUse(CpuUse_t *last, CpuUse_t *diff)
{
    std::string text;
    if (ReadProcFile("/proc/stat", 1024, &text))
        ParseProcessorUse(&text[0], last, diff);
}
