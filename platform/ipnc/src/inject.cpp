// Failure injection rules and the journal of sensor, I2C and power calls.
#include "internal.h"
#include "ipnc/inject.h"

#include "zelsys/root.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ipnc {
namespace {

// Decides whether a named call should fail, holds calls to a minimum duration and records a
// journal. Rules come from the IPNC_FAIL variable, from a file under the root directory and from
// the ipnc_inject calls, and end up in one ordered list. Injected refreshes that list and lets the
// first rule with the call's name decide, using up its skips and then its failures. Rules, minimum
// times and journal share one state and one mutex, which functions ending in Locked expect to be
// held.
struct Rule {
    std::string name;
    int count = 1;       // failures left; -1 unlimited
    long result = 0;
    bool hasResult = false;
    int skip = 0;        // successful calls before the first failure
    bool fromFile = false;
};

const char kFailFile[] = "/run/ipnc/fail";
const char kJournalFile[] = "/run/ipnc/journal";
// Least time between two looks at the rule file, so that frequent calls do not each cost a stat.
const uint64_t kFileCheckUs = 50000;

struct State {
    std::mutex lock;
    std::vector<Rule> rules;
    // Set by the first refresh or by ipnc_inject_clear; the variable is not read after that.
    bool envRead = false;
    // 0 means the file has not been looked for yet.
    uint64_t lastCheckUs = 0;
    std::string filePath;       // file whose rules are loaded
    struct timespec fileMtime {};
    off_t fileSize = -1;
    std::vector<std::string> journal;
    std::map<std::string, uint64_t> minTimeUs; // by call
};

// Lets MinTime skip the mutex while no minimum is set. It is written with the lock held, in step
// with minTimeUs.
std::atomic<bool> g_anyMinTime{false};

State &S()
{
    static State *s = new State;  // never destroyed: calls may come from exiting threads
    return *s;
}

bool ParseInt(const std::string &text, long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtol reports overflow through errno alone, so it is cleared first. Base 0 also takes 0x10
    // as 16 and 010 as 8.
    errno = 0;
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// One entry NAME[:COUNT[:RESULT[:SKIP]]].
bool ParseRule(const std::string &entry, Rule *rule)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(entry);
    // An empty field in the middle is kept and later refused as a number, but a trailing colon
    // adds no field, so "NAME:" equals "NAME".
    while (std::getline(in, field, ':'))
        fields.push_back(field);
    if (fields.empty() || fields.size() > 4 || fields[0].empty())
        return false;
    for (char c : fields[0])
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    // Example: DRV_init:2:-5:1 lets one call through, then fails two with -5.
    rule->name = fields[0];
    long v = 0;
    if (fields.size() > 1) {
        // A count of 0 is refused, since Injected removes a rule on reaching 0 and would never
        // count such a rule down.
        if (!ParseInt(fields[1], &v) || v < -1 || v == 0 || v > 1000000)
            return false;
        rule->count = static_cast<int>(v);
    }
    if (fields.size() > 2) {
        if (!ParseInt(fields[2], &v))
            return false;
        rule->result = v;
        rule->hasResult = true;
    }
    if (fields.size() > 3) {
        if (!ParseInt(fields[3], &v) || v < 0 || v > 1000000)
            return false;
        rule->skip = static_cast<int>(v);
    }
    return true;
}

// All or nothing: one bad entry fails the whole text and leaves *out alone. Empty text succeeds
// with no rules.
bool ParseRules(const std::string &text, bool fromFile, std::vector<Rule> *out)
{
    std::string entry;
    std::vector<Rule> rules;
    auto flush = [&]() {
        // Runs of separators produce empty entries, which are passed over rather than refused.
        if (entry.empty())
            return true;
        Rule r;
        r.fromFile = fromFile;
        bool ok = ParseRule(entry, &r);
        entry.clear();
        if (ok)
            rules.push_back(r);
        return ok;
    };
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ';' || c == ',' || c == ' ' || c == '\t') {
            if (!flush())
                return false;
        } else {
            entry += c;
        }
    }
    // The last entry may end without a separator.
    if (!flush())
        return false;
    *out = std::move(rules);
    return true;
}

// With the lock held: picks up IPNC_FAIL once and the rule file when changed.
void RefreshLocked(State &s)
{
    if (!s.envRead) {
        // Set before parsing, so a malformed variable is reported once and not on each call.
        s.envRead = true;
        const char *env = getenv("IPNC_FAIL");
        std::vector<Rule> rules;
        if (env && ParseRules(env, false, &rules))
            s.rules.insert(s.rules.end(), rules.begin(), rules.end());
        else if (env)
            fprintf(stderr, "ipnc: IPNC_FAIL ignored: malformed rule in \"%s\"\n", env);
    }
    // Without a root directory no rule file is used.
    if (zel::RootDir().empty())
        return;
    uint64_t now = NowUs();
    if (s.lastCheckUs != 0 && now - s.lastCheckUs < kFileCheckUs)
        return;
    s.lastCheckUs = now;
    std::string path = zel::RootPath(kFailFile);
    struct stat st;
    // Any stat failure counts as removal. Clearing filePath makes a file that comes back load
    // anew.
    if (stat(path.c_str(), &st) != 0) {
        if (!s.filePath.empty()) {
            // file removed: its rules go
            s.filePath.clear();
            s.fileSize = -1;
            std::vector<Rule> kept;
            for (auto &r : s.rules)
                if (!r.fromFile)
                    kept.push_back(r);
            s.rules.swap(kept);
        }
        return;
    }
    // An unchanged file is not read again, so failures already used up stay used up.
    if (path == s.filePath && st.st_size == s.fileSize && st.st_mtim.tv_sec == s.fileMtime.tv_sec &&
        st.st_mtim.tv_nsec == s.fileMtime.tv_nsec)
        return;
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    std::vector<Rule> rules;
    if (!ParseRules(text.str(), true, &rules)) {
        fprintf(stderr, "ipnc: %s ignored: malformed rule\n", path.c_str());
        // A malformed file drops its earlier rules too. Its size and time are still remembered
        // below, so the warning is not repeated until the file changes.
        rules.clear();
    }
    s.filePath = path;
    s.fileSize = st.st_size;
    s.fileMtime = st.st_mtim;
    std::vector<Rule> kept;
    for (auto &r : s.rules)
        if (!r.fromFile)
            kept.push_back(r);
    // Reloaded rules start with fresh counts and go behind the rules from other sources, which
    // therefore match first.
    kept.insert(kept.end(), rules.begin(), rules.end());
    s.rules.swap(kept);
}

} // namespace

