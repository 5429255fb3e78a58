// sensorfab: keeps the sensor FPGA at the version shipped in
// "/boot/fpga.jed" and tells mediacore when the FPGA is available.
#ifndef SENSORFAB_H
#define SENSORFAB_H

// Logging and the queue; a queue failure ends the process (status 0).
void fabStartUp();
// One loop pass: false once MSG_PWR_DOWN was taken.
bool fabLoopPass();
// Releases the queue and logging; ends the process through exitProgram.
[[noreturn]] void fabShutDown();

// The power-up check: compare, program when needed, announce.
void powerUpInit();

#endif
