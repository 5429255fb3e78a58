/*
 * Sensor head, LEDs and sensor FPGA control of the capture daemon.
 *
 * The two-piece variant's head is reached through the sensor FPGA's sysfs
 * attributes (SENSOR_FPGA_DIR), its registers, the link-reset line and two
 * I2C devices (the deserializer and the LED/keypad controller). Messages go
 * out through libcamcore: MSG_SENSOR_* to their subscribers, or to
 * "panelctl" while docked. All routines run on the control loop's thread.
 */
#ifndef MEDIAHW_SENSOR_H
#define MEDIAHW_SENSOR_H

#include "mediahw/state.h"

#define SENSOR_FPGA_DIR "/sys/bus/i2c/drivers/sensor-fpga/1-0041/"
#define SENSOR_LINK_RESET_GPIO "/sys/class/gpio/gpio69/value"

enum {
    DESERIALIZER_REMOTE_ADDRESS = 0x60,
    LM8330_ADDRESS = 0x44,
    SENSOR_LOCK_UNKNOWN = 0,
    SENSOR_LOCK_DISCONNECTED = 1,
    SENSOR_LOCK_CONNECTED = 2,
    SENSOR_KIND_NONE = 1,
    SENSOR_KIND_SHIRT = 3,
    LED_LEVEL_COUNT = 11, // levels 0-9, then the table's last entry
};

/* LED drive values: rows 0/1 record/power LED of the cable head, rows 2/3
 * of the shirt-mounted head. */
extern const int32_t ledLevels[4][LED_LEVEL_COUNT];

/* The drive value of one LED: row of ledLevels, level clamped to the
 * row's last entry. */
int32_t ledDriveValue(int row, unsigned level);

/* The head's link is up (sensor_channel reads non-zero). An attribute that
 * cannot be read counts as down. */
bool isSensorChannelActive(void);
/* on == 1: blank picture and silence; anything else: live picture and sound. */
void setGreenScreenAndSilence(int on);
/* Sensor power; with a two-piece head the green-screen state is kept. */
void setSensorPower(MediaHwState &s, int on);
/* Drops the link so that the next active channel runs a full start-up. */
void forceCableInterrupt(MediaHwState &s);
/* Bit 7 of FPGA register 4: 0 makes the FPGA ignore the head's button. */
void fpgaIgnoreRemoteButton(int ignore);
/* Drives the head's record and power LEDs from the brightness, night mode,
 * covert mode, sleep and recording state. Nothing without a mapped
 * configuration or with sensorType 1. */
void setLeds(MediaHwState &s);
/* Programs the deserializer and the LED controller. */
void configureSensorLeds(void);
/* Programs a head: 0 on success, 1 on failure. */
int configureTwoPieceSensor(MediaHwState &s);
/* Brings a newly connected head into service. */
void startUpSensor(MediaHwState &s);
/* Follows the head's link: start-up on a new link, announce and reset on a
 * lost one. */
void checkSensorLock(MediaHwState &s);
/* Zeroes lastAudioCount, lastVideoCount, avCheckCount and avFaultCount. */
void resetFrameCheckCounters(MediaHwState &s);

/* Start-up programming of a one-piece sensor (not on board type 4): driver
 * and codec start, sensor registers, microphone check, sensor power off.
 * Failures are reported (MSG_ERROR 100, 35, 36) and the sequence goes on. */
void configureSensor(MediaHwState &s);

#endif
