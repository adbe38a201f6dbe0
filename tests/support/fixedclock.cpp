#include "support/fixedclock.h"

namespace testsupport {

namespace {
FixedClock* current = nullptr;
} // namespace

FixedClock::FixedClock(stage::LocalTime now) : m_now(now), m_outer(current) {
    current = this;
    stage::SetClock([this] { return m_now; });
}

FixedClock::~FixedClock() {
    current = m_outer;
    if (m_outer)
        stage::SetClock([outer = m_outer] { return outer->m_now; });
    else
        stage::SetClock({});
}

} // namespace testsupport
