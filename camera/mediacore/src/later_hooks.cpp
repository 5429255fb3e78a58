// Small device routines of the daemon that no library covers: the sensor
// FPGA's live-audio switch and the microphone check.
#include "mediacore.h"

#include "camcore.h"

#include <ipnc/drv.h>

void setLiveAudio(int on)
{
    setValue(SENSOR_FPGA_DIR "live_audio", on);
}

// ---- microphone check: one block read from the microphone

int checkAudioInput(void)
{
    static const DRV_AudioConfig prm = {0, 48000, 1, 1024, 0, 0};
    static int16_t block[1024];
    DRV_AudioHndl h;
    int rc = DRV_audioOpen(&h, &prm);
    if (rc != 0)
        return rc;
    rc = DRV_audioRead(&h, block, 1024);
    DRV_audioClose(&h);
    return rc;
}
