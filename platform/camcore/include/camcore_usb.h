/*
 * Camera common library: the USB device port and the kernel module list
 * (the stand-in's additions for the USB connection daemon).
 *
 * usbChangeMode and every PHY call append a journal line (see camcore.h):
 * "<process> usbChangeMode <mode> <arg>". The PHY's power state is the
 * board fact "usb_phy_power" under "/run/camcore/board/" (default 0, off).
 */
#ifndef CAMCORE_USB_H
#define CAMCORE_USB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Mode 1 with arg 0 before a gadget is loaded and arg 1 after; mode 4 with
 * arg 0 turns the PHY off. 0, or -1 when the journal cannot be written. */
int usbChangeMode(int mode, int arg);
/* Non-zero while the USB PHY is powered. */
int checkUsbPhyPower(void);

/* 1 when the kernel module list "/proc/modules" (under ZEL_ROOT) names a
 * loaded module called name, 0 when it does not, -1 when the list cannot
 * be read. */
int isModuleLoaded(const char *name);

#ifdef __cplusplus
}
#endif

#endif
