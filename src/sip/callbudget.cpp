#include "sip/callbudget.h"

#include <algorithm>

namespace sip {

void CallBudget::Refill(Bucket& bucket, double burst, std::chrono::milliseconds each, Clock::time_point now) {
    if (bucket.tokens < 0) { // never used: full
        bucket = {burst, now};
        return;
    }
    if (now > bucket.at) {
        const double earned = std::chrono::duration<double>(now - bucket.at) / each;
        bucket.tokens = std::min(burst, bucket.tokens + earned);
        bucket.at = now;
    }
}

CallBudget::Bucket& CallBudget::CallerBucket(const std::string& caller, Clock::time_point now) {
    const auto found = m_callers.find(caller);
    if (found != m_callers.end())
        return found->second;
    if (m_callers.size() >= m_limits.callers) {
        // A caller whose share has grown back entirely is the same as one never seen; forget those, else
        // the one heard of least recently.
        for (auto it = m_callers.begin(); it != m_callers.end();) {
            Bucket grown = it->second; // the time it was last heard of stays for the choice below
            Refill(grown, m_limits.perCallerBurst, m_limits.perCallerEach, now);
            it = grown.tokens >= m_limits.perCallerBurst ? m_callers.erase(it) : std::next(it);
        }
        if (m_callers.size() >= m_limits.callers) {
            const auto oldest =
                std::min_element(m_callers.begin(), m_callers.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            m_callers.erase(oldest);
        }
    }
    return m_callers.emplace(caller, Bucket{-1, {}}).first->second;
}

bool CallBudget::Take(const std::string& caller, Clock::time_point now) {
    Refill(m_all, m_limits.allBurst, m_limits.allEach, now);
    Bucket& mine = CallerBucket(caller, now);
    Refill(mine, m_limits.perCallerBurst, m_limits.perCallerEach, now);
    if (mine.tokens < 1 || m_all.tokens < 1)
        return false;
    mine.tokens -= 1;
    m_all.tokens -= 1;
    return true;
}

} // namespace sip
