/* The fake kernel behind fake_kernel.h: records every call in a journal and
 * fails the calls a test names. */
#include "fake_kernel.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* FAKE_IRQ is the interrupt number that GPIO 6 maps to; toIrq derives the others from it. */
enum { MAX_LINES = 512, LINE_LEN = 256, FAKE_IRQ = 70 };

/* Lines are stored in call order and lines counts those in use. Each entry holds at most 255
   characters and its terminator. */
static char journal[MAX_LINES][LINE_LEN];
static int lines;

/* There is room for eight planned failures, with call names of up to 31 characters. Entries stay
   in force until fake_reset. */
static struct {
    char call[32];
    int result;
} failures[8];
static int nfailures;

/* The three held values go up on a successful acquire and down on release. After unloading, a
   value above zero means something was kept, and one below zero means it was released too often. */
static int gpioHeld, ppsHeld, irqHeld, irqEnabled, irqMasked, preemptOff;
static irq_handler_t handler;
static unsigned long handlerFlags;
static void *handlerDev;
/* There is only one PPS device, so registering again overwrites it and returns the same address. */
static struct pps_device fakePps;
#ifndef FAKE_KERNEL_MODERN
/* In the older flavour pps_device holds a pointer to its device, so the device needs storage of
   its own. */
static struct device fakePpsDev = {"pps0"};
#endif
/* The raw and wall-clock values differ in both fields, so a swap of the two would show in the
   journal. */
static struct fake_ts nextRaw = {100, 5}, nextReal = {1700000000, 6};

struct module fake_this_module;

static void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char *fmt, ...)
{
    /* Once 512 lines are stored, further ones are dropped silently and the earliest are kept. */
    if (lines >= MAX_LINES)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(journal[lines++], LINE_LEN, fmt, ap);
    va_end(ap);
}

int fake_journal_count(void) { return lines; }
/* An index out of range gives an empty string, not NULL, so the result can be compared directly.
   The pointer refers to the journal itself and its text may be overwritten after a reset. */
const char *fake_journal_line(int i) { return i >= 0 && i < lines ? journal[i] : ""; }

/* The times set with fake_set_times survive a reset. The handler's flags and dev pointer also
   stay, but aren't used while handler is NULL. */
void fake_reset(void)
{
    lines = 0;
    nfailures = 0;
    gpioHeld = ppsHeld = irqHeld = irqEnabled = irqMasked = preemptOff = 0;
    handler = NULL;
}

/* A ninth entry is ignored. Naming the same call twice has no effect on the result, since
   failing() returns the first match. */
void fake_fail(const char *call, int result)
{
    if (nfailures < 8) {
        snprintf(failures[nfailures].call, sizeof failures[nfailures].call, "%s", call);
        failures[nfailures++].result = result;
    }
}

/* Whether call is set to fail; its result goes to *result. */
static int failing(const char *call, int *result)
{
    for (int i = 0; i < nfailures; i++) {
        if (strcmp(failures[i].call, call) == 0) {
            *result = failures[i].result;
            return 1;
        }
    }
    return 0;
}

int fake_gpio_held(void) { return gpioHeld; }
int fake_pps_held(void) { return ppsHeld; }
int fake_irq_held(void) { return irqHeld; }

void fake_set_times(long long rawSec, long rawNsec, long long realSec, long realNsec)
{
    nextRaw.tv_sec = rawSec, nextRaw.tv_nsec = rawNsec;
    nextReal.tv_sec = realSec, nextReal.tv_nsec = realNsec;
}

/* The handler runs synchronously inside this call. Its own journal lines come between "edge
   rising" and "handler returned 1", because the handler is evaluated as an argument before note()
   runs. */
void fake_gpio_edge(int rising)
{
    note("edge %s", rising ? "rising" : "falling");
    unsigned long want = rising ? IRQF_TRIGGER_RISING : IRQF_TRIGGER_FALLING;
    /* An edge is delivered only to a handler that is registered, enabled and set for that
       direction. Otherwise the edge line stands alone. */
    if (handler && irqEnabled && (handlerFlags & want))
        note("handler returned %d", (int)handler(FAKE_IRQ, handlerDev));
}

/* The echo function is called whenever a source is registered; the mode bits aren't consulted. */
void fake_pps_echo(int event)
{
    if (ppsHeld && fakePps.info.echo)
        fakePps.info.echo(&fakePps, event, NULL);
}

int printk(const char *fmt, ...)
{
    char text[LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    /* The finished text is passed through "%s", so a percent sign in it isn't read as a format
       again. */
    note("%s", text);
    return n;
}

void fake_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    char text[LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    note("dev_printk %s %s%s", dev && dev->name ? dev->name : "(none)", level, text);
}

int request_threaded_irq(unsigned int irq, irq_handler_t h, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev)
{
    int r;
    /* The call is recorded before the planned failure is looked up, so refused calls are in the
       journal too. Pointers are written as 0 or 1 to keep the lines the same from run to run. */
    note("request_threaded_irq %u thread=%d flags=%#lx name=%s dev=%d", irq, thread_fn != NULL, flags, name,
         dev != NULL);
    if (failing("request_threaded_irq", &r))
        return r;
    /* The handler is stored but not yet enabled here; fake_gpio_edge reaches it only after
       enable_irq. */
    handler = h;
    handlerFlags = flags;
    handlerDev = dev;
    irqHeld++;
    return 0;
}

const void *free_irq(unsigned int irq, void *dev)
{
    note("free_irq %u dev=%d", irq, dev != NULL);
    handler = NULL;
    irqEnabled = 0;
    irqHeld--;
    return NULL;
}

void enable_irq(unsigned int irq)
{
    note("enable_irq %u", irq);
    irqEnabled = 1;
}

#ifdef FAKE_KERNEL_MODERN
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    note("irq_set_irq_wake %u %u", irq, on);
    return 0;
}
#else
int set_irq_wake(unsigned int irq, unsigned int on)
{
    note("set_irq_wake %u %u", irq, on);
    return 0;
}
#endif

