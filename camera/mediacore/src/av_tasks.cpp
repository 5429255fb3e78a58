// Audio, thumbnail and live-view task bodies.
#include "mediacore.h"
