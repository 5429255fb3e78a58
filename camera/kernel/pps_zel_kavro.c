// SPDX-License-Identifier: GPL-2.0
/*
 * pps_zel_kavro: the GPS receiver's pulse-per-second output on GPIO 6 as a
 * kernel PPS source ("/dev/pps0"). Each rising edge is an assert event; the
 * line is also exported to sysfs for user-space polling.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/err.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/pps_kernel.h>

#include "pps_zel_compat.h"

// This number is used for the GPIO calls and the interrupt mapping. The pin-mux entry below
// belongs to the same pin, so the two must change together.
#define PPS_ZEL_GPIO 6
#define PPS_ZEL_PINMUX 90 /* DM365 pin-mux table entry of GPIO 6 */
// The unit is microseconds, as gpio_set_debounce takes it. Init treats a refusal as fatal, so the
// module doesn't load on a GPIO controller that can't debounce.
#define PPS_ZEL_DEBOUNCE 5
#define PPS_ZEL_GPIO_LABEL "pps_interrupt"
#define PPS_ZEL_IRQ_NAME "zel_pps"

/* written only by init and exit */
static struct pps_device *pps_zel_device;
static int pps_zel_irq;

// The event is a bit mask and each set bit adds its own word. The interrupt handler reports only
// assert events, which log as "echo assert ".
static void pps_zel_kavro_echo(struct pps_device *pps, int event, void *data)
{
	dev_printk(KERN_DEBUG, PPS_ZEL_DEV(pps), "echo %s %s\n",
		   (event & PPS_CAPTUREASSERT) ? "assert" : "",
		   (event & PPS_CAPTURECLEAR) ? "clear" : "");
}

// The mode lists what the source is able to do. What is switched on at the start is the smaller
// set passed to pps_register_source.
static struct pps_source_info pps_zel_info = {
	.name = "pps_zel_kavro",
	.path = "/dev/pps0",
	.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_ECHOASSERT |
		PPS_CANWAIT | PPS_TSFMT_TSPEC,
	.echo = pps_zel_kavro_echo,
	.owner = THIS_MODULE,
	.dev = NULL,
};

static irqreturn_t pps_zel_kavro_irq_handler(int irq, void *data)
{
	struct pps_event_time ts;

	// The time is read before anything else, because any work done first would be added to the
	// timestamp of the pulse.
	pps_zel_read_times(&ts);
	pps_event(pps_zel_device, &ts, PPS_CAPTUREASSERT, NULL);
	return IRQ_HANDLED;
}

// Resources are taken in the order GPIO, PPS source, interrupt, and the labels at the end release
// them in reverse. Each failure returns -ENODEV; the underlying code, where there is one, appears
// only in the log.
static int __init pps_zel_kavro_init(void)
{
	int ret;

	printk(KERN_NOTICE "%s: Initializing ZEL Kavro GPS-PPS device driver\n", __func__);

	pps_zel_pinmux(PPS_ZEL_PINMUX);

	ret = gpio_request(PPS_ZEL_GPIO, PPS_ZEL_GPIO_LABEL);
	if (ret) {
		printk(KERN_ERR "%s: Can't request the ZEL Kavro GPS-PPS GPIO6 line: %d\n", __func__, ret);
		return -ENODEV;
	}
	ret = gpio_direction_input(PPS_ZEL_GPIO);
	if (ret) {
		printk(KERN_ERR "%s: Can't make the ZEL Kavro GPS-PPS GPIO6 line an input: %d\n", __func__, ret);
		goto free_gpio;
	}
	ret = gpio_set_debounce(PPS_ZEL_GPIO, PPS_ZEL_DEBOUNCE);
	if (ret) {
		printk(KERN_ERR "%s: Can't set debounce on the ZEL Kavro GPS-PPS GPIO6 line: %d\n", __func__, ret);
		goto free_gpio;
	}
	// With false, user space can read the line but not change its direction. The result isn't
	// checked, so a failed export doesn't stop the driver from loading.
	gpio_export(PPS_ZEL_GPIO, false);

	pps_zel_device = pps_register_source(&pps_zel_info,
					     PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
	// The 2.6.37 kernel reports failure with NULL and current kernels with an error pointer, so
	// both are tested.
	if (IS_ERR_OR_NULL(pps_zel_device)) {
		pps_zel_device = NULL;
		printk(KERN_ERR "%s: Can't register ZEL Kavro GPS-PPS device with the kernel\n", __func__);
		goto free_gpio;
	}
	printk(KERN_NOTICE "%s: Registered ZEL Kavro GPS-PPS device with the kernel\n", __func__);

	pps_zel_irq = pps_zel_gpio_to_irq(PPS_ZEL_GPIO);
	if (pps_zel_irq < 0) {
		printk(KERN_ERR "%s: Can't map ZEL Kavro GPS-PPS GPIO6 to an IRQ\n", __func__);
		goto unregister;
	}
	printk(KERN_NOTICE "%s: Mapped ZEL Kavro GPS-PPS GPIO6 to an IRQ: %i\n", __func__, pps_zel_irq);

	// The source has to be registered by now, since the handler passes pps_zel_device on as soon
	// as a pulse arrives. With no thread function, all the work runs in interrupt context.
	ret = request_threaded_irq(pps_zel_irq, pps_zel_kavro_irq_handler, NULL,
				   IRQF_TRIGGER_RISING, PPS_ZEL_IRQ_NAME, NULL);
	if (ret) {
		printk(KERN_ERR "%s: Can't bind ZEL Kavro GPS-PPS GPIO6 to the interrupt handler: %d\n",
		       __func__, ret);
		goto unregister;
	}
	printk(KERN_NOTICE "%s: Bound ZEL Kavro GPS-PPS GPIO6 to the interrupt handler: %i\n",
	       __func__, pps_zel_irq);

	pps_zel_irq_wake(pps_zel_irq);
	enable_irq(pps_zel_irq);
	printk(KERN_NOTICE "%s: ZEL Kavro GPS-PPS IRQ device driver is enabled\n", __func__);
	return 0;

// This label falls through to free_gpio, so a failure after registration releases both the source
// and the GPIO.
unregister:
	pps_unregister_source(pps_zel_device);
	pps_zel_device = NULL;
free_gpio:
	gpio_free(PPS_ZEL_GPIO);
	return -ENODEV;
}

static void __exit pps_zel_kavro_exit(void)
{
	printk(KERN_NOTICE "%s: Exiting ZEL Kavro GPS-PPS device driver\n", __func__);
	/* no handler runs once the interrupt is freed, so the source can go */
	free_irq(pps_zel_irq, NULL);
	pps_unregister_source(pps_zel_device);
	gpio_free(PPS_ZEL_GPIO);
}

module_init(pps_zel_kavro_init);
module_exit(pps_zel_kavro_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ZEL Kavro PPS Client");
