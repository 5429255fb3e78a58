// Recording resolution from the configuration's quality code, in the form
// the daemon's task code takes; the tables and getVideoFrameRate are
// mediats's (video_params.h).
#include "mediacore.h"

#include "video_params.h"

void getVideoResolution(uint32_t code, uint16_t *width, uint16_t *height)
{
    int w = 0, h = 0;
    getVideoResolution(code, &w, &h);
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
}
