/* The sensor-head, periodic-check and pre-event library of the capture
 * daemon (mediahw). */
#ifndef MEDIAHW_MEDIAHW_H
#define MEDIAHW_MEDIAHW_H

#include "mediahw/checks.h"
#include "mediahw/preevt.h"
#include "mediahw/sensor.h"
#include "mediahw/state.h"

#endif
