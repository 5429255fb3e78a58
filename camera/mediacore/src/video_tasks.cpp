// Capture, resizer, video encode and ES-to-TS task bodies.
#include "mediacore.h"
