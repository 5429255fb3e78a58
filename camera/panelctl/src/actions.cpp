// The actions file and alert playback: tones and vibration on worker slots
// 0 and 3, one alert at a time.
#include "actions.h"
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/root.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A definition has to fit in 4095 characters including its line feed. fgets hands over a longer
// one in pieces, and parseLine starts afresh on each piece, taking its first field as an id.
constexpr size_t kLineBuffer = 4096;
constexpr uint32_t kToneJob = 0x80000000u;
constexpr uint32_t kVibeJob = 0x80000001u;

// Written by the main thread only (load, reload); read without a lock.
ActionPair *g_actionPairs = nullptr;

// Serialises alerts: a new one waits until the previous one has played.
std::mutex g_alertLock;

// Allocated by uiPlayAlerts and deleted by playAction. The steps behind first still belong to the
// table, so they must outlive the playback; DeleteActions waits for both workers for that reason.
struct PlayJob {
    uint32_t kind;
    const action *first;
};

void freeList(action *a)
{
    while (a) {
        action *n = a->next;
        delete a;
        a = n;
    }
}

// Appends through a pointer to the last link, so an empty table needs no special case. Ids are not
// compared here: the caller has to look the id up first.
ActionPair *addActionPair(int id)
{
    auto *p = new ActionPair{id, nullptr, nullptr, nullptr};
    ActionPair **tail = &g_actionPairs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = p;
    return p;
}

// Returns the empty first step of a new list for the id, creating the pair if needed. Only 'V'
// selects vibration; other letters select tones. An earlier list of the same kind is freed, so the
// last definition wins.
action *findReqNumberActionType(int id, char kind)
{
    ActionPair *p = getActionPair(id);
    if (!p)
        p = addActionPair(id);
    bool vibe = kind == 'V';
    // A reference to the pair's own pointer, so the assignment below changes the table and not a
    // local copy.
    action *&list = vibe ? p->vibes : p->tones;
    if (list) {
        UI_NOTICE("Req %d already has type %c, overwriting old action", id, kind);
        freeList(list);
    }
    list = new action{0, 0, nullptr};
    UI_NOTICE("Create action %s for req %d", vibe ? "Vibe" : "Tone", id);
    return list;
}

// One definition line (without its line feed).
void parseLine(char *line)
{
    if (line[0] == '#')
        return;
    // States: 0 id, 1 kind, then 2 value and 3 duration in turn. "2,T,A4,200,C5,100" gives id 2
    // the tone steps (37, 200) and (52, 100). strtok_r treats a run of commas as one, so an empty
    // field is skipped and does not count as zero.
    int state = 0;
    int id = 0;
    action *cur = nullptr;
    char *save = nullptr;
    for (char *tok = strtok_r(line, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        switch (state) {
        case 0:
            id = atoi(tok);
            state = 1;
            break;
        case 1:
            cur = findReqNumberActionType(id, tok[0]);
            state = 2;
            break;
        case 2:
            cur->value = makeNote(tok);
            state = 3;
            break;
        default:
            cur->duration = atoi(tok);
            // Looks past the separators strtok_r would skip, so the trailing comma in
            // "2,T,A4,200," does not append an empty step.
            if (save && save[strspn(save, ",")] != '\0') {
                // another field follows: a new step
                cur->next = new action{0, 0, nullptr};
                cur = cur->next;
            }
            state = 2;
            break;
        }
    }
}

// Sends value 0 on the command the job used, after a list that ran out as well as after one cut
// short.
void playActionCleanup(uint32_t kind)
{
    zelSendSystemCommand(kind == kToneJob ? 3 : 2, 0, nullptr);
}

// Worker body that takes ownership of the job. The kind is copied out first because the clean-up
// needs it after the job is deleted.
void playAction(void *arg)
{
    auto *job = static_cast<PlayJob *>(arg);
    uint32_t kind = job->kind;
    int command = kind == kToneJob ? 3 : 2;
    for (const action *a = job->first; a; a = a->next) {
        zelSendSystemCommand(command, a->value, nullptr);
        // A step with duration 0 or less goes straight on to the next one. A false return from
        // workerSleepMs ends the list early.
        if (a->duration > 0 && !workerSleepMs(a->duration))
            break;
    }
    delete job;
    playActionCleanup(kind);
}

} // namespace

