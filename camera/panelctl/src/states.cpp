// The UI state stacks: template operations, name tables and the run-stack
// handlers that make one state displace others.
#include "states.h"

#include "panelctl.h"
#include "ui_log.h"

#include <algorithm>

// Keeps three stacks of states whose top is the current one, and lets handlers rearrange a stack
// as states come and go. set runs the entry handlers before it pushes, and clear runs the exit
// handlers before it removes. Handlers run under the stack's lock and call back into the same
// stack, so the lock has to be recursive and each operation looks at the stack again once they
// return. initializeStates fills in the names, the first two states and the handlers, most of
// which come from one displacement table.
state_stack<run_state> run_states(UNDEFINED);
state_stack<error_state> error_states(NO_ERROR);
state_stack<message_state> message_states(NO_MESSAGE);

// An empty stack reports the default state, which is not actually stored.
template <typename T> T state_stack<T>::get()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return stack_.empty() ? default_ : stack_.back();
}

// Searches at every depth, not just the top. The default reported for an empty stack does not
// count as set.
template <typename T> bool state_stack<T>::is_state_set(T state)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return std::find(stack_.begin(), stack_.end(), state) != stack_.end();
}

template <typename T> void state_stack<T>::set(T state)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    T current = get();
    // Setting the top state again runs no handlers. A state lying deeper is not caught here and
    // can end up on the stack twice.
    if (state == current)
        return;
    {
        std::lock_guard<std::recursive_mutex> again(lock_);
        auto handlers = entry_; // a handler may not register more, but stay safe
        // Handlers run in the order they were registered. One keyed with the default state runs
        // for every state.
        for (auto &h : handlers) {
            if (h.first == state || h.first == default_)
                h.second(current, state);
        }
    }
    // Handlers may have uncovered the wanted state. With PRE_RECORDING on top of RECORDING,
    // setting RECORDING removes the former, and a second RECORDING must not be pushed.
    if (get() != state) {
        UI_INFO(">>>Adding %s state: %s", name_.c_str(), display_state(state).c_str());
        stack_.push_back(state);
        display();
    }
}

template <typename T> T state_stack<T>::clear()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (stack_.empty())
        return default_;
    T top = stack_.back();
    UI_INFO(">>>Clearing %s State: %s", name_.c_str(), display_state(top).c_str());
    T below = stack_.size() > 1 ? stack_[stack_.size() - 2] : default_;
    // Exit handlers still see the state on the stack, together with the one that will surface.
    process_exit_handlers(top, below);
    // A handler may already have removed the state; popping blindly would then take the one below
    // it.
    if (!stack_.empty() && stack_.back() == top)
        stack_.pop_back();
    display();
    return top;
}

// Removes the topmost occurrence of a state and leaves duplicates further down. If the state is
// absent, no handler runs.
template <typename T> void state_stack<T>::clear(T state)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (stack_.empty())
        return;
    if (stack_.back() == state) {
        clear();
        return;
    }
    for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i] != state)
            continue;
        UI_INFO(">>>Clearing %s State: %s (NOT OFF THE TOP)", name_.c_str(), display_state(state).c_str());
        // For a buried state the handlers get the current top as the other state, not its
        // neighbour below.
        process_exit_handlers(state, stack_.back());
        // Checked again because handlers can shrink or shift the stack, which would make the index
        // stale.
        if (i < stack_.size() && stack_[i] == state)
            stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
        display();
        return;
    }
}

template <typename T> void state_stack<T>::process_exit_handlers(T removed, T other)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto handlers = exit_;
    for (auto &h : handlers) {
        if (h.first == removed || h.first == default_)
            h.second(removed, other);
    }
}

template <typename T> void state_stack<T>::display()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The filter is asked first so that the name strings are not built for lines that would be
    // dropped.
    if (names_.empty() || !tf_isFilterPassed(__FILE__, __LINE__, __func__, TL_INFO))
        return;
    UI_INFO(">>>Current %s States (%d)", name_.c_str(), static_cast<int>(stack_.size()));
    for (size_t i = stack_.size(); i-- > 0;)
        UI_INFO(">>> %d %s", static_cast<int>(i), display_state(stack_[i]).c_str());
}

template <typename T> std::string state_stack<T>::display_state(T state)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto &n : names_) {
        if (n.first == state)
            return n.second;
    }
    return "Unknown";
}

// Makes several operations on the stack appear as one to other threads. The function must not wait
// for a thread that needs this stack, or both would hang.
template <typename T> void state_stack<T>::execute(const std::function<void()> &fn)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    fn();
}

template <typename T> void state_stack<T>::set_names(std::vector<std::pair<T, std::string>> names)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    names_ = std::move(names);
}

template <typename T> void state_stack<T>::set_name(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    name_ = name;
}

template <typename T> void state_stack<T>::add_entry_handler(T key, Handler h)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    entry_.emplace_back(key, std::move(h));
}

template <typename T> void state_stack<T>::add_exit_handler(T key, Handler h)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    exit_.emplace_back(key, std::move(h));
}

