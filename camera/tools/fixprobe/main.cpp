/*
 * Runs the GPS probe until Start fails or the process ends.
 */
#include <cstdio>

#include "fixprobe.h"

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fixprobe::GpioPpsLine pps;
    fixprobe::Probe probe(pps);
    if (probe.Start() < 0)
        return -1;
    for (;;)
        probe.Step();
}
