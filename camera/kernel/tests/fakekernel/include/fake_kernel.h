/* Fake kernel interfaces for compiling pps_zel_kavro in user space. Every
 * call goes to fake_kernel.c, which records it. FAKE_KERNEL_MODERN selects
 * the current-kernel flavour; the default is the camera's 2.6.37. */
#ifndef FAKE_KERNEL_H
#define FAKE_KERNEL_H

#include <stdbool.h>
#include <stddef.h>

#include "fake_record.h"

/* Each part takes its own bits, so versions compare as plain numbers: 2.6.37 is 132645, 3.0.0 is
   196608 and 6.1.0 is 393472. The test against 3.0.0 in pps_zel_compat.h therefore splits the two
   flavours. */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#ifdef FAKE_KERNEL_MODERN
#define LINUX_VERSION_CODE KERNEL_VERSION(6, 1, 0)
#else
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 37)
#define CONFIG_NTP_PPS 1 /* the camera's kernel has it */
#endif

/* The numbers are positive as in Linux; kernel functions return them negated, so -ENODEV is -19. */
#define ENODEV 19
#define EBUSY 16
#define EINVAL 22

#define __init
#define __exit

/* Only the address of fake_this_module matters, for comparison with the owner field. */
struct module {
    int unused;
};
extern struct module fake_this_module;
#define THIS_MODULE (&fake_this_module)
/* This defines a global function pointer, which lets a test call the module's static init
   function. Two modules in one program would define the same symbol twice. */
#define module_init(fn) int (*fake_module_init)(void) = fn
#define module_exit(fn) void (*fake_module_exit)(void) = fn
#define MODULE_LICENSE(s) const char fake_module_license[] = s
#define MODULE_DESCRIPTION(s) const char fake_module_description[] = s

/* The level is a string literal joined to the front of the format, so it stays in the recorded
   text: a KERN_ERR line starts with "<3>". */
#define KERN_ERR "<3>"
#define KERN_NOTICE "<5>"
#define KERN_DEBUG "<7>"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct device {
    const char *name;
};
void fake_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define dev_printk(level, dev, ...) fake_dev_printk(level, dev, __VA_ARGS__)

#define MAX_ERRNO 4095
/* Errors occupy the top 4095 address values. ERR_PTR(-19) falls in that range, while the address
   of a real object doesn't. */
#define IS_ERR_VALUE(x) ((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR_VALUE((unsigned long)ptr); }

/* interrupts */
typedef enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1 } irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int, void *);
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev);
const void *free_irq(unsigned int irq, void *dev);
void enable_irq(unsigned int irq);
#ifdef FAKE_KERNEL_MODERN
int irq_set_irq_wake(unsigned int irq, unsigned int on);
#else
int set_irq_wake(unsigned int irq, unsigned int on);
#endif
unsigned long fake_local_irq_save(void);
void fake_local_irq_restore(unsigned long flags);
void preempt_disable(void);
void preempt_enable(void);
/* This has to be a macro because it assigns to the caller's variable, which is passed by name and
   not by address. */
#define local_irq_save(flags) ((flags) = fake_local_irq_save())
#define local_irq_restore(flags) fake_local_irq_restore(flags)

/* GPIO */
int gpio_request(unsigned gpio, const char *label);
int gpio_direction_input(unsigned gpio);
int gpio_set_debounce(unsigned gpio, unsigned debounce);
int gpio_export(unsigned gpio, bool direction_may_change);
void gpio_free(unsigned gpio);
#ifdef FAKE_KERNEL_MODERN
int gpio_to_irq(unsigned gpio);
#else
int __gpio_to_irq(unsigned gpio);
int davinci_cfg_reg(unsigned long reg_cfg);
#endif

/* PPS core */
struct fake_ts {
    /* The type is long long in both flavours, so the journal can print it with %lld. */
    long long tv_sec;
    long tv_nsec;
};
#define PPS_MAX_NAME_LEN 32
/* Each constant is a separate bit, so they combine with OR. The driver's mode comes to 0x1151 and
   its default parameters to 0x1011, and the journal shows them in that form. */
#define PPS_CAPTUREASSERT 0x01
#define PPS_CAPTURECLEAR 0x02
#define PPS_OFFSETASSERT 0x10
#define PPS_ECHOASSERT 0x40
#define PPS_CANWAIT 0x100
#define PPS_TSFMT_TSPEC 0x1000

struct pps_device;
struct pps_source_info {
    char name[PPS_MAX_NAME_LEN];
    char path[PPS_MAX_NAME_LEN];
    int mode;
    void (*echo)(struct pps_device *pps, int event, void *data);
    struct module *owner;
    struct device *dev;
};
/* The raw time exists only with CONFIG_NTP_PPS, so code that touches ts_raw needs the same
   condition. */
struct pps_event_time {
#ifdef CONFIG_NTP_PPS
    struct fake_ts ts_raw;
#endif
    struct fake_ts ts_real;
};
/* The device is embedded in one flavour and a pointer in the other. PPS_ZEL_DEV in
   pps_zel_compat.h hides the difference from the driver. */
struct pps_device {
    struct pps_source_info info;
#ifdef FAKE_KERNEL_MODERN
    struct device dev;
#else
    struct device *dev;
#endif
};
struct pps_device *pps_register_source(struct pps_source_info *info, int default_params);
void pps_unregister_source(struct pps_device *pps);
void pps_event(struct pps_device *pps, struct pps_event_time *ts, int event, void *data);
#ifdef FAKE_KERNEL_MODERN
void pps_get_ts(struct pps_event_time *ts);
#else
void getnstime_raw_and_real(struct fake_ts *ts_raw, struct fake_ts *ts_real);
#endif

#endif
