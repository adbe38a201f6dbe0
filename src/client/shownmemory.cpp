#include "client/shownmemory.h"

#include <algorithm>

namespace ringcast::client {

namespace {

using signing::ReplayGuard;

std::int64_t millisecondsOf(ReplayGuard::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

ClockPair ClockPair::Now() {
    return {ReplayGuard::Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()};
}

std::string ShownMemory::restore(signing::CallCheck& check, journal::Journal& store, ClockPair now) {
    journal::SeenResult loaded = store.LoadSeen(now.wallMs);
    if (!loaded)
        return loaded.error;
    // The check forgets in the order it was told: the one that runs out first goes first.
    std::sort(loaded.seen.begin(), loaded.seen.end(),
              [](const journal::Seen& a, const journal::Seen& b) { return a.untilMs < b.untilMs; });
    const std::int64_t window = ReplayGuard::DefaultWindow.count();
    for (const journal::Seen& seen : loaded.seen) {
        // A wall clock set back by the user must not make a call unforgettable: never longer than a window.
        const std::int64_t left = std::clamp<std::int64_t>(seen.untilMs - now.wallMs, 0, window);
        check.RememberShown({seen.print, now.steady - std::chrono::milliseconds(window - left)});
    }
    return {};
}

std::string ShownMemory::save(signing::CallCheck& check, journal::Journal& store, ClockPair now) {
    for (const signing::CallCheck::Shown& shown : check.TakeNewlyShown())
        m_waiting.push_back({shown.signature, now.wallMs + ReplayGuard::DefaultWindow.count() -
                                                  millisecondsOf(now.steady - shown.at)});
    while (m_waiting.size() > journal::Journal::MaxSeen)
        m_waiting.pop_front();
    while (!m_waiting.empty()) {
        const journal::Seen& next = m_waiting.front();
        if (next.untilMs < now.wallMs) { // its token has run out: nothing left to guard against
            m_waiting.pop_front();
            continue;
        }
        const journal::Result kept = store.RememberSeen(next.print, next.untilMs, now.wallMs);
        if (!kept) {
            if (!kept.busy)
                m_waiting.clear();
            return kept.error;
        }
        m_waiting.pop_front();
    }
    return {};
}

} // namespace ringcast::client
