#include "support/fixedclock.h"

namespace testsupport {

FixedClock::FixedClock(stage::LocalTime now) : m_now(now) {
    stage::SetClock([this] { return m_now; });
}

FixedClock::~FixedClock() {
    stage::SetClock({});
}

} // namespace testsupport
