#pragma once
#include "stage/clock.h"

namespace testsupport {

// Fixes the process-wide clock for the lifetime of the object. Afterwards the clock that was there before
// returns: the system clock, or the fixed clock this one was nested in.
class FixedClock {
public:
    explicit FixedClock(stage::LocalTime now);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(stage::LocalTime now) { m_now = now; }
    void advance(std::chrono::milliseconds by) { m_now += by; }
    stage::LocalTime now() const { return m_now; }

private:
    stage::LocalTime m_now;
    FixedClock* m_outer;
};

} // namespace testsupport
