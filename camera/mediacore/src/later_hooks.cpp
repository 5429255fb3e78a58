// Small device routines of the daemon that no library covers: the sensor
// FPGA's live-audio switch.
#include "mediacore.h"

#include "camcore.h"

#include <ipnc/drv.h>

void setLiveAudio(int on)
{
    setValue(SENSOR_FPGA_DIR "live_audio", on);
}

// The microphone check (checkAudioInput) lives with the audio task in
// av_tasks.cpp.
