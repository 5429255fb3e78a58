// Recording resolution and frame rate from the configuration's codes.
#include "mediacore.h"

#include "camcore.h"

int getVideoFrameRate(uint32_t code)
{
    int fps;
    switch (code) {
    case 0: fps = 30; break;
    case 1: fps = 15; break;
    case 3: fps = 10; break;
    case 4: fps = 5; break;
    default:
        fps = 30;
        zlog_error(cat, "video frame rate not supported using %d fps ", fps);
        break;
    }
    zlog_info(cat, "video frame rate %d fps ", fps);
    return fps;
}

void getVideoResolution(uint32_t code, uint16_t *width, uint16_t *height)
{
    if (code >= 2 && code <= 4) {
        *width = 720;
        *height = 480;
    } else {
        *width = 1280;
        *height = 720;
        if (code < 5 || code > 7)
            zlog_error(cat, "video resolution not supported using default (%d x %d) ", *width, *height);
    }
    zlog_info(cat, "video resolution (%d x %d) ", *width, *height);
}
