// mcuflash: updates the power microcontroller on request while the camera
// is docked. An update runs inside the loop and holds it up until it ends.
#ifndef MCUFLASH_H
#define MCUFLASH_H

// Options, logging, daemonising, the queue; -1 for a bad option.
int mcuStartUp(int argc, char **argv);
// One loop pass: false once MSG_PWR_DOWN was taken.
bool mcuLoopPass();
// The exit status.
int mcuShutDown();

#endif
