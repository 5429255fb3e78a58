/*
 * The three UI state stacks (run, error, message) and their template.
 *
 * The top of a stack is its current state; an empty stack reads as its
 * default state (0). Entry handlers run on set(), exit handlers when a
 * state leaves the stack, both in registration order; a handler keyed on
 * the default state runs for every state. Every operation holds the
 * stack's recursive mutex, handlers included, so a handler may change the
 * stack it was called from. A caller holding two stacks' locks takes the
 * run stack's before the message stack's.
 */
#ifndef PANELCTL_STATES_H
#define PANELCTL_STATES_H

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

enum run_state : int {
    UNDEFINED = 0,
    STARTING_UP,
    PRE_RUNNING,
    PRE_RUNNING_DOCKED,
    PRE_RUNNING_NOT_DOCKED,
    RUNNING,
    DOCKED_FULL_BATTERY,
    PRE_RECORDING,
    RECORDING,
    RECORDING_PERIODIC_ALERT,
    RECORDING_MAX_EVENT_TIME_WARNING,
    RECORDING_MAX_EVENT_TIME_WARNING_CANCELED,
    RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE,
    RECORDING_MAX_EVENT_TIME_EXPIRED,
    STOP_RECORD_IGNORED,
    BACKLIGHT_START,
    BACKLIGHT,
    BACKLIGHT_DOCKED,
    BACKLIGHT_CANCEL,
    INFO_CYCLE_DELAY,
    PRE_SELECTION,
    SELECTION,
    SELECTION_RESTART,
    POST_SELECTION,
    POST_SELECTION_GROUP,
    DOCKED,
    PRE_DOCKED_FULL_BATTERY,
    MOBILE_CHARGER_FULL_BATTERY,
    UPDATING,
    DOWNLOADING,
    DOWNLOADING_DONE,
    STAGING,
    STAGING_DONE,
    DISPLAY_SERIAL,
    STATE_MFD,
    CREATING_RATF,
    CONFIGURING,
    SLEEPING,
    SHUTTING_DOWN,
    SHUT_DOWN,
    LOW_BATTERY_SHUT_DOWN,
    MUTED_AUDIO,
    GPS_LOCK,
    RUN_STATE_COUNT
};

enum error_state : int { NO_ERROR = 0, ERROR, SENSOR_DISCONNECTED, ERROR_STATE_COUNT };

enum message_state : int {
    NO_MESSAGE = 0,
    SENSOR_CONNECTING,
    CHECKOUT_ALERT,
    SLEEP_WARNING,
    POWER_OFF_WARNING,
    POWER_CHANGE_WARNING_CANCEL,
    CRITICAL_DONE,
    UPLOAD_DONE,
    EXPORT_IN_PROGRESS,
    QUESTION_OFF,
    QUESTION_RECORD_OFF,
    STATE_CAPTURE,
    REPAIR_FAT,
    SECURED,
    MESSAGE_STATE_COUNT
};

template <typename T> class state_stack {
public:
    using Handler = std::function<void(const T &, const T &)>;

    explicit state_stack(T defaultState) : default_(defaultState) {}

    T get();
    bool is_state_set(T state);
    void set(T state);
    T clear();
    void clear(T state);
    void process_exit_handlers(T removed, T other);
    void display();
    std::string display_state(T state);
    // Runs fn under the stack's lock; an empty fn throws std::bad_function_call.
    void execute(const std::function<void()> &fn);

    // Set-up, used by initializeStates.
    void set_names(std::vector<std::pair<T, std::string>> names);
    void set_name(const std::string &name);
    void add_entry_handler(T key, Handler h);
    void add_exit_handler(T key, Handler h);
    // Empties the stack without running handlers or logging.
    void empty();

    // The stack bottom first (for tests and debugging).
    std::vector<T> contents();
    // Replaces the contents without handlers or logging (tests).
    void assign(std::vector<T> states);
    // Back to the state before initializeStates (tests).
    void reset();

private:
    std::recursive_mutex lock_;
    std::vector<T> stack_;
    std::vector<std::pair<T, std::string>> names_;
    T default_;
    std::string name_;
    std::vector<std::pair<T, Handler>> entry_;
    std::vector<std::pair<T, Handler>> exit_;
};

extern state_stack<run_state> run_states;
extern state_stack<error_state> error_states;
extern state_stack<message_state> message_states;

// Names the stacks and registers the run-stack handlers; the run stack then
// holds RUNNING under STARTING_UP.
void initializeStates();

#endif
