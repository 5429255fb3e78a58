// Name table of the camera message ids.
#include "cam_common.h"

extern "C" {

const char *const camMsgNames[CAM_MSG_ID_COUNT] = {
#define CAM_MSG_NAME(name) #name,
    CAM_MSG_IDS(CAM_MSG_NAME)
#undef CAM_MSG_NAME
};

const char *camMsgName(unsigned id)
{
    return id < CAM_MSG_ID_COUNT ? camMsgNames[id] : "";
}

} // extern "C"
