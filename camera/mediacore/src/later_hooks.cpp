// Routines of the sensor head, periodic checks, pre-event ring, date locale,
// subtitles and stream templates, as the control loop
// and the task control call them, in their places of the start-up order and
// the loop. These are the stand-ins until each part's own code takes over:
// a library that brings a group (mediahw, mediasub) defines its macro
// (daemon.cmake) and the group here steps aside.
#include "mediacore.h"

#include "camcore.h"

#include <ipnc/drv.h>

#ifndef MEDIACORE_HAVE_HW

// ---- sensor head, LEDs and FPGA

void setSensorPower(int on)
{
    zlog_debug(cat, "sensor power %s", on ? "on" : "off");
}

void checkSensorLock(void) {}

int isSensorChannelActive(void)
{
    return 0;
}

void setGreenScreenAndSilence(int on)
{
    (void)on;
}

void setLeds(void) {}

void fpgaIgnoreRemoteButton(int ignore)
{
    (void)ignore;
}

void forceCableInterrupt(void) {}

int configureTwoPieceSensor(void)
{
    return 0;
}

void setLiveAudio(int on)
{
    setValue("/sys/bus/i2c/drivers/sensor-fpga/1-0041/live_audio", on);
}

// ---- periodic checks (every loop pass)

void printfPerf(void) {}

void runPeriodicChecks(void) {}

void resetAvCheckCounters(void) {}

// ---- pre-event ring and date locale

void initPreEvtBuffer(void)
{
    preEvtSharedMemory = open_preevt_shared_mem(0);
}

void update_metadata_locale_for_UK(void) {}

#endif // MEDIACORE_HAVE_HW

#ifndef MEDIACORE_HAVE_SUBTITLES

// ---- subtitles

void subtitlesConfig(void) {}

void subtitlesSetGps(const uint8_t *gps)
{
    (void)gps;
}

void subtitlesSetLowBattery(int low)
{
    (void)low;
}

void freeSubtitlesMem(void) {}

#endif // MEDIACORE_HAVE_SUBTITLES

// The microphone check (checkAudioInput) lives with the audio task in
// av_tasks.cpp.

// ---- packetised-video buffers: the prebuilt TS packet blocks

void prepareVideoTsBuffer(uint8_t *buf, uint32_t size)
{
    (void)buf;
    (void)size;
}
