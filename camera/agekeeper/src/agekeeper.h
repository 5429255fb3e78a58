// agekeeper: keeps the SD-card and battery ages. They live in the
// device-status segment, where other processes advance them; the daemon
// loads them from the DevStatus record at start, saves them back every
// hour (then adds one hour to the battery age) and at power-down.
#ifndef AGEKEEPER_H
#define AGEKEEPER_H

// Start-up steps 1-6; -1 for a bad option (usage printed).
int ageStartUp(int argc, char **argv);
// One loop pass: false once MSG_PWR_DOWN was taken.
bool ageLoopPass();
// Stops the saver, saves a last time, releases everything: the exit status.
int ageShutDown(const char *program);

// Copies the segment's two ages into the DevStatus record (nothing when the
// segment is not mapped).
void saveDevStatusToEeprom();

#endif
