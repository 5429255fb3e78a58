// healthmon's readers of the kernel's process and memory statistics. The
// parsers take text (what the readers read from "/proc" under the root) so
// that malformed text can be tried without files: malformed input skips
// the sample, it never stops the daemon.
#ifndef HEALTHMON_PROCSTAT_H
#define HEALTHMON_PROCSTAT_H

#include <cstdint>
#include <string>

// The ten counters of the first "/proc/stat" line and their sum.
struct CpuUse_t {
    int32_t user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice;
    int32_t total;
};

struct LoadAvg_t {
    float lastMin, last5Min, last15Min;
};

// Owns a descriptor (-1 when none) and closes it.
class FileFD {
public:
    explicit FileFD(int fd = -1) : fd_(fd) {}
    ~FileFD();
    FileFD(const FileFD &) = delete;
    FileFD &operator=(const FileFD &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Split text in place at any of the delimiter characters and convert at
// most n tokens (a non-numeric token gives 0): the number converted.
int SplitCharArrayToIntegers(const char *delimiters, char *text, int *values, int n);
int SplitCharArrayToLongLongs(const char *delimiters, char *text, long long *values, int n);
int SplitCharArrayToFloats(const char *delimiters, char *text, float *values, int n);

// Stream extraction of an unsigned 32-bit number: false when none.
bool StringToUInt32(const std::string &text, uint32_t *value);

// The number after tag (which includes its colon) and its blanks, up to the
// next blank: false (value 0) when the tag is missing, nothing follows it
// or no blank follows the number.
bool GetMeminfoTaggedValue(const char *meminfo, const char *tag, uint32_t *value);

struct MemInfo {
    uint32_t memFree, inactive, cached, buffers;
};
// Parses a meminfo text: 1 when memory is low (MemFree + Inactive below
// 36000 kB), with info filled; 0 when it is not, or the text is shorter
// than 101 bytes or lacks one of the four tags.
int ParseLowMemory(const char *meminfo, size_t length, MemInfo *info);

// The counters of a "/proc/stat" text (after its first five characters):
// when ten or more are read, diff gets each counter's change from last and
// their sum, last the new counters, and the result is true.
bool ParseProcessorUse(char *text, CpuUse_t *last, CpuUse_t *diff);

// Three blank-separated load averages: true and avg set, else avg untouched.
bool ParseLoadAvg(char *text, LoadAvg_t *avg);

// Resident pages (second number) of a "statm" text: false with fewer than two.
bool ParseStatmResident(char *text, long long *pages);

// The processor share in percent of a "/proc/<pid>/stat" text given the
// uptime in seconds: false with fewer than 22 blank-separated fields. A
// zero or negative elapsed time, or negative counters, give 0.
bool ParseCpuShare(char *text, long long uptimeSeconds, long long *share);

// Readers of the files under the root.
long long GetUptimeInSeconds();
void CollectLoadAvg(LoadAvg_t *avg);
std::string GetCmdlineByPid(const char *pid);
void SaveProcessorUse(CpuUse_t *last, CpuUse_t *diff);
// Up to max bytes of a file under the root; false when unreadable.
bool ReadProcFile(const std::string &devicePath, size_t max, std::string *out);

#endif
