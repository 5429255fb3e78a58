/*
 * Low-battery, dock and display facts of the power microcontroller. On
 * this machine they are board facts: files under "/run/camcore/board/"
 * below ZEL_ROOT, read at every call so a test can change them while a
 * daemon runs (the battery voltage is getBatteryVolts in camcore.h).
 *   low_battery        decimal, non-zero = battery low (default 0)
 *   dock_type          one letter: 'T' transfer station, 'U' USB base,
 *                      'M' mobile charger (missing: 0, no dock)
 *   backlight_allowed  decimal, 0 = the display must stay dark (default 1)
 */
#ifndef CAMCORE_DOCK_H
#define CAMCORE_DOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the battery is low, else 0. */
int getLowBatteryState(void);
/* 'T', 'U', 'M', or 0 when the camera sits in no dock. */
int getDockType(void);
/* 1 when the board lets the display backlight be switched on, else 0. */
int isBacklightAllowed(void);

#ifdef __cplusplus
}
#endif

#endif
