/*
 * Periodic checks of the capture daemon's control loop: the performance
 * report of the pipeline tasks, and for a two-piece head the supervision
 * block (link, record button, video and audio frame counts).
 *
 * Call periodicChecks once per 100 ms pass of the loop, after the message
 * of that pass was handled.
 */
#ifndef MEDIAHW_CHECKS_H
#define MEDIAHW_CHECKS_H

#include "mediahw/state.h"

enum {
    SUPERVISION_PASSES = 5, // loop passes between supervision blocks
    AV_COMPARE_BLOCKS = 5,  // blocks between frame comparisons without a fault
    AV_FAULT_BLOCKS = 5,    // faulty blocks before the link is forced down
};

/* The performance report step (every pass while perfEnabled). */
void printfPerf(MediaHwState &s);
/* Turns a press of the head's record button into MSG_REC_PRESSED. */
void checkRecordButton(MediaHwState &s);
/* Frame supervision: errors 302/402 raised and cleared, forced link reset. */
void checkAvCapture(MediaHwState &s);
/* One supervision block: link, record button, frames. */
void supervisionBlock(MediaHwState &s);
/* The per-pass step: report, and every fifth pass with a two-piece head
 * the supervision block. */
void periodicChecks(MediaHwState &s);

#endif
