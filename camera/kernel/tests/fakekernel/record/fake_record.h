/* What the fake kernel records, for the user-space tests of the module:
 * a journal of every call (one text line each, log lines included) and the
 * failures a test asks for. Plain C, no kernel types. */
#ifndef FAKE_RECORD_H
#define FAKE_RECORD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Journal: oldest first. */
int fake_journal_count(void);
const char *fake_journal_line(int i);
void fake_reset(void);

/* Makes the named call ("gpio_request", "gpio_direction_input",
 * "gpio_set_debounce", "pps_register_source", "gpio_to_irq",
 * "request_threaded_irq") return result (a failure) from now on. */
void fake_fail(const char *call, int result);

/* Resources still held: GPIO lines requested, PPS sources, interrupts. */
int fake_gpio_held(void);
int fake_pps_held(void);
int fake_irq_held(void);

/* An edge on the GPIO 6 line (1 rising, 0 falling): runs the handler when
 * its trigger matches and the interrupt is enabled. */
void fake_gpio_edge(int rising);
/* The PPS core calling the source's echo function for event. */
void fake_pps_echo(int event);
/* The times the next read returns. */
void fake_set_times(long long rawSec, long rawNsec, long long realSec, long realNsec);

/* The module's entry points and information, defined by module_init,
 * module_exit, MODULE_LICENSE and MODULE_DESCRIPTION. */
extern int (*fake_module_init)(void);
extern void (*fake_module_exit)(void);
extern const char fake_module_license[];
extern const char fake_module_description[];

#ifdef __cplusplus
}
#endif

#endif
