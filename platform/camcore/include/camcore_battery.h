/*
 * Charger and battery facts of the power microcontroller, read from files
 * under "/run/camcore/board/" like the other board facts.
 */
#ifndef CAMCORE_BATTERY_H
#define CAMCORE_BATTERY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Unsigned system value index (0: the microcontroller's firmware version)
 * from "/run/camcore/board/uint<index>": 0 and *out set, or -1 when the
 * file is missing or holds no number (*out untouched). */
int zelGetSystemUnsignedInt(int index, unsigned *out);
/* "battery_fault" (default 0): bit 7 watchdog, bit 6 boost fault, bits 5-4
 * charge fault, bit 3 over-voltage, bits 2-0 temperature sensor. */
int getBatteryFault(void);
/* "battery_status" (default 0): bits 7-6 supply, bits 5-4 charge state,
 * bit 2 power good, bit 1 thermal regulation, bit 0 VSYS regulation. */
int getBatteryStatus(void);
/* "battery_rate" (default 0). */
int getBatteryRate(void);
/* "adc_stuck" (default 0); clearAdcStuckState writes 0 there and journals
 * the call. */
int getAdcStuckState(void);
void clearAdcStuckState(void);
/* "pchrg" (default 0). */
int getPChrg(void);

#ifdef __cplusplus
}
#endif

#endif
