#pragma once
// The one rule for bringing back a lost link (CAPI, router, broker, telephone system): wait 1 s before
// the first attempt, double the wait after each failed one, at most 60 s. A link that drops again within
// that longest wait of coming back goes on with the doubled wait of its last return, so a peer that
// keeps taking the connection and dropping it is not hammered every second.
#include <chrono>

namespace stage {

class ReconnectPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Wait = std::chrono::milliseconds;

    static constexpr Wait DefaultFirst{1000};
    static constexpr Wait DefaultLongest{60000};

    // first is at least 1 ms and longest at least first.
    explicit ReconnectPolicy(Wait first = DefaultFirst, Wait longest = DefaultLongest);

    // The link was lost, or an attempt before any connection stood failed for the first time: the wait
    // before the next attempt.
    Wait Lost(Clock::time_point now);
    // The attempt after a wait failed: the next, doubled wait.
    Wait Failed();
    // A connection stands.
    void Connected(Clock::time_point now);
    // A new start: forget the past.
    void Reset();

    Wait First() const { return m_first; }
    Wait Longest() const { return m_longest; }

private:
    Wait m_first;
    Wait m_longest;
    Wait m_current{0};    // the wait before the attempt now due; 0 when none was needed
    Wait m_lastReturn{0}; // the wait before the attempt that brought the link back; 0 for a first connection
    Clock::time_point m_connectedAt{};
};

} // namespace stage