// Empties the stack and is not a test. No exit handlers run for the dropped states.
template <typename T> void state_stack<T>::empty()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    stack_.clear();
}

template <typename T> std::vector<T> state_stack<T>::contents()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return stack_;
}

// Replaces the contents, last element on top, without running any handler.
template <typename T> void state_stack<T>::assign(std::vector<T> states)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    stack_ = std::move(states);
}

// Drops names and handlers too, so initializeStates is needed before displacement works again.
template <typename T> void state_stack<T>::reset()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    stack_.clear();
    names_.clear();
    name_.clear();
    entry_.clear();
    exit_.clear();
}

// The member definitions live in this source file, so the types used elsewhere have to be
// instantiated here; another state type needs its own line.
template class state_stack<run_state>;
template class state_stack<error_state>;
template class state_stack<message_state>;

namespace {

#define NAME(s) {s, #s}
const std::pair<run_state, const char *> kRunNames[] = {
    NAME(UNDEFINED), NAME(STARTING_UP), NAME(PRE_RUNNING), NAME(PRE_RUNNING_DOCKED),
    NAME(PRE_RUNNING_NOT_DOCKED), NAME(RUNNING), NAME(DOCKED_FULL_BATTERY), NAME(PRE_RECORDING),
    NAME(RECORDING), NAME(RECORDING_PERIODIC_ALERT), NAME(RECORDING_MAX_EVENT_TIME_WARNING),
    NAME(RECORDING_MAX_EVENT_TIME_WARNING_CANCELED), NAME(RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE),
    NAME(RECORDING_MAX_EVENT_TIME_EXPIRED), NAME(STOP_RECORD_IGNORED), NAME(BACKLIGHT_START),
    NAME(BACKLIGHT), NAME(BACKLIGHT_DOCKED), NAME(BACKLIGHT_CANCEL), NAME(INFO_CYCLE_DELAY),
    NAME(PRE_SELECTION), NAME(SELECTION), NAME(SELECTION_RESTART), NAME(POST_SELECTION),
    NAME(POST_SELECTION_GROUP), NAME(DOCKED), NAME(PRE_DOCKED_FULL_BATTERY), NAME(MOBILE_CHARGER_FULL_BATTERY),
    NAME(UPDATING), NAME(DOWNLOADING), NAME(DOWNLOADING_DONE), NAME(STAGING), NAME(STAGING_DONE),
    NAME(DISPLAY_SERIAL), NAME(STATE_MFD), NAME(CREATING_RATF), NAME(CONFIGURING), NAME(SLEEPING),
    NAME(SHUTTING_DOWN), NAME(SHUT_DOWN), NAME(LOW_BATTERY_SHUT_DOWN), NAME(MUTED_AUDIO), NAME(GPS_LOCK),
};
const std::pair<error_state, const char *> kErrorNames[] = {NAME(NO_ERROR), NAME(ERROR), NAME(SENSOR_DISCONNECTED)};
const std::pair<message_state, const char *> kMessageNames[] = {
    NAME(NO_MESSAGE), NAME(SENSOR_CONNECTING), NAME(CHECKOUT_ALERT), NAME(SLEEP_WARNING),
    NAME(POWER_OFF_WARNING), NAME(POWER_CHANGE_WARNING_CANCEL), NAME(CRITICAL_DONE), NAME(UPLOAD_DONE),
    NAME(EXPORT_IN_PROGRESS), NAME(QUESTION_OFF), NAME(QUESTION_RECORD_OFF), NAME(STATE_CAPTURE),
    NAME(REPAIR_FAT), NAME(SECURED),
};
#undef NAME
// Catches a missing row by count alone; a repeated row in place of a missing one would pass.
static_assert(sizeof kRunNames / sizeof kRunNames[0] == RUN_STATE_COUNT, "43 run states");
static_assert(sizeof kMessageNames / sizeof kMessageNames[0] == MESSAGE_STATE_COUNT, "14 message states");

template <typename T, size_t N> std::vector<std::pair<T, std::string>> names(const std::pair<T, const char *> (&table)[N])
{
    std::vector<std::pair<T, std::string>> out;
    for (const auto &row : table)
        out.emplace_back(row.first, row.second);
    return out;
}

// One row of the displacement table: entering key removes these states.
struct Displaces {
    run_state key;
    // Cleared in this order; states not on the stack are skipped.
    std::vector<run_state> removes;
};

// Removal goes through clear, so exit handlers take part: entering RUNNING removes DOCKED, which
// in turn restarts the wait for charging.
const Displaces kDisplaces[] = {
    /* rows 1 to 3 (SLEEPING, DOCKED entry and exit) are registered apart */
    {PRE_DOCKED_FULL_BATTERY, {STARTING_UP, PRE_RUNNING_DOCKED, STAGING_DONE, BACKLIGHT}},
    {CONFIGURING, {STARTING_UP}},
    {PRE_RUNNING, {CONFIGURING, BACKLIGHT_DOCKED, SLEEPING, STAGING_DONE}},
    {PRE_RUNNING_DOCKED, {PRE_RUNNING, SLEEPING}},
    {PRE_RUNNING_NOT_DOCKED, {PRE_RUNNING, PRE_RUNNING_DOCKED, DOCKED, DOCKED_FULL_BATTERY, SLEEPING}},
    {STAGING, {BACKLIGHT_DOCKED, PRE_RUNNING_DOCKED, PRE_RUNNING}},
    {BACKLIGHT_START, {INFO_CYCLE_DELAY, PRE_RUNNING_NOT_DOCKED, STAGING}},
    {BACKLIGHT, {BACKLIGHT_START}},
    {BACKLIGHT_CANCEL, {BACKLIGHT}},
    {STAGING_DONE, {BACKLIGHT, STAGING}},
    {BACKLIGHT_DOCKED, {INFO_CYCLE_DELAY, STAGING_DONE}},
    {RUNNING,
     {INFO_CYCLE_DELAY, STAGING_DONE, POST_SELECTION, POST_SELECTION_GROUP, DOCKED, PRE_DOCKED_FULL_BATTERY,
      DOCKED_FULL_BATTERY, PRE_RUNNING, PRE_RUNNING_NOT_DOCKED, BACKLIGHT, BACKLIGHT_DOCKED, SLEEPING,
      RECORDING_MAX_EVENT_TIME_WARNING}},
    {DOCKED_FULL_BATTERY,
     {STAGING_DONE, POST_SELECTION, PRE_DOCKED_FULL_BATTERY, PRE_RUNNING_NOT_DOCKED, PRE_RUNNING, BACKLIGHT,
      SLEEPING}},
    {PRE_RECORDING, {INFO_CYCLE_DELAY, SLEEPING, SELECTION, SELECTION_RESTART}},
    {RECORDING, {INFO_CYCLE_DELAY, PRE_RECORDING, SLEEPING}},
    {PRE_SELECTION, {RECORDING_MAX_EVENT_TIME_EXPIRED, RECORDING, RECORDING_MAX_EVENT_TIME_WARNING}},
    {SELECTION_RESTART, {PRE_SELECTION, SELECTION}},
    {SELECTION, {SELECTION_RESTART}},
    {POST_SELECTION_GROUP, {PRE_SELECTION, BACKLIGHT, SELECTION_RESTART, SELECTION}},
    {POST_SELECTION, {PRE_SELECTION, BACKLIGHT, SELECTION_RESTART, SELECTION}},
    {SHUTTING_DOWN, {BACKLIGHT_DOCKED, UPDATING, RUNNING}},
    {SHUT_DOWN, {SHUTTING_DOWN}},
    {SLEEPING, {PRE_RUNNING_NOT_DOCKED, PRE_RUNNING_DOCKED}},
    {RECORDING_MAX_EVENT_TIME_WARNING_CANCELED, {RECORDING_MAX_EVENT_TIME_WARNING}},
    {DOWNLOADING_DONE, {DOWNLOADING}},
};

} // namespace

