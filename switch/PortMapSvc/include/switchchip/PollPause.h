// The short pauses between two polls of a busy register (10 us on the MDIO
// controller and the chip's SMI register, 1 ms on the address table and the
// reset, 3 ms after a port is disabled).
//
// Every wait of the driver is a bounded count of polls; the pause only
// spaces them. On the device it is a plain sleep. A test that plays the
// hardware on another thread installs its own pause, one that returns once
// the simulated hardware has looked at its registers again, so that a
// loaded machine stretches a wait instead of failing it. Waits of half a
// second and more go through the clock seam (zel::Clock) instead.
#ifndef SWITCHCHIP_POLLPAUSE_H
#define SWITCHCHIP_POLLPAUSE_H

#include <chrono>

namespace switchchip {

using PollPauseFn = void (*)(std::chrono::microseconds d, void *ctx);

// Pauses between two polls: the installed function, else nanosleep.
void PollPause(std::chrono::microseconds d);

// Installs fn (called with ctx); nullptr restores the plain sleep.
void SetPollPause(PollPauseFn fn, void *ctx);

// The 32-bit words of the file that ZEL_POLL_PASSES names, shared with a
// simulated chip in another process: its pass count (set at the start of
// each pass), set once it stopped, and the count of asks for passes. A
// futex wait on the pass count ends at the next pass; a futex wake on the
// asks rouses the simulator.
enum SimulatorWord { kSimPasses = 0, kSimStopped = 1, kSimAsks = 2, kSimWords = 4 };

} // namespace switchchip

#endif
