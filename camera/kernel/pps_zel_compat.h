/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The calls of pps_zel_kavro that differ between the camera's 2.6.37 DaVinci
 * kernel and current kernels (6.1 and on).
 */
#ifndef PPS_ZEL_COMPAT_H
#define PPS_ZEL_COMPAT_H

#include <linux/version.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/pps_kernel.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 0, 0)

#include <linux/time.h>
#include <mach/mux.h>

/* selects a DM365 pin-multiplexer table entry */
#define pps_zel_pinmux(entry) ((void)davinci_cfg_reg(entry))
#define pps_zel_irq_wake(irq) set_irq_wake((irq), 1)
#define pps_zel_gpio_to_irq(gpio) __gpio_to_irq(gpio)
/* the PPS device's struct device is a pointer here */
#define PPS_ZEL_DEV(pps) ((pps)->dev)

/* Raw monotonic and wall-clock time read together: interrupts masked and
 * preemption off around the read; a pending reschedule runs when
 * preemption comes back. */
static inline void pps_zel_read_times(struct pps_event_time *ts)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	getnstime_raw_and_real(&ts->ts_raw, &ts->ts_real);
	local_irq_restore(flags);
	preempt_enable();
}

#else

/* pins come from the board description: nothing to select */
#define pps_zel_pinmux(entry) do { } while (0)
#define pps_zel_irq_wake(irq) irq_set_irq_wake((irq), 1)
#define pps_zel_gpio_to_irq(gpio) gpio_to_irq(gpio)
/* the PPS device's struct device is embedded */
#define PPS_ZEL_DEV(pps) (&(pps)->dev)

/* fills the wall-clock time, and the raw time with CONFIG_NTP_PPS */
static inline void pps_zel_read_times(struct pps_event_time *ts)
{
	pps_get_ts(ts);
}

#endif

#endif /* PPS_ZEL_COMPAT_H */
