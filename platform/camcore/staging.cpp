// The staged event list and its file nodes (format in camcore_txr.h), and
// the record-after-the-fact staging thread.
#include "camcore.h"
#include "camcore_txr.h"

#include "board.h"
#include "zelsys/root.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Loads a text list of staged events and their files into two vectors and answers lookups by event
// id, file name or description file. RestoreStagedFileList parses the list into local vectors,
// then swaps them in under g_lock, which the lookups also take. stageEventRatfFiles runs the same
// load on its own thread. That thread reports through ratfParams, writing the message first and
// the state last, so a reader should check the state before the message.
constexpr const char *kStagedList = "/var/zel/staged.lst";

// One event line of the list: the word event, the id, the description file and a number, where
// anything but 0 means critical.
struct StagedEvent {
    std::string reid;
    std::string descriptionFile;
    bool critical;
};

std::mutex g_lock; // guards the two lists
std::vector<StagedEvent> g_events;
std::vector<txrFileNode_t> g_files;

// Takes the array size from its type, cuts the text to N - 1 bytes and always terminates it: a
// char[8] keeps at most seven.
template <size_t N> void copyText(char (&dst)[N], const std::string &src)
{
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool toInt32(const std::string &text, int32_t &out)
{
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // The whole word must be a number, so 12k fails on the leftover k. Parsing in 64 bits makes
    // the range check possible: 2147483648 is read correctly and then refused, and still larger
    // input is clamped by strtoll and refused as well.
    if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Reads the list into the two vectors: false when the file cannot be read.
bool readList(std::vector<StagedEvent> &events, std::vector<txrFileNode_t> &files)
{
    std::ifstream in(zel::RootPath(kStagedList));
    if (!in)
        return false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        // Blank lines and comment lines are skipped without a warning.
        if (!(words >> kind) || kind[0] == '#')
            continue;
        if (kind == "event") {
            StagedEvent e;
            int critical = 0;
            if (words >> e.reid >> e.descriptionFile >> critical) {
                e.critical = critical != 0;
                events.push_back(e);
                continue;
            }
        } else if (kind == "file") {
            std::string reid, name, size, start, stop, hash;
            txrFileNode_t node = {};
            // The node is stored only if all six words are present and the three numbers fit in 32
            // bits; otherwise control falls through to the warning.
            if ((words >> reid >> name >> size >> start >> stop >> hash) && toInt32(size, node.size) &&
                toInt32(start, node.startOffset) && toInt32(stop, node.stopOffset)) {
                copyText(node.reid, reid);
                copyText(node.file, name);
                copyText(node.hashCode, hash);
                files.push_back(node);
                continue;
            }
        }
        // Reached by unknown kinds and incomplete lines, since good lines continue earlier. A bad
        // line costs only itself and the load still succeeds.
        zlog_warn(cat, "%s line %d skipped", kStagedList, number);
    }
    return true;
}

struct StagingJob {
    int fromCommandLine;
};

void *stagingThread(void *arg)
{
    // The thread owns the job: it copies the content and frees it at once, so no later path has
    // to.
    StagingJob job = *static_cast<StagingJob *>(arg);
    delete static_cast<StagingJob *>(arg);
    int n = RestoreStagedFileList();
    if (n < 0)
        copyText(ratfParams.message, std::string("event staging failed"));
    else
        ratfParams.message[0] = '\0';
    // State 3 marks a command-line start and 2 any other, on failure as well as success; a
    // non-empty message is what tells a failure. The release order makes the message visible to
    // whoever acquires the new state.
    __atomic_store_n(&ratfParams.state, job.fromCommandLine ? 3 : 2, __ATOMIC_RELEASE);
    return nullptr;
}

} // namespace

extern "C" {

ratfParams_t ratfParams;

int getUploadStagingState(void)
{
    return static_cast<int>(camcoreBoardValue("staging_state", 0));
}

int RestoreStagedFileList(void)
{
    std::vector<StagedEvent> events;
    std::vector<txrFileNode_t> files;
    // Parsed before taking the lock, so lookups do not wait for file access.
    bool ok = readList(events, files);
    std::lock_guard<std::mutex> g(g_lock);
    // Swapped in even after a failed read, which leaves both lists empty instead of keeping the
    // old ones. The previous contents are freed with the local vectors, after the lock is
    // released.
    g_events.swap(events);
    g_files.swap(files);
    if (!ok) {
        zlog_error(cat, "cannot read %s", kStagedList);
        return -1;
    }
    return static_cast<int>(g_files.size());
}

int stageEventRatfFiles(pthread_t *threads, int fromCommandLine)
{
    if (!threads)
        return -1;
    // On the heap because the thread may still need it after this function returns. Ownership
    // passes to the thread only if pthread_create succeeds; otherwise it is freed below.
    auto *job = new StagingJob{fromCommandLine};
    int rc = pthread_create(&threads[0], nullptr, stagingThread, job);
    if (rc != 0) {
        delete job;
        threads[0] = 0;
        zlog_error(cat, "cannot start the staging thread: %s", strerror(rc));
        return -1;
    }
    return 0;
}

// Both names must match, since the same file name may appear under several events.
const txrFileNode_t *Txr_FindFileNode(const char *file, const char *reid)
{
    if (!file || !reid)
        return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto &n : g_files) {
        if (strcmp(n.file, file) == 0 && strcmp(n.reid, reid) == 0)
            return &n;
    }
    return nullptr;
}

uint64_t getEventSize(const char *reid)
{
    if (!reid)
        return 0;
    // Summed in 64 bits because two files of 2000000000 bytes already exceed a 32-bit signed size.
    // Entries with a size of 0 or less add nothing, and an unknown id gives 0.
    uint64_t total = 0;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto &n : g_files) {
        if (strcmp(n.reid, reid) == 0 && n.size > 0)
            total += static_cast<uint64_t>(n.size);
    }
    return total;
}

int IsEvtCritical(const char *descriptionFile)
{
    if (!descriptionFile)
        return 0;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto &e : g_events) {
        // The first event with this description file decides; an unlisted file counts as not
        // critical.
        if (e.descriptionFile == descriptionFile)
            return e.critical ? 1 : 0;
    }
    return 0;
}

} // extern "C"