uint64_t NowUs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Injected(const char *name, long dflt, long *result)
{
    State &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    RefreshLocked(s);
    for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
        if (it->name != name)
            continue;
        // A skipped call succeeds at once; later rules of the same name are not consulted until
        // this one is used up.
        if (it->skip > 0) {
            it->skip--;
            return false;
        }
        *result = it->hasResult ? it->result : dflt;
        // A count of -1 is left alone and never runs out. Erasing invalidates the iterator, so the
        // loop must end here.
        if (it->count > 0 && --it->count == 0)
            s.rules.erase(it);
        return true;
    }
    return false;
}

// Without a minimum for name, untilUs_ stays 0 and the destructor does not sleep. The lock is
// released before the timed call goes on, so others are not held up.
MinTime::MinTime(const char *name)
{
    if (!g_anyMinTime.load(std::memory_order_relaxed))
        return;
    State &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.minTimeUs.find(name);
    if (it != s.minTimeUs.end())
        untilUs_ = NowUs() + it->second;
}

MinTime::~MinTime()
{
    uint64_t now = NowUs();
    // The comparison also keeps the unsigned subtraction from wrapping when the call already took
    // long enough.
    if (untilUs_ > now)
        std::this_thread::sleep_for(std::chrono::microseconds(untilUs_ - now));
}

// The line is kept in memory even if the file cannot be written. Writing under the lock gives the
// file the same order as the memory copy.
void Journal(const std::string &line)
{
    State &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.journal.push_back(line);
    if (zel::RootDir().empty())
        return;
    std::string path = zel::RootPath(kJournalFile);
    std::string dir = path.substr(0, path.rfind('/'));
    // create the directory chain below the root
    for (size_t pos = zel::RootDir().size() + 1; pos != std::string::npos;) {
        // For root /tmp/r and dir /tmp/r/run/ipnc this makes /tmp/r/run, then the full path once
        // find returns npos. mkdir results are ignored, as the directories usually exist.
        pos = dir.find('/', pos + 1);
        mkdir(dir.substr(0, pos).c_str(), 0755);
    }
    FILE *f = fopen(path.c_str(), "ae");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

} // namespace ipnc

namespace {

void Arm(const char *call, int count, long result, bool hasResult, int skip)
{
    // Unusable arguments are ignored without a report to the caller.
    if (!call || !*call || count == 0 || count < -1)
        return;
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    ipnc::Rule r;
    r.name = call;
    r.count = count;
    r.result = result;
    r.hasResult = hasResult;
    r.skip = skip < 0 ? 0 : skip;
    s.rules.push_back(r);
}

} // namespace

void ipnc_inject_fail(const char *call, int count)
{
    // With hasResult false the failing call returns its own default, not the 0 passed here.
    Arm(call, count, 0, false, 0);
}

void ipnc_inject_fail_ex(const char *call, int count, long result, int skip)
{
    Arm(call, count, result, true, skip);
}

// Rules from the file stay, as do journal lines; minimum times are dropped.
void ipnc_inject_clear(void)
{
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    // Keeps a variable not yet read from bringing rules in after the clear.
    s.envRead = true;
    std::vector<ipnc::Rule> kept;
    for (auto &r : s.rules)
        if (r.fromFile)
            kept.push_back(r);
    s.rules.swap(kept);
    s.minTimeUs.clear();
    ipnc::g_anyMinTime.store(false);
}

// A time of 0 removes the minimum for that call.
void ipnc_inject_min_time(const char *call, unsigned us)
{
    if (!call || !*call)
        return;
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    if (us)
        s.minTimeUs[call] = us;
    else
        s.minTimeUs.erase(call);
    ipnc::g_anyMinTime.store(!s.minTimeUs.empty());
}

// Adds up the failures left, without counting skips, and returns -1 if a matching rule is
// unlimited. The refresh may miss a file change made within the last 50 ms.
int ipnc_inject_pending(const char *call)
{
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    ipnc::RefreshLocked(s);
    int total = 0;
    for (auto &r : s.rules) {
        if (r.name != call)
            continue;
        if (r.count < 0)
            return -1;
        total += r.count;
    }
    return total;
}

// Returns the number of rules added, or -1 with none added if any entry is malformed.
int ipnc_inject_parse(const char *text)
{
    if (!text)
        return -1;
    std::vector<ipnc::Rule> rules;
    if (!ipnc::ParseRules(text, false, &rules))
        return -1;
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    s.rules.insert(s.rules.end(), rules.begin(), rules.end());
    return static_cast<int>(rules.size());
}

// Returns a copy, so the caller can walk it while other threads keep journalling.
std::vector<std::string> ipnc_journal(void)
{
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.journal;
}

void ipnc_journal_clear(void)
{
    ipnc::State &s = ipnc::S();
    std::lock_guard<std::mutex> g(s.lock);
    // Empties the memory copy; lines already in the journal file remain.
    s.journal.clear();
}
