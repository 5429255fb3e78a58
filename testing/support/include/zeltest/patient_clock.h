// The system clock with every SleepFor lasting a given number of times
// longer. Code whose waits are a bounded count of short sleeps on the clock
// seam (polls of a peer) then spans a loaded machine's delays in a test,
// while the rest of the clock (Now, timed waits) runs as usual. Install it
// with zel::SetClock for the stretch that needs it.
#ifndef ZELTEST_PATIENT_CLOCK_H
#define ZELTEST_PATIENT_CLOCK_H

#include "zelsys/clock.h"

namespace zeltest {

class PatientClock : public zel::SystemClock {
public:
    explicit PatientClock(int factor) : factor_(factor) {}
    void SleepFor(std::chrono::milliseconds d) override { zel::SystemClock::SleepFor(factor_ * d); }

private:
    int factor_;
};

} // namespace zeltest

#endif
