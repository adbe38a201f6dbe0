#pragma once
// Remembers the signatures of datagrams already taken, so that a recorded signed datagram sent again
// within its token's validity is dropped instead of announcing the call a second time.
#include "signing/signature.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <utility>

namespace signing {

class ReplayGuard {
public:
    using Clock = std::chrono::steady_clock;

    // A token is accepted while its time lies within the tolerance either side of the receiver's clock,
    // and that clock reads whole seconds: a datagram taken now can be accepted again for at most twice the
    // tolerance plus one second. Remembering it a little longer is harmless.
    static constexpr std::chrono::milliseconds DefaultWindow{2 * stage::TokenToleranceMs + 2000};
    // Bounds the memory against a flood of valid datagrams; the oldest are forgotten first.
    static constexpr std::size_t DefaultCapacity = 10000;

    explicit ReplayGuard(std::chrono::milliseconds window = DefaultWindow,
                         std::size_t capacity = DefaultCapacity);

    // True, and remembered, when signature was not seen within the window; false for a repeat. now comes
    // from a steady clock (tests pass their own) and must not go backwards.
    bool FirstTime(const Signature& signature, Clock::time_point now);

    std::size_t size() const { return m_order.size(); }

private:
    void forgetOld(Clock::time_point now);

    std::chrono::milliseconds m_window;
    std::size_t m_capacity;
    std::deque<std::pair<Clock::time_point, Signature>> m_order; // oldest first
    std::set<Signature> m_seen;
};

} // namespace signing
