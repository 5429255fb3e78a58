/* cardhealth: SD-card wear report, password and lock from the command line.
 * The whole tool behind main, so tests run it in process. */
#ifndef CARDHEALTH_H
#define CARDHEALTH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the tool; returns its exit status. */
int cardhealthMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