// A second call without reset would append the handlers again.
void initializeStates()
{
    run_states.set_names(names(kRunNames));
    run_states.set_name("Run");
    // These two are set before any handler exists, so nothing is displaced and the stack starts as
    // RUNNING with STARTING_UP on top.
    run_states.set(RUNNING);
    run_states.set(STARTING_UP);
    error_states.set_names(names(kErrorNames));
    error_states.set_name("Error");
    message_states.set_names(names(kMessageNames));
    message_states.set_name("Message");

    // Takes the message stack's lock while holding the run stack's. Code that nests them the other
    // way round could deadlock.
    run_states.add_entry_handler(SLEEPING, [](const run_state &, const run_state &) {
        message_states.clear(SLEEP_WARNING);
    });
    run_states.add_entry_handler(DOCKED, [](const run_state &, const run_state &) {
        // Docking wipes the stack without exit handlers and rebuilds it; once set pushes the new
        // state, it holds RUNNING with DOCKED on top.
        run_states.empty();
        run_states.set(RUNNING);
    });
    run_states.add_exit_handler(DOCKED, [](const run_state &, const run_state &) { uiDisplaySetWaitForCharge(); });
    for (const Displaces &row : kDisplaces) {
        // Captured by value, so each handler owns its list.
        const std::vector<run_state> removes = row.removes;
        run_states.add_entry_handler(row.key, [removes](const run_state &, const run_state &) {
            for (run_state s : removes)
                run_states.clear(s);
        });
    }
    // UNDEFINED is this stack's default, so the handler runs for every state. GPS_LOCK thus gives
    // way to whatever comes next: RUNNING, GPS_LOCK followed by MUTED_AUDIO leaves RUNNING,
    // MUTED_AUDIO.
    run_states.add_entry_handler(UNDEFINED, [](const run_state &, const run_state &requested) {
        if (requested != GPS_LOCK)
            run_states.clear(GPS_LOCK);
    });
}
