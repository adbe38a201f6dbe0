/*
 * Keeps the signatures in a queue ordered by time and in a set: the set detects a repeat, the
 * queue tells which entry leaves next, so an entry must enter and leave both together.
 */
#include "signing/replayguard.h"

namespace signing {

ReplayGuard::ReplayGuard(std::chrono::milliseconds window, std::size_t capacity)
    : m_window(window), m_capacity(capacity) {}

void ReplayGuard::forgetOld(Clock::time_point now) {
    while (!m_order.empty() && now - m_order.front().first >= m_window) {
        m_seen.erase(m_order.front().second);
        m_order.pop_front();
    }
}

bool ReplayGuard::FirstTime(const Signature& signature, Clock::time_point now) {
    forgetOld(now);
    // A repeat returns before the queue is touched, so its first time keeps counting and is not
    // extended.
    if (!m_seen.insert(signature).second)
        return false;
    m_order.emplace_back(now, signature);
    while (m_order.size() > m_capacity) {
        m_seen.erase(m_order.front().second);
        m_order.pop_front();
    }
    return true;
}

} // namespace signing
