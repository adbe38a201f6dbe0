#include "stage/reconnect.h"

#include <algorithm>

namespace stage {

ReconnectPolicy::ReconnectPolicy(Wait first, Wait longest)
    : m_first(std::max(first, Wait(1))), m_longest(std::max(longest, m_first)) {}

ReconnectPolicy::Wait ReconnectPolicy::Lost(Clock::time_point now) {
    const bool droppedSoon = m_lastReturn.count() > 0 && now - m_connectedAt < m_longest;
    m_current = droppedSoon ? std::min(m_lastReturn * 2, m_longest) : m_first;
    return m_current;
}

ReconnectPolicy::Wait ReconnectPolicy::Failed() {
    m_current = std::min(std::max(m_current, m_first) * 2, m_longest);
    return m_current;
}

void ReconnectPolicy::Connected(Clock::time_point now) {
    m_lastReturn = m_current;
    m_current = Wait(0);
    m_connectedAt = now;
}

void ReconnectPolicy::Reset() {
    m_current = Wait(0);
    m_lastReturn = Wait(0);
    m_connectedAt = {};
}

} // namespace stage