int makeNote(const char *tok)
{
    // Semitone positions counted from A = 1: neighbours are two apart, except B to C and E to F,
    // which are one apart.
    static const int kOffset[] = {1, 3, 4, 6, 8, 9, 11}; // A..G
    char letter = tok[0];
    if (toupper(static_cast<unsigned char>(letter)) >= 'A' && toupper(static_cast<unsigned char>(letter)) <= 'G') {
        const char *p = tok + 1;
        bool sharp = *p == '#';
        if (sharp)
            ++p;
        // a lower-case letter, or no octave digit, matches no note
        if (letter < 'A' || letter > 'G' || !isdigit(static_cast<unsigned char>(*p)))
            return 0;
        int octave = *p - '0';
        printf("%c%s%d\n", letter, sharp ? "#" : "", octave);
        // Twelve semitones per octave, with octave 1 as the base: "A4" is 12 * 3 + 1 = 37 and
        // "C#5" is 12 * 4 + 4 + 1 = 53.
        return 12 * (octave - 1) + kOffset[letter - 'A'] + (sharp ? 1 : 0);
    }
    return atoi(tok);
}

void uiParseActions(FILE *f)
{
    char buf[kLineBuffer];
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = '\0';
        parseLine(buf);
    }
}

ActionPair *getActionPair(int id)
{
    for (ActionPair *p = g_actionPairs; p; p = p->next) {
        if (p->id == id)
            return p;
    }
    return nullptr;
}

ActionPair *actionPairsHead()
{
    return g_actionPairs;
}

// Returns 0 even if the file cannot be opened, in which case the table stays as it was. Loading
// adds to the table, so a reload calls DeleteActions first.
int ProcessActions(const char *path)
{
    UI_NOTICE("Enter : %s", "ProcessActions");
    FILE *f = fopen(zel::RootPath(path).c_str(), "re");
    if (!f) {
        UI_ERROR("Could not open action file %s", path);
    } else {
        uiParseActions(f);
        fclose(f);
    }
    fflush(stdout);
    UI_NOTICE("Exit : %s", "ProcessActions");
    return 0;
}

// Leaves the head null, so a later load starts from an empty table and a second call does nothing
// more than wait.
void DeleteActions()
{
    // playback reads the steps: let the current alert finish first
    std::lock_guard<std::mutex> g(g_alertLock);
    uiWaitForThreadsToFinish((1u << TID_TONE) | (1u << TID_VIBRATE));
    while (g_actionPairs) {
        ActionPair *n = g_actionPairs->next;
        freeList(g_actionPairs->tones);
        freeList(g_actionPairs->vibes);
        delete g_actionPairs;
        g_actionPairs = n;
    }
}

void uiWaitForAlerts()
{
    std::lock_guard<std::mutex> g(g_alertLock);
    uiWaitForThreadsToFinish((1u << TID_TONE) | (1u << TID_VIBRATE));
}

void uiPlayAlerts(int id)
{
    const configParams_t *c = uiConfig();
    if (uiInCovertMode()) {
        // In covert mode just these ids go on; the others return before taking the lock.
        switch (id) {
        case 2: case 5: case 6: case 9: case 15: case 17: case 29: case 30:
            break;
        default:
            return;
        }
    }
    if (id == 3 && c->lowPowerModeAlert == 0) {
        UI_NOTICE("Sleep alert disabled due to LowPowerModeAlert is false");
        return;
    }
    // The lock is held from the wait until the workers are started, so DeleteActions cannot free
    // the steps between lookup and start. The call returns while the alert is still playing; the
    // next alert does the waiting.
    std::lock_guard<std::mutex> g(g_alertLock);
    uiWaitForThreadsToFinish((1u << TID_TONE) | (1u << TID_VIBRATE));
    const ActionPair *p = getActionPair(id);
    const action *tones = p ? p->tones : nullptr;
    const action *vibes = p ? p->vibes : nullptr;
    UI_NOTICE("Playing action %d at %p, %p", id, static_cast<const void *>(tones), static_cast<const void *>(vibes));
    // Bit 0 enables tones and bit 1 vibration, and the listed ids play regardless of their bit.
    // With mode 0, id 21 still gets both; with mode 1, id 5 gets its tone from the bit and its
    // vibration from the list.
    uint32_t mode = c->alertMode;
    if (((mode & 1) || id == 21 || id == 22 || id == 23) && tones)
        uiStartWorker(TID_TONE, playAction, new PlayJob{kToneJob, tones});
    if (((mode & 2) || id == 2 || id == 5 || id == 6 || id == 15 || id == 17 || id == 21) && vibes)
        uiStartWorker(TID_VIBRATE, playAction, new PlayJob{kVibeJob, vibes});
}