unsigned long fake_local_irq_save(void)
{
    note("local_irq_save");
    irqMasked = 1;
    /* This fixed value is printed by fake_local_irq_restore, so the journal shows whether the
       caller gave back the flags it was handed. */
    return 0x5a;
}

void fake_local_irq_restore(unsigned long flags)
{
    note("local_irq_restore %#lx", flags);
    irqMasked = 0;
}

void preempt_disable(void)
{
    note("preempt_disable");
    preemptOff++;
}

void preempt_enable(void)
{
    note("preempt_enable");
    preemptOff--;
}

int gpio_request(unsigned gpio, const char *label)
{
    int r;
    note("gpio_request %u %s", gpio, label);
    if (failing("gpio_request", &r))
        return r;
    gpioHeld++;
    return 0;
}

int gpio_direction_input(unsigned gpio)
{
    int r;
    note("gpio_direction_input %u", gpio);
    return failing("gpio_direction_input", &r) ? r : 0;
}

int gpio_set_debounce(unsigned gpio, unsigned debounce)
{
    int r;
    note("gpio_set_debounce %u %u", gpio, debounce);
    return failing("gpio_set_debounce", &r) ? r : 0;
}

int gpio_export(unsigned gpio, bool direction_may_change)
{
    note("gpio_export %u %d", gpio, (int)direction_may_change);
    return 0;
}

void gpio_free(unsigned gpio)
{
    note("gpio_free %u", gpio);
    gpioHeld--;
}

/* GPIO 6 gives 70 and GPIO 7 gives 71. A planned failure under the name "gpio_to_irq" applies to
   both kernel flavours. */
static int toIrq(unsigned gpio)
{
    int r;
    return failing("gpio_to_irq", &r) ? r : FAKE_IRQ + (int)gpio - 6;
}

#ifdef FAKE_KERNEL_MODERN
int gpio_to_irq(unsigned gpio)
{
    note("gpio_to_irq %u", gpio);
    return toIrq(gpio);
}
#else
int __gpio_to_irq(unsigned gpio)
{
    note("__gpio_to_irq %u", gpio);
    return toIrq(gpio);
}

int davinci_cfg_reg(unsigned long reg_cfg)
{
    note("davinci_cfg_reg %lu", reg_cfg);
    return 0;
}
#endif

struct pps_device *pps_register_source(struct pps_source_info *info, int default_params)
{
    int r;
    note("pps_register_source name=%.32s path=%.32s mode=%#x echo=%d owner=%d dev=%d params=%#x", info->name,
         info->path, (unsigned)info->mode, info->echo != NULL, info->owner == THIS_MODULE, info->dev != NULL,
         (unsigned)default_params);
    /* The planned result reaches the caller only in the modern flavour, as an error pointer. The
       older flavour returns NULL whatever the number is. */
    if (failing("pps_register_source", &r))
#ifdef FAKE_KERNEL_MODERN
        return ERR_PTR(r);
#else
        return NULL;
#endif
    memset(&fakePps, 0, sizeof fakePps);
    fakePps.info = *info;
#ifdef FAKE_KERNEL_MODERN
    fakePps.dev.name = "pps0";
#else
    fakePps.dev = &fakePpsDev;
#endif
    ppsHeld++;
    return &fakePps;
}

void pps_unregister_source(struct pps_device *pps)
{
    note("pps_unregister_source %s", pps == &fakePps ? "ok" : "unknown");
    /* A pointer that isn't the registered device is recorded as "unknown" and leaves the count
       alone. */
    if (pps == &fakePps)
        ppsHeld--;
}

void pps_event(struct pps_device *pps, struct pps_event_time *ts, int event, void *data)
{
#ifdef CONFIG_NTP_PPS
    note("pps_event %s event=%#x raw=%lld.%09ld real=%lld.%09ld data=%d", pps == &fakePps ? "ok" : "unknown",
         (unsigned)event, ts->ts_raw.tv_sec, ts->ts_raw.tv_nsec, ts->ts_real.tv_sec, ts->ts_real.tv_nsec,
         data != NULL);
#else
    note("pps_event %s event=%#x real=%lld.%09ld data=%d", pps == &fakePps ? "ok" : "unknown", (unsigned)event,
         ts->ts_real.tv_sec, ts->ts_real.tv_nsec, data != NULL);
#endif
}

#ifdef FAKE_KERNEL_MODERN
void pps_get_ts(struct pps_event_time *ts)
{
    note("pps_get_ts");
    ts->ts_real = nextReal;
}
#else
void getnstime_raw_and_real(struct fake_ts *ts_raw, struct fake_ts *ts_real)
{
    /* The line records whether interrupts were masked and preemption was off at the moment of
       reading. Both are 1 when the call comes from pps_zel_read_times. */
    note("getnstime_raw_and_real masked=%d preempt_off=%d", irqMasked, preemptOff > 0);
    *ts_raw = nextRaw;
    *ts_real = nextReal;
}
#endif
